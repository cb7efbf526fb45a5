// The card-type module interface: what a module exports and what the token
// manager hands it.
//
// A card-type module is a shared library whose file name contains
// "libregkeycore_". It exports
//   __ProbeDevEnumFilter    its device-name filter items,
//   __SetCallBackFunction   takes the token manager's callback table,
//   the device table names  (30 slots, DevRefFunctionTable order),
//   the container names     (19 slots, ContainerFunctionTable order).
// Every table function takes the device handle (a long, hDev) first and
// returns unsigned long: a card status word or a token manager result code.
// A name the module does not export leaves its slot empty; calling an empty
// slot answers 0x54 (see SlotCall.h).
//
// Device-name filter: items "label:substring" joined by ","; a device belongs
// to the system when its name contains the substring of some item. The label
// only names the item. Example: "KQK_VMK:USB CD-ROM".
//
// This header is shared by the token manager and the modules; the modules
// implement the functions whose pointer types are declared here.
#pragma once

#include "algfun.h"

#include <cstddef>

// Types of the token manager the interface passes by pointer only.
class CProtectedPIN;
struct _KQContainerInfo;

// ---------------------------------------------------------------------------
// Identifier types carried by the interface (each travels as a 32-bit value
// unless it is a byte). The algorithm identifiers KQA_HashAID, KQA_SymmAID
// and KQA_AsymAID are the algorithm library's.

/// PIN roles: 1 security officer, 2 user.
enum RoleofUser : unsigned int {
    ROLE_SO = 1,
    ROLE_USER = 2,
};

/// What a key pair is for (signing or exchange), as the token API passes it.
typedef unsigned int UsageOfKeyPair;
/// What the data handed to a signature preparation is: 0 the block to sign
/// as it stands, 1 a hash, 2 the data.
typedef unsigned int TypeOfSignInputData;
/// Session key slot on the key.
typedef unsigned char SymmKeyID;
/// Form of an imported asymmetric key.
typedef unsigned char AsymKeyImportType;
/// Form of the data of a key import.
typedef unsigned char ImportDataType;

// ---------------------------------------------------------------------------
// Device function table: one pointer type per slot, in slot order.

// 0: non-zero when the module serves this device; may fill the module's
//    part of the handle.
typedef unsigned long (*PFN_DEV_ProbeDevRef)(long hDev);
// 1: 0 when line protection is ready.
typedef unsigned long (*PFN_DEV_LineProtect_Init)(long hDev);
// 2: writes exactly len bytes to out (in and out may be the same buffer);
//    direction 1 command, 0 response.
typedef unsigned long (*PFN_DEV_LineProtect_EncAPDU)(long hDev, const unsigned char* in,
                                                     unsigned long len, unsigned char* out,
                                                     short direction);
// 3: called at close.
typedef unsigned long (*PFN_DEV_LineProtect_Release)(long hDev);
// 4: 0 when the command is to be protected, non-zero when it goes in clear.
typedef unsigned long (*PFN_DEV_LineProtect_NeedEncrypt)(long hDev, const unsigned char* apdu,
                                                         unsigned long len);
// 5: 0 with *timeout set for a command with its own time-out.
typedef unsigned long (*PFN_DEV_LineProtect_APDUOverTime)(long hDev, const unsigned char* apdu,
                                                          unsigned long len,
                                                          unsigned long* timeout);
// 6: EXTERNAL AUTHENTICATE with a 16-byte key.
typedef unsigned long (*PFN_DEV_SCardExternAuth)(long hDev, unsigned char* key);
// 7
typedef unsigned long (*PFN_DEV_SCardVerifyPIN)(long hDev, unsigned char role,
                                                CProtectedPIN* pin);
// 8
typedef unsigned long (*PFN_DEV_SCardChangePIN)(long hDev, unsigned char role,
                                                CProtectedPIN* oldPin, CProtectedPIN* newPin);
// 9: newPin may be null.
typedef unsigned long (*PFN_DEV_SCardUnlockPIN)(long hDev, unsigned char roleToUnlock,
                                                unsigned char authorisingRole,
                                                CProtectedPIN* soPin, CProtectedPIN* newPin);
