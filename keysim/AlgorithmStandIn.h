// The algorithm stand-in's ciphers, digest and DES MAC, compiled into the
// key, as functions of the algorithm library's signatures.
#pragma once

#include "common/algfun.h"

#include <type_traits>

namespace keysim {

/// KQA_Encrypt of the stand-in: the same algorithms, modes and answers.
int standInEncrypt(int algorithm, int mode, const unsigned char* key, unsigned long keyLen,
                   int reserved, const unsigned char* iv, const unsigned char* in,
                   unsigned long inLen, unsigned char* out);
/// KQA_Decrypt of the stand-in: the inverse of standInEncrypt.
int standInDecrypt(int algorithm, int mode, const unsigned char* key, unsigned long keyLen,
                   int reserved, const unsigned char* iv, const unsigned char* in,
                   unsigned long inLen, unsigned char* out);
/// KQA_DesMAC of the stand-in: the retail MAC (8 bytes) under a 16-byte key.
int standInDesMac(const unsigned char* key, const unsigned char* iv, const unsigned char* data,
                  int len, unsigned char* mac);
/// KQA_Hash of the stand-in: digest length on success, 0 on failure.
int standInHash(int hash, const unsigned char* data, int len, unsigned char* out);

static_assert(std::is_same_v<decltype(&standInEncrypt), PFN_KQA_Encrypt>);
static_assert(std::is_same_v<decltype(&standInDecrypt), PFN_KQA_Decrypt>);
static_assert(std::is_same_v<decltype(&standInDesMac), PFN_KQA_DesMAC>);
static_assert(std::is_same_v<decltype(&standInHash), PFN_KQA_Hash>);

} // namespace keysim
