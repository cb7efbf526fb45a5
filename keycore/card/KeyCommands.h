// Key commands of the token manager: session keys, temporary asymmetric
// keys, public-key MACs and key writing. Each takes the device handle first
// and answers a card status word (0x9000 success) or a token manager result
// code (7 bad arguments, 0x32 handle not registered, ...).
#pragma once

#include "keycore/reg/ModuleInterface.h"

extern "C" {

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
