// The SM2 cipher-text decoder on caller bytes (the DER form of AsymDec's
// input): any input is decoded or refused, never read or written past its
// bounds; a short room is refused untouched; an accepted cipher text encoded
// again from its raw form decodes to the same raw form.
#include "bankapi/der/Sm2Der.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

void append(Bytes& out, unsigned char tag, const unsigned char* content, size_t len)
{
    out.push_back(tag);
    if (len < 0x80) {
        out.push_back(static_cast<unsigned char>(len));
    } else {
        out.insert(out.end(),
                   {0x83, static_cast<unsigned char>(len >> 16),
                    static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)});
    }
    out.insert(out.end(), content, content + len);
}

// A coordinate as a minimal positive INTEGER.
void appendCoordinate(Bytes& out, const unsigned char* value)
{
    size_t first = 0;
    while (first + 1 < 32 && value[first] == 0)
        ++first;
    Bytes content;
    if (value[first] & 0x80)
        content.push_back(0x00);
    content.insert(content.end(), value + first, value + 32);
    append(out, 0x02, content.data(), content.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    // A copy of exactly the input's size, so a read past it is caught.
    const Bytes der(data, data + size);
    const int derLen = static_cast<int>(size);

    int needed = -1;
    const int queried = ber_Decode_SM2CipherData(der.data(), derLen, nullptr, 0, &needed);
    Bytes raw(static_cast<size_t>(queried == 0 ? needed : 0));
    int got = -1;
    const int decoded = ber_Decode_SM2CipherData(der.data(), derLen, raw.data(),
                                                 static_cast<int>(raw.size()), &got);
    if (decoded != queried)
        __builtin_trap();
    if (decoded != 0)
        return 0;
    if (got != needed || needed < kSm2CipherHeadSize || needed > kSm2CipherHeadSize + derLen)
        __builtin_trap();

    Bytes shortRoom(raw.size(), 0xEE);
    int stored = -1;
    if (ber_Decode_SM2CipherData(der.data(), derLen, shortRoom.data(), needed - 1, &stored) != 6 ||
        stored != needed || shortRoom != Bytes(raw.size(), 0xEE))
        __builtin_trap();

    Bytes content;
    appendCoordinate(content, raw.data());
    appendCoordinate(content, raw.data() + 32);
    append(content, 0x04, raw.data() + 64, 32);
    append(content, 0x04, raw.data() + 96, raw.size() - 96);
    Bytes again;
    append(again, 0x30, content.data(), content.size());
    Bytes rawAgain(raw.size());
    if (ber_Decode_SM2CipherData(again.data(), static_cast<int>(again.size()), rawAgain.data(),
                                 static_cast<int>(rawAgain.size()), &got) != 0 ||
        rawAgain != raw)
        __builtin_trap();
    return 0;
}
