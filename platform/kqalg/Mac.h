// Message authentication codes: the DES retail MAC, SM4 CBC-MAC and CMAC.
#pragma once

#include <cstddef>

namespace kq::alg {

/// ISO/IEC 9797-1 MAC algorithm 3 with padding method 2 under a 16-byte key;
/// @p iv 8 bytes or null (zeros); @p mac receives 8 bytes.
bool retailMac(const unsigned char* key, const unsigned char* iv, const unsigned char* data,
               size_t len, unsigned char* mac);

/// SM4 CBC-MAC with padding method 2 under a 16-byte key; @p iv 16 bytes or
/// null (zeros); @p mac receives 16 bytes.
bool sm4CbcMac(const unsigned char* key, const unsigned char* iv, const unsigned char* data,
               size_t len, unsigned char* mac);

/// CMAC (NIST SP 800-38B) with algorithm 201, 203 or 208; @p mac receives one
/// block, whose length goes to @p macLen. @retval false unsupported algorithm or key.
bool cmac(int algorithm, const unsigned char* key, size_t keyLen, const unsigned char* data,
          size_t len, unsigned char* mac, size_t& macLen);

} // namespace kq::alg
