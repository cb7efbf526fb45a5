/*
 * Converts bytes to Base64 text and back, three bytes to four characters at a time, through a
 * 24-bit group. Encoding indexes the alphabet table with six-bit pieces, while decoding maps
 * characters back by range comparison and refuses every text that the encoder could not have
 * produced.
 */
#include "platform/kqalg/Base64.h"

namespace kq::alg {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

size_t base64EncodedLength(size_t len)
{
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. The arithmetic wraps
    // for lengths near SIZE_MAX, so the length must be bounded beforehand.
    return (len + 2) / 3 * 4;
}

std::string base64Encode(const unsigned char* data, size_t len)
{
    std::string text;
    text.reserve(base64EncodedLength(len));
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        const unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
        text += kAlphabet[v & 63];
    }
    if (len - i == 1) {
        const unsigned v = unsigned(data[i]) << 16;
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += "==";
    } else if (len - i == 2) {
        const unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8);
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
        text += '=';
    }
    return text;
}

bool base64Decode(const char* text, size_t len, std::vector<unsigned char>& out)
{
    out.clear();
    if (len % 4 != 0)
        return false;
    out.reserve(len / 4 * 3);
    for (size_t i = 0; i < len; i += 4) {
        const bool last = i + 4 == len;
        int v[4];
        size_t pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only as the third or fourth character of the final group; a zero
            // stands in for its value so that the group can still be assembled.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) // a character after "="
                return false;
            v[k] = valueOf(c);
            if (v[k] < 0)
                return false;
        }
        const unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12)
                              | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out.push_back(static_cast<unsigned char>(bits >> 16));
        if (pad == 2) {
            // The unused low bits must be zero, so each byte string has one text: "QQ==" gives
            // 0x410000 and decodes to 0x41, while "QR==" gives 0x411000 and fails.
            if (bits & 0xFFFF)
                return false;
            break;
        }
        out.push_back(static_cast<unsigned char>(bits >> 8));
        if (pad == 1) {
            if (bits & 0xFF)
                return false;
            break;
        }
        out.push_back(static_cast<unsigned char>(bits));
    }
    return true;
}

} // namespace kq::alg
