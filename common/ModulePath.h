// Where the code that calls us was loaded from.
#pragma once

#include <string>

namespace kq {

/// Directory (with its trailing "/") of the loaded file that holds @p address,
/// as the dynamic loader names it; "" when that name holds no "/".
/// @retval false the loader cannot name the file (the output is untouched).
bool moduleDirectoryOf(const void* address, std::string& directory);

/// Last component of the directory that holds @p address ("" on failure).
/// @retval false the loader cannot name the file, or the name holds no "/".
bool moduleDirectoryNameOf(const void* address, std::string& name);

} // namespace kq

extern "C" {

/**
 * @brief Directory of the file that holds this copy of the function.
 *
 * Every deliverable compiles its own hidden copy, so the answer is the
 * directory of the library (or program) the caller belongs to.
 *
 * @param[out] dir buffer of at least 4096 bytes; receives the directory up to
 *             and including its last "/" (empty when the name has no "/").
 * @retval 1 written.
 * @retval 0 the loader cannot name the file; @p dir is unchanged.
 */
int get_module_path(char* dir);

} // extern "C"
