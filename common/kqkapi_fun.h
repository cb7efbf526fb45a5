// Binding of the token service client library "libkqkapi.so".
#pragma once

#include <stdint.h>

typedef unsigned long (*PFN_KQK_EstablishContext)(unsigned long* phContext);
typedef unsigned long (*PFN_KQK_ReleaseContext)(unsigned long hContext);
typedef unsigned long (*PFN_KQK_GetDevList)(unsigned long hContext, const char* szFilter,
                                            unsigned long* pdwIDList, uint32_t* pdwCount);
typedef unsigned long (*PFN_KQK_GetDevDescr)(unsigned long hContext, unsigned long dwTokenID,
                                             char* szDescr);
typedef unsigned long (*PFN_KQK_WaitForDevEvent)(unsigned long hContext, const char* szFilter,
                                                 unsigned long* pdwTokenID, short bWait);
typedef unsigned long (*PFN_KQK_CancelWaitForDevEvent)(unsigned long hContext);
typedef unsigned long (*PFN_KQK_Connect)(unsigned long hContext, unsigned long dwTokenID,
                                         unsigned long* phToken, unsigned long dwTimeout);
typedef unsigned long (*PFN_KQK_Disconnect)(unsigned long hToken);
typedef unsigned long (*PFN_KQK_BeginTransaction)(unsigned long hToken);
typedef unsigned long (*PFN_KQK_EndTransaction)(unsigned long hToken);
typedef unsigned long (*PFN_KQK_TransmitAPDU)(unsigned long hToken, const unsigned char* pbCmd,
                                              int nCmdLen, unsigned char* pbResp, int* pnRespLen);
typedef unsigned long (*PFN_KQK_TransmitAPDUwithRetryMech)(unsigned long hToken,
                                                           const unsigned char* pbCmd, int nCmdLen,
                                                           unsigned char* pbResp, int* pnRespLen,
                                                           unsigned long dwReserved,
                                                           short bReserved);
typedef unsigned long (*PFN_KQK_IsDevPresent)(unsigned long hToken);
typedef unsigned long (*PFN_KQK_GetPINCache)(unsigned long hToken, unsigned long dwProcID,
                                             unsigned char* pbValue, uint32_t* pdwLen);
typedef unsigned long (*PFN_KQK_SetPINCache)(unsigned long hToken, unsigned long dwProcID,
                                             const unsigned char* pbValue, int nLen,
                                             unsigned long dwLifetime);
typedef unsigned long (*PFN_KQK_ClearGlobalPINCache)(void);
typedef unsigned long (*PFN_KQK_EnableTradeSignPINCounter)(unsigned long hToken,
                                                           unsigned char bOn);
typedef unsigned long (*PFN_KQK_GetTradeSignPINCount)(unsigned long hToken, unsigned char* pbOn,
                                                      uint64_t* pqwCount);
typedef unsigned long (*PFN_KQK_IncrementTradeSignPINCount)(unsigned long hToken);

#ifndef KQ_KQKAPI_FUN_TYPES_ONLY

// Null until bound; cleared again by FreeLib_KQKAPI. Hidden, like every binding pointer.
extern PFN_KQK_EstablishContext KQK_EstablishContext;
extern PFN_KQK_ReleaseContext KQK_ReleaseContext;
extern PFN_KQK_GetDevList KQK_GetDevList;
extern PFN_KQK_GetDevDescr KQK_GetDevDescr;
extern PFN_KQK_WaitForDevEvent KQK_WaitForDevEvent;
extern PFN_KQK_CancelWaitForDevEvent KQK_CancelWaitForDevEvent;
extern PFN_KQK_Connect KQK_Connect;
extern PFN_KQK_Disconnect KQK_Disconnect;
extern PFN_KQK_BeginTransaction KQK_BeginTransaction;
extern PFN_KQK_EndTransaction KQK_EndTransaction;
extern PFN_KQK_TransmitAPDU KQK_TransmitAPDU;
extern PFN_KQK_TransmitAPDUwithRetryMech KQK_TransmitAPDUwithRetryMech;
extern PFN_KQK_IsDevPresent KQK_IsDevPresent;
extern PFN_KQK_GetPINCache KQK_GetPINCache;
extern PFN_KQK_SetPINCache KQK_SetPINCache;
extern PFN_KQK_ClearGlobalPINCache KQK_ClearGlobalPINCache;
extern PFN_KQK_EnableTradeSignPINCounter KQK_EnableTradeSignPINCounter;
extern PFN_KQK_GetTradeSignPINCount KQK_GetTradeSignPINCount;
extern PFN_KQK_IncrementTradeSignPINCount KQK_IncrementTradeSignPINCount;

/**
 * @brief Binds dir + "libkqkapi.so" and resolves its 19 KQK_ names in order.
 * @param reserved not used.
 * @retval 1 all bound.
 * @retval 0 path too long, open failed, or a name missing (the pointers
 *         before it stay set and the library stays open).
 */
unsigned long LoadLib_KQKAPI(long reserved, const char* dir);

/// Closes the library and clears the pointers.
void FreeLib_KQKAPI();

#endif
