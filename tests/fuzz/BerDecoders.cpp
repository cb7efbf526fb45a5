// The bank library's BER decoders walking arbitrary input: every element of
// every nesting level is decoded with each decoder in turn, never read past
// the octets its parent holds; what decodes is written back with berdata and
// the encoders and must come out the same.
#include "bankapi/der/BerCodec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kMaxDepth = 16;

// Re-encodes a decoded element with the writers and checks the content: the
// writers' length form may differ from the input's (non-minimal long forms
// are read), never the content or the size relation.
void writeBack(unsigned char tag, const BerElement& element)
{
    uint64_t total = 0;
    berdata(nullptr, element.contentLen, nullptr, 0, &total);
    if (total != berElementSize(element.contentLen) || total < element.contentLen + 2)
        __builtin_trap();
    std::vector<unsigned char> out(total);
    if (berdata(element.content, element.contentLen, out.data(), out.size(), &total) != 0)
        __builtin_trap();
    out[0] = tag;
    BerElement again;
    const int result = tag == 0x30 ? ber_decode_SEQUENCE(out.data(), out.size(), &again)
                                   : ber_decode_OCTET_STRING(out.data(), out.size(), &again);
    if (element.contentLen < 16777216) {
        if (result != 0 || again.contentLen != element.contentLen ||
            std::memcmp(again.content, element.content, element.contentLen) != 0)
            __builtin_trap();
        unsigned char* encoded = nullptr;
        uint64_t encodedTotal = 0;
        if (ber_encode_INTEGER(0, &encoded, &encodedTotal, element.content, element.contentLen) != 0)
            __builtin_trap();
        if (encodedTotal != total || std::memcmp(encoded + (total - element.contentLen),
                                                 element.content, element.contentLen) != 0)
            __builtin_trap();
        std::free(encoded);
    }
}

void walk(const unsigned char* p, uint64_t size, int depth)
{
    if (depth > kMaxDepth)
        return;
    uint64_t at = 0;
    while (at < size) {
        const unsigned char* here = p + at;
        const uint64_t left = size - at;
        BerElement element;
        uint64_t step = 0;
        if (ber_decode_SEQUENCE(here, left, &element) == 0) {
            walk(element.content, element.contentLen, depth + 1);
            writeBack(0x30, element);
            step = element.totalLen;
        } else if (ber_decode_INTEGER(here, left, &element) == 0 ||
                   ber_decode_OCTET_STRING(here, left, &element) == 0) {
            writeBack(0x04, element);
            step = element.totalLen;
        } else if (pass_bit_string(here, left, &element) == 0) {
            // Content after the unused-bits octet, ending with the element.
            if (element.content + element.contentLen != here + element.totalLen)
                __builtin_trap();
            walk(element.content, element.contentLen, depth + 1);
            step = element.totalLen;
        } else {
            step = 1; // not an element here: resynchronise on the next octet
        }
        if (step == 0 || step > left)
            __builtin_trap();
        at += step;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    // A copy of exactly the input's size, so a read past it is caught.
    std::vector<unsigned char> in(data, data + size);
    walk(in.data(), in.size(), 0);
    return 0;
}
