// Card commands of the token manager: the utility commands of the card
// operating system, the file commands and the key commands (the APDU helpers
// and the status-word mapping are in CardBasics.h). Each takes the device
// handle first and answers a card status word (0x9000 success) or a token
// manager result code (7 bad arguments, 0x32 handle not registered, ...).
#pragma once

#include "CallbackFunctions.h"
#include "CardBasics.h"

#include <cstdint>

/// Argument of the COS configuration command.
struct __s_COSConfig {
    uint64_t ullPinMaxRetry;     ///< value A
    uint64_t ullPinMinLen;       ///< value B
    uint64_t ullPinMaxLen;       ///< value C
    int16_t sSecureBoot;         ///< flag 1 (0x80)
    int16_t sSecureMessage;      ///< flag 2 (0x02)
    int16_t sLineProtect;        ///< flag 3 (0x01)
    int32_t SymmAlgId;           ///< KQA_SymmAID: 202, 203 or 208
};

extern "C" {

unsigned long SCardGetFIPSMode(long hDev, unsigned char* mode, unsigned char* second,
                               unsigned char* role);
unsigned long SCardGotoFIPSRole(long hDev);
/// @param[out] atr may be null. @param[in,out] len capacity of @p atr on
/// entry (71 when null), the ATR's length on 0x9000.
unsigned long SCardReset(long hDev, unsigned char* atr, unsigned long* len);
unsigned long SCardGetATR(long hDev, unsigned char* atr, unsigned long* len);
/// @param[in,out] len capacity of @p sn on entry, the length read on 0x9000.
unsigned long SCardGetSN(long hDev, unsigned char* sn, unsigned long* len);
unsigned long SCardSetSN(long hDev, unsigned char* sn, unsigned long len);
unsigned long SCardGetFreeSpace(long hDev, short reserved, unsigned long* pdwFree);
/// @param[in,out] len capacity of @p info on entry, the length read on 0x9000.
unsigned long SCardGetCosInfo(long hDev, unsigned char* info, unsigned long* len);
/// @param[in,out] len capacity of @p info on entry, the length read on 0x9000.
unsigned long SCardGetDevInfo(long hDev, unsigned char* info, unsigned long* len);
unsigned long SCardGetLifeCycle(long hDev, unsigned char* state);
unsigned long SCardSetLifeCycle(long hDev, unsigned char state);
unsigned long SCardSetCosConfig(long hDev, __s_COSConfig* config);
unsigned long SCardGetCosConfig(long hDev, __s_COSConfig* config);

unsigned long SCardSelectFile(long hDev, unsigned long dwFID, unsigned long* pdwFileSize);
unsigned long SCardCreateFile(long hDev, unsigned long dwFID, unsigned char* pbTemplate,
                              unsigned long dwTemplateLen);
unsigned long SCardEraseMF(long hDev);
unsigned long SCardUpdateFileChangeFlag(long hDev);

} // extern "C"

/// Chunk size of READ and UPDATE BINARY for the key of @p slot.
struct _SlotInfo;
unsigned long BinaryChunkSize(const _SlotInfo* slot);
/// Bound on 6Cxx / 2xxx length corrections within one read.
constexpr unsigned kMaxReadCorrections = 4;

extern "C" {

int MKGenerateAlg0(unsigned char* out, unsigned char* in, int len);
int MKGenerateAlg1(unsigned char* out, unsigned char* in, int len);
int ExpandDATA0(unsigned char* data, int len, unsigned char* out);
int ExpandDATA1(unsigned char* data, int len, unsigned char* out);

/// Device slot 19 of the bound module with the arguments unchanged.
unsigned long SCardImportSessionKey(long hDev, SymmKeyID bKeyID, KQA_AsymAID AsymAlg,
                                    unsigned char bFlag, unsigned char* pbData,
                                    unsigned long dwDataLen);
/// @param[in,out] pdwOutLen room of @p pbOut on entry (when given), the
/// answer's length on 0x9000.
unsigned long SCardExportSessionKey(long hDev, unsigned char bPubKeyFID, SymmKeyID bKeyID,
                                    unsigned char* pbOut, unsigned long* pdwOutLen);
unsigned long SCardImportAysTempKey(long hDev, AsymKeyImportType bType, unsigned char* pbData,
                                    unsigned long dwDataLen);
/// @param[out] pbMAC 8 bytes.
unsigned long SCardGetPubKeyMAC(long hDev, unsigned long dwKeyFID, unsigned char* pbMAC);
unsigned long SCardWriteKey(long hDev, unsigned char P1, unsigned char P2, unsigned char* pbKey,
                            unsigned char bKeyLen);
/// Mode 0 only (secure messaging); modes 1 and 2 answer 0x54, others 7.
unsigned long SCardWriteKeyDESMAC(long hDev, unsigned char P1, unsigned char P2,
                                  unsigned char* pbKey, unsigned char bKeyLen,
                                  unsigned long dwMode, unsigned char* pbProtectKey,
                                  unsigned char bReserved);

} // extern "C"
