// Plain-C helpers of the card commands.
#include "CardBasics.h"

#include "ResultCodes.h"

namespace {

// Moves the ASCII letters first..last of @p s by @p delta; bytes from 0x80
// and every other character stay.
char* ShiftLetters(char* s, char first, char last, int delta)
{
    if (s == nullptr)
        return nullptr;
    // Bytes from 0x80 fall outside the letter range whether char is signed (negative) or unsigned
    // (above 'z'). With delta 32, 'Q' (0x51) becomes 'q' (0x71).
    for (char* p = s; *p != '\0'; ++p)
        if (*p >= first && *p <= last)
            *p = static_cast<char>(*p + delta);
    return s;
}

} // namespace

unsigned long SetApduLC(unsigned char* at, unsigned long n)
{
    // The result counts the four command bytes before the field: 4 + 1 = 5 here, 4 + 3 = 7 below.
    if (n < 256) {
        at[0] = static_cast<unsigned char>(n);
        return 5;
    }
    // The long form needs three writable bytes and a length that fits 16 bits: 300 (0x012C) is
    // written as 00 01 2C.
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
    // out needs 2 * len + 1 bytes; a len of zero or less writes only the terminator.
    out[len > 0 ? 2 * len : 0] = '\0';
    return 1;
}

char* strlwr(char* s)
{
    return ShiftLetters(s, 'A', 'Z', 'a' - 'A');
}

char* strupr(char* s)
{
    return ShiftLetters(s, 'a', 'z', 'A' - 'a');
}

unsigned long TransSCardSW(unsigned long sw)
{
    switch (sw) {
    case 0x9000: return KC_RV_OK;
    case 0x6A82: return 0x90006A82;
    case 0x6201:
    case 0xD107: return 0x80000A01;
    case 0x6202:
    case 0xD102: return KC_RV_CANCEL;
    case 0x63C0:
    case 0x6983: return KC_RV_PIN_LOCKED;
    case 0x6884: return 0x80000101;
    case 0x6982: return 0x90006982;
    case 0x6A84: return KC_RV_DEVICE_MEMORY;
    case 0x6A86: return 0x90006A86;
    case 0x6D00: return KC_RV_NOT_SUPPORTED;
    case 0xD103: return 0x80000A04;
    default: break;
    }
    // This lets a value pass through twice: 0x6B00 becomes 0x90006B00, which a second call returns
    // as it is.
    if (sw >= 0x10000 || sw < 0x200)
        return sw; // a result code already
    // 63C0 was taken by the switch as locked, so only a non-zero last digit gets here, such as
    // 63C2.
    if ((sw & 0xFFF0) == 0x63C0)
        return KC_RV_PIN_INCORRECT; // 63Cx, x = 1..F
    return 0x90000000 + sw;
}
