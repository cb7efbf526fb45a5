/*
 * Writes bytes as two hex digits each and reads them back. Reading keeps at most one pending
 * digit, which lets separators stand anywhere; fromHex() adds an exception to tryFromHex().
 */
#include "tests/support/Hex.h"

#include "common/SettingsText.h"

#include <stdexcept>

namespace kqtest {

std::string toHex(const uint8_t* data, size_t size, HexCase letters, HexBlanks blanks)
{
    const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    // Room for two digits and a blank per byte, so the text does not grow in the loop.
    text.reserve(size * 3);
    for (size_t i = 0; i < size; ++i) {
        if (i > 0 && blanks == HexBlanks::BetweenBytes)
            text += ' ';
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

std::optional<Bytes> tryFromHex(std::string_view text)
{
    Bytes bytes;
    // The first digit of an unfinished byte, or -1 when none is pending. "9 000" keeps 9 across
    // the blank, then gives 0x90 and 0x00.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ':')
            continue;
        const int value = kq::ini::hexDigit(c);
        if (value < 0)
            return std::nullopt;
        if (high < 0) {
            high = value;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    // A digit still pending means an odd count, as in "ABC".
    if (high >= 0)
        return std::nullopt;
    return bytes;
}

Bytes fromHex(std::string_view text)
{
    std::optional<Bytes> bytes = tryFromHex(text);
    if (!bytes)
        throw std::invalid_argument("bad hex in test: \"" + std::string(text) + "\"");
    return *bytes;
}

} // namespace kqtest
