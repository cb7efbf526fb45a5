// Binding of the algorithm library "libkqalg.so", and the one definition of
// its interface: identifiers, key records and the type of every function.
// The library includes this header with KQ_ALGFUN_TYPES_ONLY defined and
// checks each of its functions against the PFN_ type here, so a caller and
// the library can never disagree on a signature.
//
// Conventions of the library:
//  - Every function answers non-zero on success and 0 on failure, except the
//    two RSA verifications, which answer 0 for a valid signature.
//  - An output length passed by pointer is in/out: on entry the room of the
//    output buffer, on return the bytes written (or, when the room is too
//    small, the bytes needed, and the call fails).
//  - No function keeps a pointer to its arguments after it returns; secrets
//    the library copies are wiped before it returns.
//  - Lengths are checked before any byte is read or written; a null pointer
//    where data is needed fails the call.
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

// ---------------------------------------------------------------------------
// Function types, in the order of the binding table

/// Base64 of RFC 4648 without line breaks. out null: *outLen := text length + 1.
/// Otherwise *outLen is the room; writes the text and a terminating NUL and
/// sets *outLen to the text length.
typedef int (*PFN_KQA_Base64_Encode)(const unsigned char* in, unsigned long inLen, char* out,
                                     unsigned long* outLen);
/// Strict decoding: whole 4-character groups, "=" only at the end, no other
/// characters (no line breaks). out null: *outLen := the decoded length.
typedef int (*PFN_KQA_Base64_Decode)(const char* in, unsigned long inLen, unsigned char* out,
                                     unsigned long* outLen);
/// Whole-buffer digest into out (room of KQA_GetHashValueSize(hash)).
/// @retval digest length, 0 for an unknown id or a negative length.
typedef int (*PFN_KQA_Hash)(int hash, const unsigned char* data, int len, unsigned char* out);
/// Starts a digest in steps; *handle receives the context.
typedef int (*PFN_KQA_Hash_Init)(int hash, void** handle);
typedef int (*PFN_KQA_Hash_Update)(void* handle, const unsigned char* data, int len);
/// Writes the digest and releases the context in every case; with a null
/// out it only releases it (answers 0). @retval digest length, or 0.
typedef int (*PFN_KQA_Hash_Final)(void* handle, unsigned char* out);
/// SM2 Z value of the public key (x, y) with the default identity
/// "1234567812345678": SM3(ENTL || ID || a || b || xG || yG || x || y).
/// xLen and yLen must be 32; writes 32 bytes to z and sets *zLen to 32.
typedef int (*PFN_KQA_SM3ZA)(const unsigned char* x, unsigned long xLen, const unsigned char* y,
                             unsigned long yLen, unsigned char* z, unsigned long* zLen);
/// One-shot symmetric encryption; out is as long as in (out == in allowed).
/// @param reserved pass 0.
/// @param iv chaining value of one block in CBC mode (null: zeros); not
///        read in ECB mode and not updated.
typedef int (*PFN_KQA_Encrypt)(int algorithm, int mode, const unsigned char* key,
                               unsigned long keyLen, int reserved, const unsigned char* iv,
                               const unsigned char* in, unsigned long inLen, unsigned char* out);
/// Inverse of KQA_Encrypt with the same arguments.
typedef int (*PFN_KQA_Decrypt)(int algorithm, int mode, const unsigned char* key,
                               unsigned long keyLen, int reserved, const unsigned char* iv,
                               const unsigned char* in, unsigned long inLen, unsigned char* out);
/// KQA_Encrypt in steps (same algorithms, modes and keys); *handle receives
/// the context.
typedef int (*PFN_KQA_StreamEncrypt_Init)(int algorithm, int mode, const unsigned char* key,
                                          unsigned long keyLen, const unsigned char* iv,
                                          void** handle);
/// Encrypts what makes whole blocks so far and keeps the rest for the next
/// step; out needs room for inLen + block size - 1 bytes.
typedef int (*PFN_KQA_StreamEncrypt_Update)(void* handle, const unsigned char* in,
                                            unsigned long inLen, unsigned char* out,
                                            unsigned long* outLen);
/// Ends the stream and releases the context in every case. Fails when a
/// partial block is left (no padding is added); writes nothing otherwise
/// (*outLen := 0). out and outLen may be null to abandon a stream.
typedef int (*PFN_KQA_StreamEncrypt_Final)(void* handle, unsigned char* out,
                                           unsigned long* outLen);
/// CMAC (NIST SP 800-38B) with algorithm 201, 203 or 208; the MAC is one block.
typedef int (*PFN_KQA_CMAC)(int algorithm, const unsigned char* key, unsigned long keyLen,
                            const unsigned char* data, unsigned long dataLen, unsigned char* mac,
                            unsigned long* macLen);
