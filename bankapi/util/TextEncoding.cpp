/*
 * Tests whether bytes form UTF-8 beyond plain ASCII, and converts text between character sets
 * through iconv. The two parts share no state; each conversion opens and closes its own
 * descriptor.
 */
#include "bankapi/util/TextEncoding.h"

#include <iconv.h>

#include <climits>
#include <cstring>

int IsTextUTF8NonAscii(const unsigned char* bytes, unsigned long len)
{
    unsigned long expected = 0; // continuation bytes still due
    bool allAscii = true;
    for (unsigned long i = 0; i < len; ++i) {
        const unsigned char b = bytes[i];
        if (b >= 0x80)
            allAscii = false;
        if (expected > 0) {
            // This is what turns away much GBK text: in D6 D0 the lead D6 expects one continuation
            // byte, and D0 lies above BF.
            if (b < 0x80 || b > 0xBF)
                return 0;
            --expected;
            continue;
        }
        if (b < 0x80)
            continue;
        if (b >= 0xFC && b <= 0xFD)
            expected = 5;
        else if (b >= 0xF8) // F8-FB, and FE-FF as well
            expected = 4;
        else if (b >= 0xF0)
            expected = 3;
        else if (b >= 0xE0)
            expected = 2;
        else if (b >= 0xC0)
            expected = 1;
        else
            return 0; // a continuation byte where a lead byte belongs
    }
    return (expected == 0 && !allAscii) ? 1 : 0;
}

int code_convert(const char* from, const char* to, const char* in, size_t inlen, char* out,
                 size_t outlen)
{
    if (from == nullptr || to == nullptr || out == nullptr || outlen == 0 ||
        (in == nullptr && inlen != 0))
        return -1;
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return -1;
    std::memset(out, 0, outlen);
    // iconv does not write through its input pointer.
    char* inPos = const_cast<char*>(in);
    size_t inLeft = inlen;
    char* outPos = out;
    size_t outLeft = outlen;
    // Empty input skips iconv, because in may be null then and iconv takes a null input as a
    // request to reset its state.
    const size_t converted = inlen == 0 ? 0 : iconv(cd, &inPos, &inLeft, &outPos, &outLeft);
    iconv_close(cd);
    // No byte left means no place for the NUL: a 3-byte result fails with outlen 3 and returns 1
    // with outlen 4.
    if (converted == static_cast<size_t>(-1) || outLeft == 0)
        return -1;
    *outPos = '\0';
    return outLeft > INT_MAX ? INT_MAX : static_cast<int>(outLeft);
}

int GBKToUTF8(const char* in, size_t inlen, char* out, size_t outlen)
{
    return code_convert("gbk", "utf-8", in, inlen, out, outlen);
}
