/*
 * Performs RSA encryption, decryption and signature verification on keys that are already loaded.
 * Public operations without padding go through rawPublic, which also serves verification: the
 * signature is raised to the public exponent and the result compared with a block built by
 * pkcs1SignatureBlock. Decryption likewise asks OpenSSL for the raw block and interprets the
 * padding itself. Lengths are measured against the modulus length from rsaModulusBytes.
 */
#include "platform/kqalg/RsaOps.h"

#include "common/SecureBuffer.h"
#include "platform/kqalg/Digest.h"
#include "platform/kqalg/RsaKeys.h"

#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

namespace kq::alg {

namespace {

/// The raw RSA operation s^e mod n (public) on one modulus-long block.
bool rawPublic(EVP_PKEY* key, const unsigned char* in, size_t len, unsigned char* out)
{
    // OpenSSL refuses input that is numerically not below the modulus, even when its length is
    // right. The out buffer must hold len bytes.
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t outLen = len;
    return ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1
           && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1
           && EVP_PKEY_encrypt(ctx.get(), out, &outLen, in, len) == 1 && outLen == len;
}

} // namespace

bool pkcs1SignatureBlock(int hash, const unsigned char* digest, size_t digestLen,
                         size_t modulusBytes, unsigned char* out)
{
    // An empty prefix means the hash has no DigestInfo form here, so no signature block can be
    // built for it.
    const std::vector<unsigned char> prefix = digestInfoPrefix(hash);
    if (prefix.empty() || digestLen != static_cast<size_t>(digestSize(hash)))
        return false;
    const size_t infoLen = prefix.size() + digestLen;
    // 00 01, at least 8 bytes FF, 00, DigestInfo (RFC 8017, EMSA-PKCS1-v1_5).
    if (modulusBytes < infoLen + 11)
        return false;
    // For SHA-256 and a 256-byte modulus, the info is 19 + 32 = 51 bytes and the fill 202, so 2 +
    // 202 + 1 + 51 = 256. The check above keeps the fill at 8 or more.
    const size_t fill = modulusBytes - infoLen - 3;
    out[0] = 0x00;
    out[1] = 0x01;
    std::memset(out + 2, 0xFF, fill);
    out[2 + fill] = 0x00;
    std::memcpy(out + 3 + fill, prefix.data(), prefix.size());
    std::memcpy(out + 3 + fill + prefix.size(), digest, digestLen);
    return true;
}

bool rsaPublicEncrypt(EVP_PKEY* key, const unsigned char* in, size_t len, bool pkcs1,
                      unsigned char* out, size_t room, size_t& written)
{
    const size_t modulus = rsaModulusBytes(key);
    // Either padding mode yields a full modulus-long block, however short the input is.
    if (room < modulus)
        return false;
    if (!pkcs1) {
        if (len != modulus || !rawPublic(key, in, len, out))
            return false;
        written = modulus;
        return true;
    }
    // Padding takes at least 11 bytes, so a 256-byte modulus carries at most 245. Empty input is
    // refused.
    if (len == 0 || len > modulus - 11)
        return false;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t outLen = room;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1
        || EVP_PKEY_encrypt(ctx.get(), out, &outLen, in, len) != 1 || outLen != modulus)
        return false;
    written = outLen;
    return true;
}

bool rsaPrivateDecrypt(EVP_PKEY* key, const unsigned char* in, size_t len, bool pkcs1,
                       unsigned char* out, size_t room, size_t& written)
{
    const size_t modulus = rsaModulusBytes(key);
    if (len != modulus)
        return false;
    // The decrypted block stays in this buffer until the checks are done; out and written change
    // only on success.
    SecureBytes block(modulus);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t blockLen = block.size();
    // The padding is removed here rather than by OpenSSL, so that a bad block
    // is always refused the same way whatever the OpenSSL build does with it.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1
        || EVP_PKEY_decrypt(ctx.get(), block.data(), &blockLen, in, len) != 1
        || blockLen != modulus)
        return false;

    size_t start = 0;
    if (pkcs1) {
        // 00 02, at least 8 non-zero bytes, 00, the message.
        if (block[0] != 0x00 || block[1] != 0x02)
            return false;
        // The scan stops at the first zero after the two header bytes. Index 10 is the earliest
        // allowed, as bytes 2 to 9 are the 8 required padding bytes; with a 256-byte block that
        // leaves 245 bytes of message.
        size_t i = 2;
        while (i < modulus && block[i] != 0x00)
            ++i;
        if (i == modulus || i < 10)
            return false;
        start = i + 1;
    }
    // Without padding removal start is still 0, so the whole block is returned, leading zeros
    // included.
    const size_t messageLen = modulus - start;
    if (room < messageLen)
        return false;
    std::memcpy(out, block.data() + start, messageLen);
    written = messageLen;
    return true;
}

VerifyResult rsaVerify(EVP_PKEY* key, int hash, const unsigned char* data, size_t dataLen,
                       bool dataIsMessage, const unsigned char* sig, size_t sigLen)
{
    // BadArguments means the check could not be carried out as asked, such as an unknown hash or a
    // digest of the wrong length; Invalid is a verdict on the signature.
    const int size = digestSize(hash);
    if (size == 0)
        return VerifyResult::BadArguments;
    std::vector<unsigned char> hashed(static_cast<size_t>(size));
    if (dataIsMessage) {
        if (!digest(hash, data, dataLen, hashed.data()))
            return VerifyResult::BadArguments;
    } else {
        if (dataLen != hashed.size())
            return VerifyResult::BadArguments;
        std::memcpy(hashed.data(), data, dataLen);
    }

    const size_t modulus = rsaModulusBytes(key);
    if (sigLen != modulus)
        return VerifyResult::Invalid;
    std::vector<unsigned char> expected(modulus);
    std::vector<unsigned char> recovered(modulus);
    // Fails when the modulus is too short for the hash: SHA-512 needs 19 + 64 + 11 = 94 bytes, so
    // a 64-byte modulus gives BadArguments.
    if (!pkcs1SignatureBlock(hash, hashed.data(), hashed.size(), modulus, expected.data()))
        return VerifyResult::BadArguments;
    // A signature not below the modulus fails the raw operation: not valid.
    if (!rawPublic(key, sig, sigLen, recovered.data()))
        return VerifyResult::Invalid;
    // Comparing the whole block, rather than parsing the recovered one, means that a shorter FF
    // run, extra trailing bytes or a different hash prefix is enough to reject the signature.
    return CRYPTO_memcmp(expected.data(), recovered.data(), modulus) == 0 ? VerifyResult::Valid
                                                                         : VerifyResult::Invalid;
}

} // namespace kq::alg
