// The per-device settings the device probe writes into the handle from the
// key's model string and the configuration record.
#include "keycore/card/CardBasics.h"
#include "regkeycore_v34/DeviceHandle.h"
#include "regkeycore_v34/ModuleCalls.h"
#include "regkeycore_v34/ModuleState.h"
#include "regkeycore_v34/StatusWords.h"

#include <cstdio>
#include <cstring>

namespace kq::v34 {

namespace {

constexpr size_t kModelCopySize = 96;
static_assert(kModelCopySize > kSlotModelSize, "the copy holds a whole model string");

/// Display keys (a display and a confirmation button) carry this in their model.
constexpr char kDisplayKeyMarker[] = "Q09N09";
/// Models that take the larger APDU blocks and the six-slot key-file layout.
constexpr char kBigChunkMarker[] = "KQKMPV";

/// The picture the UI shows for a display key: the first marker found in the
/// model string decides.
struct DisplayKeyPicture {
    const char* marker;
    const char* picture;
};
const DisplayKeyPicture kDisplayKeyPictures[] = {
    {"VORAX", "DisplayKey.gif"},
    {"KQORVV3", "DisplayKeyBLE.gif"},
    {"KQKMPV3", "DisplayKeyR61.gif"},
    {"KQKMPV4", "DisplayKeyT57.gif"},
    {"KQKMPV5", "DisplayKeyBLE.gif"},
};
constexpr char kDefaultDisplayKeyPicture[] = "DisplayKey.gif";

/// Show information items 1 and 2 of a display key (passed on to the UI).
constexpr int kDisplayKeyShowValue = 300;

/// Confirmation on the key is asked while the tries left are at most this.
constexpr unsigned long kDisplayKeyConfirmThreshold = 2;

constexpr char kCosVersionV3[] = "V3";

const char* pictureFor(const char* model)
{
    for (const DisplayKeyPicture& entry : kDisplayKeyPictures)
        if (std::strstr(model, entry.marker) != nullptr)
            return entry.picture;
    return kDefaultDisplayKeyPicture;
}

/// Copies the text of @p from (at most @p fromSize bytes) into @p to, cut to
/// fit @p room with its terminator.
void copyText(char* to, size_t room, const char* from, size_t fromSize)
{
    const size_t n = strnlen(from, fromSize < room ? fromSize : room - 1);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

} // namespace

unsigned long setConfigIni(long hDev)
{
    _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr)
        return KC_RV_ARGUMENTS_BAD;

    char model[kModelCopySize] = {};
    std::memcpy(model, slot->szModel, strnlen(slot->szModel, kSlotModelSize - 1));
    strupr(model);

    // Nothing of an earlier probe survives: the display settings, the show
    // information, the FIPS flag, the COS version and the default PIN.
    std::memset(reinterpret_cast<char*>(slot) + kSlotModuleSettingsBegin, 0,
                kSlotModuleSettingsEnd - kSlotModuleSettingsBegin);

    if (std::strstr(model, kDisplayKeyMarker) != nullptr) {
        slot->bDisplayKey = 1;
        slot->sVerifyConfirm = 1;
        slot->ullConfirmThreshold = kDisplayKeyConfirmThreshold;
        slot->sChangeConfirm = 1;
        slot->sUnlockConfirm = 1;
        slot->sInitConfirm = 1;
        slot->sGenKeyConfirm = 0;
        char number[16];
        std::snprintf(number, sizeof number, "%d", kDisplayKeyShowValue);
        pushShowInfomation(hDev, 0, pictureFor(model));
        pushShowInfomation(hDev, 1, number);
        pushShowInfomation(hDev, 2, number);
    } else {
        slot->bDisplayKey = 0;
    }
    slot->sFIPSCapable = 0;

    const bool bigChunk = std::strstr(model, kBigChunkMarker) != nullptr;
    slot->sBigChunk = bigChunk ? 1 : 0;
    slot->sKeyFileLayout = bigChunk ? 1 : 0;

    if (g_pConfig != nullptr) {
        copyText(slot->szCOSVersion, sizeof slot->szCOSVersion, kCosVersionV3,
                 sizeof kCosVersionV3);
        copyText(slot->szProviderName, sizeof slot->szProviderName, g_pConfig->szName,
                 sizeof g_pConfig->szName);
        std::memcpy(&slot->config, g_pConfig, sizeof slot->config);
    }

    const auto& pin = g_moduleSettings.defaultUserPin;
    static_assert(sizeof pin <= kSlotDefaultPinSize, "the default PIN fits its field");
    std::memcpy(slot->bDefaultPIN, pin.data(), pin.size());
    slot->ullDefaultPINLen = pin.size();
    return KC_RV_OK;
}

unsigned long pushShowInfomation(long hDev, int item, const char* value)
{
    _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr || value == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    char* info = slot->szShowInfo;
    const size_t used = strnlen(info, kSlotShowInfoSize);
    if (used >= kSlotShowInfoSize)
        return KC_RV_ARGUMENTS_BAD; // not a terminated string: leave it alone
    const size_t room = kSlotShowInfoSize - used;
    const int n = std::snprintf(info + used, room, "%d=%s|", item, value);
    if (n < 0 || static_cast<size_t>(n) >= room) {
        info[used] = '\0'; // an item that does not fit is not appended at all
        return KC_RV_ARGUMENTS_BAD;
    }
    return KC_RV_OK;
}

} // namespace kq::v34
