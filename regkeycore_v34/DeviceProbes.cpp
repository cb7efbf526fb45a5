// Registration with the token manager and the two probes by which it decides
// at device open that this module serves a key.
#include "common/loglibfun.h"
#include "keycore/card/CardBasics.h"
#include "regkeycore_v34/DeviceHandle.h"
#include "regkeycore_v34/ModuleCalls.h"
#include "regkeycore_v34/ModuleState.h"
#include "regkeycore_v34/line/LineNegotiation.h"

#include <cstring>

namespace kq::v34 {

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

unsigned long probeDevEnumFilter(char* pszFilter)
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

unsigned long setCallBackFunction(KeyCoreCallbackTable* pTable)
{
    if (pTable == nullptr)
        return 0;
    // The table lives only for this call.
    std::memcpy(&g_callbackFunction, pTable, sizeof g_callbackFunction);
    return 0;
}

unsigned long probeDevRef(long hDev)
{
    _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr)
        return 0;
    if (!servesDevice(*slot, "__ProbeDevRef: szDevName = %s"))
        return 0;
    setConfigIni(hDev);
    __LineProtect_GenProcID();
    return 1;
}

unsigned long probeContainer(long hDev)
{
    _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr)
        return 0;
    if (!servesDevice(*slot, "__ProbeContainer: szDevName = %s"))
        return 0;
    __LineProtect_GenProcID();
    return 1;
}

} // namespace kq::v34
