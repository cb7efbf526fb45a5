// The bank library's Base64 decoder on caller text (cipher texts,
// certificates, signatures): any text is decoded or refused, never read or
// written past its bounds, and what it takes survives a round trip.
#include "bankapi/util/Base64.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    // A copy of exactly the input's size, so a read past it is caught.
    std::vector<char> text(data, data + size);
    const int len = static_cast<int>(size);

    int needed = -1;
    const int queried = _base64_decode(text.data(), len, nullptr, &needed);
    if (queried != 0)
        return 0;
    if (needed < 0 || needed > len)
        __builtin_trap();

    std::vector<unsigned char> bytes(static_cast<size_t>(needed) + 1);
    unsigned char* out = bytes.data();
    if (needed > 0) {
        int tooSmall = needed - 1;
        if (_base64_decode(text.data(), len, &out, &tooSmall) != -1 || tooSmall != needed)
            __builtin_trap(); // a short buffer is refused, with the size it needs
    }
    int got = needed;
    if (_base64_decode(text.data(), len, &out, &got) != 0 || got != needed)
        __builtin_trap();

    // Encoding the bytes and decoding that gives the same bytes.
    int encodedSize = 0;
    if (_base64_encode(out, got, nullptr, &encodedSize) != 0)
        __builtin_trap();
    std::vector<char> encoded(static_cast<size_t>(encodedSize) + 1);
    char* encodedOut = encoded.data();
    int room = encodedSize;
    if (got > 0 && (_base64_encode(out, got, &encodedOut, &room) != 0 || room != encodedSize))
        __builtin_trap();
    std::vector<unsigned char> again(static_cast<size_t>(got) + 1);
    unsigned char* againOut = again.data();
    int againLen = got;
    if (_base64_decode(encoded.data(), room, &againOut, &againLen) != 0 || againLen != got ||
        std::memcmp(again.data(), out, static_cast<size_t>(got)) != 0)
        __builtin_trap();
    return 0;
}
