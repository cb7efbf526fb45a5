// The token API's PIN family: external authentication, verification,
// change and unblocking of PINs, the tries left and the default-PIN state,
// and the PIN flags of the token information record that follow every PIN
// command. The definitions take their C linkage and visibility from
// keycore/keycore.h.
//
// A PIN never reaches a trace line: the lines carry its length only. The
// caller's PIN bytes are taken into CProtectedPIN objects at once, which
// wipe what they hold when they go; the PIN commands themselves are the
// module's (keycore/pin/PinProcedures.h).
#include "keycore/api/PinApi.h"

#include "common/ExportList.h"
#include "keycore/ResultCodes.h"
#include "keycore/api/TokenCall.h"
#include "keycore/api/TokenInfoApi.h"
#include "keycore/api/UiCalls.h"
#include "keycore/card/ExternAuth.h"
#include "keycore/card/FileCommands.h"
#include "keycore/card/StatusWordTable.h"
#include "keycore/device/HandleRegistry.h"
#include "keycore/device/SlotInfo.h"
#include "keycore/keycore.h"
#include "keycore/pin/PinProcedures.h"
#include "keycore/pin/ProtectedPIN.h"

using kq::api::RunTokenCall;
using kq::api::TokenCall;
using kq::device::HandleLease;

namespace {

constexpr unsigned long kSwPinBlocked = 0x6983;
/// The SO bits of the flags word are the user bits shifted by this.
constexpr unsigned kSoFlagShift = 4;

bool IsRole(unsigned long role)
{
    return role == ROLE_SO || role == ROLE_USER;
}

/// A PIN argument is given as bytes and a length; a length without bytes
/// is refused, no bytes and no length is an empty PIN.
bool PinArgumentOk(const unsigned char* pin, unsigned long len)
{
    return pin != nullptr || len == 0;
}

/// 63C0 or 6983.
bool IsLocked(unsigned long sw)
{
    return sw == 0x63C0 || sw == kSwPinBlocked;
}

/// 63Cx with x from 1 to F.
bool IsWrongPin(unsigned long sw)
{
    return (sw & ~0xFUL) == 0x63C0 && (sw & 0xFUL) != 0;
}

/// The answers after which the remaining tries and the flags are left
/// alone: the key was removed, could not be reached, or the user cancelled.
bool LeavesTriesAlone(unsigned long ret)
{
    return ret == KC_RV_DEVICE_REMOVED || ret == KC_RV_DEVICE_ERROR || ret == KC_RV_CANCEL;
}

void SetRemaining(unsigned long* remaining, unsigned long value)
{
    if (remaining != nullptr)
        *remaining = value;
}

/**
 * The role's remaining tries into @p remaining, read before a PIN command.
 * @retval 0 tries are left.
 * @retval 0xA4 none are left (*pdwRemainTimes := 0): nothing is to be sent.
 * @retval other the tries could not be read.
 */
unsigned long TriesLeft(long hDev, RoleofUser role, unsigned long* remaining,
                        unsigned long* pdwRemainTimes)
{
    const unsigned long tries = kq::pin::ReadPinRemainTimes(hDev, role, remaining);
    if (tries != KC_RV_OK)
        return tries;
    if (*remaining == 0) {
        SetRemaining(pdwRemainTimes, 0);
        return KC_RV_PIN_LOCKED;
    }
    return KC_RV_OK;
}

bool NewPinLengthFits(const _SlotInfo* slot, CProtectedPIN* newPin)
{
    const unsigned long len = newPin->GetLength();
    return len >= slot->config.dwMinPinLen && len <= slot->config.dwMaxPinLen;
}

/// The PIN a caller hands over: plain bytes (or a protected PIN's serial
/// form); empty when no bytes are given.
struct CallerPin {
    CallerPin(unsigned char* bytes, unsigned long len) : pin(bytes, bytes != nullptr ? len : 0) {}
    CProtectedPIN pin;
};

/// The flag update after a PIN command: its result does not change the
/// command's.
void RecordOutcome(long hDev, RoleofUser role, unsigned long status, unsigned long remaining,
                   PinOperation operation)
{
    (void)kq::api::UpdatePinFlags(hDev, role, status, remaining, operation);
}

} // namespace

