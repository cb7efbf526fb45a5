// Text helpers of the module.
#include "regkeycore_v34/ModuleCalls.h"

namespace kq::v34 {

namespace {

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Digits and capitals are handled above, so hex input leaves only lower case: 'a' is 0x61, and
    // 0x61 - 0x57 = 10. Other characters are not rejected.
    return static_cast<unsigned char>(c) - 0x57; // 'a' .. 'f'
}

} // namespace

int hexToAsc(unsigned char* out, const char* hex, int len)
{
    if (out == nullptr || hex == nullptr || len <= 0)
        return 0;
    // An odd last digit is dropped: len 5 writes 2 bytes.
    const int bytes = len / 2;
    for (int i = 0; i < bytes; ++i) {
        const int high = hexDigitValue(hex[2 * i]);
        const int low = hexDigitValue(hex[2 * i + 1]);
        out[i] = static_cast<unsigned char>((high << 4) | low);
    }
    return bytes;
}

} // namespace kq::v34
