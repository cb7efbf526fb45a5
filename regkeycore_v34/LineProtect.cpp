// Line protection of the APDUs between host and key, as far as this module
// offers it so far: keys whose model asks for no protection. A key whose
// model asks for a protected line is refused at open rather than spoken to
// in clear.
#include "DeviceHandle.h"
#include "ModuleExports.h"
#include "ModuleState.h"
#include "StatusWords.h"
#include "loglibfun.h"

#include <cstring>

namespace {

/// Line-protection mode by model string (upper case); the first marker found
/// decides, no marker means no protection.
struct LineModeMarker {
    const char* marker;
    unsigned long mode;
};
const LineModeMarker kLineModes[] = {
    {"G72", 2},
    {"F71", 1},
    {"D71", 4},
    {"H71", 4},
};
constexpr unsigned long kNoLineProtection = 0;

unsigned long lineModeOf(const _SlotInfo& slot)
{
    char model[kSlotModelSize + 1] = {};
    std::memcpy(model, slot.szModel, strnlen(slot.szModel, kSlotModelSize));
    strupr(model);
    for (const LineModeMarker& entry : kLineModes)
        if (std::strstr(model, entry.marker) != nullptr)
            return entry.mode;
    return kNoLineProtection;
}

} // namespace

V34_EXPORT unsigned long __LineProtect_Init(long hDev)
{
    _SlotInfo* slot = kq::v34::slotOf(hDev);
    if (slot == nullptr)
        return kq::v34::kRvBadArguments;
    const unsigned long mode = lineModeOf(*slot);
    slot->ullLineProtectMode = kNoLineProtection;
    slot->bLineID = 0;
    if (mode != kNoLineProtection) {
        LogA(kModuleLogTag, 0, 0, "__LineProtect_Init: line protection mode %lu not available",
             mode);
        return kq::v34::kRvGeneralError;
    }
    return kq::v34::kRvOk;
}

V34_EXPORT unsigned long __LineProtect_Release(long hDev)
{
    _SlotInfo* slot = kq::v34::slotOf(hDev);
    if (slot == nullptr)
        return kq::v34::kRvBadArguments;
    slot->bLineID = 0;
    slot->ullLineProtectMode = kNoLineProtection;
    return kq::v34::kRvOk;
}
