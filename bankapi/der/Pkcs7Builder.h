// PKCS#7 SignedData around a signature made on the card: the DER of a
// ContentInfo of type signedData holding the data (attached) or only its
// type (detached), the signer's certificate and one SignerInfo without
// attributes, whose encryptedDigest is the card's signature as it came.
// RSA signatures use the PKCS#7 object identifiers (RFC 2315), SM2 ones the
// identifiers of the SM2 message syntax with SM3. Built from fixed templates
// and the BER codec, without an ASN.1 library.
//
// Results: 1 built (or size stored), 0 failure. A null output asks for the
// size only; the size is stored either way. Every length is definite and in
// its shortest form.
#pragma once

#include <cstddef>

namespace pkcs7 {

// The templates. Every AlgorithmIdentifier carries an explicit NULL.

/// MD5 1.2.840.113549.2.5
inline constexpr unsigned char kMd5Algorithm[] = {0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                                  0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00};
/// SHA-1 1.3.14.3.2.26
inline constexpr unsigned char kSha1Algorithm[] = {0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                                   0x03, 0x02, 0x1A, 0x05, 0x00};
/// SHA-256 2.16.840.1.101.3.4.2.1
inline constexpr unsigned char kSha256Algorithm[] = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00};
/// SHA-384 2.16.840.1.101.3.4.2.2
inline constexpr unsigned char kSha384Algorithm[] = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                     0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00};
/// SHA-512 2.16.840.1.101.3.4.2.3
inline constexpr unsigned char kSha512Algorithm[] = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                     0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00};
/// rsaEncryption 1.2.840.113549.1.1.1
inline constexpr unsigned char kRsaEncryptionAlgorithm[] = {
    0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
/// SM3 1.2.156.10197.1.401
inline constexpr unsigned char kSm3Algorithm[] = {0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                                                  0xCF, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00};
/// SM2 signing 1.2.156.10197.1.301.1
inline constexpr unsigned char kSm2SignatureAlgorithm[] = {
    0x30, 0x0D, 0x06, 0x09, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D, 0x01, 0x05, 0x00};
/// data 1.2.840.113549.1.7.1 (the OBJECT IDENTIFIER element)
inline constexpr unsigned char kDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                             0xF7, 0x0D, 0x01, 0x07, 0x01};
/// signedData 1.2.840.113549.1.7.2
inline constexpr unsigned char kSignedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                                   0xF7, 0x0D, 0x01, 0x07, 0x02};
/// SM2 data 1.2.156.10197.6.1.4.2.1
inline constexpr unsigned char kSm2DataOid[] = {0x06, 0x0A, 0x2A, 0x81, 0x1C, 0xCF,
                                                0x55, 0x06, 0x01, 0x04, 0x02, 0x01};
/// SM2 signedData 1.2.156.10197.6.1.4.2.2
inline constexpr unsigned char kSm2SignedDataOid[] = {0x06, 0x0A, 0x2A, 0x81, 0x1C, 0xCF,
                                                      0x55, 0x06, 0x01, 0x04, 0x02, 0x02};
/// INTEGER 1: the version of SignedData and of SignerInfo
inline constexpr unsigned char kVersion1[] = {0x02, 0x01, 0x01};

/// Signature forms of the builders.
enum Mode : int
{
    kAttached = 1,
    kDetached = 2,
    kBare = 3
};

/// Hash selectors of the RSA builder (the bank's hash types).
enum Hash : int
{
    kMd5 = 0,
    kSha1 = 1,
    kSha256 = 2,
    kSha384 = 3,
    kSha512 = 4
};

/// The SM2 signature as the card gives it: r then s, 32 octets each.
constexpr long kSm2RawSignatureSize = 64;

/// Bounds of the certificate's parts copied into issuerAndSerialNumber, each
/// element with its header.
constexpr std::size_t kIssuerMax = 512;
constexpr std::size_t kSerialMax = 256;

} // namespace pkcs7

/**
 * @brief The DER PKCS#7 SignedData of an RSA signature, or the bare signature.
 *
 * @param[in]  data      the signed content (mode 1 carries it; may be null
 *                       when @p dataLen is 0)
 * @param[in]  dataLen   its length
 * @param[in]  mode      1 attached, 2 detached, 3 the signature alone
 * @param[in]  cert      the signer's DER certificate (not read in mode 3)
 * @param[in]  certLen   its length: the certificate's own header (30 81,
 *                       30 82 or 30 83) must state exactly this total
 * @param[in]  signature the card's signature (PKCS#1 v1.5); in a size query
 *                       only its length counts and it may be null
 * @param[in]  sigLen    its length (1 or more; 128 and 256 for the card's keys)
 * @param[out] out       the message, or null to ask for its size
 * @param[in,out] outLen in: the room of @p out (not read in a size query);
 *                       out: the message's size, stored on success and
 *                       when the room is too small
 * @param[in]  hash      the digest algorithm (pkcs7::Hash): 0 MD5, 1 SHA-1,
 *                       2 SHA-256, 3 SHA-384, 4 SHA-512
 * @retval 1 built (or size stored)
 * @retval 0 a hash or mode outside these values, a certificate whose length,
 *           issuer or serial number cannot be taken, a null argument, a
 *           message of 2^32 octets or more, a room smaller than the
 *           message (nothing written), or memory ran out
 */
