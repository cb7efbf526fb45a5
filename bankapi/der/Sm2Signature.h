// The DER form of an SM2 signature, as the PKCS#7 builder, the dual
// certificate request and the bank application's verifiers take it.
#pragma once

/**
 * @brief The DER of an SM2 signature: SEQUENCE { INTEGER r, INTEGER s }.
 *
 * Each INTEGER is minimal: leading zero octets of the value are dropped and
 * one zero octet goes before a first octet of 0x80 or more (a zero value is
 * the single octet 00).
 *
 * @param[in]  r, rLen the first half, big-endian (at most 63 octets)
 * @param[in]  s, sLen the second half, big-endian (at most 63 octets)
 * @param[out] out     the DER, or null to store the size only
 * @param[in]  room    the octets @p out holds
 * @param[out] outLen  the DER's size, stored before anything is written
 * @retval 0 encoded (or size stored)
 * @retval 6 a null half or length pointer, a half of 0 or more than 63
 *           octets, or @p out smaller than the DER (its size still stored)
 */
int der_encode_SM2Sig(const unsigned char* r, unsigned long rLen, const unsigned char* s,
                      unsigned long sLen, unsigned char* out, unsigned long room,
                      unsigned long* outLen);

/// The largest DER der_encode_SM2Sig writes for halves of 32 octets: both
/// with their first bit set (30 46, 72 octets).
constexpr unsigned long kSm2DerSignatureMax = 72;