namespace kq::api {

unsigned long UpdatePinFlags(long hDev, RoleofUser role, unsigned long status,
                             unsigned long remaining, PinOperation operation)
{
    _SlotInfo* slot = nullptr;
    const HandleLease lease(hDev, &slot);
    if (const unsigned long refused = kq::api::RefusalOf(lease, IsRole(role)))
        return refused;

    const TokenInfoPlace place = TokenInfoRecordPlace(slot);
    const unsigned long offset = place.offset + kTokenInfoFlagsOffset;
    unsigned char word[4] = {};
    unsigned long len = sizeof(word);
    const unsigned long read = SCardReadBin(hDev, place.fileId, offset, word, &len);
    if (read != KC_SW_OK || len != sizeof(word))
        return KC_RV_FILE_READ_FAILED;

    const uint32_t before = ReadRecordWord(word);
    const unsigned shift = role == ROLE_SO ? kSoFlagShift : 0;
    const uint32_t countLow = kFlagUserPinCountLow << shift;
    const uint32_t finalTry = kFlagUserPinFinalTry << shift;
    const uint32_t locked = kFlagUserPinLocked << shift;
    const uint32_t toBeChanged = kFlagUserPinToBeChanged << shift;

    uint32_t flags = before;
    if (status == KC_SW_OK) {
        flags &= ~(locked | finalTry | countLow);
        if (operation == PIN_OP_CHANGE)
            flags &= ~toBeChanged;
        if (operation == PIN_OP_UNLOCK && role == ROLE_SO) {
            flags &= ~(kFlagUserPinLocked | kFlagUserPinFinalTry | kFlagUserPinCountLow);
            flags |= kFlagUserPinToBeChanged;
        }
    } else if (IsLocked(status)) {
        flags |= locked;
        flags &= ~finalTry;
    } else if (IsWrongPin(status)) {
        if (remaining == 1)
            flags |= finalTry;
        flags |= countLow;
    }
    if (flags == before)
        return KC_RV_OK;

    WriteRecordWord(word, flags);
    const unsigned long written = SCardUpdateBin(hDev, place.fileId, offset, word, sizeof(word));
    return written == KC_SW_OK ? KC_RV_OK : KC_RV_FILE_WRITE_FAILED;
}

} // namespace kq::api

// --- Inner functions -----------------------------------------------------------

unsigned long LKQVerifyPIN(long hDev, RoleofUser Role, unsigned char* pbPIN, unsigned long dwPINLen,
                           unsigned long* pdwRemainTimes, short bUseCache)
{
    const HandleLease lease(hDev);
    if (const unsigned long refused =
            kq::api::RefusalOf(lease, IsRole(Role) && PinArgumentOk(pbPIN, dwPINLen)))
        return refused;

    unsigned long remaining = 0;
    if (const unsigned long refused = TriesLeft(hDev, Role, &remaining, pdwRemainTimes))
        return refused;

    CallerPin pin(pbPIN, dwPINLen);
    const unsigned long ret = SCardVerifyPIN_Proc(hDev, Role, &pin.pin, &remaining, bUseCache);
    if (!LeavesTriesAlone(ret)) {
        SetRemaining(pdwRemainTimes, remaining);
        RecordOutcome(hDev, Role, ret, remaining, PIN_OP_VERIFY);
    }
    return TransSCardSW(ret);
}

unsigned long LKQChangePIN(long hDev, RoleofUser Role, unsigned char* pbOldPIN,
                           unsigned long dwOldPINLen, unsigned char* pbNewPIN,
                           unsigned long dwNewPINLen, unsigned long* pdwRemainTimes)
{
    _SlotInfo* slot = nullptr;
    const HandleLease lease(hDev, &slot);
    if (const unsigned long refused =
            kq::api::RefusalOf(lease, IsRole(Role) && PinArgumentOk(pbOldPIN, dwOldPINLen) &&
                                 PinArgumentOk(pbNewPIN, dwNewPINLen)))
        return refused;

    CallerPin oldPin(pbOldPIN, dwOldPINLen);
    CallerPin newPin(pbNewPIN, dwNewPINLen);
    // Both empty: the dialog asks for them, and checks the new one itself.
    const bool dialog = oldPin.pin.IsEmpty() && newPin.pin.IsEmpty();
    if (!dialog && !NewPinLengthFits(slot, &newPin.pin))
        return KC_RV_ARGUMENTS_BAD;

    unsigned long remaining = 0;
    if (const unsigned long refused = TriesLeft(hDev, Role, &remaining, pdwRemainTimes))
        return refused;

    const unsigned long ret =
        SCardChangePIN_Proc(hDev, Role, &oldPin.pin, &newPin.pin, &remaining);
    if (!LeavesTriesAlone(ret)) {
        SetRemaining(pdwRemainTimes, remaining);
        RecordOutcome(hDev, Role, ret, remaining, PIN_OP_CHANGE);
    }
    return TransSCardSW(ret);
}

