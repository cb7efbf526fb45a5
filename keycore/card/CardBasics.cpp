// Plain-C helpers of the card commands.
#include "keycore/card/CardBasics.h"

#include "common/ExportFrame.h"

namespace {

// Moves the ASCII letters first..last of @p s by @p delta; bytes from 0x80
// and every other character stay.
char* ShiftLetters(char* s, char first, char last, int delta)
{
    if (s == nullptr)
        return nullptr;
    for (char* p = s; *p != '\0'; ++p)
        if (*p >= first && *p <= last)
            *p = static_cast<char>(*p + delta);
    return s;
}

} // namespace

unsigned long SetApduLC(unsigned char* at, unsigned long n)
{
    if (n < 256) {
        at[0] = static_cast<unsigned char>(n);
        return 5;
    }
    at[0] = 0;
    at[1] = static_cast<unsigned char>((n >> 8) & 0xFF);
    at[2] = static_cast<unsigned char>(n & 0xFF);
    return 7;
}

int AscToHex(char* out, unsigned char* in, int len)
{
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < len; ++i) {
        out[2 * i] = kDigits[in[i] >> 4];
        out[2 * i + 1] = kDigits[in[i] & 0x0F];
    }
    out[len > 0 ? 2 * len : 0] = '\0';
    return 1;
}

char* strlwr(char* s)
{
    return ShiftLetters(s, 'A', 'Z', 'a' - 'A');
}

// The card-type modules export it: it runs in the export frame like their
// other exports.
char* strupr(char* s)
{
    return kq::exportCall<char*>(nullptr, [&] { return ShiftLetters(s, 'a', 'z', 'A' - 'a'); });
}