// 10
typedef unsigned long (*PFN_DEV_SCardGetPINStatus)(long hDev, unsigned char role,
                                                   unsigned char* status);
// 11: with a null pbOut only *pdwOutLen is set.
typedef unsigned long (*PFN_DEV_AsymSign_Prepare)(
    long hDev, unsigned int HashAlg, unsigned int AsymAlg, unsigned int CharSet,
    unsigned int Language, unsigned int CertUsage, unsigned long dwPriKeyFID, CProtectedPIN* pin,
    TypeOfSignInputData DataType, unsigned char* pbCachedPubKey, unsigned long dwCachedPubKeyLen,
    unsigned char* pbData, unsigned long dwDataLen, unsigned char* pbOut,
    unsigned long* pdwOutLen, short* pbIsTradeData);
// 12
typedef unsigned long (*PFN_DEV_AsymSign_ProcTrade)(long hDev, unsigned int AsymAlg,
                                                    unsigned long dwPriKeyFID,
                                                    unsigned char* pbData, unsigned long dwLen);
// 13
typedef unsigned long (*PFN_DEV_AsymSign_GetTradeSignature)(long hDev, unsigned char* pbTips,
                                                            unsigned long dwTipsLen,
                                                            unsigned char* pbSignature,
                                                            unsigned long* pdwSignatureLen);
// 14
typedef unsigned long (*PFN_DEV_SCardInitADF)(long hDev, const char* szLabel,
                                              unsigned char bCosKeyID,
                                              const unsigned char* lpUserPin,
                                              unsigned long dwUserPinLen,
                                              unsigned char cbUserPinRetryCount,
                                              const unsigned char* lpSOPin,
                                              unsigned long dwSOPinLen,
                                              unsigned char cbSOPinRetryCount);
// 15
typedef unsigned long (*PFN_DEV_SCardImportRSAKeys)(long hDev, SymmKeyID bSessionKeyID,
                                                    KQA_SymmAID SymmAlgId,
                                                    unsigned char bPriKeyFID,
                                                    AsymKeyImportType bType,
                                                    unsigned char* pbKeyData,
                                                    unsigned long dwKeyDataLen,
                                                    ImportDataType bDataType);
// 16
typedef unsigned long (*PFN_DEV_SCardImportRSAKeysNoSymmParam)(long hDev, unsigned char bKeyID,
                                                               AsymKeyImportType bType,
                                                               unsigned char* pbKeyData,
                                                               unsigned long dwKeyDataLen);
// 17
typedef unsigned long (*PFN_DEV_SCardImportSM2Keys)(long hDev, SymmKeyID bSessionKeyID,
                                                    KQA_SymmAID SymmAlgId,
                                                    unsigned char bPriKeyFID,
                                                    AsymKeyImportType bType,
                                                    unsigned char* pbKeyData,
                                                    unsigned long dwKeyDataLen,
                                                    ImportDataType bDataType);
// 18
typedef unsigned long (*PFN_DEV_SCardImportSM2KeysNoSymmParam)(long hDev, unsigned char bKeyID,
                                                               AsymKeyImportType bType,
                                                               unsigned char* pbKeyData,
                                                               unsigned long dwKeyDataLen);
// 19
typedef unsigned long (*PFN_DEV_SCardImportSessionKey)(long hDev, SymmKeyID bSessionKeyID,
                                                       KQA_AsymAID PriKeyAsymAlgId,
                                                       unsigned char bPriKeyFID,
                                                       unsigned char* pbKeyData,
                                                       unsigned long dwKeyDataLen);
// 20
typedef unsigned long (*PFN_DEV_SCardGenerateRSAKey)(long hDev, unsigned long dwPriKeyFID,
                                                     KQA_AsymAID AsymAlg, UsageOfKeyPair Usage,
                                                     unsigned char* pbPubKey,
                                                     unsigned long* pdwPubKeyLen, short bUseUI);