int CreatePKCS7Signature(const unsigned char* data, unsigned long dataLen, int mode,
                         const unsigned char* cert, unsigned long certLen,
                         const unsigned char* signature, long sigLen, unsigned char* out,
                         unsigned long* outLen, int hash);

/**
 * @brief The PKCS#7 SignedData of an SM2 signature with SM3, or the bare
 *        signature.
 *
 * The encryptedDigest holds the DER SEQUENCE { INTEGER r, INTEGER s } with
 * minimal INTEGERs, so the message's size depends on the signature: a size
 * query answers the largest size (r and s both with their first bit set) and
 * the real call stores the actual size, which is never more. Logs its steps
 * and sizes through LogA with the tag "NPAPI" (the detached content and the
 * SignerInfo in hexadecimal).
 *
 * @param[in]  data, dataLen, mode, cert, certLen as CreatePKCS7Signature
 * @param[in]  signature r || s, 32 octets each; not read in a size query
 *                       (may be null there)
 * @param[in]  sigLen    64
 * @param[out] out       the message, or null to ask for the largest size
 * @param[in,out] outLen in: the room of @p out (the query's size always
 *                       suffices); out: the size, stored on success (mode 3:
 *                       64) and when the room is too small
 * @retval 1 built (or size stored)
 * @retval 0 a mode outside 1 to 3, a signature length other than 64, a
 *           certificate that cannot be taken, a null argument, a message
 *           of 2^32 octets or more, or memory ran out
 */
int CreatePKCS7SignatureforSM2(const unsigned char* data, unsigned long dataLen, int mode,
                               const unsigned char* cert, unsigned long certLen,
                               const unsigned char* signature, long sigLen, unsigned char* out,
                               unsigned long* outLen);

/**
 * @brief The issuerAndSerialNumber of a certificate: SEQUENCE { issuer,
 *        serialNumber }, both elements copied as they stand in it.
 *
 * The version field (A0 03 ...) is skipped when present, so v1 and v3
 * certificates give the same layout.
 *
 * @param[in]  cert    the DER certificate
 * @param[in]  certLen its length (the header must state exactly this total,
 *                     in the form 30 81, 30 82 or 30 83)
 * @param[out] out     the SEQUENCE, or null to ask for its size
 * @param[in]  room    the octets @p out holds
 * @param[out] outLen  the size, stored on success
 * @retval 1 written (or size stored)
 * @retval 0 a null argument, a certificate that does not decode, an issuer
 *           over 512 or a serial number over 256 octets (with their headers),
 *           or @p room too small
 */
int getcertberinfo(const unsigned char* cert, unsigned long certLen, unsigned char* out,
                   unsigned long room, unsigned long* outLen);

/**
 * @brief signerInfos of an RSA signature: SET { SignerInfo { version 1,
 *        issuerAndSerialNumber, digest algorithm, rsaEncryption,
 *        OCTET STRING signature } }.
 *
 * @param[in]  signature, sigLen the signature (null allowed in a size query)
 * @param[in]  cert, certLen     the signer's certificate, as getcertberinfo
 * @param[out] out               the SET, or null to ask for its size
 * @param[in]  room              the octets @p out holds
 * @param[out] outLen            the size, stored on success
 * @param[in]  hash              1 SHA-1, 2 SHA-256, 3 SHA-384, 4 SHA-512;
 *                               any other value MD5
 * @retval 1 written (or size stored)
 * @retval 0 a null argument, a signature length below 1, a certificate that
 *           getcertberinfo refuses, or @p room too small
 */
int getbersignerinfo(const unsigned char* signature, long sigLen, const unsigned char* cert,
                     unsigned long certLen, unsigned char* out, unsigned long room,
                     unsigned long* outLen, int hash);

/**
 * @brief signerInfos of an SM2 signature: as getbersignerinfo with SM3, the
 *        SM2 signature algorithm and the minimal DER of r and s inside the
 *        OCTET STRING.
 *
 * @param[in]  signature r || s, 32 octets each
 * @param[in]  sigLen    64
 * @param[in]  cert, certLen the signer's certificate, as getcertberinfo
 * @param[out] out       the SET; a null @p out or @p outLen logs
 *                       "psignerberinfo or plen is NULL" and fails
 * @param[in]  room      the octets @p out holds
 * @param[out] outLen    the size, stored on success
 * @retval 1 written
 * @retval 0 a null argument, a signature length other than 64, a
 *           certificate that getcertberinfo refuses, or @p room too small
 */
int getbersignerinfoforsm2(const unsigned char* signature, long sigLen, const unsigned char* cert,
                           unsigned long certLen, unsigned char* out, unsigned long room,
                           unsigned long* outLen);

/**
 * @brief The attached contentInfo: SEQUENCE { data, [0] { OCTET STRING data } }.
 *
 * @param[in]  data, dataLen the content (data may be null when dataLen is 0)
 * @param[out] out     the SEQUENCE, or null to ask for its size
 * @param[in]  room    the octets @p out holds
 * @param[out] outLen  the size, stored on success
 * @retval 1 written (or size stored)
 * @retval 0 a null argument, content of 2^32 octets or more, or @p room
 *           too small
 */
int getberdatainfo(const unsigned char* data, unsigned long dataLen, unsigned char* out,
                   unsigned long room, unsigned long* outLen);

/// As getberdatainfo with the SM2 data type.
int getberdatainfoforsm2(const unsigned char* data, unsigned long dataLen, unsigned char* out,
                         unsigned long room, unsigned long* outLen);
