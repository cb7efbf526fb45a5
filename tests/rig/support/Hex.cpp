/*
 * Converts byte vectors to hex text and back, and renders bytes as readable text. The functions
 * share no state, and the parser returns either the complete result or nothing.
 */
#include "Hex.h"

#include "SettingsText.h"

namespace kqtest {

std::string toHex(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

std::optional<Bytes> fromHex(const std::string& text)
{
    Bytes bytes;
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == ' ' || c == ':' || c == '\t') {
            ++i;
            continue;
        }
        // A last digit without a partner rejects the whole text; the check also keeps the read of
        // text[i + 1] in range.
        if (i + 1 >= text.size())
            return std::nullopt;
        int high = kq::ini::hexDigit(c);
        int low = kq::ini::hexDigit(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // The first digit is the high half: "9F" gives 9 << 4 | 15 = 0x9F.
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
        i += 2;
    }
    return bytes;
}

std::string printable(const Bytes& bytes)
{
    std::string text;
    for (uint8_t b : bytes) {
        if (b == 0)
            break;
        text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    }
    return text;
}

} // namespace kqtest
