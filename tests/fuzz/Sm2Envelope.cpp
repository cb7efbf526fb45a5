// The decoder of an issuing CA's enveloped SM2 key on any bytes: decoded or
// refused, never read or written past its bounds; what it hands out lies
// inside the input; a short room is refused untouched.
#include "bankapi/der/Sm2Der.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    using Bytes = std::vector<unsigned char>;
    const Bytes der(data, data + size);
    const int derLen = static_cast<int>(size);

    int needed = -1;
    const int queried =
        ber_Decode_SM2EncryptedPrivateKeyCFCA(der.data(), derLen, nullptr, 0, &needed);
    Bytes envelope(static_cast<size_t>(queried == 0 ? needed : 0));
    int got = -1;
    const int decoded = ber_Decode_SM2EncryptedPrivateKeyCFCA(
        der.data(), derLen, envelope.data(), static_cast<int>(envelope.size()), &got);
    if (decoded != queried)
        __builtin_trap();
    if (decoded != 0)
        return 0;
    // SEQUENCE, INTEGER and OCTET STRING headers take 6 octets at least.
    if (got != needed || needed < 0 || needed > derLen - 6)
        __builtin_trap();
    if (std::search(der.begin(), der.end(), envelope.begin(), envelope.end()) == der.end())
        __builtin_trap();

    // One octet short (the buffer itself is never empty: a null output is
    // a size query).
    if (needed > 0) {
        Bytes shortRoom(envelope.size(), 0xEE);
        int stored = -1;
        if (ber_Decode_SM2EncryptedPrivateKeyCFCA(der.data(), derLen, shortRoom.data(), needed - 1,
                                                  &stored) != 6 ||
            stored != needed || shortRoom != Bytes(envelope.size(), 0xEE))
            __builtin_trap();
    }
    return 0;
}
