// The work of the exports CheckDriverIntegrity and RepairDriver, after the
// export frame has initialised the library. Each returns the maker status
// that the frame stores as the last status and translates.
#pragma once

namespace bankapi {

/// The size CheckDriverIntegrity's type 1 asks for and reports: the list of
/// missing paths (10240 bytes) and one more.
constexpr int kDriverListReplySize = 10241;

/**
 * @brief Type 1: the installed files; type 3: the background processes.
 * @param[in]     type   1 or 3; any other is not supported
 * @param[out]    buffer type 1: the missing paths joined by "|" and a NUL;
 *                       null asks for the size
 * @param[in,out] length type 1: in the room of @p buffer (read as signed),
 *                       out 10241, or 0 when all files are present
 * @retval 0    type 1: all present, or a size query; type 3: both run
 * @retval 105  type 1: files missing (listed); type 3: a process does not run
 * @retval 140  type 1: @p length below 10241 (also negative), or the list
 *              overflowed its 10240 bytes (what fitted is listed)
 * @retval 146  type 3: the process list could not be read
 * @retval 144  another type
 * @retval 1001 @p length is null
 */
int checkDriverIntegrity(int type, char* buffer, int* length);

/// The driver check under @p root (no trailing "/"); checkDriverIntegrity
/// uses the product's install root.
int checkDriverIntegrityUnder(const char* root, int type, char* buffer, int* length);

/**
 * @brief Runs the start script of files/pcsc/ when the token service or the
 *        PC/SC daemon does not run.
 * @retval 0 always: whether the script did its work is not known here
 */
int repairDriver();

/// repairDriver under @p root.
int repairDriverUnder(const char* root);

} // namespace bankapi
