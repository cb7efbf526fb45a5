/*
 * Parses the header of one BER element at a time in place, and writes definite-length headers and
 * elements. The pointer-style decoders and the BerElement ones share decodeHeader, so the bounds
 * checks exist once. Encoding has two paths: encodeElement allocates the element itself and
 * accepts content below 2^24 octets, while berElementSize, berlen and berdata work in room the
 * caller supplies. No state is kept between calls. Decoded content points into the caller's input,
 * which must outlive the results.
 */
#include "bankapi/der/BerCodec.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kEncodableLimit = 16777216; // 2^24: the encoders' bound

// The element header at in: the decoders' common steps. Refuses a null
// input, another tag, the indefinite form, 4 or more length octets, and an
// element that does not fit in avail.
bool decodeHeader(const unsigned char* in, uint64_t avail, unsigned char tag, BerElement* out)
{
    if (in == nullptr || avail < 2 || in[0] != tag)
        return false;
    // Counts the octets in front of the content. For 30 82 01 0A it grows from 2 to 4 and length
    // becomes 0x010A = 266, so the element needs 270 octets.
    uint64_t header = 2;
    uint64_t length = in[1];
    if (length & 0x80) {
        const unsigned n = length & 0x7F;
        // The avail test must come before the loop below, which reads n octets from in[2] on.
        if (n < 1 || n > 3 || avail < 2 + n)
            return false;
        // The long form need not be the shortest one: 81 05 is read as 5, just like a plain 05.
        length = 0;
        for (unsigned i = 0; i < n; ++i)
            length = (length << 8) | in[2 + i];
        header += n;
    }
    // avail is at least header here, so the subtraction cannot wrap.
    if (length > avail - header)
        return false;
    out->content = in + header;
    out->contentLen = length;
    out->totalLen = header + length;
    return true;
}

// Runs decodeHeader into a local record and copies out the parts the caller asked for; each output
// pointer may be null. The failure code is a parameter because OCTET STRING reports 6 where the
// other tags report 1.
int decodeInto(const unsigned char* in, uint64_t avail, unsigned char tag, int failure,
               const unsigned char** content, uint64_t* contentLen, uint64_t* totalLen)
{
    BerElement element;
    if (!decodeHeader(in, avail, tag, &element))
        return failure;
    if (content != nullptr)
        *content = element.content;
    if (contentLen != nullptr)
        *contentLen = element.contentLen;
    if (totalLen != nullptr)
        *totalLen = element.totalLen;
    return 0;
}

int decodeBitString(const unsigned char* in, uint64_t avail, BerElement* out)
{
    BerElement element;
    // The unused-bits octet belongs to the content: an empty one is no
    // BIT STRING.
    if (!decodeHeader(in, avail, 0x03, &element) || element.contentLen < 1)
        return 1;
    // totalLen stays as it is, so a caller can still step over the whole element: 03 03 00 AA BB
    // gives contentLen 2 and totalLen 5. The value of the skipped octet is not checked.
    element.content += 1;
    element.contentLen -= 1;
    *out = element;
    return 0;
}

// Length octets of the encoders: short below 128, then 81, 82, 83.
uint64_t encodedHeaderSize(uint64_t len)
{
    if (len < 0x80)
        return 2;
    if (len < 0x100)
        return 3;
    if (len < 0x10000)
        return 4;
    return 5;
}

// Common body of the INTEGER and SEQUENCE encoders. *total is stored before the size-query exit
// and before the pointer checks, so it is set even when a null out or the allocation then fails.
int encodeElement(unsigned char tag, unsigned char lengthOnly, unsigned char** out,
                  uint64_t* total, const unsigned char* content, uint64_t len)
{
    // Below 2^24 a length fits three octets, the most encodedHeaderSize allows for.
    if (len >= kEncodableLimit || total == nullptr)
        return 6;
    const uint64_t header = encodedHeaderSize(len);
    *total = header + len;
    // Only the value 1 asks for the size; any other value encodes.
    if (lengthOnly == 1)
        return 0;
    if (out == nullptr || (len > 0 && content == nullptr))
        return 6;
    auto* element = static_cast<unsigned char*>(std::malloc(*total));
    if (element == nullptr)
        return 2;
    element[0] = tag;
    if (header == 2) {
        element[1] = static_cast<unsigned char>(len);
    } else {
        // The header less the tag and the 0x8n octet leaves the length octets. A len of 300 has
        // header 4 and n 2, giving 82 01 2C.
        const unsigned n = static_cast<unsigned>(header - 2);
        element[1] = static_cast<unsigned char>(0x80 | n);
        for (unsigned i = 0; i < n; ++i)
            element[2 + i] = static_cast<unsigned char>(len >> (8 * (n - 1 - i)));
    }
    if (len > 0)
        std::memcpy(element + header, content, len);
    *out = element;
    return 0;
}

} // namespace

