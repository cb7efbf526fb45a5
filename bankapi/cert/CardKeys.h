// The card's raw public keys in the forms certificate requests need.
//
// Card RSA public key blob, as the token manager's key generation returns it:
//
//   offset 0        2 header octets
//   offset 2        the modulus, big-endian: blob length - 7 octets
//   length - 5      1 octet
//   length - 4      e, the exponent's length: 1 to 3
//   length - e      the exponent, big-endian (the blob's last e octets)
//
// The modulus length is fixed by the blob length, so the layout holds for
// exponents of up to 3 octets (65537 is 01 00 01). A blob shorter than 8
// octets, with e outside 1 to 3, a modulus longer than 1024 octets, or a
// modulus or exponent of value zero is refused; nothing is read outside it.
#pragma once

#include <openssl/evp.h>

namespace bankcert {
constexpr int kCardRsaBlobMin = 8;
constexpr int kCardRsaModulusMax = 1024;
constexpr int kCardSm2KeyLen = 64;
} // namespace bankcert

/**
 * @brief The card RSA public key blob as RSAPublicKey DER
 *        (SEQUENCE { INTEGER n, INTEGER e }); 270 octets for a 2,048-bit
 *        modulus with exponent 65537, 140 for 1,024 bits.
 *
 * OpenSSL's error queue is cleared first.
 *
 * @param[in]  blob, len the card key
 * @param[out] out       the DER, or null to ask for its size
 * @param[in]  room      the octets @p out holds
 * @param[out] outLen    the DER's size, stored on success
 * @retval 0 done (or size stored)
 * @retval 1 a refused blob, a null @p outLen, a DER longer than @p room,
 *           or OpenSSL failed; nothing written
 */
int _CardPubKey2DERPubKey(const unsigned char* blob, int len, unsigned char* out, int room,
                          int* outLen);

/**
 * @brief The card SM2 public key (X then Y, 32 octets each) as the point
 *        04 || X || Y of 65 octets.
 *
 * @param[in]  xy, len the key; @p len must be 64
 * @param[out] out     the point, or null to ask for its size
 * @param[in]  room    the octets @p out holds
 * @param[out] outLen  len + 1, stored on success
 * @retval 0 done (or size stored)
 * @retval 1 a null key or @p outLen, a length other than 64, or a point
 *           longer than @p room; nothing written
 */
int _CardPubKey2DERPubKey_SM2(const unsigned char* xy, int len, unsigned char* out, int room,
                              int* outLen);

/**
 * @brief The card RSA public key blob as an RSA public key object.
 *
 * OpenSSL's error queue is cleared first.
 *
 * @param[in]  blob, len the card key (layout above)
 * @param[out] key       a new key the caller frees with EVP_PKEY_free;
 *                       null on failure
 * @retval 0 done
 * @retval 1 a refused blob, a null @p key, or OpenSSL failed
 */
int _CardPubKey2RSA(const unsigned char* blob, int len, EVP_PKEY** key);
