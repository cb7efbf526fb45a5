// Cryptographic card commands of the token manager. Key generation, the RSA
// operations, SM2 encryption and decryption and SM2 key import differ per
// card operating system and are handed to the device table of the bound
// card-type module (keycore/reg/DeviceSlots.def, slots 17 to 27). SM2
// signing and verification, the SM2 key exchange and session-key export,
// SM3 on the card and the loading of symmetric keys are built here. ECC,
// the SHA digests on the card and symmetric en/decryption on the card are
// not supported (0x54, nothing sent).
//
// Each takes the device handle first and answers a card status word (0x9000
// success), the module's answer unchanged, or a token manager result code:
// 7 bad arguments or a handle 0 / all ones, 0x32 a handle that is not
// registered, 0x54 not supported (or a module without the slot), 0x30 an
// answer longer than the caller's room (nothing copied). None takes a card
// transaction or writes a log line: the token API calls them in its frame.
// The callers map the result (TransSCardSW).
#pragma once

#include "keycore/reg/ModuleInterface.h"

/// The identity an SM2 signer or key-exchange party uses when none is given
/// (the default user identity of the SM2 standards).
constexpr unsigned char kSm2DefaultIdentity[16] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                                   '1', '2', '3', '4', '5', '6', '7', '8'};
/// The longest SM2 identity the key exchange takes.
constexpr unsigned long kSm2MaxIdentityLen = 128;

/// SM3 on the card: the data length below which one command carries it all,
/// and the block size of longer data, for "V5" keys and for the others.
constexpr unsigned long kSm3WholeLimitV5 = 2048;
constexpr unsigned long kSm3BlockV5 = 1984;
constexpr unsigned long kSm3WholeLimit = 224;
constexpr unsigned long kSm3Block = 192;
/// P2 of the SM3 blocks.
constexpr unsigned char kSm3Whole = 0x00;
constexpr unsigned char kSm3First = 0x3F;
constexpr unsigned char kSm3Middle = 0xBF;
constexpr unsigned char kSm3Last = 0x80;

/// Headers (CLA INS P1 P2 and a fifth byte) of the symmetric key commands.
inline constexpr char kAesKeyHeader[5] = {'\x80', '\x86', '\x02', '\xFF', '\x10'};
inline constexpr char kSm1KeyHeader[5] = {'\x80', '\x79', '\x15', '\xFF', '\x10'};
inline constexpr char kSsf33KeyHeader[5] = {'\x80', '\x78', '\x15', '\xFF', '\x10'};
inline constexpr char kAesCryptHeader[5] = {'\x80', '\x86', '\x00', '\xFF', '\x00'};
inline constexpr char kSm1CryptHeader[5] = {'\x80', '\x79', '\x10', '\xFF', '\x00'};
inline constexpr char kSsf33CryptHeader[5] = {'\x80', '\x78', '\x10', '\xFF', '\x00'};
inline constexpr char kAesIvHeader[5] = {'\x80', '\x86', '\x40', '\x00', '\x00'};
inline constexpr char kSm1IvHeader[5] = {'\x80', '\x79', '\x40', '\x00', '\x00'};
inline constexpr char kSsf33IvHeader[5] = {'\x80', '\x78', '\x40', '\x00', '\x00'};

