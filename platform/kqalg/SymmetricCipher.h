// Symmetric algorithms by the library's ids: block sizes, one-shot
// encryption and decryption, and encryption in steps.
#pragma once

#include "common/OsslPtr.h"
#include "platform/kqalg/PinMaskStream.h"

#include <cstddef>
#include <memory>

namespace kq::alg {

/// Block size of an algorithm id: 1 for the masking stream, 0 for unknown ids.
int symmBlockSize(int algorithm);

/// The block cipher for an algorithm, mode and key length, or null when the
/// combination is not supported (unknown id or mode, wrong key length, or an
/// algorithm with no public implementation).
const EVP_CIPHER* blockCipherOf(int algorithm, int mode, size_t keyLen);

/// Checks the arguments common to every symmetric call: a known algorithm
/// and mode with a key of the right length.
bool symmKeyAccepted(int algorithm, int mode, size_t keyLen);

/**
 * One-shot encryption or decryption of whole blocks (any length for the
 * masking stream); @p out may equal @p in. A null @p iv in CBC mode is zeros.
 * @retval false unsupported combination, a partial block, or a cipher failure.
 */
bool symmCrypt(bool encrypt, int algorithm, int mode, const unsigned char* key, size_t keyLen,
               const unsigned char* iv, const unsigned char* in, size_t len, unsigned char* out);

/// Encryption in steps over the same algorithms.
class SymmStream
{
public:
    /// @retval null unsupported combination or no memory.
    static std::unique_ptr<SymmStream> create(int algorithm, int mode, const unsigned char* key,
                                              size_t keyLen, const unsigned char* iv);

    /// Room @p out needs for @p len more input bytes.
    size_t roomFor(size_t len) const;
    bool update(const unsigned char* in, size_t len, unsigned char* out, size_t& written);
    /// @retval false a partial block is left.
    bool finish();

private:
    SymmStream() = default;

    CipherCtxPtr m_cipher;                 // block ciphers
    std::unique_ptr<PinMaskStream> m_mask; // the masking stream
    size_t m_blockSize = 1;
};

} // namespace kq::alg