// 21: key id 0 asks for a temporary key pair.
typedef unsigned long (*PFN_DEV_SCardGenerateSM2Key)(long hDev, unsigned char bKeyID,
                                                     KQA_AsymAID AsymAlg, UsageOfKeyPair Usage,
                                                     unsigned char* pbPubKey,
                                                     unsigned long* pdwPubKeyLen, short bUseUI);
// 22, 23, 25: RSA decrypt, encrypt, sign with the key in file dwKeyFID.
typedef unsigned long (*PFN_DEV_SCardRSACrypt)(long hDev, unsigned long dwKeyFID,
                                               KQA_AsymAID AsymAlg, unsigned char* pbIn,
                                               unsigned long dwInLen, unsigned char* pbOut,
                                               unsigned long* pdwOutLen);
typedef PFN_DEV_SCardRSACrypt PFN_DEV_SCardRSADec;
typedef PFN_DEV_SCardRSACrypt PFN_DEV_SCardRSAEnc;
typedef PFN_DEV_SCardRSACrypt PFN_DEV_SCardRSASign;
// 24
typedef unsigned long (*PFN_DEV_SCardRSAVerify)(long hDev, unsigned long dwKeyFID,
                                                KQA_AsymAID AsymAlg, unsigned char* pbData,
                                                unsigned long dwDataLen,
                                                unsigned char* pbSignature);
// 26, 27: SM2 public-key encryption and private-key decryption.
typedef unsigned long (*PFN_DEV_SCardSM2Crypt)(long hDev, unsigned char bKeyID,
                                               unsigned char* pbIn, unsigned long dwInLen,
                                               unsigned char* pbOut, unsigned long* pdwOutLen);
typedef PFN_DEV_SCardSM2Crypt PFN_DEV_SCardSM2PubKeyEnc;
typedef PFN_DEV_SCardSM2Crypt PFN_DEV_SCardSM2PriKeyDec;
// 28
typedef unsigned long (*PFN_DEV_SCardGenerateKeyPair_Prepare)(long hDev, KQA_AsymAID AsymAlg,
                                                              UsageOfKeyPair Usage,
                                                              unsigned long dwParam);
// 29
typedef unsigned long (*PFN_DEV_SCardSetLanguage)(long hDev, unsigned long dwLanguage);

/// One module's device functions, in slot order.
struct DevRefFunctionTable {
    PFN_DEV_ProbeDevRef ProbeDevRef;                                         // 0
    PFN_DEV_LineProtect_Init LineProtect_Init;                               // 1
    PFN_DEV_LineProtect_EncAPDU LineProtect_EncAPDU;                         // 2
    PFN_DEV_LineProtect_Release LineProtect_Release;                         // 3
    PFN_DEV_LineProtect_NeedEncrypt LineProtect_NeedEncrypt;                 // 4
    PFN_DEV_LineProtect_APDUOverTime LineProtect_APDUOverTime;               // 5
    PFN_DEV_SCardExternAuth SCardExternAuth;                                 // 6
    PFN_DEV_SCardVerifyPIN SCardVerifyPIN;                                   // 7
    PFN_DEV_SCardChangePIN SCardChangePIN;                                   // 8
    PFN_DEV_SCardUnlockPIN SCardUnlockPIN;                                   // 9
    PFN_DEV_SCardGetPINStatus SCardGetPINStatus;                             // 10
    PFN_DEV_AsymSign_Prepare AsymSign_Prepare;                               // 11
    PFN_DEV_AsymSign_ProcTrade AsymSign_ProcTrade;                           // 12
    PFN_DEV_AsymSign_GetTradeSignature AsymSign_GetTradeSignature;           // 13
    PFN_DEV_SCardInitADF SCardInitADF;                                       // 14
    PFN_DEV_SCardImportRSAKeys SCardImportRSAKeys;                           // 15
    PFN_DEV_SCardImportRSAKeysNoSymmParam SCardImportRSAKeysNoSymmParam;     // 16
    PFN_DEV_SCardImportSM2Keys SCardImportSM2Keys;                           // 17
    PFN_DEV_SCardImportSM2KeysNoSymmParam SCardImportSM2KeysNoSymmParam;     // 18
    PFN_DEV_SCardImportSessionKey SCardImportSessionKey;                     // 19
    PFN_DEV_SCardGenerateRSAKey SCardGenerateRSAKey;                         // 20
    PFN_DEV_SCardGenerateSM2Key SCardGenerateSM2Key;                         // 21
    PFN_DEV_SCardRSADec SCardRSADec;                                         // 22
    PFN_DEV_SCardRSAEnc SCardRSAEnc;                                         // 23
    PFN_DEV_SCardRSAVerify SCardRSAVerify;                                   // 24
    PFN_DEV_SCardRSASign SCardRSASign;                                       // 25
    PFN_DEV_SCardSM2PubKeyEnc SCardSM2PubKeyEnc;                             // 26
    PFN_DEV_SCardSM2PriKeyDec SCardSM2PriKeyDec;                             // 27
    PFN_DEV_SCardGenerateKeyPair_Prepare SCardGenerateKeyPair_Prepare;       // 28
    PFN_DEV_SCardSetLanguage SCardSetLanguage;                               // 29
};

