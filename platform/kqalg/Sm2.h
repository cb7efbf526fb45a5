// SM2 on the recommended curve (GB/T 32918): the Z value, signatures over a
// digest and public-key encryption, with raw keys: the private key as 32
// big-endian bytes, the public key as X || Y.
#pragma once

#include <cstddef>
#include <vector>

namespace kq::alg {

/// The identity used for Z when the caller names none.
constexpr char kSm2DefaultId[] = "1234567812345678";

/// Z = SM3(ENTL || ID || a || b || xG || yG || x || y) with the default identity.
bool sm2Za(const unsigned char* x, const unsigned char* y, unsigned char* z);

/// Signature r || s (64 bytes) of a 32-byte digest.
bool sm2Sign(const unsigned char* priKey, const unsigned char* digest, unsigned char* sig);

/// @p pubKey is X || Y.
bool sm2Verify(const unsigned char* pubKey, const unsigned char* digest,
               const unsigned char* sig);

/// C1 (04 || x1 || y1) || C3 || C2 of @p len bytes.
bool sm2Encrypt(const unsigned char* pubKey, const unsigned char* in, size_t len,
                std::vector<unsigned char>& out);

/// Decrypts C1 || C3 || C2 into @p out (room @p room); fails on a wrong C3.
bool sm2Decrypt(const unsigned char* priKey, const unsigned char* in, size_t len,
                unsigned char* out, size_t room, size_t& written);

} // namespace kq::alg