int ber_decode_SEQUENCE(const unsigned char* in, uint64_t avail, const unsigned char** content,
                        uint64_t* contentLen, uint64_t* totalLen)
{
    return decodeInto(in, avail, 0x30, 1, content, contentLen, totalLen);
}

int ber_decode_INTEGER(const unsigned char* in, uint64_t avail, const unsigned char** content,
                       uint64_t* contentLen, uint64_t* totalLen)
{
    return decodeInto(in, avail, 0x02, 1, content, contentLen, totalLen);
}

int ber_decode_OCTET_STRING(const unsigned char* in, uint64_t avail,
                            const unsigned char** content, uint64_t* contentLen,
                            uint64_t* totalLen)
{
    return decodeInto(in, avail, 0x04, 6, content, contentLen, totalLen);
}

int pass_bit_string(const unsigned char* in, uint64_t avail, const unsigned char** content,
                    uint64_t* contentLen, uint64_t* totalLen)
{
    BerElement element;
    if (decodeBitString(in, avail, &element) != 0)
        return 1;
    if (content != nullptr)
        *content = element.content;
    if (contentLen != nullptr)
        *contentLen = element.contentLen;
    if (totalLen != nullptr)
        *totalLen = element.totalLen;
    return 0;
}

// The record overloads hand out straight to decodeHeader, so it must not be null; it is filled
// only after the checks have passed.
int ber_decode_SEQUENCE(const unsigned char* in, uint64_t avail, BerElement* out)
{
    return decodeHeader(in, avail, 0x30, out) ? 0 : 1;
}

int ber_decode_INTEGER(const unsigned char* in, uint64_t avail, BerElement* out)
{
    return decodeHeader(in, avail, 0x02, out) ? 0 : 1;
}

int ber_decode_OCTET_STRING(const unsigned char* in, uint64_t avail, BerElement* out)
{
    return decodeHeader(in, avail, 0x04, out) ? 0 : 6;
}

int pass_bit_string(const unsigned char* in, uint64_t avail, BerElement* out)
{
    return decodeBitString(in, avail, out);
}

void berlen(uint64_t len, unsigned char out[5], unsigned char* count)
{
    unsigned n;
    if (len <= 0xFF)
        n = 1;
    else if (len <= 0xFFFF)
        n = 2;
    else if (len <= 0xFFFFFF)
        n = 3;
    else
        n = 4;
    out[0] = static_cast<unsigned char>(0x80 | n);
    for (unsigned i = 0; i < n; ++i)
        out[1 + i] = static_cast<unsigned char>(len >> (8 * (n - 1 - i)));
    *count = static_cast<unsigned char>(n + 1);
}

uint64_t berElementSize(uint64_t len)
{
    if (len < 0x80)
        return 2 + len;
    unsigned char octets[5];
    unsigned char count = 0;
    berlen(len, octets, &count);
    // count already includes the 0x8n octet, so the 1 is the tag alone: 200 content octets give 1
    // + 2 + 200 = 203.
    return 1 + count + len;
}

int berdata(const unsigned char* content, uint64_t len, unsigned char* out, uint64_t room,
            uint64_t* total)
{
    const uint64_t size = berElementSize(len);
    if (total != nullptr)
        *total = size;
    if (out == nullptr)
        return 0;
    if (room < size)
        return 1;
    // Index 0 is left for the caller's tag.
    uint64_t at = 1;
    if (len < 0x80) {
        out[at++] = static_cast<unsigned char>(len);
    } else {
        unsigned char count = 0;
        berlen(len, out + at, &count);
        at += count;
    }
    // memmove allows the content to overlap its destination in out. The length octets are already
    // written by now, so content must not start where they go.
    if (len > 0)
        std::memmove(out + at, content, len);
    return 0;
}

int ber_encode_INTEGER(unsigned char lengthOnly, unsigned char** out, uint64_t* total,
                       const unsigned char* content, uint64_t len)
{
    return encodeElement(0x02, lengthOnly, out, total, content, len);
}

int ber_encode_SEQUENCE(unsigned char lengthOnly, unsigned char** out, uint64_t* total,
                        const unsigned char* content, uint64_t len)
{
    return encodeElement(0x30, lengthOnly, out, total, content, len);
}
