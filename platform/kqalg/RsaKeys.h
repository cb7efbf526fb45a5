// RSA keys in the library's two outside forms, the card form ("KQKey") and
// the record form (R_RSA_PUBLIC_KEY / R_RSA_PRIVATE_KEY), turned into OpenSSL
// keys and back.
#pragma once

#include "common/OsslPtr.h"
#include "platform/kqalg/KqAlgTypes.h"

#include <cstddef>
#include <vector>

namespace kq::alg {

/// Smallest and largest modulus the library accepts, in bytes.
constexpr size_t kRsaMinModulusBytes = 64;
constexpr size_t kRsaMaxCardModulusBytes = 512;

/// Public key from the card form; null when the blob is malformed.
PkeyPtr rsaKeyFromCardForm(const unsigned char* blob, size_t len);

/// Public key from the record form; null when the record is inconsistent
/// (bit length out of range or not the modulus's, bytes outside the fields).
PkeyPtr rsaKeyFromRecord(const R_RSA_PUBLIC_KEY& record);

/// Private key from the record form; null when it is inconsistent.
PkeyPtr rsaKeyFromRecord(const R_RSA_PRIVATE_KEY& record);

/// A new key pair (public exponent 65537) in record form.
bool rsaGenerate(unsigned bits, R_RSA_PUBLIC_KEY& pub, R_RSA_PRIVATE_KEY& pri);

/// Modulus length of an RSA key in bytes.
size_t rsaModulusBytes(const EVP_PKEY* key);

} // namespace kq::alg
