/*
 * Looks a status word up among exact matches first and applies range rules only to what is left,
 * so table entries override them.
 */
#include "CardStatus.h"

namespace kq::v34 {

namespace {

struct StatusCode {
    unsigned long sw;
    unsigned long code;
};

const StatusCode kStatusCodes[] = {
    {0x9000, 0x00000000}, {0x6A82, 0x90006A82}, {0x6201, 0x80000A01}, {0xD107, 0x80000A01},
    {0x6202, 0x00000001}, {0xD102, 0x00000001}, {0x63C0, 0x000000A4}, {0x6983, 0x000000A4},
    {0x6884, 0x80000101}, {0x6982, 0x90006982}, {0x6A84, 0x00000031}, {0x6A86, 0x90006A86},
    {0x6D00, 0x00000054}, {0xD103, 0x80000A04},
};

} // namespace

unsigned long TransSCardSW(unsigned long sw)
{
    for (const StatusCode& entry : kStatusCodes)
        if (entry.sw == sw)
            return entry.code;
    // Results of this function lie in these ranges too, so translating one twice leaves it
    // unchanged.
    if (sw >= 0x10000 || sw < 0x200)
        return sw; // a result code already
    // 0x63C0 itself never gets here: the table has answered it with 0xA4.
    if ((sw & 0xFFF0) == 0x63C0)
        return 0xA0; // 63Cx, x = 1..F: PIN incorrect
    // For example, 0x6F00 becomes 0x90006F00.
    return 0x90000000 + sw;
}

} // namespace kq::v34
