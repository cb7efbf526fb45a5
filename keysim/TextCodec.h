// Hex and quoted-text encoding used by the settings and image files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keysim {
namespace text {

/// Upper-case hex, optionally one space between bytes.
std::string toHex(const uint8_t* data, size_t len, bool spaced = false);
std::string toHex(const std::vector<uint8_t>& data, bool spaced = false);

/**
 * @brief Decodes hex digits; spaces and tabs between digits are ignored.
 * @retval false odd digit count, a non-hex character, or more than
 *         @p maxBytes bytes (@p out is then unspecified)
 */
bool fromHex(std::string_view in, size_t maxBytes, std::vector<uint8_t>& out);

/// A double-quoted form of any bytes: printable ASCII as is, `\"`, `\\`,
/// and `\xHH` for everything else.
std::string quote(std::string_view raw);

/**
 * @brief Reads a text value: either a quoted() string or bare text taken as
 * is (already trimmed by the caller, printable ASCII only).
 * @retval false bad escape, unterminated quote, junk after the closing
 *         quote, a non-printable bare character, or longer than @p maxBytes
 */
bool unquote(std::string_view in, size_t maxBytes, std::string& out);

/// The blank-separated words of @p s (blanks: space, tab, carriage return).
std::vector<std::string_view> words(std::string_view s);

/// Decimal number without sign; false when empty, not digits or above @p max.
bool parseDecimal(std::string_view in, unsigned long max, unsigned long& out);

} // namespace text
} // namespace keysim
