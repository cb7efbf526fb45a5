// The token API frame: the call's transaction, checks and result mapping,
// and the table of the functions that leave it.
#include "keycore/api/TokenCall.h"

#include "keycore/card/StatusWordTable.h"
#include "keycore/keycore.h"

#include <cstring>

CLock_KeyCoreAPI::CLock_KeyCoreAPI(long hDev) : m_hDev(hDev)
{
    NDBeginTransaction(m_hDev);
}

CLock_KeyCoreAPI::~CLock_KeyCoreAPI()
{
    NDEndTransaction(m_hDev);
}

namespace kq::api {

namespace {

const char kTag[] = "KeyCore";

bool IsNullHandle(long hDev)
{
    return hDev == 0 || hDev == -1;
}

} // namespace

// Functions that do not exist yet keep their rows: each takes its frame
// from here when it lands.
const DepartureRow kFrameDepartures[] = {
    // The PIN-cache switches work on the device layer's cache, which checks
    // the handle itself and answers result codes.
    {"KQClearPINCache", kNoTransaction | kNoHandleCheck | kResultAsIs},
    {"KQClearGlobalPINCache", kNoTransaction | kNoHandleCheck | kResultAsIs},
    {"KQSetCachePinFlag", kNoTransaction | kNoHandleCheck | kResultAsIs},
    {"KQGetCachePinFlag", kNoTransaction | kNoHandleCheck | kResultAsIs},
    // Never supported: answers 0x54 at once.
    {"KQInitMF", kNoTransaction | kNotLogged},
    // Reads only the handle's record.
    {"KQGetProviderName", kNoTransaction},
    {"KQWriteSN", kHandleBeforeTransaction},
    {"KQGetATR", kHandleBeforeTransaction},
    // LKQReadTokenInfo takes the transaction.
    {"KQReadTokenInfo", kInnerTransaction},
    {"KQDeleteFile", kNoHandleCheck},
    {"KQSymmInitKey", kNoHandleCheck},
    {"KQSymmEncrypt", kNoHandleCheck},
    {"KQSymmDecrypt", kNoHandleCheck},
    {"KQPrepareBinFile", kResultAsIs},
    {"KQRegisterDataObject", kResultAsIs},
    {"KQGetDestinationFIDInContainer", kResultAsIs},
    {"KQGetRelativeFIDInContainer", kResultAsIs},
    {"KQGetFreePriKeyFID", kResultAsIs},
    {"KQGetDevType", kKnownModelAnswer},
};
const size_t kFrameDepartureCount = sizeof kFrameDepartures / sizeof kFrameDepartures[0];

unsigned DeparturesOf(const char* function)
{
    for (const DepartureRow& row : kFrameDepartures) {
        if (std::strcmp(row.function, function) == 0)
            return row.departures;
    }
    return 0;
}

TokenCall::TokenCall(const char* function, long hDev)
    : m_trace(kTag, function), m_departures(DeparturesOf(function)), m_hDev(hDev)
{
    if (m_departures & kHandleBeforeTransaction) {
        // Only a value that can never be a handle is refused here; one that
        // is no longer registered answers 0x32 from check(), as always.
        const kq::device::HandleLease early(hDev);
        if (early.result() == KC_RV_ARGUMENTS_BAD) {
            m_refusedEarly = KC_RV_ARGUMENTS_BAD;
            return;
        }
    }
    if (!(m_departures & (kNoTransaction | kInnerTransaction)))
        m_lock.emplace(hDev);
}

unsigned long TokenCall::check(bool argumentsOk)
{
    if (m_departures & kNoHandleCheck)
        return IsNullHandle(m_hDev) || !argumentsOk ? KC_RV_ARGUMENTS_BAD : KC_RV_OK;
    m_lease.emplace(m_hDev, &m_record);
    const unsigned long refused = RefusalOf(*m_lease, argumentsOk);
    if (refused != KC_RV_OK)
        m_record = nullptr;
    return refused;
}

unsigned long RefusalOf(const kq::device::HandleLease& lease, bool argumentsOk)
{
    const unsigned long handle = lease.result();
    if (handle == KC_RV_ARGUMENTS_BAD || !argumentsOk)
        return KC_RV_ARGUMENTS_BAD;
    return handle;
}

unsigned long TokenCall::result(unsigned long status) const
{
    if (m_departures & (kResultAsIs | kKnownModelAnswer))
        return status;
    return TransSCardSW(status);
}

} // namespace kq::api
