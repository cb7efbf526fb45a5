// Line handling shared by the small settings-file readers. What a key means,
// its case, duplicates and the values each file accepts stay with the reader.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kq::ini {

/// @p s without the blanks, tabs and carriage returns at either end.
std::string trim(const std::string& s);

/// @p s with the ASCII letters A-Z lowered; every other byte unchanged.
std::string lowerAscii(std::string s);

/// Whether @p a and @p b are equal when ASCII letters are compared without case.
bool equalsIgnoreCase(const std::string& a, const char* b);

/// One line of a settings text, trimmed and sorted by its first character.
struct Line
{
    enum class Kind
    {
        Skip,    ///< empty, or a comment ('#' or ';' first)
        Section, ///< '[' first; @ref text is the whole line
        Entry,   ///< holds '='; @ref key and @ref value are set
        Other    ///< anything else
    };
    Kind kind = Kind::Skip;
    std::string text;  ///< the trimmed line
    std::string key;   ///< Entry: trimmed text before the first '='
    std::string value; ///< Entry: trimmed text after it
};

/// The lines of @p text split at '\n' (a last line without one counts, an
/// empty text after the last '\n' does not), each trimmed and classified.
std::vector<Line> splitLines(const std::string& text);

/**
 * @brief Appends the contents of a small regular file to @p text.
 * @param[in] path file to read (opened close-on-exec, never followed to a
 *            non-regular file).
 * @param[in] maxBytes largest file size taken, as fstat reports it.
 * @retval true read to its end.
 * @retval false cannot open, not a regular file, larger than @p maxBytes, or a
 *         read error (@p text may hold part of the file).
 */
bool readSmallFile(const std::string& path, size_t maxBytes, std::string& text);

} // namespace kq::ini