/// RSA public-key encryption under a card-form key (see kKqaCardKeyOverhead).
/// @param flag KQA_RsaPadding. *outLen: room in, modulus length out.
typedef int (*PFN_KQA_RSA_PubKey_Encrypt_KQKey)(const unsigned char* pubKey,
                                                unsigned long pubKeyLen, const unsigned char* in,
                                                unsigned long inLen, unsigned char* out,
                                                unsigned long* outLen, int flag);
/// RSA public-key encryption under a record-form key.
typedef int (*PFN_KQA_RSA_PubKey_Encrypt_RSAEuro)(const R_RSA_PUBLIC_KEY* key,
                                                  const unsigned char* in, unsigned long inLen,
                                                  unsigned char* out, unsigned long* outLen,
                                                  int flag);
/// RSA private-key decryption; in must be one modulus-long block. With
/// KQA_RSA_PKCS1 the padding is removed and checked.
typedef int (*PFN_KQA_RSA_PriKey_Decrypt_RSAEuro)(const R_RSA_PRIVATE_KEY* key,
                                                  const unsigned char* in, unsigned long inLen,
                                                  unsigned char* out, unsigned long* outLen,
                                                  int flag);
/// PKCS#1 v1.5 signature check under a card-form key.
/// @param flag KQA_RsaVerifyInput.
/// @retval 0 the signature is valid; 1 bad arguments or key; 2 not valid.
typedef int (*PFN_KQA_RSA_Verify_KQKey)(const unsigned char* pubKey, unsigned long pubKeyLen,
                                        int hash, const unsigned char* data,
                                        unsigned long dataLen, int flag,
                                        const unsigned char* sig, unsigned long sigLen);
/// The same under a record-form key. @retval 0 valid; 1 bad arguments; 2 not valid.
typedef int (*PFN_KQA_RSA_Verify_RSAEuro)(const R_RSA_PUBLIC_KEY* key, int hash,
                                          const unsigned char* data, unsigned long dataLen,
                                          int flag, const unsigned char* sig,
                                          unsigned long sigLen);
/// The PKCS#1 v1.5 signature block 00 01 FF.. 00 DigestInfo of modulusBytes
/// bytes into out. digestLen must be the digest size of hash (ids 2 to 8).
typedef int (*PFN_KQA_RSA_Sign_PKCS1Padding)(int hash, const unsigned char* digest,
                                             unsigned long digestLen,
                                             unsigned long modulusBytes, unsigned char* out);
/// New RSA key pair, public exponent 65537; bits a multiple of 8 from 1024 to 2048.
typedef int (*PFN_KQA_RSA_GenKey)(unsigned int bits, R_RSA_PUBLIC_KEY* pubKey,
                                  R_RSA_PRIVATE_KEY* priKey);
/// SM2 signature check of a digest (normally SM3(Z || message)).
/// @param pubKey X || Y (64 bytes) or 04 || X || Y (65 bytes).
/// @retval 1 valid, 0 not valid or bad arguments.
typedef int (*PFN_KQA_SM2_VerifySignature)(const unsigned char* pubKey, unsigned long pubKeyLen,
                                           const unsigned char* digest, unsigned long digestLen,
                                           const unsigned char* sig, unsigned long sigLen);
/// SM2 signature r || s (64 bytes) of a 32-byte digest.
typedef int (*PFN_KQA_SM2_Sign)(const unsigned char* priKey, unsigned long priKeyLen,
                                const unsigned char* digest, unsigned long digestLen,
                                unsigned char* sig, unsigned long* sigLen);
/// SM2 encryption; out = C1 (04 || x1 || y1) || C3 (32) || C2, 97 bytes more
/// than the input. out null: *outLen := the length needed.
typedef int (*PFN_KQA_SM2_Encrypt)(const unsigned char* pubKey, unsigned long pubKeyLen,
                                   const unsigned char* in, unsigned long inLen,
                                   unsigned char* out, unsigned long* outLen);
/// SM2 decryption of C1 || C3 || C2; fails when C3 does not match.
typedef int (*PFN_KQA_SM2_Decrypt)(const unsigned char* priKey, unsigned long priKeyLen,
                                   const unsigned char* in, unsigned long inLen,
                                   unsigned char* out, unsigned long* outLen);
/// dst := src with the byte order reversed (dst and src may overlap).
typedef int (*PFN_KQA_ReverseMemCopy)(unsigned char* dst, const unsigned char* src,
                                      unsigned long len);
/// Reverses the byte order of data in place.
typedef int (*PFN_KQA_ReverseData)(unsigned char* data, unsigned long len);
/// ISO/IEC 9797-1 MAC algorithm 3 (retail MAC) with padding method 2: single
/// DES CBC under the first key half, the last block also decrypted under the
/// second half and encrypted under the first. iv is the 8-byte initial value
/// (null: zeros); mac receives 8 bytes.
typedef int (*PFN_KQA_DesMAC)(const unsigned char* key, const unsigned char* iv,
                              const unsigned char* data, int len, unsigned char* mac);
