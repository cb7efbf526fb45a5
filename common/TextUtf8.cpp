/*
 * Checks the bytes in one pass, with a counter of the continuation bytes the current sequence
 * still needs. The length alone ends the text, so a zero byte counts as ASCII.
 */
#include "common/TextUtf8.h"

namespace kq {

int IsTextUTF8(const char* text, unsigned long len)
{
    if (text == nullptr)
        return len == 0 ? 1 : 0;
    unsigned long following = 0;
    for (unsigned long i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (following != 0) {
            if ((c & 0xC0) != 0x80)
                return 0;
            --following;
            continue;
        }
        if (c < 0x80)
            continue;
        // FC and FD come first because the F8 test below would take them too. E2 82 AC sets 2 and
        // counts down to 0, which passes; E2 82 alone ends at 1 and fails.
        if (c >= 0xFC && c <= 0xFD)
            following = 5;
        else if (c >= 0xF8) // F8 to FB, FE and FF
            following = 4;
        else if (c >= 0xF0)
            following = 3;
        else if (c >= 0xE0)
            following = 2;
        else if (c >= 0xC0)
            following = 1;
        else
            return 0; // a continuation byte without its lead
    }
    return following == 0 ? 1 : 0;
}

} // namespace kq
