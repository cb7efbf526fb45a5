// The KQK_ exports: each runs its body (Calls.h) in the export frame, so no
// exception leaves the library.
#include "kqkapi/kqkapi.h"

#include "common/ExportFrame.h"
#include "common/ExportList.h"
#include "kqkapi/Calls.h"
#include "tokenservice/KQKProtocol.h"

using namespace kq::kqkapi;

namespace {

/// What an exception inside an export answers.
constexpr kq::ExportFailure<unsigned long> kFailure{KQK_ERR_COMMUNICATION, KQK_ERR_NO_MEMORY};

// Each export passes its body as a lambda, and kq::exportCall turns an exception from it into one
// of the codes in kFailure. Should anything still escape, noexcept ends the process instead of
// letting the exception unwind into a C caller.
template <typename Body>
unsigned long framed(Body&& body) noexcept
{
    return kq::exportCall(kFailure, std::forward<Body>(body));
}

} // namespace

extern "C" {

unsigned long KQK_EstablishContext(unsigned long* phContext)
{
    // Capturing by reference is sound because the body has finished before framed() returns, while
    // the parameters still exist. The exports below rely on the same order.
    return framed([&] { return establishContext(phContext); });
}

unsigned long KQK_ReleaseContext(unsigned long hContext)
{
    return framed([&] { return releaseContext(hContext); });
}

unsigned long KQK_GetDevList(unsigned long hContext, const char* szFilter,
                             unsigned long* pdwIDList, uint32_t* pdwCount)
{
    return framed([&] { return getDevList(hContext, szFilter, pdwIDList, pdwCount); });
}

// No buffer size is passed, so szDescr must have room for KQK_DEV_DESCR_CAPACITY bytes.
unsigned long KQK_GetDevDescr(unsigned long hContext, unsigned long dwTokenID, char* szDescr)
{
    return framed([&] { return getDevDescr(hContext, dwTokenID, szDescr); });
}

unsigned long KQK_WaitForDevEvent(unsigned long hContext, const char* szFilter,
                                  unsigned long* pdwTokenID, short bWait)
{
    return framed([&] { return waitForDevEvent(hContext, szFilter, pdwTokenID, bWait); });
}

unsigned long KQK_CancelWaitForDevEvent(unsigned long hContext)
{
    return framed([&] { return cancelWaitForDevEvent(hContext); });
}

unsigned long KQK_Connect(unsigned long hContext, unsigned long dwTokenID, unsigned long* phToken,
                          unsigned long dwTimeout)
{
    return framed([&] { return connectToken(hContext, dwTokenID, phToken, dwTimeout); });
}

unsigned long KQK_Disconnect(unsigned long hToken)
{
    return framed([&] { return disconnectToken(hToken); });
}

unsigned long KQK_BeginTransaction(unsigned long hToken)
{
    return framed([&] { return beginTransaction(hToken); });
}

unsigned long KQK_EndTransaction(unsigned long hToken)
{
    return framed([&] { return endTransaction(hToken); });
}

// The caller should provide KQK_APDU_ANSWER_CAPACITY bytes at pbResp, the most an answer can take.
unsigned long KQK_TransmitAPDU(unsigned long hToken, const unsigned char* pbCmd, int nCmdLen,
                               unsigned char* pbResp, int* pnRespLen)
{
    return framed([&] { return transmit(hToken, pbCmd, nCmdLen, pbResp, pnRespLen); });
}

// The last two parameters are unnamed and ignored: the call does exactly what KQK_TransmitAPDU
// does with the other five. They stay because they are part of the exported signature.
unsigned long KQK_TransmitAPDUwithRetryMech(unsigned long hToken, const unsigned char* pbCmd,
                                            int nCmdLen, unsigned char* pbResp, int* pnRespLen,
                                            unsigned long, short)
{
    return framed([&] { return transmit(hToken, pbCmd, nCmdLen, pbResp, pnRespLen); });
}

unsigned long KQK_IsDevPresent(unsigned long hToken)
{
    return framed([&] { return isDevPresent(hToken); });
}

unsigned long KQK_SetCurrentADF(unsigned long hToken, unsigned long dwADF)
{
    return framed([&] { return setCurrentADF(hToken, dwADF); });
}

unsigned long KQK_GetCurrentADF(unsigned long hToken, unsigned long* pdwADF)
{
    return framed([&] { return getCurrentADF(hToken, pdwADF); });
}

unsigned long KQK_ClearADFPinCache(unsigned long hToken, unsigned long dwADF, unsigned long dwProcID)
{
    return framed([&] { return clearADFPinCache(hToken, dwADF, dwProcID); });
}

// pbValue and pdwLen are both required and are written only on success.
unsigned long KQK_GetPINCache(unsigned long hToken, unsigned long dwProcID, unsigned char* pbValue,
                              uint32_t* pdwLen)
{
    return framed([&] { return getPINCache(hToken, dwProcID, pbValue, pdwLen); });
}

// Process id 0 selects the cache shared under the user's name. An nLen below 0 or above 10239 is
// refused before anything is sent.
unsigned long KQK_SetPINCache(unsigned long hToken, unsigned long dwProcID,
                              const unsigned char* pbValue, int nLen, unsigned long dwLifetime)
{
    return framed([&] { return setPINCache(hToken, dwProcID, pbValue, nLen, dwLifetime); });
}

// Needs neither a context nor a token handle, so it can be the first call a process makes; the
// body opens its own connection.
unsigned long KQK_ClearGlobalPINCache(void)
{
    return framed([] { return clearGlobalPINCache(); });
}

unsigned long KQK_EnableTradeSignPINCounter(unsigned long hToken, unsigned char bOn)
{
    return framed([&] { return enableTradeSignPINCounter(hToken, bOn); });
}

// Both pointers are checked before the request is sent, so a caller interested in only one of the
// two values must still supply both.
unsigned long KQK_GetTradeSignPINCount(unsigned long hToken, unsigned char* pbOn,
                                       uint64_t* pqwCount)
{
    return framed([&] { return getTradeSignPINCount(hToken, pbOn, pqwCount); });
}

unsigned long KQK_IncrementTradeSignPINCount(unsigned long hToken)
{
    return framed([&] { return incrementTradeSignPINCount(hToken); });
}

} // extern "C"

// Reads the export list a second time: kqkapi.h turns each entry into a declaration, and here
// KQ_CHECK_EXPORT is applied to each. A new export therefore needs an entry in the list as well as
// a definition above, and a changed signature must be changed in both.
#define KQ_FUNCTION KQ_CHECK_EXPORT
#include "kqkapi/kqkapi.def"
