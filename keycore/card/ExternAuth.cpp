// External authentication and the key values it uses.
#include "keycore/card/ExternAuth.h"

#include "common/loglibfun.h"
#include "keycore/ResultCodes.h"
#include "keycore/card/FileCommands.h"
#include "keycore/card/KeyDerivationAccess.h"
#include "keycore/device/HandleRegistry.h"
#include "keycore/reg/SlotCall.h"

#include <string.h> // explicit_bzero

namespace {

// Derives a 16-byte key value from the ATR of a registered key and hands it to the bound module to
// authenticate the host. SCardExternAuth selects the directory first, then lets KQGetKeyValue fill
// a stack buffer, which is wiped on each return after the derivation. Both hold a handle lease
// while they use the slot.
const char kTag[] = "KeyCore";

constexpr unsigned long kAuthKeyLen = 16;

} // namespace

unsigned long SCardExternAuth(long hDev, unsigned long dwFID)
{
    _SlotInfo* slot = nullptr;
    const kq::device::HandleLease lease(hDev, &slot);
    const unsigned long check = lease.result();
    if (check != KC_RV_OK)
        return check;
    if (dwFID != 0) {
        const unsigned long sw = SCardSelectFile(hDev, dwFID, nullptr);
        if (sw != KC_SW_OK)
            return sw;
    }
    // A dwFID of 0 takes key 2 even when the current directory happens to be 0x3F00, since only
    // the argument is compared.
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

unsigned long KQGetKeyValue(long hDev, unsigned long dwKeyID, unsigned char* pbKey,
                            unsigned long* pdwKeyLen)
{
    _SlotInfo* slot = nullptr;
    // A null length is passed on as handle 0, so one check refuses both; each lease failure is
    // answered as 7.
    const kq::device::HandleLease lease(pdwKeyLen != nullptr ? hDev : 0, &slot,
                                        KC_RV_ARGUMENTS_BAD);
    if (lease.result() != KC_RV_OK)
        return KC_RV_ARGUMENTS_BAD;
    // The size query comes before the key id check, so it answers 128 for an unknown id too. A
    // derivation reports 16.
    if (pbKey == nullptr) {
        *pdwKeyLen = 128;
        return KC_RV_OK;
    }
    if (!kq::KeyDerivation::isKeyId(dwKeyID))
        return KC_RV_ARGUMENTS_BAD;
    const auto derivation = TokenKeyDerivation();
    // Caps the recorded length at kSlotAtrSize, the most of bATR the derivation is given.
    const size_t atrLen = slot->ullATRLen < kSlotAtrSize ? slot->ullATRLen : kSlotAtrSize;
    if (!derivation || !derivation->keyValue(dwKeyID, slot->bATR, atrLen, pbKey)) {
        LogA(kTag, 0, 0, "KQGetKeyValue key 0x%lx cannot be derived", dwKeyID);
        return KC_RV_GENERAL_ERROR;
    }
    *pdwKeyLen = kAuthKeyLen;
    return KC_RV_OK;
}
