// The reader of the installation's version file "info": a text file whose
// first line that contains "version" holds, after its first colon, the
// version between the next two double quotes, e.g.
//
//     "version": "5.1.3",
//
// Kept free of the rest of the library so that the fuzz target can drive it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace bankapi {

/// Longest line the reader takes (without its line feed); a longer line ends
/// the reading as the end of the file does.
constexpr size_t kInfoMaxLineLength = 1022;

/**
 * @brief Reads lines of @p file until one contains "version" and takes the
 *        version from it.
 * @param[in]  file    open for reading; read no further than that line
 * @param[out] version the text between the two double quotes that follow the
 *                     first colon of the line; untouched unless found
 * @retval true  the version line is complete and @p version holds its version
 * @retval false no line contains "version" before the end of the file or a
 *               line longer than kInfoMaxLineLength, or the version line
 *               lacks the colon or either double quote
 */
bool readInfoVersion(std::FILE* file, std::string& version);

} // namespace bankapi
