// RSA operations: PKCS#1 v1.5 signature blocks, public-key encryption,
// private-key decryption and signature verification.
#pragma once

#include "common/OsslPtr.h"

#include <cstddef>

namespace kq::alg {

/// Outcome of a verification, as the library answers it.
enum class VerifyResult : int {
    Valid = 0,
    BadArguments = 1,
    Invalid = 2,
};

/// 00 01 FF.. 00 DigestInfo(hash, digest), @p modulusBytes long, into @p out.
/// @retval false unknown hash, digest of the wrong length, or a modulus too
///         short for the DigestInfo and at least 8 bytes of FF.
bool pkcs1SignatureBlock(int hash, const unsigned char* digest, size_t digestLen,
                         size_t modulusBytes, unsigned char* out);

/// Public-key encryption; @p pkcs1 selects padding type 2, otherwise the input
/// must be one modulus-long block. @p room is the room of @p out.
bool rsaPublicEncrypt(EVP_PKEY* key, const unsigned char* in, size_t len, bool pkcs1,
                      unsigned char* out, size_t room, size_t& written);

/// Private-key decryption of one modulus-long block; with @p pkcs1 the type 2
/// padding is checked and removed.
bool rsaPrivateDecrypt(EVP_PKEY* key, const unsigned char* in, size_t len, bool pkcs1,
                       unsigned char* out, size_t room, size_t& written);

/// PKCS#1 v1.5 verification of @p sig over @p data (a message when
/// @p dataIsMessage, else the digest itself).
VerifyResult rsaVerify(EVP_PKEY* key, int hash, const unsigned char* data, size_t dataLen,
                       bool dataIsMessage, const unsigned char* sig, size_t sigLen);

} // namespace kq::alg
