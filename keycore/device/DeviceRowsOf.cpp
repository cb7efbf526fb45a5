// The registry's view of a device handle: where its bound rows live.
#include "keycore/device/HandleRegistry.h"
#include "keycore/reg/DeviceRows.h"

DeviceRows DeviceRowsOf(long hDev)
{
    _SlotInfo* slot = nullptr;
    if (CheckDeviceHandle(hDev, &slot) != 0)
        return DeviceRows{nullptr, nullptr};
    return DeviceRows{&slot->pDevRefRow, &slot->pContainerRow};
}
