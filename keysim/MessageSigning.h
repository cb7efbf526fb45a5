// Signatures over whole messages, which the key hashes itself (trades and
// the device key), with the algorithm stand-in's hashes and padding.
#pragma once

#include "keysim/AsymmetricKey.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace keysim {
namespace signing {

/// Hash ids of the algorithm library.
constexpr int kMd5 = 3;
constexpr int kSha1 = 4;
constexpr int kSha256 = 5;
constexpr int kSha384 = 6;
constexpr int kSha512 = 7;
constexpr int kSm3 = 8;
constexpr size_t kZBytes = 32;

/// PKCS#1 v1.5: the DigestInfo of hash @p hashId over @p msg, signed with
/// the RSA key @p key. @retval false unknown hash or the key refused it
bool rsaSign(const AsymmetricKey& key, int hashId, const uint8_t* msg, size_t n, std::vector<uint8_t>& sig);

/// Z of the SM2 public key @p key with the default identity.
bool sm2Z(const AsymmetricKey& key, uint8_t* z);

/// r | s over SM3(@p msg); @p msg is Z followed by the message.
bool sm2Sign(const AsymmetricKey& key, const uint8_t* msg, size_t n, std::vector<uint8_t>& rs);

/// True when @p msg starts with the Z of @p key.
bool startsWithZ(const AsymmetricKey& key, const uint8_t* msg, size_t n);

} // namespace signing
} // namespace keysim