constexpr size_t kDevRefSlotCount = 30;
static_assert(sizeof(DevRefFunctionTable) == kDevRefSlotCount * sizeof(void*),
              "the device table is 30 function addresses");

// ---------------------------------------------------------------------------
// Container function table.

// 0: non-zero when the module serves this device.
typedef unsigned long (*PFN_CON_ProbeContainer)(long hDev);
// 1
typedef unsigned long (*PFN_CON_NewContainer)(long hDev, const char* szName,
                                              unsigned long bSilent, unsigned long* pdwIndex);
// 2
typedef unsigned long (*PFN_CON_OpenContainer)(long hDev, const char* szName,
                                               unsigned long* pdwIndex);
// 3: dwReserved is 0.
typedef unsigned long (*PFN_CON_EnumContainer)(long hDev, unsigned long dwContainerType,
                                               unsigned long bFirstFlag,
                                               unsigned long dwReserved,
                                               unsigned long* pdwIndex, char* szName);
// 4
typedef unsigned long (*PFN_CON_DelContainer)(long hDev, unsigned long dwIndex);
// 5
typedef unsigned long (*PFN_CON_DeleteFileInContainer)(long hDev, unsigned long dwIndex,
                                                       unsigned long dwFileType);
// 6
typedef unsigned long (*PFN_CON_GetContainerInfo)(long hDev, unsigned long dwIndex,
                                                  _KQContainerInfo* pInfo);
// 7
typedef unsigned long (*PFN_CON_BindPriKeyToContainer)(long hDev, unsigned long dwIndex,
                                                       unsigned long dwPriKeyFID,
                                                       UsageOfKeyPair Usage, KQA_AsymAID Type);
// 8: dwReserved is 0; dwConfigCount is the configuration word the module
//    reads as its number of containers.
typedef unsigned long (*PFN_CON_GetContainersCount)(long hDev, unsigned long dwReserved,
                                                    unsigned long dwConfigCount,
                                                    unsigned long* pdwCount);
// 9: the free key id is one byte.
typedef unsigned long (*PFN_CON_GetFreePriKeyFID)(long hDev, KQA_AsymAID Type,
                                                  UsageOfKeyPair Usage,
                                                  unsigned char* pbKeyID);
// 10
typedef unsigned long (*PFN_CON_WriteFileToContainer)(long hDev, unsigned long dwIndex,
                                                      unsigned long dwFileType,
                                                      unsigned char* pbData,
                                                      unsigned long dwDataLen);
// 11
typedef unsigned long (*PFN_CON_ReadFileFromContainer)(long hDev, unsigned long dwIndex,
                                                       unsigned long dwFileType,
                                                       unsigned char* pbData,
                                                       unsigned long* pdwDataLen);
// 12
typedef unsigned long (*PFN_CON_GetContainerName)(long hDev, unsigned long dwIndex,
                                                  char* szName);
// 13
typedef unsigned long (*PFN_CON_DelIncompleteContainers)(long hDev, KQA_AsymAID AsymAID);
// 14
typedef unsigned long (*PFN_CON_GetDestinationFIDInContainer)(long hDev,
                                                              unsigned long DestinationType,
                                                              unsigned long dwIndex,
                                                              unsigned long* pdwDestinationFID);
