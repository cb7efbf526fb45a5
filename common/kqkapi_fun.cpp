#include "kqkapi_fun.h"

#include "LibBinding.h"

#include <iterator>

PFN_KQK_EstablishContext KQK_EstablishContext = nullptr;
PFN_KQK_ReleaseContext KQK_ReleaseContext = nullptr;
PFN_KQK_GetDevList KQK_GetDevList = nullptr;
PFN_KQK_GetDevDescr KQK_GetDevDescr = nullptr;
PFN_KQK_WaitForDevEvent KQK_WaitForDevEvent = nullptr;
PFN_KQK_CancelWaitForDevEvent KQK_CancelWaitForDevEvent = nullptr;
PFN_KQK_Connect KQK_Connect = nullptr;
PFN_KQK_Disconnect KQK_Disconnect = nullptr;
PFN_KQK_BeginTransaction KQK_BeginTransaction = nullptr;
PFN_KQK_EndTransaction KQK_EndTransaction = nullptr;
PFN_KQK_TransmitAPDU KQK_TransmitAPDU = nullptr;
PFN_KQK_TransmitAPDUwithRetryMech KQK_TransmitAPDUwithRetryMech = nullptr;
PFN_KQK_IsDevPresent KQK_IsDevPresent = nullptr;
PFN_KQK_GetPINCache KQK_GetPINCache = nullptr;
PFN_KQK_SetPINCache KQK_SetPINCache = nullptr;
PFN_KQK_ClearGlobalPINCache KQK_ClearGlobalPINCache = nullptr;
PFN_KQK_EnableTradeSignPINCounter KQK_EnableTradeSignPINCounter = nullptr;
PFN_KQK_GetTradeSignPINCount KQK_GetTradeSignPINCount = nullptr;
PFN_KQK_IncrementTradeSignPINCount KQK_IncrementTradeSignPINCount = nullptr;

namespace {

constexpr kq::BoundName kKqkNames[] = {
    KQ_BOUND_NAME(KQK_EstablishContext),
    KQ_BOUND_NAME(KQK_ReleaseContext),
    KQ_BOUND_NAME(KQK_GetDevList),
    KQ_BOUND_NAME(KQK_GetDevDescr),
    KQ_BOUND_NAME(KQK_WaitForDevEvent),
    KQ_BOUND_NAME(KQK_CancelWaitForDevEvent),
    KQ_BOUND_NAME(KQK_Connect),
    KQ_BOUND_NAME(KQK_Disconnect),
    KQ_BOUND_NAME(KQK_BeginTransaction),
    KQ_BOUND_NAME(KQK_EndTransaction),
    KQ_BOUND_NAME(KQK_TransmitAPDU),
    KQ_BOUND_NAME(KQK_TransmitAPDUwithRetryMech),
    KQ_BOUND_NAME(KQK_IsDevPresent),
    KQ_BOUND_NAME(KQK_GetPINCache),
    KQ_BOUND_NAME(KQK_SetPINCache),
    KQ_BOUND_NAME(KQK_ClearGlobalPINCache),
    KQ_BOUND_NAME(KQK_EnableTradeSignPINCounter),
    KQ_BOUND_NAME(KQK_GetTradeSignPINCount),
    KQ_BOUND_NAME(KQK_IncrementTradeSignPINCount),
};

kq::LibraryBinding g_kqkapiBinding("libkqkapi.so", kKqkNames, std::size(kKqkNames),
                                   kq::MissingName::Fails);

} // namespace

unsigned long LoadLib_KQKAPI(long, const char* dir)
{
    return g_kqkapiBinding.load(dir);
}

void FreeLib_KQKAPI()
{
    g_kqkapiBinding.storeAll(nullptr);
    g_kqkapiBinding.free();
}
