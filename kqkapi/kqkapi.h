// libkqkapi: the token service client library.
//
// Every function returns a token service result code (0 success). Handles
// are checked before anything else: a null or all-ones handle gives
// 0x80000108, a handle that is not live 0x80000405, and so does a token
// handle whose context has been released. Argument errors give 0x80000108.
// In both cases nothing is sent. No exception leaves these functions.
//
// Buffers the library fills from the daemon's replies have fixed sizes,
// named below (KQK_*_CAPACITY). A reply that would not fit, or that is
// otherwise not as its type prescribes, gives 0x80000107 and the buffer is
// not written beyond its size.
#pragma once

#include <stdint.h>

#define KQK_API __attribute__((visibility("default")))

/// Ids KQK_GetDevList writes at most.
#define KQK_DEV_LIST_CAPACITY 128
/// Bytes of the text KQK_GetDevDescr writes at most, its NUL included.
#define KQK_DEV_DESCR_CAPACITY 260
/// Bytes of a card answer (status word included) KQK_TransmitAPDU writes at most.
#define KQK_APDU_ANSWER_CAPACITY 8192
/// Bytes of a cached value KQK_GetPINCache writes at most.
#define KQK_PIN_CACHE_CAPACITY 10239

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief Opens a context: one connection to the token service, which is
 *        started from the "pcsc" directory beside this library's directory
 *        when it does not answer (that can take up to about 6 s).
 * @retval 0x80000401 the service cannot be reached or started.
 */
KQK_API unsigned long KQK_EstablishContext(unsigned long* phContext);

/// Tells the service that the context ends; the handle is freed whatever
/// the answer. @retval 0x80000403 the exchange failed.
KQK_API unsigned long KQK_ReleaseContext(unsigned long hContext);

/**
 * @brief Lists the present keys whose reader names match @p szFilter
 *        (items "label:substring" separated by ","; null or "" lists all).
 * @param szFilter at most 260 characters.
 * @param pdwIDList room for KQK_DEV_LIST_CAPACITY ids, or null to count only.
 * @param pdwCount set to 0 first, then to the number of ids.
 * @retval 0x80000109 no key matches.
 */
KQK_API unsigned long KQK_GetDevList(unsigned long hContext, const char* szFilter,
                                     unsigned long* pdwIDList, uint32_t* pdwCount);

/// The reader name of key @p dwTokenID into @p szDescr (room for
/// KQK_DEV_DESCR_CAPACITY bytes), NUL-terminated; "" on any failure.
KQK_API unsigned long KQK_GetDevDescr(unsigned long hContext, unsigned long dwTokenID,
                                      char* szDescr);

/**
 * @brief Waits for a key matching @p szFilter to come or go.
 *
 * Changes are seen against a list of keys kept for the whole process and
 * reported one per call; after 20 s without a call that list is read anew.
 * Polls every 200 ms.
 * @param bWait 0: look once and return.
 * @retval 0x80000501 a key came; its id is in *pdwTokenID.
 * @retval 0x80000502 a key went; its id is in *pdwTokenID.
 * @retval 0x80000503 KQK_CancelWaitForDevEvent ended the wait.
 * @retval 0 nothing changed (only with bWait 0).
 */
KQK_API unsigned long KQK_WaitForDevEvent(unsigned long hContext, const char* szFilter,
                                          unsigned long* pdwTokenID, short bWait);

/// Ends a KQK_WaitForDevEvent running on the context in another thread and
/// returns once it has returned.
KQK_API unsigned long KQK_CancelWaitForDevEvent(unsigned long hContext);

/**
 * @brief Opens key @p dwTokenID through the context.
 * @param dwTimeout how long (ms) requests that find the key in another
 *        connection's exclusive use are retried, every 100 ms; 0: for ever.
 * @param phToken receives the token handle, or 0 on failure.
 */
KQK_API unsigned long KQK_Connect(unsigned long hContext, unsigned long dwTokenID,
                                  unsigned long* phToken, unsigned long dwTimeout);

/// Closes the key (ending its exclusive use) and frees the handle; a key
/// that is gone counts as success.
KQK_API unsigned long KQK_Disconnect(unsigned long hToken);