// 15
typedef unsigned long (*PFN_CON_GetRelativeFIDInContainer)(long hDev, unsigned long SourceType,
                                                           unsigned long dwSourceFID,
                                                           unsigned long DestinationType,
                                                           unsigned long* pdwDestinationFID,
                                                           unsigned long* pdwIndex);
// 16
typedef unsigned long (*PFN_CON_SCardSelectFile)(long hDev, unsigned long dwFID,
                                                 unsigned long* pdwFileSize);
// 17
typedef unsigned long (*PFN_CON_PrepareBinFile)(long hDev, unsigned long dwFID,
                                                unsigned long dwSize);
// 18
typedef unsigned long (*PFN_CON_SCardCreateFile)(long hDev, unsigned long dwFID,
                                                 unsigned char* pbTemplate,
                                                 unsigned long dwTemplateLen);

/// One module's container functions, in slot order.
struct ContainerFunctionTable {
    PFN_CON_ProbeContainer ProbeContainer;                               // 0
    PFN_CON_NewContainer NewContainer;                                   // 1
    PFN_CON_OpenContainer OpenContainer;                                 // 2
    PFN_CON_EnumContainer EnumContainer;                                 // 3
    PFN_CON_DelContainer DelContainer;                                   // 4
    PFN_CON_DeleteFileInContainer DeleteFileInContainer;                 // 5
    PFN_CON_GetContainerInfo GetContainerInfo;                           // 6
    PFN_CON_BindPriKeyToContainer BindPriKeyToContainer;                 // 7
    PFN_CON_GetContainersCount GetContainersCount;                       // 8
    PFN_CON_GetFreePriKeyFID GetFreePriKeyFID;                           // 9
    PFN_CON_WriteFileToContainer WriteFileToContainer;                   // 10
    PFN_CON_ReadFileFromContainer ReadFileFromContainer;                 // 11
    PFN_CON_GetContainerName GetContainerName;                           // 12
    PFN_CON_DelIncompleteContainers DelIncompleteContainers;             // 13
    PFN_CON_GetDestinationFIDInContainer GetDestinationFIDInContainer;   // 14
    PFN_CON_GetRelativeFIDInContainer GetRelativeFIDInContainer;         // 15
    PFN_CON_SCardSelectFile SCardSelectFile;                             // 16
    PFN_CON_PrepareBinFile PrepareBinFile;                               // 17
    PFN_CON_SCardCreateFile SCardCreateFile;                             // 18
};

constexpr size_t kContainerSlotCount = 19;
static_assert(sizeof(ContainerFunctionTable) == kContainerSlotCount * sizeof(void*),
              "the container table is 19 function addresses");

// ---------------------------------------------------------------------------
// Callback table: the token manager functions a module calls, each with the
// module's own device handle.

typedef unsigned long (*PFN_CB_SCardEraseFile)(long hDev, unsigned long dwFID);
typedef unsigned long (*PFN_CB_SCardDeleteFile)(long hDev, unsigned long dwFID);
typedef unsigned long (*PFN_CB_SCardReadBin)(long hDev, unsigned long dwFID,
                                             unsigned long dwOffset, unsigned char* pbData,
                                             unsigned long* pdwLen);
typedef unsigned long (*PFN_CB_SCardUpdateBin)(long hDev, unsigned long dwFID,
                                               unsigned long dwOffset, unsigned char* pbData,
                                               unsigned long dwLen);
typedef unsigned long (*PFN_CB_KQGetKeyValue)(long hDev, unsigned long dwKeyID,
                                              unsigned char* pbKey, unsigned long* pdwKeyLen);
typedef unsigned long (*PFN_CB_SCardVerifyPIN_Proc)(long hDev, RoleofUser Role,
                                                    CProtectedPIN* pPin,
                                                    unsigned long* pdwRemainTimes,
                                                    short bUseCache);
