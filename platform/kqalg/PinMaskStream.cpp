/*
 * Produces the masking stream one SM3 block at a time and XORs it onto the caller's bytes. The
 * position carries over between calls, so data may be split at will, but undoing a mask takes a
 * new object that starts at position 0.
 */
#include "platform/kqalg/PinMaskStream.h"

#include <openssl/evp.h>

namespace kq::alg {

namespace {
constexpr size_t kBlockBytes = 32; // SM3 digest length
} // namespace

PinMaskStream::PinMaskStream(const unsigned char* key)
    : m_key(key, key + kKeyBytes), m_block(kBlockBytes)
{
}

bool PinMaskStream::loadBlock(uint32_t index)
{
    SecureBytes input(m_key);
    input.push_back(static_cast<unsigned char>(index >> 24));
    input.push_back(static_cast<unsigned char>(index >> 16));
    input.push_back(static_cast<unsigned char>(index >> 8));
    input.push_back(static_cast<unsigned char>(index));
    unsigned int written = 0;
    if (EVP_Digest(input.data(), input.size(), m_block.data(), &written, EVP_sm3(), nullptr) != 1
        || written != kBlockBytes)
        return false;
    m_loadedBlock = index;
    return true;
}

bool PinMaskStream::apply(const unsigned char* in, size_t len, unsigned char* out)
{
    // Position 70 uses byte 6 of block 2. A failure leaves earlier bytes written and the position
    // at the failing byte.
    for (size_t i = 0; i < len; ++i, ++m_position) {
        const uint64_t block = m_position / kBlockBytes;
        // Beyond this the 32-bit counter would wrap and repeat the stream.
        if (block > UINT32_MAX)
            return false;
        if (block != m_loadedBlock && !loadBlock(static_cast<uint32_t>(block)))
            return false;
        out[i] = in[i] ^ m_block[m_position % kBlockBytes];
    }
    return true;
}

} // namespace kq::alg
