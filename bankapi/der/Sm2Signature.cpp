#include "bankapi/der/Sm2Signature.h"

#include <cstring>

namespace {

constexpr unsigned long kMaxHalf = 63;

// The minimal INTEGER content of a non-negative big-endian value: leading
// zero octets dropped, one zero octet before a first octet of 0x80 or more.
unsigned long minimalInteger(const unsigned char* value, unsigned long len,
                             unsigned char out[kMaxHalf + 1])
{
    unsigned long first = 0;
    while (first + 1 < len && value[first] == 0)
        ++first;
    unsigned long at = 0;
    if (value[first] & 0x80)
        out[at++] = 0x00;
    std::memcpy(out + at, value + first, len - first);
    return at + len - first;
}

} // namespace

int der_encode_SM2Sig(const unsigned char* r, unsigned long rLen, const unsigned char* s,
                      unsigned long sLen, unsigned char* out, unsigned long room,
                      unsigned long* outLen)
{
    if (r == nullptr || s == nullptr || outLen == nullptr || rLen == 0 || sLen == 0 ||
        rLen > kMaxHalf || sLen > kMaxHalf)
        return 6;
    unsigned char rInt[kMaxHalf + 1];
    unsigned char sInt[kMaxHalf + 1];
    const unsigned long rSize = minimalInteger(r, rLen, rInt);
    const unsigned long sSize = minimalInteger(s, sLen, sInt);
    // Both INTEGERs are at most 66 octets: one length octet each, and the
    // SEQUENCE's content (at most 132) one or two.
    const unsigned long content = 2 + rSize + 2 + sSize;
    const unsigned long header = content < 0x80 ? 2 : 3;
    *outLen = header + content;
    if (out == nullptr)
        return 0;
    if (room < *outLen)
        return 6;
    unsigned long at = 0;
    out[at++] = 0x30;
    if (header == 3)
        out[at++] = 0x81;
    out[at++] = static_cast<unsigned char>(content);
    out[at++] = 0x02;
    out[at++] = static_cast<unsigned char>(rSize);
    std::memcpy(out + at, rInt, rSize);
    at += rSize;
    out[at++] = 0x02;
    out[at++] = static_cast<unsigned char>(sSize);
    std::memcpy(out + at, sInt, sSize);
    return 0;
}
