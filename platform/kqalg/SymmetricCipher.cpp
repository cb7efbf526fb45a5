/*
 * Maps numeric algorithm and mode ids to OpenSSL ciphers and runs them without padding. symmCrypt
 * for a whole buffer and SymmStream for data in pieces both start with symmKeyAccepted, then
 * split: the masking id goes to PinMaskStream, block ciphers go through startCipher and runCipher.
 * Block cipher input must add up to whole blocks; symmCrypt checks this up front, while a stream
 * finds out in finish, to be called after the last update.
 */
#include "platform/kqalg/SymmetricCipher.h"

#include <vector>

namespace kq::alg {

namespace {

constexpr int kPinMask = 100;
constexpr int kDes3 = 201;
constexpr int kAes = 203;
constexpr int kSm4 = 208;
constexpr int kSsf33 = 209;
constexpr int kSm1 = 210;

constexpr int kEcb = 1;
constexpr int kCbc = 2;

// EVP takes int lengths; longer inputs go through in pieces of whole blocks.
constexpr size_t kChunk = size_t(1) << 30;

// written adds up the output over the pieces and marks where the next one goes. It can differ from
// len, because OpenSSL holds back a partial block.
bool runCipher(EVP_CIPHER_CTX* ctx, const unsigned char* in, size_t len, unsigned char* out,
               size_t& written)
{
    written = 0;
    while (len > 0) {
        const size_t piece = len < kChunk ? len : kChunk;
        int outl = 0;
        if (EVP_CipherUpdate(ctx, out + written, &outl, in, static_cast<int>(piece)) != 1)
            return false;
        written += static_cast<size_t>(outl);
        in += piece;
        len -= piece;
    }
    return true;
}

} // namespace

int symmBlockSize(int algorithm)
{
    switch (algorithm) {
    case kPinMask:
        return 1;
    case kDes3:
        return 8;
    case kAes:
    case kSm4:
    case kSsf33: // 128-bit block ciphers whose implementations are not public:
    case kSm1:   // their block size is known, encryption is refused.
        return 16;
    default:
        return 0;
    }
}

const EVP_CIPHER* blockCipherOf(int algorithm, int mode, size_t keyLen)
{
    if (mode != kEcb && mode != kCbc)
        return nullptr;
    const bool cbc = mode == kCbc;
    switch (algorithm) {
    case kDes3:
        // 16 bytes select two-key triple DES, 24 bytes the three-key form.
        if (keyLen == 16)
            return cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb();
        if (keyLen == 24)
            return cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
        return nullptr;
    case kAes:
        if (keyLen == 16)
            return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
        if (keyLen == 24)
            return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
        if (keyLen == 32)
            return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
        return nullptr;
    case kSm4:
        if (keyLen == 16)
            return cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
        return nullptr;
    default:
        return nullptr;
    }
}

bool symmKeyAccepted(int algorithm, int mode, size_t keyLen)
{
    // The masking stream has no modes, so mode is ignored for it.
    if (algorithm == kPinMask)
        return keyLen == PinMaskStream::kKeyBytes;
    return blockCipherOf(algorithm, mode, keyLen) != nullptr;
}

namespace {

CipherCtxPtr startCipher(bool encrypt, int algorithm, int mode, const unsigned char* key,
                         size_t keyLen, const unsigned char* iv)
{
    const EVP_CIPHER* cipher = blockCipherOf(algorithm, mode, keyLen);
    if (cipher == nullptr)
        return nullptr;
    // Takes its size from the cipher: 8 for triple DES in CBC, 16 for AES and SM4 in CBC, 0 for
    // ECB. It can be local because OpenSSL copies the IV into the context.
    std::vector<unsigned char> zeroIv(static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)), 0);
    const unsigned char* chaining = mode == kCbc ? (iv ? iv : zeroIv.data()) : nullptr;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // Padding is on by default and would add a block when encrypting, so that output and input
    // would differ in length.
    if (!ctx
        || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, chaining, encrypt ? 1 : 0) != 1
        || EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return nullptr;
    return ctx;
}

} // namespace

bool symmCrypt(bool encrypt, int algorithm, int mode, const unsigned char* key, size_t keyLen,
               const unsigned char* iv, const unsigned char* in, size_t len, unsigned char* out)
{
    if (!symmKeyAccepted(algorithm, mode, keyLen))
        return false;
    // encrypt is not passed on: the same call serves both directions.
    if (algorithm == kPinMask)
        return PinMaskStream(key).apply(in, len, out);

    // An id accepted up to here has a block size of 8 or 16, so the remainder below cannot divide
    // by zero.
    const size_t block = static_cast<size_t>(symmBlockSize(algorithm));
    if (len % block != 0)
        return false;
    if (len == 0)
        return true;
    CipherCtxPtr ctx = startCipher(encrypt, algorithm, mode, key, keyLen, iv);
    if (!ctx)
        return false;
    size_t written = 0;
    if (!runCipher(ctx.get(), in, len, out, written))
        return false;
    int tail = 0;
    // Whole blocks in, padding off: nothing is held back and nothing comes out here.
    unsigned char spare[32];
    return EVP_CipherFinal_ex(ctx.get(), spare, &tail) == 1 && written == len && tail == 0;
}

std::unique_ptr<SymmStream> SymmStream::create(int algorithm, int mode, const unsigned char* key,
                                               size_t keyLen, const unsigned char* iv)
{
    if (!symmKeyAccepted(algorithm, mode, keyLen))
        return nullptr;
    std::unique_ptr<SymmStream> stream(new SymmStream());
    // A stream handed out has either m_mask or m_cipher set, and update and finish choose by
    // m_mask. m_blockSize stays 1 here, so roomFor(len) is len.
    if (algorithm == kPinMask) {
        stream->m_mask = std::make_unique<PinMaskStream>(key);
        return stream;
    }
    stream->m_cipher = startCipher(true, algorithm, mode, key, keyLen, iv);
    if (!stream->m_cipher)
        return nullptr;
    stream->m_blockSize = static_cast<size_t>(symmBlockSize(algorithm));
    return stream;
}

size_t SymmStream::roomFor(size_t len) const
{
    // Up to m_blockSize - 1 bytes may be waiting from earlier calls. With 15 held and 1 added, a
    // 16-byte block comes out: 1 + 16 - 1.
    return len + m_blockSize - 1;
}

bool SymmStream::update(const unsigned char* in, size_t len, unsigned char* out, size_t& written)
{
    written = 0;
    if (len == 0)
        return true;
    if (m_mask) {
        if (!m_mask->apply(in, len, out))
            return false;
        written = len;
        return true;
    }
    // For AES, two updates of 10 bytes write 0 and then 16 bytes; the 4 left over would make
    // finish fail.
    return runCipher(m_cipher.get(), in, len, out, written);
}

bool SymmStream::finish()
{
    if (m_mask)
        return true;
    // With padding off, the final call writes nothing and fails if part of a block is still held.
    unsigned char spare[32];
    int tail = 0;
    return EVP_CipherFinal_ex(m_cipher.get(), spare, &tail) == 1 && tail == 0;
}

} // namespace kq::alg
