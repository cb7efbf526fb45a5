// Line protection of the APDUs between host and key, as far as this module
// offers it so far: keys whose model asks for no protection. A key whose
// model asks for a protected line is refused at open rather than spoken to
// in clear.
#include "common/loglibfun.h"
#include "keycore/card/CardBasics.h"
#include "regkeycore_v34/DeviceHandle.h"
#include "regkeycore_v34/ModuleCalls.h"
#include "regkeycore_v34/ModuleState.h"
#include "regkeycore_v34/StatusWords.h"

#include <cstring>

namespace kq::v34 {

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

unsigned long lineProtectInit(long hDev)
{
    _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    const unsigned long mode = lineModeOf(*slot);
    slot->ullLineProtectMode = kNoLineProtection;
    slot->bLineID = 0;
    if (mode != kNoLineProtection) {
        LogA(kModuleLogTag, 0, 0, "__LineProtect_Init: line protection mode %lu not available",
             mode);
        return KC_RV_GENERAL_ERROR;
    }
    return KC_RV_OK;
}

unsigned long lineProtectRelease(long hDev)
{
    _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    slot->bLineID = 0;
    slot->ullLineProtectMode = kNoLineProtection;
    return KC_RV_OK;
}

} // namespace kq::v34
