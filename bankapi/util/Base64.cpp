#include "bankapi/util/Base64.h"

#include "common/loglibfun.h"

#include <array>
#include <climits>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kNotBase64 = -1;
constexpr int8_t kPad = -2;

// Indexed by the unsigned value of a character, so no character can reach
// outside the table.
constexpr std::array<int8_t, 256> makeDecodeTable()
{
    std::array<int8_t, 256> table{};
    for (auto& entry : table)
        entry = kNotBase64;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    table[static_cast<unsigned char>('=')] = kPad;
    return table;
}

constexpr std::array<int8_t, 256> kDecode = makeDecodeTable();

int8_t sextet(char c)
{
    return kDecode[static_cast<unsigned char>(c)];
}

/// The decoded size of a checked text of @p len characters, @p pads of
/// which are padding.
int decodedSize(int len, int pads)
{
    const int data = len - pads;
    const int tail = data % 4;
    // A lone trailing character carries 6 bits; it still counts one byte.
    static constexpr int kTailBytes[4] = {0, 1, 1, 2};
    return (data / 4) * 3 + kTailBytes[tail];
}

/// Counts the padding of @p in; -1 when a character is outside the alphabet
/// or the padding stands anywhere but at the end of a whole last group.
int checkText(const char* in, int len)
{
    int pads = 0;
    for (int i = 0; i < len; ++i) {
        const int8_t v = sextet(in[i]);
        if (v == kNotBase64)
            return -1;
        if (v == kPad) {
            if (i < len - 2)
                return -1;
            ++pads;
        } else if (pads > 0) {
            return -1; // "=" as the last but one character, data after it
        }
    }
    // Padding only completes a group of four, and keeps two data characters.
    if (pads > 0 && (len % 4 != 0 || len - pads < 2))
        return -1;
    return pads;
}

} // namespace

int _base64_encode(const unsigned char* in, int len, char** out, int* outlen)
{
    if (in == nullptr || outlen == nullptr) {
        LogA("NPAPI", 0, 0, "_base64_encode: in or outlen is NULL");
        return -1;
    }
    LogA("NPAPI", 0, 0, "_base64_encode: *outlen =%d", *outlen);
    if (len < 0)
        return -1;
    if (len == 0) {
        *outlen = 0;
        return 0;
    }
    const int64_t size = (static_cast<int64_t>(len) + 2) / 3 * 4;
    if (size > INT_MAX)
        return -1;
    if (out == nullptr || *out == nullptr) {
        *outlen = static_cast<int>(size);
        return 0;
    }
    if (*outlen < size) {
        LogA("NPAPI", 0, 0, "_base64_encode: *outlen(%d) < _outlen(%d)", *outlen,
             static_cast<int>(size));
        return -1;
    }
    char* o = *out;
    int i = 0;
    for (; i + 3 <= len; i += 3) {
        const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        *o++ = kAlphabet[(v >> 18) & 0x3F];
        *o++ = kAlphabet[(v >> 12) & 0x3F];
        *o++ = kAlphabet[(v >> 6) & 0x3F];
        *o++ = kAlphabet[v & 0x3F];
    }
    if (len - i == 1) {
        const uint32_t v = uint32_t(in[i]) << 16;
        *o++ = kAlphabet[(v >> 18) & 0x3F];
        *o++ = kAlphabet[(v >> 12) & 0x3F];
        *o++ = '=';
        *o++ = '=';
    } else if (len - i == 2) {
        const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
        *o++ = kAlphabet[(v >> 18) & 0x3F];
        *o++ = kAlphabet[(v >> 12) & 0x3F];
        *o++ = kAlphabet[(v >> 6) & 0x3F];
        *o++ = '=';
    }
    *outlen = static_cast<int>(size);
    return 0;
}

int _base64_decode(const char* in, int len, unsigned char** out, int* outlen)
{
    if (outlen == nullptr || len < 0)
        return -1;
    if (len == 0) {
        *outlen = 0;
        return 0;
    }
    if (in == nullptr)
        return -1;
    const int pads = checkText(in, len);
    if (pads < 0)
        return -1;
    const int size = decodedSize(len, pads);
    if (out == nullptr || *out == nullptr) {
        *outlen = size;
        return 0;
    }
    // A caller that allotted too little gets a failure, never a buffer it
    // might take for decoded data.
    if (*outlen < size) {
        *outlen = size;
        return -1;
    }
    unsigned char* o = *out;
    const int data = len - pads;
    uint32_t bits = 0;
    int held = 0;
    int written = 0;
    for (int i = 0; i < data; ++i) {
        bits = (bits << 6) | static_cast<uint32_t>(sextet(in[i]));
        held += 6;
        if (held >= 8) {
            held -= 8;
            o[written++] = static_cast<unsigned char>(bits >> held);
            bits &= (1u << held) - 1;
        }
    }
    if (written < size) // the lone trailing character: its 6 bits, high first
        o[written++] = static_cast<unsigned char>(bits << (8 - held));
    *outlen = written;
    return 0;
}
