// Registration with the token manager and the two probes by which it decides
// at device open that this module serves a key.
#include "DeviceHandle.h"
#include "LineIdentity.h"
#include "ModuleExports.h"
#include "ModuleState.h"
#include "loglibfun.h"

#include <cstring>

namespace {

/// The module's one filter item: label "KQK_VMK", devices whose reader name
/// contains "USB CD-ROM".
constexpr char kDevNameFilterItem[] = "KQK_VMK:USB CD-ROM";
constexpr char kDevNameMarker[] = "USB CD-ROM";
constexpr size_t kProbeNameSize = 260;

static_assert(sizeof(kDevNameFilterItem) <= kDevNameFilterCapacity,
              "the filter item fits the token manager's buffer");
static_assert(kProbeNameSize >= kSlotDevNameSize, "the probe copy holds a whole reader name");

/// Upper-cased copy of the handle's reader name, logged under @p logFormat;
/// true when it names a device of this module.
bool servesDevice(const _SlotInfo& slot, const char* logFormat)
{
    char name[kProbeNameSize] = {};
    std::memcpy(name, slot.szDevName, strnlen(slot.szDevName, kSlotDevNameSize - 1));
    strupr(name);
    LogA(kModuleLogTag, 0, 0, logFormat, name);
    return std::strstr(name, kDevNameMarker) != nullptr;
}

} // namespace

V34_EXPORT unsigned long __ProbeDevEnumFilter(char* pszFilter)
{
    if (pszFilter == nullptr)
        return 0;
    // The token manager hands a zeroed buffer; the bound keeps a stray one
    // from being read past its end.
    LogA(kModuleLogTag, 0, 0, "__ProbeDevEnumFilter: pszFilter = %.*s",
         static_cast<int>(kDevNameFilterCapacity - 1), pszFilter);
    std::memcpy(pszFilter, kDevNameFilterItem, sizeof kDevNameFilterItem);
    return 0;
}

V34_EXPORT unsigned long __SetCallBackFunction(KeyCoreCallbackTable* pTable)
{
    if (pTable == nullptr)
        return 0;
    // The table lives only for this call.
    std::memcpy(&g_callbackFunction, pTable, sizeof g_callbackFunction);
    return 0;
}

V34_EXPORT unsigned long __ProbeDevRef(long hDev)
{
    _SlotInfo* slot = kq::v34::slotOf(hDev);
    if (slot == nullptr)
        return 0;
    if (!servesDevice(*slot, "__ProbeDevRef: szDevName = %s"))
        return 0;
    SetConfigIni(hDev);
    kq::v34::EnsureProcessLineIdentity();
    return 1;
}

V34_EXPORT unsigned long __ProbeContainer(long hDev)
{
    _SlotInfo* slot = kq::v34::slotOf(hDev);
    if (slot == nullptr)
        return 0;
    if (!servesDevice(*slot, "__ProbeContainer: szDevName = %s"))
        return 0;
    kq::v34::EnsureProcessLineIdentity();
    return 1;
}