/// Takes exclusive use of the key (nested calls count), with busy retry.
KQK_API unsigned long KQK_BeginTransaction(unsigned long hToken);

/// Gives one level of exclusive use back; a key that is gone counts as success.
KQK_API unsigned long KQK_EndTransaction(unsigned long hToken);

/// KQK_TransmitAPDUwithRetryMech(hToken, pbCmd, nCmdLen, pbResp, pnRespLen, 0, 0).
KQK_API unsigned long KQK_TransmitAPDU(unsigned long hToken, const unsigned char* pbCmd,
                                       int nCmdLen, unsigned char* pbResp, int* pnRespLen);

/**
 * @brief Sends one command APDU to the key, with busy retry.
 * @param nCmdLen 1 to 8191 bytes.
 * @param pbResp room for KQK_APDU_ANSWER_CAPACITY bytes: the answer with its
 *        status word.
 * @param pnRespLen out: the answer's length (not read on entry).
 * @param dwReserved, bReserved not used.
 * @retval 0x80000107 the answer is shorter than a status word or too long.
 */
KQK_API unsigned long KQK_TransmitAPDUwithRetryMech(unsigned long hToken,
                                                    const unsigned char* pbCmd, int nCmdLen,
                                                    unsigned char* pbResp, int* pnRespLen,
                                                    unsigned long dwReserved, short bReserved);

/// 0 while the key is present; 0x80000103 when it is gone.
KQK_API unsigned long KQK_IsDevPresent(unsigned long hToken);

/// Sets the key's current ADF, which selects the PIN-cache value.
KQK_API unsigned long KQK_SetCurrentADF(unsigned long hToken, unsigned long dwADF);

/// The key's current ADF.
KQK_API unsigned long KQK_GetCurrentADF(unsigned long hToken, unsigned long* pdwADF);

/// Drops the cached value of @p dwADF (all of them for 0).
KQK_API unsigned long KQK_ClearADFPinCache(unsigned long hToken, unsigned long dwADF,
                                           unsigned long dwProcID);

/**
 * @brief Reads the PIN-cache value of the key's current ADF.
 * @param dwProcID 0: the value this user shares between its processes;
 *        otherwise this process's own (give getpid()).
 * @param pbValue room for KQK_PIN_CACHE_CAPACITY bytes.
 * @param pdwLen out: the value's length (not read on entry).
 * @retval 0x80000101 no value cached for this caller.
 */
KQK_API unsigned long KQK_GetPINCache(unsigned long hToken, unsigned long dwProcID,
                                      unsigned char* pbValue, uint32_t* pdwLen);

/**
 * @brief Caches @p pbValue for the key's current ADF for @p dwLifetime ms.
 * @param dwProcID as for KQK_GetPINCache.
 * @param nLen 0 to 10239; 0 unregisters the process. A request must fit one
 *        message: values above 10222 bytes (per user) or 10230 (per process)
 *        cannot be cached; the longest of them are refused by the service,
 *        longer ones give 0x80000403 without anything being sent.
 */
KQK_API unsigned long KQK_SetPINCache(unsigned long hToken, unsigned long dwProcID,
                                      const unsigned char* pbValue, int nLen,
                                      unsigned long dwLifetime);

/// Wipes the PIN caches the service keeps for keys that were removed.
/// Uses a connection of its own.
KQK_API unsigned long KQK_ClearGlobalPINCache(void);

/// Switches the key's trade-sign PIN counter on (non-zero) or off; resets it to 0.
KQK_API unsigned long KQK_EnableTradeSignPINCounter(unsigned long hToken, unsigned char bOn);

/// Whether the counter is on (1 or 0) and its count.
KQK_API unsigned long KQK_GetTradeSignPINCount(unsigned long hToken, unsigned char* pbOn,
                                               uint64_t* pqwCount);

/// Counts one trade-sign PIN entry.
/// @retval 0x80000600 the counter is off. @retval 0x80000601 it is at its limit.
KQK_API unsigned long KQK_IncrementTradeSignPINCount(unsigned long hToken);

#ifdef __cplusplus
}
#endif