extern "C" {

// --- Handed to the bound module ----------------------------------------------
// A handle 0 or all ones answers 7, one not registered 0x32; a module
// without the slot 0x54; otherwise the module's answer as it is.

/// Device slot 17: imports an SM2 key pair under session key @p bSessionKeyID.
unsigned long SCardImportSM2AysKey(long hDev, SymmKeyID bSessionKeyID, KQA_SymmAID SymmAlgId,
                                   unsigned char bKeyID, AsymKeyImportType bType,
                                   unsigned char* pbData, unsigned long dwDataLen,
                                   ImportDataType bDataType);
/// Device slot 18: imports an SM2 key pair without a session key.
unsigned long SCardImportSM2AysKeyNoSymmParam(long hDev, unsigned char bKeyID,
                                              AsymKeyImportType bType, unsigned char* pbData,
                                              unsigned long dwDataLen);
/// Device slot 20: an RSA key pair in private-key file @p dwPriKeyFID.
unsigned long SCardGenerateRSAKey(long hDev, unsigned long dwPriKeyFID, KQA_AsymAID AsymAlg,
                                  UsageOfKeyPair Usage, unsigned char* pbPubKey,
                                  unsigned long* pdwPubKeyLen, short bUseUI);
/// Device slot 21: an SM2 key pair under key id @p bKeyID (0: temporary).
unsigned long SCardGenerateSM2Key(long hDev, unsigned char bKeyID, KQA_AsymAID AsymAlg,
                                  UsageOfKeyPair Usage, unsigned char* pbPubKey,
                                  unsigned long* pdwPubKeyLen, short bUseUI);
/// Device slot 22.
unsigned long SCardRSADec(long hDev, unsigned long dwKeyFID, KQA_AsymAID AsymAlg,
                          unsigned char* pbIn, unsigned long dwInLen, unsigned char* pbOut,
                          unsigned long* pdwOutLen);
/// Device slot 23.
unsigned long SCardRSAEnc(long hDev, unsigned long dwKeyFID, KQA_AsymAID AsymAlg,
                          unsigned char* pbIn, unsigned long dwInLen, unsigned char* pbOut,
                          unsigned long* pdwOutLen);
/// Device slot 24.
unsigned long SCardRSAVerify(long hDev, unsigned long dwKeyFID, KQA_AsymAID AsymAlg,
                             unsigned char* pbBlock, unsigned long dwBlockLen,
                             unsigned char* pbSignature);
/// Device slot 25.
unsigned long SCardRSASign(long hDev, unsigned long dwKeyFID, KQA_AsymAID AsymAlg,
                           unsigned char* pbIn, unsigned long dwInLen, unsigned char* pbOut,
                           unsigned long* pdwOutLen);
/// Device slot 26; @p pbIn, @p pbOut and @p pdwOutLen are required (7).
unsigned long SCardSM2PubKeyEnc(long hDev, unsigned char bKeyID, unsigned char* pbIn,
                                unsigned long dwInLen, unsigned char* pbOut,
                                unsigned long* pdwOutLen);
/// Device slot 27; @p pbIn, @p pbOut and @p pdwOutLen are required (7).
unsigned long SCardSM2PriKeyDec(long hDev, unsigned char bKeyID, unsigned char* pbIn,
                                unsigned long dwInLen, unsigned char* pbOut,
                                unsigned long* pdwOutLen);

// --- Built here --------------------------------------------------------------

/**
 * @brief SM2 signature of @p pbData (a digest) with key @p bKeyID:
 *        80 42 00 keyid, Lc, data.
 * @param[out] pbSignature the answer (r || s); null: only its length.
 * @param[in,out] pdwSignatureLen required; the room of @p pbSignature when
 *        it is given, the answer's length on 0x9000.
 */
unsigned long SCardSM2Sign(long hDev, unsigned char bKeyID, KQA_AsymAID AsymAlg,
                           unsigned char* pbData, unsigned long dwDataLen,
                           unsigned char* pbSignature, unsigned long* pdwSignatureLen);
/// SM2 verification of the 64-byte signature r || s over the 32-byte
/// @p pbHash with public key @p bKeyID: 80 48 00 keyid 62 20 hash 40 sig.
/// @return the card's status (6300: the signature does not verify).
unsigned long SCardSM2Verify(long hDev, unsigned char bKeyID, unsigned char* pbHash,
                             unsigned char* pbSignature);
/**
 * @brief SM2 key exchange on the card (80 4B P1 keyid); the negotiated key
 *        stays on the card under @p bSessionKeyID.
 * @param bInitiator non-zero: this side initiates (P1 80), else P1 81.
 * @param pbId1,pbId2 the identities (null: the default identity), at most
 *        128 bytes each.
 * @param pbBlockA,pbBlockB required; sent B first, then A.
 * @retval 7 a missing block, an identity too long, or a command longer
 *         than a short APDU carries.
 */
unsigned long SCardSM2KeyExchange(long hDev, unsigned char bKeyID, unsigned char bInitiator,
                                  unsigned char* pbId1, unsigned long dwId1Len,
                                  unsigned char* pbId2, unsigned long dwId2Len,
                                  unsigned char* pbBlockA, unsigned long dwBlockALen,
                                  unsigned char* pbBlockB, unsigned long dwBlockBLen,
                                  SymmKeyID bSessionKeyID);
/**
 * @brief Exports session key @p bSessionKeyID under the public key of file
 *        @p bPubKeyFID: 80 4C 00 fid 01 id.
 * @param[in,out] pdwOutLen required; the room of @p pbOut when it is given,
 *        the answer's length on 0x9000.
 * @retval 7 a session key id other than 0 (nothing sent).
 */
unsigned long SCardSM2ExportSessionKey(long hDev, unsigned char bPubKeyFID,
                                       SymmKeyID bSessionKeyID, unsigned char* pbOut,
                                       unsigned long* pdwOutLen);

/**
 * @brief The digest of @p pbData computed on the card with hash
 *        @p bHashAlgID (a KQA_HashAID, 4 to 8; only SM3 is supported).
 *        Also entry 15 of the modules' callback table.
 * @param[out] pbDigest room for the digest (32 bytes for SM3).
 * @param[out] pdwDigestLen the digest's length (required).
 * @retval 0 done. @retval 7 an id outside 4..8, or @p pdwDigestLen null.
 * @retval 5 the hash command failed (SHA ids: not supported).
 */
unsigned long SCardDigest(long hDev, unsigned char bHashAlgID, unsigned char bFlag,
                          unsigned char* pbData, unsigned long dwDataLen, unsigned char* pbDigest,
                          unsigned long* pdwDigestLen);
/**
 * @brief SM3 of @p dwDataLen bytes on the card (80 AB flag pos), in one
 *        command or, for longer data, in blocks ending with the message
 *        length (4 bytes, high byte first); the block size follows the
 *        handle's COS version.
 * @param[out] pbDigest 32 bytes.
 * @param bFlag P1 of every command.
 * @return the first status other than 0x9000, or 0x9000 with the digest.
 */
unsigned long SCardDigestSM3(long hDev, unsigned char* pbData, unsigned long dwDataLen,
                             unsigned char* pbDigest, unsigned char bFlag);
/// Not supported: 0x54.
unsigned long SCardDigestSHA1(long hDev, unsigned char* pbData, unsigned long dwDataLen,
                              unsigned char* pbDigest, unsigned char bFlag);
/// Not supported: 0x54.
unsigned long SCardDigestSHA256(long hDev, unsigned char* pbData, unsigned long dwDataLen,
                                unsigned char* pbDigest, unsigned char bFlag);
/// Not supported: 0x54.
unsigned long SCardDigestSHA384(long hDev, unsigned char* pbData, unsigned long dwDataLen,
                                unsigned char* pbDigest, unsigned char bFlag);
/// Not supported: 0x54.
unsigned long SCardDigestSHA512(long hDev, unsigned char* pbData, unsigned long dwDataLen,
                                unsigned char* pbDigest, unsigned char bFlag);
/// Not supported: 0x54.
unsigned long SHACommHash(long hDev, unsigned char bHashAlgID, unsigned char bFlag,
                          unsigned char* pbData, unsigned long dwDataLen, unsigned char* pbDigest,
                          unsigned long* pdwDigestLen);
/// Not supported: 0x54.
unsigned long SCardGenerateECCKey(long hDev, unsigned char bKeyID, KQA_AsymAID AsymAlg,
                                  UsageOfKeyPair Usage, unsigned char* pbPubKey,
                                  unsigned long* pdwPubKeyLen, short bUseUI);
/// Not supported: 0x54.
unsigned long SCardECCSign(long hDev, unsigned char bKeyID, KQA_AsymAID AsymAlg,
                           unsigned char* pbData, unsigned long dwDataLen,
                           unsigned char* pbSignature, unsigned long* pdwSignatureLen);
/// Not supported: 0x54.
unsigned long SCardECCVerify(long hDev, unsigned char bKeyID, KQA_AsymAID AsymAlg,
                             unsigned char* pbHash, unsigned long dwHashLen,
                             unsigned char* pbSignature);

/**
 * @brief Loads a symmetric key: the 5 bytes of @p pcPreHeader alone first
 *        (when given), then the 5 bytes of @p pcHeader and the key. The key
 *        slot @p bKeyID is not part of these commands (P2 FF).
 * @return all ones for a null @p pbKey; 7 for a key length the command
 *         cannot carry; else the first status other than 0x9000, or the
 *         last status.
 */
unsigned long SCardSymmInitKey(long hDev, SymmKeyID bKeyID, const char* pcHeader,
                               const char* pcPreHeader, unsigned char* pbKey, int keyLen);
/// 16-byte key loads with their headers (all ones for a null key).
unsigned long SCardAESInitKey(long hDev, SymmKeyID bKeyID, unsigned char* pbKey);
unsigned long SCardSM1InitKey(long hDev, SymmKeyID bKeyID, unsigned char* pbKey);
unsigned long SCardSSF33InitKey(long hDev, SymmKeyID bKeyID, unsigned char* pbKey);

/// Sends the initial vector: CLA INS P1 P2 of @p pcHeader, Lc and the IV;
/// a key answering 6D00 is asked again with INS 66. The last status.
unsigned long SetIV(long hDev, const char* pcHeader, unsigned char* pbIV, int ivLen);

/// Symmetric en/decryption on the card: not supported, 0x54.
unsigned long SCardSymmEnDecrypt(long hDev, SymmKeyID bKeyID, const char* pcHeader,
                                 const char* pcIvHeader, KQA_SymmMode Mode, unsigned char* pbIV,
                                 unsigned long dwBlockSize, unsigned char* pbIn,
                                 unsigned long dwInLen, unsigned char* pbOut,
                                 unsigned long* pdwOutLen, unsigned char bDecrypt);
/// SCardSymmEnDecrypt with the algorithm's headers and block size: 0x54.
unsigned long SCardAESDeEncrypt(long hDev, SymmKeyID bKeyID, KQA_SymmMode Mode,
                                unsigned char* pbIV, unsigned char* pbIn, unsigned long dwInLen,
                                unsigned char* pbOut, unsigned long* pdwOutLen,
                                unsigned char bDecrypt);
unsigned long SCardSM1EnDecrypt(long hDev, SymmKeyID bKeyID, KQA_SymmMode Mode,
                                unsigned char* pbIV, unsigned char* pbIn, unsigned long dwInLen,
                                unsigned char* pbOut, unsigned long* pdwOutLen,
                                unsigned char bDecrypt);
unsigned long SCardSSF33DeEncrypt(long hDev, SymmKeyID bKeyID, KQA_SymmMode Mode,
                                  unsigned char* pbIV, unsigned char* pbIn, unsigned long dwInLen,
                                  unsigned char* pbOut, unsigned long* pdwOutLen,
                                  unsigned char bDecrypt);

} // extern "C"