unsigned long LKQUnlockUserPIN(long hDev, unsigned char* pbUnlockPIN, unsigned long dwUnlockPINLen,
                               unsigned char* pbNewUserPIN, unsigned long dwNewUserPINLen,
                               unsigned long* pdwRemainTimes)
{
    _SlotInfo* slot = nullptr;
    const HandleLease lease(hDev, &slot);
    if (const unsigned long refused =
            kq::api::RefusalOf(lease, PinArgumentOk(pbUnlockPIN, dwUnlockPINLen) &&
                                 PinArgumentOk(pbNewUserPIN, dwNewUserPINLen)))
        return refused;

    CallerPin soPin(pbUnlockPIN, dwUnlockPINLen);
    CallerPin newPin(pbNewUserPIN, dwNewUserPINLen);
    const bool newGiven = pbNewUserPIN != nullptr;
    if (newGiven && !NewPinLengthFits(slot, &newPin.pin))
        return KC_RV_ARGUMENTS_BAD;

    unsigned long remaining = 0;
    if (const unsigned long refused = TriesLeft(hDev, ROLE_SO, &remaining, pdwRemainTimes))
        return refused;

    bool confirming = false;
    if (slot->sUnlockConfirm != 0) {
        if (kq::api::ui::Begin(slot) != UI_SUCCESS)
            return KC_RV_UI_FAILED;
        confirming = true;
        // The key's own prompt is what counts; a dialog that fails to show
        // does not stop the command.
        kq::api::ui::WaitingShow(WAITING_UNLOCK_PIN, slot);
    }
    const unsigned long ret =
        SCardUnlockPIN(hDev, ROLE_USER, ROLE_SO, &soPin.pin, newGiven ? &newPin.pin : nullptr);
    if (confirming) {
        kq::api::ui::WaitingFinish();
        kq::api::ui::End();
    }

    if (!LeavesTriesAlone(ret)) {
        if (IsLocked(ret))
            remaining = 0;
        else if (IsWrongPin(ret))
            remaining = ret & 0xFUL;
        if (ret == KC_SW_OK)
            kq::pin::PinCache().set(hDev, newGiven ? &newPin.pin : nullptr);
        SetRemaining(pdwRemainTimes, remaining);
        RecordOutcome(hDev, ROLE_SO, ret, remaining, PIN_OP_UNLOCK);
    }
    return TransSCardSW(ret);
}

// --- Exports -------------------------------------------------------------------

unsigned long KQExternAuth(long hDev, unsigned long dwFID)
{
    return RunTokenCall("KQExternAuth", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,dwFID=0x%lx", kq::api::HandleValue(hDev), dwFID);
        if (const unsigned long refused = call.check())
            return refused;
        const unsigned long sw = SCardExternAuth(hDev, dwFID);
        return call.exit(sw, " hDev=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev));
    });
}

unsigned long KQVerifyPIN(long hDev, RoleofUser Role, unsigned char* pbPIN,
                          unsigned long dwPINLen, unsigned long* pdwRemainTimes, short bUseCache)
{
    return RunTokenCall("KQVerifyPIN", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,Role=%u,dwPINLen=0x%lx,bUseCache=%d", kq::api::HandleValue(hDev), Role, dwPINLen,
                   static_cast<int>(bUseCache));
        if (const unsigned long refused =
                call.check(IsRole(Role) && PinArgumentOk(pbPIN, dwPINLen)))
            return refused;
        const unsigned long ret = LKQVerifyPIN(hDev, static_cast<RoleofUser>(Role), pbPIN,
                                               dwPINLen, pdwRemainTimes, bUseCache);
        return call.exit(ret, " hDev=0x%lx,*pdwRemainTimes=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev),
                         pdwRemainTimes != nullptr ? *pdwRemainTimes : 0UL);
    });
}

