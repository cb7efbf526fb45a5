// One RSA or SM2 key of the key store, and the operations the key commands
// run with it (OpenSSL EVP underneath).
#pragma once

#include "keysim/SecretBytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

struct evp_pkey_st;

namespace keysim {

enum class KeyKind : uint8_t { Rsa1024, Rsa2048, Sm2 };

/// "rsa1024", "rsa2048", "sm2": the names the image uses.
const char* kindName(KeyKind kind);
bool kindFromName(std::string_view name, KeyKind& kind);

/**
 * @brief An RSA (1024 or 2048 bits, e = 65537) or SM2 key pair, or the
 * public half alone.
 *
 * Public-key file form (what generation writes to the file key id + 1, and
 * what 80 9E takes): every field is preceded by its length as 2 bytes, high
 * byte first.
 *   RSA: 00 80 | n (128)  | 00 03 | e (3)     = 135 bytes (1024 bits)
 *        01 00 | n (256)  | 00 03 | e (3)     = 263 bytes (2048 bits)
 *   SM2: 00 20 | X (32)   | 00 20 | Y (32)    = 68 bytes
 * So the modulus starts at offset 2, the exponent length is the byte 4 from
 * the end and the exponent the last 3 bytes; X is at offset 2, Y at 36.
 *
 * Private form (what the image keeps): RSA, the DER RSAPrivateKey; SM2,
 * X (32) | Y (32) | d (32), the same order 80 4D imports.
 *
 * SM2 cipher text on the card: C1 without its 04 byte (x, y, 32 bytes
 * each), then C3 (32), then C2 (as long as the plain text).
 * SM2 signature on the card: r | s, 32 bytes each.
 */
class AsymmetricKey
{
public:
    static constexpr size_t kSm2Coordinate = 32;
    static constexpr size_t kSm2PartsBytes = 3 * kSm2Coordinate;
    static constexpr size_t kSm2PublicFileBytes = 68;
    static constexpr size_t kSm2SignatureBytes = 64;
    /// x, y, C3: what an SM2 cipher text adds to its plain text.
    static constexpr size_t kSm2CipherOverhead = 96;
    static constexpr size_t kRsaPkcs1Overhead = 11;

    /// A fresh key pair; nullptr when OpenSSL fails.
    static std::unique_ptr<AsymmetricKey> generate(KeyKind kind);
    /// A key pair from its private form; nullptr when it is malformed (for
    /// SM2 also when d does not give the point X, Y).
    static std::unique_ptr<AsymmetricKey> fromPrivate(KeyKind kind, const uint8_t* p, size_t n);
    /// A public key from the public-key file form; nullptr when malformed
    /// (wrong length fields, SM2 point not on the curve).
    static std::unique_ptr<AsymmetricKey> fromPublicFile(KeyKind kind, const uint8_t* p, size_t n);

    ~AsymmetricKey();
    AsymmetricKey(const AsymmetricKey&) = delete;
    AsymmetricKey& operator=(const AsymmetricKey&) = delete;

    KeyKind kind() const { return m_kind; }
    bool isRsa() const { return m_kind != KeyKind::Sm2; }
    bool hasPrivate() const { return m_private; }
    /// RSA: modulus bytes (128 or 256); SM2: 0.
    size_t blockBytes() const;

    std::vector<uint8_t> publicFile() const;
    /// The private form; empty for a public key.
    SecretBytes privateForm() const;

    /// RSA raw private operation on a block of blockBytes() (must be below
    /// the modulus). @retval false refused
    bool rsaPrivate(const uint8_t* in, size_t n, SecretBytes& out) const;
    /// RSA raw public operation, the same rules.
    bool rsaPublic(const uint8_t* in, size_t n, std::vector<uint8_t>& out) const;
    /// RSA public-key encryption with PKCS#1 v1.5 type 2 padding (at most
    /// blockBytes() - 11 input bytes).
    bool rsaEncryptPkcs1(const uint8_t* in, size_t n, std::vector<uint8_t>& out) const;

    /// SM2 signature of the 32-byte value e: r | s.
    bool sm2Sign(const uint8_t* e, uint8_t* rs) const;
    bool sm2Verify(const uint8_t* e, const uint8_t* rs) const;
    /// SM2 encryption; out: x | y | C3 | C2.
    bool sm2Encrypt(const uint8_t* in, size_t n, std::vector<uint8_t>& out) const;
    /// SM2 decryption of x | y | C3 | C2; false when C3 does not match.
    bool sm2Decrypt(const uint8_t* in, size_t n, SecretBytes& out) const;

private:
    AsymmetricKey(KeyKind kind, evp_pkey_st* key, bool hasPrivate)
        : m_kind(kind), m_key(key), m_private(hasPrivate)
    {
    }

    KeyKind m_kind;
    evp_pkey_st* m_key;
    bool m_private;
};

} // namespace keysim
