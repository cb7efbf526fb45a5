/*
 * Computes three block-cipher authentication codes over a complete message held in memory. The two
 * CBC-based ones copy the message into a padded buffer, run it through symmCrypt and keep just the
 * final cipher block, while CMAC hands the unpadded message to OpenSSL, which does its own
 * padding. No state survives between calls, so a message cannot be fed in pieces.
 */
#include "platform/kqalg/Mac.h"

#include "common/OsslPtr.h"
#include "common/SecureBuffer.h"
#include "platform/kqalg/SymmetricCipher.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstring>

namespace kq::alg {

namespace {

// Same values as the matching KQA_SymmAID and KQA_SymmMode entries. They must stay equal, since
// cmac compares the caller's algorithm number with them.
constexpr int kDes3 = 201;
constexpr int kAes = 203;
constexpr int kSm4 = 208;
constexpr int kEcb = 1;
constexpr int kCbc = 2;

/// ISO/IEC 9797-1 padding method 2: 0x80, then zeros up to a whole block;
/// always at least one byte is added.
SecureBytes padMethod2(const unsigned char* data, size_t len, size_t block)
{
    SecureBytes padded;
    // len + block is the longest possible result, so the buffer never regrows while padding. With
    // 8-byte blocks, 5 bytes become 8 (80 00 00 added) and 8 bytes become 16.
    padded.reserve(len + block);
    padded.assign(data, data + len);
    padded.push_back(0x80);
    while (padded.size() % block != 0)
        padded.push_back(0x00);
    return padded;
}

} // namespace

bool retailMac(const unsigned char* key, const unsigned char* iv, const unsigned char* data,
               size_t len, unsigned char* mac)
{
    constexpr size_t kBlock = 8;
    SecureBytes padded = padMethod2(data, len, kBlock);

    // Single DES under K1 is triple DES under K1 || K1 (encrypt, decrypt and
    // encrypt again with the same key).
    SecureBytes k1k1(key, key + 8);
    k1k1.insert(k1k1.end(), key, key + 8);

    unsigned char chain[kBlock] = {};
    ScopedCleanse wipeChain(chain, sizeof chain);
    if (iv)
        std::memcpy(chain, iv, kBlock);

    // Padding guarantees at least one block, so this cannot go below zero. A 5-byte message gives
    // head 0 and goes straight to the last step with the IV as chain; an 8-byte message gives head
    // 8.
    const size_t head = padded.size() - kBlock;
    if (head > 0) {
        SecureBytes out(head);
        if (!symmCrypt(true, kDes3, kCbc, k1k1.data(), k1k1.size(), chain, padded.data(), head,
                       out.data()))
            return false;
        // The last cipher block of the head is the chaining value for the final block, which is
        // XORed in by hand below because that block runs in ECB mode under the full key.
        std::memcpy(chain, out.data() + head - kBlock, kBlock);
    }
    // The last block: E(K1), D(K2), E(K1), which is two-key triple DES.
    for (size_t i = 0; i < kBlock; ++i)
        chain[i] ^= padded[head + i];
    return symmCrypt(true, kDes3, kEcb, key, 16, nullptr, chain, kBlock, mac);
}

bool sm4CbcMac(const unsigned char* key, const unsigned char* iv, const unsigned char* data,
               size_t len, unsigned char* mac)
{
    constexpr size_t kBlock = 16;
    SecureBytes padded = padMethod2(data, len, kBlock);
    // CBC output is as long as the padded input; the blocks before the last are intermediate
    // values and are not handed out.
    SecureBytes out(padded.size());
    if (!symmCrypt(true, kSm4, kCbc, key, 16, iv, padded.data(), padded.size(), out.data()))
        return false;
    std::memcpy(mac, out.data() + out.size() - kBlock, kBlock);
    return true;
}

bool cmac(int algorithm, const unsigned char* key, size_t keyLen, const unsigned char* data,
          size_t len, unsigned char* mac, size_t& macLen)
{
    if (algorithm != kDes3 && algorithm != kAes && algorithm != kSm4)
        return false;
    // OpenSSL's CMAC takes its block cipher by the name of the CBC variant, hence the mode here. A
    // key length with no matching cipher ends in null.
    const EVP_CIPHER* cipher = blockCipherOf(algorithm, kCbc, keyLen);
    if (cipher == nullptr)
        return false;

    MacPtr impl(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_CMAC, nullptr));
    if (!impl)
        return false;
    MacCtxPtr ctx(EVP_MAC_CTX_new(impl.get()));
    if (!ctx)
        return false;
    const char* cipherName = EVP_CIPHER_get0_name(cipher);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipherName), 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(ctx.get(), key, keyLen, params) != 1)
        return false;
    // An empty message is valid for CMAC: the update is skipped, so data is not read, and the
    // final call still yields a code.
    if (len > 0 && EVP_MAC_update(ctx.get(), data, len) != 1)
        return false;
    // The caller's buffer must hold a whole block: 8 bytes for triple DES, 16 for AES and SM4.
    // macLen is set only on success.
    const size_t block = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
    size_t written = 0;
    if (EVP_MAC_final(ctx.get(), mac, &written, block) != 1 || written != block)
        return false;
    macLen = written;
    return true;
}

} // namespace kq::alg