unsigned long KQChangePIN(long hDev, RoleofUser Role, unsigned char* pbOldPIN,
                          unsigned long dwOldPINLen, unsigned char* pbNewPIN,
                          unsigned long dwNewPINLen, unsigned long* pdwRemainTimes)
{
    return RunTokenCall("KQChangePIN", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,Role=%u,dwOldPINLen=0x%lx,dwNewPINLen=0x%lx", kq::api::HandleValue(hDev), Role,
                   dwOldPINLen, dwNewPINLen);
        if (const unsigned long refused =
                call.check(IsRole(Role) && PinArgumentOk(pbOldPIN, dwOldPINLen) &&
                           PinArgumentOk(pbNewPIN, dwNewPINLen)))
            return refused;
        const unsigned long ret = LKQChangePIN(hDev, static_cast<RoleofUser>(Role), pbOldPIN,
                                               dwOldPINLen, pbNewPIN, dwNewPINLen, pdwRemainTimes);
        return call.exit(ret, " hDev=0x%lx,*pdwRemainTimes=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev),
                         pdwRemainTimes != nullptr ? *pdwRemainTimes : 0UL);
    });
}

unsigned long KQUnlockUserPIN(long hDev, unsigned char* pbUnlockPIN, unsigned long dwUnlockPINLen,
                              unsigned char* pbNewUserPIN, unsigned long dwNewUserPINLen,
                              unsigned long* pdwRemainTimes)
{
    return RunTokenCall("KQUnlockUserPIN", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,dwUnlockPINLen=0x%lx,dwNewUserPINLen=0x%lx", kq::api::HandleValue(hDev),
                   dwUnlockPINLen, dwNewUserPINLen);
        if (const unsigned long refused =
                call.check(PinArgumentOk(pbUnlockPIN, dwUnlockPINLen) &&
                           PinArgumentOk(pbNewUserPIN, dwNewUserPINLen)))
            return refused;
        const unsigned long ret = LKQUnlockUserPIN(hDev, pbUnlockPIN, dwUnlockPINLen,
                                                   pbNewUserPIN, dwNewUserPINLen, pdwRemainTimes);
        return call.exit(ret, " hDev=0x%lx,*pdwRemainTimes=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev),
                         pdwRemainTimes != nullptr ? *pdwRemainTimes : 0UL);
    });
}

unsigned long KQIsDefaultPINChanged(long hDev, RoleofUser Role, unsigned short* pbChanged)
{
    return RunTokenCall("KQIsDefaultPINChanged", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,Role=%u", kq::api::HandleValue(hDev), Role);
        if (const unsigned long refused = call.check(IsRole(Role) && pbChanged != nullptr))
            return refused;
        const unsigned long sw =
            kq::pin::ReadDefaultPinChanged(hDev, static_cast<RoleofUser>(Role), pbChanged);
        return call.exit(sw, " hDev=0x%lx,*pbChanged=%u,dwRet=0x%lx", kq::api::HandleValue(hDev),
                         static_cast<unsigned>(*pbChanged));
    });
}

unsigned long KQGetPINRemainTimes(long hDev, RoleofUser Role, unsigned long* pdwRemainTimes)
{
    return RunTokenCall("KQGetPINRemainTimes", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,Role=%u", kq::api::HandleValue(hDev), Role);
        if (const unsigned long refused = call.check(IsRole(Role) && pdwRemainTimes != nullptr))
            return refused;
        unsigned long count = 0;
        const unsigned long ret =
            kq::pin::ReadPinRemainTimes(hDev, static_cast<RoleofUser>(Role), &count);
        if (ret == KC_RV_OK)
            *pdwRemainTimes = count;
        return call.exit(ret, " hDev=0x%lx,*pdwRemainTimes=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev),
                         count);
    });
}

// Every definition has the type its list entry gives.
#define KQ_FUNCTION KQ_CHECK_EXPORT
#include "keycore/keycore.def"