/// SM4 CBC-MAC with padding method 2 (0x80, then zeros to a whole block,
/// always added); iv 16 bytes (null: zeros); mac receives the last block, 16 bytes.
typedef int (*PFN_KQA_SM4MAC)(const unsigned char* key, const unsigned char* iv,
                              const unsigned char* data, int len, unsigned char* mac);
/// len random bytes from the system's random generator.
typedef int (*PFN_KQA_Random)(unsigned char* buf, unsigned long len);
/// Digest length in bytes of a KQA_HashAID; 0 for an unknown id.
typedef int (*PFN_KQA_GetHashValueSize)(int hash);
/// Block size in bytes of a KQA_SymmAID (1 for the masking stream); 0 for an unknown id.
typedef int (*PFN_KQA_GetSymmBlockSize)(int algorithm);
/// Key length in bits of a KQA_AsymAID (SM2: 256); 0 for an unknown id.
typedef int (*PFN_KQA_GetAsymKeyBits)(int algorithm);
/// Reads a DER certificate (or one PEM block) into *info.
typedef int (*PFN_KQA_DecodeX509Cert)(const unsigned char* cert, unsigned long certLen,
                                      KQA_CERT_INFO* info);

#ifndef KQ_ALGFUN_TYPES_ONLY

// Null until bound; cleared again by FreeLib_Alg. Hidden, like every binding pointer.
extern PFN_KQA_Base64_Encode KQA_Base64_Encode;
extern PFN_KQA_Base64_Decode KQA_Base64_Decode;
extern PFN_KQA_Hash KQA_Hash;
extern PFN_KQA_Hash_Init KQA_Hash_Init;
extern PFN_KQA_Hash_Update KQA_Hash_Update;
extern PFN_KQA_Hash_Final KQA_Hash_Final;
extern PFN_KQA_SM3ZA KQA_SM3ZA;
extern PFN_KQA_Encrypt KQA_Encrypt;
extern PFN_KQA_Decrypt KQA_Decrypt;
extern PFN_KQA_StreamEncrypt_Init KQA_StreamEncrypt_Init;
extern PFN_KQA_StreamEncrypt_Update KQA_StreamEncrypt_Update;
extern PFN_KQA_StreamEncrypt_Final KQA_StreamEncrypt_Final;
extern PFN_KQA_CMAC KQA_CMAC;
extern PFN_KQA_RSA_PubKey_Encrypt_KQKey KQA_RSA_PubKey_Encrypt_KQKey;
extern PFN_KQA_RSA_PubKey_Encrypt_RSAEuro KQA_RSA_PubKey_Encrypt_RSAEuro;
extern PFN_KQA_RSA_PriKey_Decrypt_RSAEuro KQA_RSA_PriKey_Decrypt_RSAEuro;
extern PFN_KQA_RSA_Verify_KQKey KQA_RSA_Verify_KQKey;
extern PFN_KQA_RSA_Verify_RSAEuro KQA_RSA_Verify_RSAEuro;
extern PFN_KQA_RSA_Sign_PKCS1Padding KQA_RSA_Sign_PKCS1Padding;
extern PFN_KQA_RSA_GenKey KQA_RSA_GenKey;
extern PFN_KQA_SM2_VerifySignature KQA_SM2_VerifySignature;
extern PFN_KQA_SM2_Sign KQA_SM2_Sign;
extern PFN_KQA_SM2_Encrypt KQA_SM2_Encrypt;
extern PFN_KQA_SM2_Decrypt KQA_SM2_Decrypt;
extern PFN_KQA_ReverseMemCopy KQA_ReverseMemCopy;
extern PFN_KQA_ReverseData KQA_ReverseData;
extern PFN_KQA_DesMAC KQA_DesMAC;
extern PFN_KQA_SM4MAC KQA_SM4MAC;
extern PFN_KQA_Random KQA_Random;
extern PFN_KQA_GetHashValueSize KQA_GetHashValueSize;
extern PFN_KQA_GetSymmBlockSize KQA_GetSymmBlockSize;
extern PFN_KQA_GetAsymKeyBits KQA_GetAsymKeyBits;
extern PFN_KQA_DecodeX509Cert KQA_DecodeX509Cert;

/**
 * @brief Binds dir + "libkqalg.so" and resolves its 33 KQA_ names in order.
 * @param reserved not used.
 * @param dir directory ending in "/", or null for the loader's search path.
 * @retval 1 all bound.
 * @retval 0 path too long, open failed, or a name missing (silently; the
 *         pointers before the missing name stay set, the later ones untouched).
 */
unsigned long LoadLib_Alg(long reserved, const char* dir);

/// Closes the library and clears the pointers.
void FreeLib_Alg();

#endif
