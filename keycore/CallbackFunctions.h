// The token manager functions that card-type modules reach through their
// callback table. Each has the signature of its table entry and plain C
// linkage, like every function the token manager exports.
#pragma once

#include "reg/ModuleInterface.h"

extern "C" {

unsigned long SCardEraseFile(long hDev, unsigned long dwFID);
unsigned long SCardDeleteFile(long hDev, unsigned long dwFID);
unsigned long SCardReadBin(long hDev, unsigned long dwFID, unsigned long dwOffset,
                           unsigned char* pbData, unsigned long* pdwLen);
unsigned long SCardUpdateBin(long hDev, unsigned long dwFID, unsigned long dwOffset,
                             unsigned char* pbData, unsigned long dwLen);
unsigned long KQGetKeyValue(long hDev, unsigned long dwKeyID, unsigned char* pbKey,
                            unsigned long* pdwKeyLen);
unsigned long SCardVerifyPIN_Proc(long hDev, RoleofUser Role, CProtectedPIN* pPin,
                                  unsigned long* pdwRemainTimes, short bUseCache);
unsigned long SCardExternAuth(long hDev, unsigned long dwFID);
unsigned long SCardGotoFIPSMode(long hDev);
unsigned long SCardGetChallenge(long hDev, unsigned long dwLen, unsigned char* pbOut);
unsigned long NDTransmit(long hDev, unsigned char* pbComm, unsigned long dwCommLen,
                         unsigned char* pbResp, unsigned long* pdwRespLen);
unsigned long NDSetPINCache(long hDev, CProtectedPIN* pPin);
unsigned long NDClearGlobalPINCache();
unsigned long NDSetCachePinFlag(long hDev, unsigned long dwFlag);
unsigned long NDGetCachePinFlag(long hDev, unsigned short* pwFlag);
unsigned long NDLoopIncreamentCachePin(long hDev);
unsigned long SCardDigest(long hDev, unsigned char bHashAlgID, unsigned char bFlag,
                          unsigned char* pbData, unsigned long dwDataLen,
                          unsigned char* pbDigest, unsigned long* pdwDigestLen);
unsigned long SCardChangePIN_Proc(long hDev, RoleofUser Role, CProtectedPIN* pOldPin,
                                  CProtectedPIN* pNewPin, unsigned long* pdwRemainTimes);

} // extern "C"
