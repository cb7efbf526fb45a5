// The records and enumerations the token API passes across libkeycore.so's
// boundary. Plain C layouts: the bank interface library and the key
// management tool lay them out the same way.
#pragma once

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stddef.h>
#include <stdint.h>
#endif

/// PIN roles: 1 security officer, 2 user.
#ifdef __cplusplus
enum RoleofUser : unsigned int {
#else
typedef enum RoleofUser {
#endif
    ROLE_SO = 1,
    ROLE_USER = 2,
#ifdef __cplusplus
};
#else
} RoleofUser;
#endif

/// Display language of a key and of the dialogs shown for it.
typedef enum KeyLanguage {
    KQ_LANGUAGE_ZH_CN = 1, ///< simplified Chinese
    KQ_LANGUAGE_EN_US = 2, ///< English
    KQ_LANGUAGE_ZH_TW = 3, ///< traditional Chinese
} KeyLanguage;

/// A file to create (KQCreateFile). Only the low byte of the type and of
/// the two access rights and the low 16 bits of the size reach the card.
typedef struct KQFileInfo {
    unsigned long dwFID;        ///< file id of the new file
    uint32_t dwFileType;        ///< file type
    unsigned long dwFileSize;   ///< size in bytes
    unsigned long dwReadRight;  ///< read access right
    unsigned long dwWriteRight; ///< write access right
} KQFileInfo;

/// One valid data object of the registry (KQGetDataObjectsList).
typedef struct KQObjectIndex {
    unsigned long dwFID; ///< 0x2001 + its index in the registry
    uint8_t bType;       ///< its 7-bit type
} KQObjectIndex;

/// The token information record as callers see it: the PKCS#11 token
/// information fields in their order, with 64-bit words (208 bytes). On
/// the card the same fields are kept with 32-bit words.
typedef struct KQTokenInfo {
    unsigned char label[32];          ///< blank- or zero-padded
    unsigned char manufacturerID[32];
    unsigned char model[16];
    unsigned char serialNumber[16];   ///< the key's serial number, zero-padded
    uint64_t flags;
    uint64_t ulMaxSessionCount;
    uint64_t ulSessionCount;
    uint64_t ulMaxRwSessionCount;
    uint64_t ulRwSessionCount;
    uint64_t ulMaxPinLen;
    uint64_t ulMinPinLen;
    uint64_t ulTotalPublicMemory;
    uint64_t ulFreePublicMemory;
    uint64_t ulTotalPrivateMemory;
    uint64_t ulFreePrivateMemory;
    unsigned char hardwareVersion[2]; ///< major, minor
    unsigned char firmwareVersion[2]; ///< major, minor
    unsigned char utcTime[16];
} KQTokenInfo;


/// What a container holds (KQGetContainerInfo), filled whole by the card
/// module: zero where no value applies. Algorithm ids are KQA_AsymAID
/// values (2 RSA 1024, 3 RSA 2048, 4 RSA 4096, 10 SM2, 11 other sizes).
typedef struct _KQContainerInfo {
    uint64_t ullContainerIndex;
    uint32_t dwState;            ///< 0 no key record, 1 incomplete, 2 complete
    uint32_t dwSignKeyAlgID;
    uint32_t dwExchKeyAlgID;
    uint16_t wSignKeyExists;
    uint16_t wSignKeyExists2;    ///< the same value
    uint16_t wSignCertExists;
    uint16_t wExchKeyExists;
    uint16_t wExchKeyExists2;    ///< the same value
    uint16_t wExchCertExists;
    uint64_t ullSignPriKeyID;
    uint64_t ullSignPubKeyID;    ///< private key id + 1
    uint64_t ullSignCertFID;
    uint64_t ullSignPriKeyObjFID;
    uint64_t ullSignPubKeyObjFID;
    uint64_t ullSignCertObjFID;  ///< the certificate file when there is no object
    uint64_t ullExchPriKeyID;
    uint64_t ullExchPubKeyID;
    uint64_t ullExchCertFID;
    uint64_t ullExchPriKeyObjFID;
    uint64_t ullExchPubKeyObjFID;
    uint64_t ullExchCertObjFID;
    uint16_t wContaienrType;     ///< the container type bits (usage in 0xE0)
} _KQContainerInfo;

#ifdef __cplusplus
static_assert(sizeof(KQObjectIndex) == 16, "an object index element takes 16 bytes");
static_assert(sizeof(KQTokenInfo) == 208, "the caller's token information is 208 bytes");
static_assert(offsetof(KQTokenInfo, flags) == 96, "flags follow the four text fields");
static_assert(offsetof(KQTokenInfo, hardwareVersion) == 184, "versions follow the eleven words");
static_assert(offsetof(KQTokenInfo, utcTime) == 188, "utcTime follows the versions");
static_assert(sizeof(_KQContainerInfo) == 136, "container information is 136 bytes");
static_assert(offsetof(_KQContainerInfo, ullSignPriKeyID) == 32
                  && offsetof(_KQContainerInfo, ullExchPriKeyID) == 80
                  && offsetof(_KQContainerInfo, wContaienrType) == 128,
              "container information layout");
#endif
