// The utility commands of the card operating system: FIPS mode, reset and
// ATR, random numbers, serial number, free space, COS and device
// information, life cycle and COS configuration. Each takes the device
// handle first and answers a card status word (0x9000 success) or a token
// manager result code (7 bad arguments, 0x32 handle not registered, ...).
#pragma once

// SCardGetDevInfo, SCardReset and SCardGetSN: the open sends them too.
#include "keycore/device/OpenCardQueries.h"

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
/// Switches a FIPS-capable key into FIPS mode (mode 2) unless it is there.
unsigned long SCardGotoFIPSMode(long hDev);
unsigned long SCardGotoFIPSRole(long hDev);
unsigned long SCardGetATR(long hDev, unsigned char* atr, unsigned long* len);
/// GET CHALLENGE of @p dwLen bytes (at most kMaxAnswerData) into @p pbOut.
unsigned long SCardGetChallenge(long hDev, unsigned long dwLen, unsigned char* pbOut);
unsigned long SCardSetSN(long hDev, unsigned char* sn, unsigned long len);
unsigned long SCardGetFreeSpace(long hDev, short reserved, unsigned long* pdwFree);
/// @param[in,out] len capacity of @p info on entry, the length read on 0x9000.
unsigned long SCardGetCosInfo(long hDev, unsigned char* info, unsigned long* len);
unsigned long SCardGetLifeCycle(long hDev, unsigned char* state);
unsigned long SCardSetLifeCycle(long hDev, unsigned char state);
unsigned long SCardSetCosConfig(long hDev, __s_COSConfig* config);
unsigned long SCardGetCosConfig(long hDev, __s_COSConfig* config);

} // extern "C"
