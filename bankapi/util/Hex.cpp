/*
 * Converts bytes to hexadecimal text and back, with the output room left entirely to the caller.
 */
#include "bankapi/util/Hex.h"

int AscToHex(char* out, const unsigned char* in, int len)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < len; ++i) {
        *out++ = kDigits[in[i] >> 4];
        *out++ = kDigits[in[i] & 0x0F];
    }
    *out = '\0';
    return 1;
}

int char2int(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

void Hex2Bin(const char* hex, unsigned char* out)
{
    // The second character is read only if the first is not the NUL, so "4A7" gives 0x4A and stops
    // within the text.
    for (; hex[0] != '\0' && hex[1] != '\0'; hex += 2)
        *out++ = static_cast<unsigned char>(((char2int(hex[0]) & 0x0F) << 4) |
                                            (char2int(hex[1]) & 0x0F));
}
