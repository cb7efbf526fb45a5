// The bodies of the KQK_ exports, one family per file: ContextCalls.cpp
// (contexts, key list, connection, transactions, APDUs), DeviceEvents.cpp
// (waiting for keys to come and go), PinCacheCalls.cpp (current ADF, PIN
// caches, trade-sign counter). Arguments and results are those of the
// exports (kqkapi.def); the export frame in kqkapi.cpp catches what they throw.
#pragma once

#include <cstdint>

namespace kq::kqkapi {

// ContextCalls.cpp
unsigned long establishContext(unsigned long* phContext);
unsigned long releaseContext(unsigned long hContext);
unsigned long getDevList(unsigned long hContext, const char* filter, unsigned long* ids,
                         uint32_t* count);
unsigned long getDevDescr(unsigned long hContext, unsigned long tokenId, char* text);
unsigned long connectToken(unsigned long hContext, unsigned long tokenId, unsigned long* phToken,
                           unsigned long timeout);
unsigned long disconnectToken(unsigned long hToken);
unsigned long beginTransaction(unsigned long hToken);
/// A key that is gone counts as success.
unsigned long endTransaction(unsigned long hToken);
unsigned long transmit(unsigned long hToken, const unsigned char* command, int commandLen,
                       unsigned char* answer, int* answerLen);
unsigned long isDevPresent(unsigned long hToken);

// DeviceEvents.cpp
unsigned long waitForDevEvent(unsigned long hContext, const char* filter, unsigned long* tokenId,
                              short wait);
unsigned long cancelWaitForDevEvent(unsigned long hContext);

// PinCacheCalls.cpp
unsigned long setCurrentADF(unsigned long hToken, unsigned long adf);
unsigned long getCurrentADF(unsigned long hToken, unsigned long* adf);
unsigned long clearADFPinCache(unsigned long hToken, unsigned long adf, unsigned long procId);
unsigned long getPINCache(unsigned long hToken, unsigned long procId, unsigned char* value,
                          uint32_t* valueLen);
unsigned long setPINCache(unsigned long hToken, unsigned long procId, const unsigned char* value,
                          int valueLen, unsigned long lifetime);
unsigned long clearGlobalPINCache();
unsigned long enableTradeSignPINCounter(unsigned long hToken, unsigned char on);
unsigned long getTradeSignPINCount(unsigned long hToken, unsigned char* on, uint64_t* count);
unsigned long incrementTradeSignPINCount(unsigned long hToken);

} // namespace kq::kqkapi