typedef unsigned long (*PFN_CB_SCardExternAuth)(long hDev, unsigned long dwFID);
typedef unsigned long (*PFN_CB_SCardGotoFIPSMode)(long hDev);
typedef unsigned long (*PFN_CB_SCardGetChallenge)(long hDev, unsigned long dwLen,
                                                  unsigned char* pbOut);
typedef unsigned long (*PFN_CB_NDTransmit)(long hDev, unsigned char* pbComm,
                                           unsigned long dwCommLen, unsigned char* pbResp,
                                           unsigned long* pdwRespLen);
typedef unsigned long (*PFN_CB_NDSetPINCache)(long hDev, CProtectedPIN* pPin);
typedef unsigned long (*PFN_CB_NDClearGlobalPINCache)();
typedef unsigned long (*PFN_CB_NDSetCachePinFlag)(long hDev, unsigned long dwFlag);
typedef unsigned long (*PFN_CB_NDGetCachePinFlag)(long hDev, unsigned short* pwFlag);
typedef unsigned long (*PFN_CB_NDLoopIncreamentCachePin)(long hDev);
typedef unsigned long (*PFN_CB_SCardDigest)(long hDev, unsigned char bHashAlgID,
                                            unsigned char bFlag, unsigned char* pbData,
                                            unsigned long dwDataLen, unsigned char* pbDigest,
                                            unsigned long* pdwDigestLen);
typedef unsigned long (*PFN_CB_SCardChangePIN_Proc)(long hDev, RoleofUser Role,
                                                    CProtectedPIN* pOldPin,
                                                    CProtectedPIN* pNewPin,
                                                    unsigned long* pdwRemainTimes);

/// The 17 token manager functions handed to every module, in this order.
/// The table lives only for the call of __SetCallBackFunction: a module
/// keeps its own copy.
struct KeyCoreCallbackTable {
    PFN_CB_SCardEraseFile SCardEraseFile;                     // 0
    PFN_CB_SCardDeleteFile SCardDeleteFile;                   // 1
    PFN_CB_SCardReadBin SCardReadBin;                         // 2
    PFN_CB_SCardUpdateBin SCardUpdateBin;                     // 3
    PFN_CB_KQGetKeyValue KQGetKeyValue;                       // 4
    PFN_CB_SCardVerifyPIN_Proc SCardVerifyPIN_Proc;           // 5
    PFN_CB_SCardExternAuth SCardExternAuth;                   // 6
    PFN_CB_SCardGotoFIPSMode SCardGotoFIPSMode;               // 7
    PFN_CB_SCardGetChallenge SCardGetChallenge;               // 8
    PFN_CB_NDTransmit NDTransmit;                             // 9
    PFN_CB_NDSetPINCache NDSetPINCache;                       // 10
    PFN_CB_NDClearGlobalPINCache NDClearGlobalPINCache;       // 11
    PFN_CB_NDSetCachePinFlag NDSetCachePinFlag;               // 12
    PFN_CB_NDGetCachePinFlag NDGetCachePinFlag;               // 13
    PFN_CB_NDLoopIncreamentCachePin NDLoopIncreamentCachePin; // 14
    PFN_CB_SCardDigest SCardDigest;                           // 15
    PFN_CB_SCardChangePIN_Proc SCardChangePIN_Proc;           // 16
};

constexpr size_t kCallbackCount = 17;
static_assert(sizeof(KeyCoreCallbackTable) == kCallbackCount * sizeof(void*),
              "the callback table is 17 function addresses");

// ---------------------------------------------------------------------------
// Module exports outside the tables.

/// Size of the buffer __ProbeDevEnumFilter writes into (259 characters and
/// the terminating zero), and of the merged filter.
constexpr size_t kDevNameFilterCapacity = 260;

/// Writes the module's filter items, zero-terminated, into a
/// kDevNameFilterCapacity-byte buffer. The result is not read.
typedef unsigned long (*PFN_ProbeDevEnumFilter)(char* pszFilter);
/// Takes the callback table; the module copies it. The result is not read.
typedef unsigned long (*PFN_SetCallBackFunction)(KeyCoreCallbackTable* pTable);
