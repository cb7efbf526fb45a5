// The algorithm stand-in's cipher and digest, compiled into the key, as
// functions of the algorithm library's signatures.
#pragma once

#include "common/algfun.h"

#include <type_traits>

namespace keysim {

/// KQA_Encrypt of the stand-in: the same algorithms, modes and answers.
int standInEncrypt(int algorithm, int mode, const unsigned char* key, unsigned long keyLen,
                   int reserved, const unsigned char* iv, const unsigned char* in,
                   unsigned long inLen, unsigned char* out);
/// KQA_Hash of the stand-in: digest length on success, 0 on failure.
int standInHash(int hash, const unsigned char* data, int len, unsigned char* out);

static_assert(std::is_same_v<decltype(&standInEncrypt), PFN_KQA_Encrypt>);
static_assert(std::is_same_v<decltype(&standInHash), PFN_KQA_Hash>);

} // namespace keysim
