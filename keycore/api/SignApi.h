// Inner functions of the signing family (keycore/api/SignApi.cpp) that
// other parts of the token manager may call. Not exported.
#pragma once

#include "common/algfun.h"

/// The certificate usage that marks the key's own device key.
constexpr unsigned int kUsageDeviceKey = 4;
/// The kinds of signing input: the block as it stands, a hash, the data.
constexpr unsigned int kSignInputBlock = 0;
constexpr unsigned int kSignInputHash = 1;
constexpr unsigned int kSignInputData = 2;
/// An algorithm id the signing family does not know.
constexpr unsigned long kSignUnknownAlgorithm = 0xC0;

/**
 * @brief The length of a signature with a key of @p AsymAlg: the modulus for
 *        RSA, r || s for SM2 and ECC.
 * @return 0 for an algorithm without a key size (or the algorithm library
 *         not bound).
 */
unsigned long SignatureBytesOf(unsigned int AsymAlg);

/**
 * @brief Signature with the key's device key: 80 9D P1 P2 00 Lh Ll data,
 *        P1 0x0B for SM2 (the data is the identity digest of the device's
 *        public key, device object 25, followed by @p pbData) and 0x0C for
 *        any other algorithm, P2 the hash id in the high four bits (the key
 *        hashes). The user PIN is verified first (PIN cache or dialog). No
 *        transaction and no trace lines of its own.
 * @param[out] pbSignature null: only *pdwSignatureLen := the signature's
 *        length (nothing sent, no PIN asked).
 * @param[in,out] pdwSignatureLen required; the room of @p pbSignature on
 *        entry, the signature's length on 0x9000.
 * @return the card status (0x9000 signed), or:
 * @retval 0 the size query answered.
 * @retval 7 bad handle value, a null length, data without a pointer, an
 *         algorithm without a key size, or a command too long.
 * @retval 0x32 the handle is not live.
 * @retval 0x150 the room is below the signature's length (given back in
 *         *pdwSignatureLen); nothing sent.
 * @retval 0x30 the key answered more than a signature (nothing copied).
 * @retval 0x80000215 the device's public key is not 68 bytes long.
 * @retval other the failure of the public-key read or of the PIN
 *         verification, as they answered.
 */
unsigned long SCardDevSign(long hDev, KQA_HashAID HashAlg, KQA_AsymAID AsymAlg,
                           unsigned char* pbData, unsigned long dwDataLen,
                           unsigned char* pbSignature, unsigned long* pdwSignatureLen);

/**
 * @brief KQAsymVerify without trace lines; takes the card transaction itself.
 *
 * RSA: the block is the data as given (@p DataType 0), or the PKCS#1 v1.5
 * signature block of the hash given (1, under 513 bytes) or computed here
 * (2), verified on the key through the module (device slot 24). SM2: the
 * 32-byte digest given (@p dwPubKeyFID 0, or @p DataType 0), or SM3 of the
 * identity digest of public-key file @p dwPubKeyFID followed by the data
 * (@p DataType 2), verified with 80 48 under the key id that is the file
 * id's low byte.
 * @return the card status mapped (0 verified), or:
 * @retval 7 bad handle value or arguments, an SM2 digest that is not 32
 *         bytes, an RSA hash of 513 bytes or more, a kind of input the
 *         algorithm does not take.
 * @retval 0x32 the handle is not live.
 * @retval 5 the hash or the padding failed, or an unknown algorithm.
 * @retval 0x54 ECC, or a module without slot 24.
 */
unsigned long LKQAsymVerify(long hDev, unsigned int HashAlg, unsigned int AsymAlg,
                            unsigned long dwPubKeyFID, unsigned int DataType,
                            unsigned char* pbData, unsigned long dwDataLen,
                            unsigned char* pbSignature);
