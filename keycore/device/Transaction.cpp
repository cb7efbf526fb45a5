// Card transactions of a device handle.
#include "keycore/device/DeviceCalls.h"

#include "common/kqkapi_fun.h"
#include "keycore/ResultCodes.h"
#include "keycore/device/HandleRegistry.h"
#include "keycore/device/ServiceCall.h"

namespace kq::device {

// Opens and closes a card transaction on the token behind a device handle. Both functions lease
// the handle, return the lease's own failure unchanged, and hold the lease while the bound service
// call runs on the slot's hToken; a nonzero service answer becomes KC_RV_DEVICE_ERROR.
unsigned long beginTransaction(long hDev)
{
    _SlotInfo* slot = nullptr;
    const HandleLease lease(hDev, &slot, KC_RV_ARGUMENTS_BAD);
    const unsigned long ret = lease.result();
    if (ret != KC_RV_OK)
        return ret;
    return CallService(KQK_BeginTransaction, slot->hToken) == 0 ? KC_RV_OK : KC_RV_DEVICE_ERROR;
}

unsigned long endTransaction(long hDev)
{
    _SlotInfo* slot = nullptr;
    const HandleLease lease(hDev, &slot, KC_RV_ARGUMENTS_BAD);
    const unsigned long ret = lease.result();
    if (ret != KC_RV_OK)
        return ret;
    return CallService(KQK_EndTransaction, slot->hToken) == 0 ? KC_RV_OK : KC_RV_DEVICE_ERROR;
}

} // namespace kq::device
