// The device handle: what the token manager knows of one opened key.
//
// A device handle (long hDev) is the address of a _SlotInfo. The token
// manager builds it at open, lends it to the card-type module bound to the
// key (the module fills its part: settings, line protection, object cache),
// checks it against the registry of live handles on every use, and wipes and
// frees it at close. The card-type module shares this header.
#pragma once

#include "common/auxlibfun.h"  // KQConfig
#include "keycore/reg/ModuleInterface.h"

#include <cstddef>
#include <cstdint>

/// "TOLS" read as a little-endian number; a record without it is no handle.
constexpr uint64_t kSlotInfoMagic = 0x534C4F54;

constexpr size_t kSlotDevNameSize = 260;
constexpr size_t kSlotLineKeySize = 32;
constexpr size_t kSlotSerialSize = 64;
constexpr size_t kSlotModelSize = 64;
constexpr size_t kSlotAtrSize = 71;
constexpr size_t kSlotProviderNameSize = 260;
constexpr size_t kSlotShowInfoSize = 1024;
constexpr size_t kSlotCosVersionSize = 32;
constexpr size_t kSlotDefaultPinSize = 134;

struct _SlotInfo {
    uint64_t magic;                          ///< kSlotInfoMagic
    unsigned long hContext;                  ///< token-service context of the open
    unsigned long hToken;                    ///< token handle of KQK_Connect
    unsigned long dwSlotID;                  ///< the token service's id of the key
    char szDevName[kSlotDevNameSize];        ///< reader name
    uint64_t ullLineProtectMode;             ///< 0 none; 1 for "F71" keys; module modes
    uint8_t bLineID;                         ///< module's line identifier
    uint8_t bLineKey[kSlotLineKeySize];      ///< line key material
    char szSN[kSlotSerialSize];              ///< serial number text, "" when unread
    char szModel[kSlotModelSize];            ///< model string (answer of 80 19)
    uint8_t bATR[kSlotAtrSize];              ///< answer of 00 12
    uint64_t ullATRLen;                      ///< bytes of bATR in use
    char szProviderName[kSlotProviderNameSize];
    uint8_t bEnumContainerIndex;             ///< where the module's enumeration resumes
    KQConfig config;                         ///< the module's copy of the configuration record
    uint8_t bDisplayKey;                     ///< the key has a display and a button
    int16_t sVerifyConfirm;                  ///< verification confirmed on the key
    uint64_t ullConfirmThreshold;            ///< confirm only while tries <= this
    int16_t sChangeConfirm;
    int16_t sUnlockConfirm;
    int16_t sInitConfirm;
    int16_t sGenKeyConfirm;                  ///< key generation confirmation (module only)
    char szShowInfo[kSlotShowInfoSize];      ///< "N=value|" items for waiting dialogs
    int16_t sFIPSCapable;                    ///< the key knows the FIPS mode commands
    char szCOSVersion[kSlotCosVersionSize];  ///< "V5", "V3", ...
    uint8_t bDefaultPIN[kSlotDefaultPinSize];
    uint64_t ullDefaultPINLen;
    const DevRefFunctionTable* pDevRefRow;           ///< bound device row, null until bound
    const ContainerFunctionTable* pContainerRow;     ///< bound container row
    void* pObjectCache;                      ///< the module's object records
    int16_t sBigChunk;                       ///< 1: 2048-byte READ/UPDATE BINARY chunks
    int16_t sKeyFileLayout;                  ///< 1: six name slots, certificates from 0x0D40
    uint32_t dwLanguage;                     ///< KeyLanguage of the key
};

/// The fields from the display-key flag to the default PIN's length, which
/// the module's device probe zeroes before it writes its settings.
constexpr size_t kSlotModuleSettingsBegin = offsetof(_SlotInfo, bDisplayKey);
constexpr size_t kSlotModuleSettingsEnd =
    offsetof(_SlotInfo, ullDefaultPINLen) + sizeof(uint64_t);
