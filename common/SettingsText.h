// Line handling shared by the small settings-file readers. What a key means,
// its case, duplicates and the values each file accepts stay with the reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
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

// The value parsers below are inline: the key derivation and the simulated key
// use them without linking this library.

/// Value of one hex digit (either case); -1 for any other character.
inline int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/**
 * @brief Reads a plain decimal number: digits only, no sign and no blanks.
 * @param[in] maxDigits longest text taken (bounds the value before overflow).
 * @param[in] max largest value taken.
 * @retval false empty, longer than @p maxDigits, not all digits, or above
 *         @p max; @p out is then unchanged.
 */
inline bool parseDecimal(std::string_view in, size_t maxDigits, unsigned long max,
                         unsigned long& out)
{
    if (in.empty() || in.size() > maxDigits)
        return false;
    unsigned long v = 0;
    for (char c : in) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > max)
        return false;
    out = v;
    return true;
}

} // namespace kq::ini
