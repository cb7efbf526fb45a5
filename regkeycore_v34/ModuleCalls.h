// The bodies of the module's exports, one family per file: DeviceProbes.cpp
// (registration and the two probes), line/LineNegotiation.cpp and
// line/LineEncryption.cpp, DeviceSettings.cpp, ExternAuth.cpp,
// PinCommands.cpp, InitADF.cpp, FileCommands.cpp (selection, creation,
// preparation), KeyCommands.cpp, SignCommands.cpp and TextHelpers.cpp. Arguments and results
// are those of the exports, whose contracts regkeycore_v34.def states;
// ModuleExports.cpp runs each in the export frame. A body that needs
// another calls its body, not the export.
#pragma once

#include "keycore/reg/ModuleInterface.h"

namespace kq::v34 {

// DeviceProbes.cpp
unsigned long probeDevEnumFilter(char* pszFilter);
// Unlike most bodies here it takes no hDev: the table handed over belongs to the module as a
// whole, not to one device.
unsigned long setCallBackFunction(KeyCoreCallbackTable* pTable);
// The result is an answer, not a status: the export turns a failure here into 0, so 0 has to keep
// meaning that the device is not served.
unsigned long probeDevRef(long hDev);
unsigned long probeContainer(long hDev);

// line/LineNegotiation.cpp
unsigned long lineProtectInit(long hDev);
// Takes the same bare hDev as lineProtectInit, so whatever links the two calls is found through
// the device, not through a handle given to the caller.
unsigned long lineProtectRelease(long hDev);

// line/LineEncryption.cpp
unsigned long lineProtectEncApdu(long hDev, const unsigned char* in, unsigned long len,
                                 unsigned char* out, short direction);
// The answer runs against the name: 0 is returned for a command that has to be protected, so a
// caller must not test it as an ordinary true or false.
unsigned long lineProtectNeedEncrypt(long hDev, const unsigned char* apdu, unsigned long len);

// DeviceSettings.cpp
unsigned long setConfigIni(long hDev);
unsigned long pushShowInfomation(long hDev, int item, const char* value);

// ExternAuth.cpp
unsigned long externAuth(long hDev, unsigned char* key);

// PinCommands.cpp
unsigned long verifyPin(long hDev, unsigned char role, CProtectedPIN* pin);
// Both PINs have the same pointer type, so the compiler accepts them in either order; the old one
// comes first.
unsigned long changePin(long hDev, unsigned char role, CProtectedPIN* oldPin,
                        CProtectedPIN* newPin);
// The role whose PIN is unlocked comes before the role that authorises it, and soPin goes with the
// second of them.
unsigned long unlockPin(long hDev, unsigned char roleToUnlock, unsigned char authorisingRole,
                        CProtectedPIN* soPin, CProtectedPIN* newPin);
// The state of the PIN comes back through status; the return value is kept for the outcome of the
// query itself.
unsigned long getPinStatus(long hDev, unsigned char role, unsigned char* status);

// InitADF.cpp (its two steps: InitADF.h)
unsigned long initAdf(long hDev, const char* szLabel, unsigned char bCosKeyID,
                      const unsigned char* lpUserPin, unsigned long dwUserPinLen,
                      unsigned char cbUserPinRetryCount, const unsigned char* lpSOPin,
                      unsigned long dwSOPinLen, unsigned char cbSOPinRetryCount);

// FileCommands.cpp
unsigned long selectFile(long hDev, unsigned long dwFID, unsigned long* pdwFileSize);
unsigned long prepareBinFile(long hDev, unsigned long dwFID, unsigned long dwSize);
// pbTemplate is not const, so the signature does not promise that the caller's bytes stay as they
// were.
unsigned long createFile(long hDev, unsigned long dwFID, unsigned char* pbTemplate,
                         unsigned long dwTemplateLen);

// KeyCommands.cpp (its helpers: KeyCommands.h)
unsigned long importRsaKeys(long hDev, SymmKeyID bSessionKeyID, KQA_SymmAID SymmAlgId,
                            unsigned char bPriKeyFID, AsymKeyImportType bType,
                            unsigned char* pbKeyData, unsigned long dwKeyDataLen,
                            ImportDataType bDataType);
// The form without the session key, symmetric algorithm and data type arguments of importRsaKeys;
// the remaining ones keep their order.
unsigned long importRsaKeysNoSymmParam(long hDev, unsigned char bKeyID, AsymKeyImportType bType,
                                       unsigned char* pbKeyData, unsigned long dwKeyDataLen);
// Its parameter list equals that of importRsaKeys, so only the name called decides between RSA and
// SM2.
unsigned long importSm2Keys(long hDev, SymmKeyID bSessionKeyID, KQA_SymmAID SymmAlgId,
                            unsigned char bPriKeyFID, AsymKeyImportType bType,
                            unsigned char* pbKeyData, unsigned long dwKeyDataLen,
                            ImportDataType bDataType);
unsigned long importSm2KeysNoSymmParam(long hDev, unsigned char bKeyID, AsymKeyImportType bType,
                                       unsigned char* pbKeyData, unsigned long dwKeyDataLen);
// The algorithm given here is an asymmetric one, that of the private key bPriKeyFID names, where
// the two key pair imports take a symmetric one.
unsigned long importSessionKey(long hDev, SymmKeyID bSessionKeyID, KQA_AsymAID PriKeyAsymAlgId,
                               unsigned char bPriKeyFID, unsigned char* pbKeyData,
                               unsigned long dwKeyDataLen);
// pdwPubKeyLen is a pointer, so the length of the public key travels apart from the returned
// status.
unsigned long generateRsaKey(long hDev, unsigned long dwPriKeyFID, KQA_AsymAID AsymAlg,
                             UsageOfKeyPair Usage, unsigned char* pbPubKey,
                             unsigned long* pdwPubKeyLen, short bUseUI);
// The key is named by one byte, not by an unsigned long as in generateRsaKey. A wider value is cut
// silently: 0x0102 would arrive as 0x02.
unsigned long generateSm2Key(long hDev, unsigned char bKeyID, KQA_AsymAID AsymAlg,
                             UsageOfKeyPair Usage, unsigned char* pbPubKey,
                             unsigned long* pdwPubKeyLen, short bUseUI);
unsigned long rsaDec(long hDev, unsigned long dwKeyFID, KQA_AsymAID AsymAlg, unsigned char* pbIn,
                     unsigned long dwInLen, unsigned char* pbOut, unsigned long* pdwOutLen);
unsigned long rsaEnc(long hDev, unsigned long dwKeyFID, KQA_AsymAID AsymAlg, unsigned char* pbIn,
                     unsigned long dwInLen, unsigned char* pbOut, unsigned long* pdwOutLen);
// There is no length for pbSignature, so a caller has to supply as many bytes as the key's
// signature takes.
unsigned long rsaVerify(long hDev, unsigned long dwKeyFID, KQA_AsymAID AsymAlg,
                        unsigned char* pbData, unsigned long dwDataLen, unsigned char* pbSignature);
unsigned long rsaSign(long hDev, unsigned long dwKeyFID, KQA_AsymAID AsymAlg, unsigned char* pbIn,
                      unsigned long dwInLen, unsigned char* pbOut, unsigned long* pdwOutLen);
// Takes no algorithm argument, unlike rsaEnc, and names its key by a single byte.
unsigned long sm2PubKeyEnc(long hDev, unsigned char bKeyID, unsigned char* pbIn,
                           unsigned long dwInLen, unsigned char* pbOut, unsigned long* pdwOutLen);
unsigned long sm2PriKeyDec(long hDev, unsigned char bKeyID, unsigned char* pbIn,
                           unsigned long dwInLen, unsigned char* pbOut, unsigned long* pdwOutLen);

// SignCommands.cpp (its internal steps: SignCommands.h)
unsigned long asymSignPrepare(long hDev, unsigned int HashAlg, unsigned int AsymAlg,
                              unsigned int CharSet, unsigned int Language, unsigned int CertUsage,
                              unsigned long dwPriKeyFID, CProtectedPIN* pin,
                              TypeOfSignInputData DataType, unsigned char* pbCachedPubKey,
                              unsigned long dwCachedPubKeyLen, unsigned char* pbData,
                              unsigned long dwDataLen, unsigned char* pbOut,
                              unsigned long* pdwOutLen, short* pbIsTradeData);
// Has no output buffer: it returns only a status, and the signature has a call of its own,
// asymSignGetTradeSignature.
unsigned long asymSignProcTrade(long hDev, unsigned int AsymAlg, unsigned long dwPriKeyFID,
                                unsigned char* pbTrade, unsigned long dwTradeLen);
unsigned long asymSignGetTradeSignature(long hDev, unsigned char* pbTips, unsigned long dwTipsLen,
                                        unsigned char* pbSig, unsigned long* pdwSigLen);
unsigned long setLanguage(long hDev, unsigned long code);

// TextHelpers.cpp
int hexToAsc(unsigned char* out, const char* hex, int len);

} // namespace kq::v34
