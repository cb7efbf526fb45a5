// The PIN-masking key stream (algorithm 100): stream block j is
// SM3(key || j as a 32-bit big-endian counter), and byte p of the stream is
// byte p mod 32 of block p / 32. Masking XORs the stream onto the data, so it
// is its own inverse and a byte's mask depends only on the key and its position.
#pragma once

#include "common/SecureBuffer.h"

#include <cstddef>
#include <cstdint>

namespace kq::alg {

class PinMaskStream
{
public:
    static constexpr size_t kKeyBytes = 64;

    /// @p key must hold kKeyBytes bytes.
    explicit PinMaskStream(const unsigned char* key);

    /// XORs the stream onto @p len bytes (out may be in), continuing at the
    /// position the previous call left. @retval false digest failure.
    bool apply(const unsigned char* in, size_t len, unsigned char* out);

private:
    bool loadBlock(uint32_t index);

    SecureBytes m_key;
    SecureBytes m_block;
    uint64_t m_position = 0;
    uint64_t m_loadedBlock = UINT64_MAX;
};

} // namespace kq::alg
