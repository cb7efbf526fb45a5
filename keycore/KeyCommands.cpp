// External authentication and the key commands.
#include "CardCommands.h"

#include "DeviceLayer.h"
#include "HandleRegistry.h"
#include "ResultCodes.h"
#include "SlotCall.h"

#include <cstring>

namespace {

constexpr unsigned long kAuthKeyLen = 16;

} // namespace

unsigned long SCardExternAuth(long hDev, unsigned long dwFID)
{
    _SlotInfo* slot = nullptr;
    const unsigned long check = CheckDeviceHandle(hDev, &slot);
    if (check != KC_RV_OK)
        return check;
    if (dwFID != 0) {
        const unsigned long sw = SCardSelectFile(hDev, dwFID, nullptr);
        if (sw != KC_SW_OK)
            return sw;
    }
    const unsigned long keyId = dwFID == 0x3F00 ? 1 : 2;
    unsigned char key[kAuthKeyLen] = {};
    unsigned long keyLen = sizeof(key);
    // A key that cannot be derived is never replaced by a zero key: nothing
    // is sent.
    if (KQGetKeyValue(hDev, keyId, key, &keyLen) != KC_RV_OK || keyLen != kAuthKeyLen) {
        explicit_bzero(key, sizeof(key));
        return KC_RV_GENERAL_ERROR;
    }
    const DevRefFunctionTable* row = slot->pDevRefRow;
    const unsigned long sw =
        row == nullptr ? KC_RV_NOT_SUPPORTED : CallSlot(row->SCardExternAuth, hDev, key);
    explicit_bzero(key, sizeof(key));
    return sw;
}
