// Token-service contexts, the list of keys, their names and device events.
#include "keycore/device/DeviceCalls.h"

#include "common/kqkapi_fun.h"
#include "keycore/ResultCodes.h"
#include "keycore/device/DeviceLayer.h"
#include "keycore/device/ServiceCall.h"
#include "keycore/device/SlotInfo.h"
#include "keycore/reg/Registry.h"

#include <cstring>

namespace kq::device {

namespace {

/// The device layer's code for an answer of the event wait.
unsigned long EventResult(unsigned long serviceAnswer)
{
    // A plain 0 is not an event: insertion, removal and cancellation arrive as nonzero service
    // answers, and 0 becomes KC_RV_NO_EVENT.
    switch (serviceAnswer) {
    case KC_ERR_DEVICE_INSERTED: return KC_RV_DEVICE_INSERTED;
    case KC_ERR_DEVICE_REMOVED: return KC_RV_DEVICE_REMOVED;
    case KC_ERR_WAIT_CANCELLED: return KC_RV_WAIT_CANCELLED;
    case 0: return KC_RV_NO_EVENT;
    default: return KC_RV_GENERAL_ERROR;
    }
}

} // namespace

unsigned long establishContext(unsigned long* phContext)
{
    if (phContext == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    return CallService(KQK_EstablishContext, phContext) == 0 ? KC_RV_OK : KC_RV_DEVICE_ERROR;
}

unsigned long releaseContext(unsigned long hContext)
{
    return CallService(KQK_ReleaseContext, hContext) == 0 ? KC_RV_OK : KC_RV_DEVICE_ERROR;
}

unsigned long getSlotList(unsigned long hContext, unsigned long dwMaxSlotCount,
                          unsigned long* pdwSlotList, unsigned long* pdwSlotCount)
{
    if (!IsValidContext(hContext) || dwMaxSlotCount == 0 || pdwSlotList == nullptr ||
        pdwSlotCount == nullptr)
        return KC_RV_ARGUMENTS_BAD;

    // The service fills a local array of kMaxSlotList ids because the call passes it no capacity,
    // and the caller's list may be shorter.
    unsigned long ids[kMaxSlotList] = {};
    uint32_t count = 0;
    const unsigned long svc = CallService(
        KQK_GetDevList, hContext, static_cast<const char*>(g_szNDDevNameFilter), ids, &count);
    // No key present counts as success with a count of 0; pdwSlotList is left untouched.
    if (svc == KC_ERR_NO_TOKEN_FOUND) {
        *pdwSlotCount = 0;
        return KC_RV_OK;
    }
    // This check must precede the copy: a larger count could make the loop read past ids.
    if (svc != 0 || count > kMaxSlotList)
        return KC_RV_DEVICE_ERROR;
    // Copies what fits but reports the full number: with 5 keys and dwMaxSlotCount 3, three ids
    // are written and *pdwSlotCount is 5. Callers must cap their own loop over the list, as
    // openDeviceByName does.
    const unsigned long copied = count < dwMaxSlotCount ? count : dwMaxSlotCount;
    for (unsigned long i = 0; i < copied; ++i)
        pdwSlotList[i] = ids[i];
    *pdwSlotCount = count;
    return KC_RV_OK;
}

unsigned long getSlotName(unsigned long hContext, unsigned long dwSlotID, char* szSlotName)
{
    if (szSlotName == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    char name[kSlotDevNameSize] = {};
    if (CallService(KQK_GetDevDescr, hContext, dwSlotID, name) != 0)
        return KC_RV_DEVICE_ERROR;
    // Forces a terminator, so the strlen below stops inside name even if the service filled every
    // byte.
    name[sizeof(name) - 1] = '\0';
    // Copies the text and its zero only, so szSlotName needs room for at most kSlotDevNameSize
    // bytes.
    std::memcpy(szSlotName, name, std::strlen(name) + 1);
    return KC_RV_OK;
}

unsigned long waitForDevEvent(unsigned long hContext, unsigned long* pdwSlotID, short bBlock)
{
    if (pdwSlotID == nullptr)
        return KC_RV_GENERAL_ERROR;
    // The answer goes through EventResult instead of a comparison with 0, because the events
    // themselves are nonzero.
    return EventResult(CallService(KQK_WaitForDevEvent, hContext,
                                   static_cast<const char*>(g_szNDDevNameFilter), pdwSlotID,
                                   bBlock));
}

unsigned long cancelWaitForDevEvent(unsigned long hContext)
{
    // Reports only whether the service took the request; the cancelled wait returns
    // KC_RV_WAIT_CANCELLED from its own call.
    return CallService(KQK_CancelWaitForDevEvent, hContext) == 0 ? KC_RV_OK
                                                                 : KC_RV_GENERAL_ERROR;
}

} // namespace kq::device
