// The identifiers, key records and sizes the algorithm library's functions
// take. Included by the library's header (kqalg.h) and by its binding unit
// (common/algfun.h), the two readers of its export list (kqalg.def).
#pragma once

#include <cstddef>

// ---------------------------------------------------------------------------
// Identifiers

/// Digest algorithms (the `hash` argument).
enum KQA_HashAID {
    KQA_HASH_SHA224 = 2, ///< SHA-224, 28 bytes (used by key derivation)
    KQA_HASH_MD5 = 3,    ///< 16 bytes
    KQA_HASH_SHA1 = 4,   ///< 20 bytes
    KQA_HASH_SHA256 = 5, ///< 32 bytes
    KQA_HASH_SHA384 = 6, ///< 48 bytes
    KQA_HASH_SHA512 = 7, ///< 64 bytes
    KQA_HASH_SM3 = 8,    ///< 32 bytes
};

/// Symmetric algorithms (the `algorithm` argument of KQA_Encrypt and friends).
enum KQA_SymmAID {
    /// PIN masking: a key stream under a 64-byte key, XORed onto the data byte
    /// by byte. Byte p of the stream depends only on the key and p, so
    /// applying it twice gives the data back and a byte's mask does not
    /// depend on its neighbours. Any data length; the mode is not used.
    KQA_SYMM_PINMASK = 100,
    KQA_SYMM_DES3 = 201,  ///< triple DES: 16-byte (two-key) or 24-byte key, 8-byte blocks
    KQA_SYMM_AES = 203,   ///< AES-128/192/256 chosen by the key length, 16-byte blocks
    KQA_SYMM_SM4 = 208,   ///< SM4, 16-byte key and blocks
    KQA_SYMM_SSF33 = 209, ///< block size only; encryption is not available (fails)
    KQA_SYMM_SM1 = 210,   ///< block size only; encryption is not available (fails)
};

/// Modes of the block ciphers. No padding: the data must be whole blocks.
enum KQA_SymmMode {
    KQA_MODE_ECB = 1, ///< no chaining value
    KQA_MODE_CBC = 2, ///< chaining value of one block (null: zeros)
};

/// Asymmetric algorithms.
enum KQA_AsymAID {
    KQA_ASYM_RSA1024 = 2,
    KQA_ASYM_RSA2048 = 3,
    KQA_ASYM_RSA4096 = 4,
    KQA_ASYM_ECC256 = 6, ///< NIST P-256
    KQA_ASYM_ECC384 = 7, ///< NIST P-384
    KQA_ASYM_ECC521 = 8, ///< NIST P-521
    KQA_ASYM_SM2 = 10,   ///< 256-bit key on the SM2 curve
};

/// Flag of the RSA encryptions and decryption.
enum KQA_RsaPadding {
    KQA_RSA_RAW = 0,   ///< no padding: the data is exactly one modulus-long block
    KQA_RSA_PKCS1 = 1, ///< PKCS#1 v1.5 encryption padding (block type 2)
};

/// Flag of the RSA verifications.
enum KQA_RsaVerifyInput {
    KQA_VERIFY_DIGEST = 0,  ///< the data is the digest already
    KQA_VERIFY_MESSAGE = 1, ///< the data is the message; it is hashed first
};

// ---------------------------------------------------------------------------
// Key and certificate records

constexpr unsigned kKqaMaxRsaModulusBytes = 256; ///< keys of up to 2048 bits
constexpr unsigned kKqaMaxRsaPrimeBytes = 128;

/// RSA public key in the library's record form: big-endian numbers
/// right-aligned in their fields, the rest zero.
struct R_RSA_PUBLIC_KEY {
    unsigned short bits;                          ///< modulus length in bits
    unsigned char modulus[kKqaMaxRsaModulusBytes];
    unsigned char exponent[kKqaMaxRsaModulusBytes];
};
static_assert(sizeof(R_RSA_PUBLIC_KEY) == 514, "public key record is 514 bytes");

/// RSA private key in the same form, with its CRT parts.
struct R_RSA_PRIVATE_KEY {
    unsigned short bits;
    unsigned char modulus[kKqaMaxRsaModulusBytes];
    unsigned char publicExponent[kKqaMaxRsaModulusBytes];
    unsigned char exponent[kKqaMaxRsaModulusBytes];          ///< private exponent d
    unsigned char prime[2][kKqaMaxRsaPrimeBytes];            ///< p, q
    unsigned char primeExponent[2][kKqaMaxRsaPrimeBytes];    ///< d mod (p-1), d mod (q-1)
    unsigned char coefficient[kKqaMaxRsaPrimeBytes];         ///< q^-1 mod p
};
static_assert(sizeof(R_RSA_PRIVATE_KEY) == 1410, "private key record is 1410 bytes");

/// What KQA_DecodeX509Cert reads from a certificate. Texts are NUL-terminated.
struct KQA_CERT_INFO {
    unsigned long asymAlg;             ///< KQA_AsymAID of the subject key, 0 for another key
    unsigned long keyBits;             ///< key length in bits
    unsigned char publicKey[516];      ///< RSA: modulus, big-endian; EC/SM2: 04 || X || Y
    unsigned long publicKeyLen;
    unsigned long publicExponent;      ///< RSA only (exponents wider than 32 bits are refused)
    unsigned char serialNumber[32];    ///< big-endian, without sign byte
    unsigned long serialNumberLen;
    char notBefore[16];                ///< "YYYYMMDDHHMMSS", UTC
    char notAfter[16];
    char subject[256];                 ///< one-line RFC 2253 form, cut at 255 bytes
    char issuer[256];
};

/// Card form of an RSA public key ("KQKey"), as keys hand it out:
///   2 header bytes, the modulus (big-endian), a tag byte, an exponent length
///   byte e (1 to 3), then the exponent in the last e bytes.
/// The modulus runs from byte 2 to byte len-6 whatever e is, so the whole blob
/// is the modulus length + 7 bytes (135 for 1024 bits, 263 for 2048 bits).
/// The header and tag bytes are not read; when this library writes the form it
/// puts the modulus length big-endian in the header and 0x82 as the tag.
constexpr unsigned kKqaCardKeyOverhead = 7;

/// SM2 sizes.
constexpr unsigned kKqaSm2PrivateKeyBytes = 32;
constexpr unsigned kKqaSm2PublicKeyBytes = 64;   ///< X || Y (65 with a leading 04 also accepted)
constexpr unsigned kKqaSm2SignatureBytes = 64;   ///< r || s
constexpr unsigned kKqaSm2CipherOverhead = 97;   ///< C1 (04 || x1 || y1) + C3 (32)
constexpr unsigned kKqaSm3ZaBytes = 32;
