// The PIN procedures with the UI server's dialogs (see PinProcedures.h).
#include "keycore/pin/PinProcedures.h"

#include "common/ExportFrame.h"
#include "common/loglibfun.h"
#include "common/uilibfun.h"
#include "keycore/ResultCodes.h"
#include "keycore/card/CardSender.h"
#include "keycore/card/ExternAuth.h"
#include "keycore/card/FileCommands.h"
#include "keycore/card/StatusWordTable.h"
#include "keycore/device/HandleRegistry.h"
#include "keycore/device/PinCachePolicy.h"
#include "keycore/device/SlotInfo.h"
#include "keycore/keycore.h"
#include "keycore/pin/ProtectedPIN.h"
#include "keycore/reg/SlotCall.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

using kq::device::HandleLease;
using kq::pin::PinCache;

// Verifies, changes and unlocks PINs on a key, taking the PIN from the caller, the cache or a
// dialog. The _Proc entries choose the source and go down through the Confirm functions, which add
// a waiting window, to the SCard wrappers, which call the bound module's row. Status words come
// back up unchanged, and on the way a wrong or locked PIN sets the remaining count and drops the
// cached user PIN. The dialog functions expect a UI session that their caller has begun and will
// end, and the inSession argument tells the Confirm functions whether one is open. Each layer
// leases the handle again, so its slot pointer stays valid for its own work.
const char kTag[] = "KeyCore";

// All ones lies outside the 0 to 15 that a 63Cx status can carry, so a caller can tell "no count
// learned" from "no tries left".
constexpr unsigned long kRemainUnknown = ~0UL;
constexpr unsigned long kSwChangeTimeout = 0x6201;
constexpr unsigned long kSwChangeCancelled = 0x6202;
constexpr unsigned long kSwNewPinRefused = 0x6884;
constexpr unsigned long kSwPinBlocked = 0x6983;
/// What an unbound UI pointer answers: the exchange failed.
constexpr unsigned long kUiUnbound = UI_COMM_FAILED;
/// A dialog entry of this length or more would read as a serial form.
constexpr unsigned long kPlainPinLimit = 65;

/// 63C0 or 6983.
bool IsLocked(unsigned long sw)
{
    return sw == 0x63C0 || sw == kSwPinBlocked;
}

/// 63Cx with x from 1 to F.
bool IsWrongPin(unsigned long sw)
{
    // For 0x63C3 the masked value is 0x63C0 and the low digit 3 is the number of tries left.
    // 0x63C0 itself is excluded because IsLocked claims it, so the two tests never hold for the
    // same status.
    return (sw & ~0xFUL) == 0x63C0 && (sw & 0xFUL) != 0;
}

// The count is optional: a null pointer is skipped here, so the procedures need no check of their
// own.
void SetRemaining(unsigned long* remaining, unsigned long value)
{
    if (remaining != nullptr)
        *remaining = value;
}

// Decides about caching: the procedures below store or drop a cached PIN only when this holds, so
// no other role's PIN enters the cache from here.
bool IsUser(RoleofUser role)
{
    return role == ROLE_USER;
}

unsigned long CacheResultLogged(const char* what, unsigned long ret)
{
    if (ret != KC_RV_OK)
        LogA(kTag, 0, 0, "%s return 0x%lx", what, ret);
    return ret;
}

// A failure to cache is logged and goes no further. The key has already accepted the PIN by then,
// so the procedure still reports success.
void CachePin(long hDev, CProtectedPIN* pin)
{
    CacheResultLogged("NDSetPINCache", PinCache().set(hDev, pin));
}

// A null PIN is the cache's clear request; it goes through the same set function as a store.
void DropCachedPin(long hDev)
{
    CacheResultLogged("NDSetPINCache(clear)", PinCache().set(hDev, nullptr));
}

/// The handle's language for the dialogs and the key; the result does not
/// matter here.
void SetLanguage(long hDev, const _SlotInfo* slot)
{
    KQSetUIAndDevLanguage(hDev, static_cast<KeyLanguage>(slot->dwLanguage));
}

// Both limits are inclusive: with a minimum of 6 and a maximum of 8, lengths 6, 7 and 8 pass. An
// empty PIN has to pass the same test.
bool NewPinLengthFits(const _SlotInfo* slot, CProtectedPIN* newPin)
{
    const unsigned long len = newPin->GetLength();
    return len >= slot->config.dwMinPinLen && len <= slot->config.dwMaxPinLen;
}

// --- The UI client, through its bound pointers (null: the UI failed) -------

unsigned long UiBegin(const _SlotInfo* slot)
{
    // A missing binding is reported as a communication failure, so callers handle it like a UI
    // server that did not answer and need no null checks.
    if (UI_BeginSession == nullptr)
        return kUiUnbound;
    return UI_BeginSession(slot->dwSlotID, slot->config.dwUIFlag != 0 ? 1 : 0);
}

void UiEnd()
{
    if (UI_EndSession != nullptr)
        UI_EndSession();
}

unsigned long UiShowPin(unsigned long type)
{
    return UI_PIN_Show != nullptr ? UI_PIN_Show(type) : kUiUnbound;
}

unsigned long UiGetPin(char** pin1, unsigned long* len1, char** pin2, unsigned long* len2)
{
    return UI_PIN_GetPIN != nullptr ? UI_PIN_GetPIN(pin1, len1, pin2, len2) : kUiUnbound;
}

unsigned long UiRetry(unsigned long triesLeft)
{
    return UI_PIN_Retry != nullptr ? UI_PIN_Retry(triesLeft) : kUiUnbound;
}

void UiFinish(unsigned long outcome)
{
    if (UI_PIN_Finish != nullptr)
        UI_PIN_Finish(outcome);
}

void UiWaitingShow(unsigned long type, const _SlotInfo* slot)
{
    if (UI_Waiting_Show == nullptr)
        return;
    // The length is bounded by the array, so a text that fills szShowInfo without a terminating
    // zero is not read past its end.
    const size_t len = strnlen(slot->szShowInfo, sizeof(slot->szShowInfo));
    // The window only informs the user. If it cannot be shown, the failure is logged and the key
    // operation goes on.
    const unsigned long ret = UI_Waiting_Show(type, slot->szShowInfo, len);
    if (ret != UI_SUCCESS)
        LogA(kTag, 0, 0, "UI_Waiting_Show(%lu) return 0x%lx", type, ret);
}

void UiWaitingFinish()
{
    if (UI_Waiting_Finish != nullptr)
        UI_Waiting_Finish();
}

/// The procedure's answer for a dialog that did not go on.
unsigned long DialogStopped(unsigned long ui)
{
    // Only a cancel and a removed token keep their own meaning. Everything else, the unbound
    // pointer's answer included, becomes KC_RV_UI_FAILED.
    if (ui == UI_CANCEL)
        return KC_RV_CANCEL;
    if (ui == UI_TOKEN_NOT_PRESENT)
        return KC_RV_DEVICE_REMOVED;
    return KC_RV_UI_FAILED;
}

/// A UI session around the verify dialog.
unsigned long VerifyInDialog(long hDev, const _SlotInfo* slot, RoleofUser role,
                             unsigned long* remaining)
{
    if (UiBegin(slot) != UI_SUCCESS)
        return KC_RV_UI_FAILED;
    // The session is closed whatever the dialog answers, and a session that failed to begin is not
    // ended.
    const unsigned long ret = __UIVerifyPIN(hDev, role, remaining, 0);
    UiEnd();
    return ret;
}

/// The module's device row when it fills @p slot, else null.
template <typename Fn>
const DevRefFunctionTable* RowWith(const _SlotInfo* slot, Fn DevRefFunctionTable::*member)
{
    // The member pointer picks one function slot of the row, so a single template serves the four
    // PIN wrappers. A missing row and an unfilled slot both give null, which the wrappers answer
    // with KC_RV_NOT_SUPPORTED.
    const DevRefFunctionTable* row = slot->pDevRefRow;
    return row != nullptr && IsSlotSupported(row->*member) ? row : nullptr;
}

} // namespace

namespace kq::pin {

PinCacheFunctions& PinCache()
{
    // Returned by reference: assigning other functions to this pair redirects the cache reads and
    // writes of all procedures here, which reach the cache through it alone.
    static PinCacheFunctions functions{NDGetPINCache, NDSetPINCache};
    return functions;
}

unsigned long ReadPinRemainTimes(long hDev, RoleofUser role, unsigned long* count)
{
    const HandleLease lease(hDev);
    if (lease.result() != KC_RV_OK)
        return lease.result();
    if (count == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    kq::card::AnswerBuffer answer;
    unsigned long got = 0;
    // The count is asked for with a VERIFY command (0x20) that carries no PIN. Keys answer in one
    // of two ways, both handled below: in the status word or in a data byte.
    const unsigned long sw = kq::card::CardSender(hDev).exchange(
        kq::card::Apdu(0x00, 0x20, 0x80, static_cast<unsigned char>(role)).length(0),
        answer.data(), answer.size(), &got);
    // Here 63Cx is the answer and not a failure: 0x63C5 stores 5 and 0x63C0 stores 0, both with
    // KC_RV_OK.
    if ((sw & ~0xFUL) == 0x63C0) {
        *count = sw & 0xFUL;
        return KC_RV_OK;
    }
    if (sw == KC_SW_OK) {
        // Without this check a success status with no data would pass off a byte the card never
        // sent as the count.
        if (got < 1)
            return KC_RV_FUNCTION_FAILED;
        *count = answer.data()[0];
        return KC_RV_OK;
    }
    // Other status words are translated, so callers compare this function's result with KC_RV_OK,
    // while ReadDefaultPinChanged below returns the raw status.
    return TransSCardSW(sw);
}

unsigned long ReadDefaultPinChanged(long hDev, RoleofUser role, unsigned short* changed)
{
    // Byte 1 starts as "changed": a module that keeps no default for the
    // role (the SO PIN of v3.4 keys) leaves it as it is.
    unsigned char status[2] = {0, 1};
    const unsigned long sw = SCardGetPINStatus(hDev, static_cast<unsigned char>(role), status);
    // A failed read stores 0 as well, so the flag means something only together with KC_SW_OK.
    if (changed != nullptr)
        *changed = sw == KC_SW_OK && status[1] == 1 ? 1 : 0;
    return sw;
}

bool IsDefaultPinChanged(long hDev, RoleofUser role)
{
    // An unreadable status counts as changed. The change dialog then asks for the old PIN instead
    // of offering to set a new one without it.
    unsigned short changed = 0;
    return ReadDefaultPinChanged(hDev, role, &changed) != KC_SW_OK || changed == 1;
}

bool LoadEnteredPin(CProtectedPIN* pin, const char* bytes, unsigned long len)
{
    // Lengths 1 to 64 pass. Refusing longer entries here keeps text typed by the user from being
    // parsed as a serialized PIN.
    if (bytes == nullptr || len == 0 || len >= kPlainPinLimit)
        return false;
    return pin->Unserialize(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes)), len) == 1;
}

bool HasPinSetTime(long hDev)
{
    // KQGetDevType signals success with 1, unlike the KC_RV functions, and the type bits are
    // looked at only after that.
    unsigned long type = 0;
    return KQGetDevType(hDev, &type) == 1 && (type & kDevTypeHasPinSetTime) != 0;
}

void WritePinSetTime(long hDev, const char* writer)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    // The milliseconds take one to three digits, so the text varies in length while the write
    // below has a fixed one. Zeroing the buffer first makes the unused tail zero bytes, and the
    // extra byte leaves room for the terminator.
    char text[kPinSetTimeLength + 1] = {};
    std::snprintf(text, sizeof(text), "%04u/%02u/%02u %02u:%02u:%02u.%u",
                  static_cast<unsigned>(local.tm_year + 1900),
                  static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
                  static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                  static_cast<unsigned>(local.tm_sec),
                  static_cast<unsigned>(now.tv_nsec / 1000000));
    LogA(kTag, 0, 0, "%s Set PIN Change Time %s", writer, static_cast<const char*>(text));
    SCardUpdateBin(hDev, kPinSetTimeFile, kPinSetTimeOffset, reinterpret_cast<unsigned char*>(text),
                   kPinSetTimeLength);
}

} // namespace kq::pin

// --- The module's PIN slots ------------------------------------------------

unsigned long SCardVerifyPIN(long hDev, unsigned char role, CProtectedPIN* pin)
{
    _SlotInfo* slot = nullptr;
    const HandleLease lease(hDev, &slot);
    if (lease.result() != KC_RV_OK)
        return lease.result();
    const DevRefFunctionTable* row = RowWith(slot, &DevRefFunctionTable::SCardVerifyPIN);
    if (row == nullptr)
        return KC_RV_NOT_SUPPORTED;
    const unsigned long sw = row->SCardVerifyPIN(hDev, role, pin);
    // The verification's status is kept in sw and returned. The result of SCardExternAuth is not
    // looked at, so it cannot hide why the PIN was refused.
    if (sw != KC_SW_OK)
        SCardExternAuth(hDev, 0);
    return sw;
}

unsigned long SCardChangePIN(long hDev, unsigned char role, CProtectedPIN* oldPin,
                             CProtectedPIN* newPin)
{
    _SlotInfo* slot = nullptr;
    const HandleLease lease(hDev, &slot);
    if (lease.result() != KC_RV_OK)
        return lease.result();
    const DevRefFunctionTable* row = RowWith(slot, &DevRefFunctionTable::SCardChangePIN);
    if (row == nullptr)
        return KC_RV_NOT_SUPPORTED;
    const unsigned long sw = row->SCardChangePIN(hDev, role, oldPin, newPin);
    // 0x30: the key could not be reached; there is no state to restore.
    if (sw != KC_RV_DEVICE_ERROR)
        SCardExternAuth(hDev, 0);
    return sw;
}

unsigned long SCardUnlockPIN(long hDev, unsigned char roleToUnlock, unsigned char authorisingRole,
                             CProtectedPIN* soPin, CProtectedPIN* newPin)
{
    _SlotInfo* slot = nullptr;
    const HandleLease lease(hDev, &slot);
    if (lease.result() != KC_RV_OK)
        return lease.result();
    const DevRefFunctionTable* row = RowWith(slot, &DevRefFunctionTable::SCardUnlockPIN);
    if (row == nullptr)
        return KC_RV_NOT_SUPPORTED;
    const unsigned long sw = row->SCardUnlockPIN(hDev, roleToUnlock, authorisingRole, soPin, newPin);
    // Runs after every outcome of the module's call, success and device error included, unlike in
    // the verify and change wrappers.
    SCardExternAuth(hDev, 0);
    return sw;
}

unsigned long SCardGetPINStatus(long hDev, unsigned char role, unsigned char* status)
{
    _SlotInfo* slot = nullptr;
    const HandleLease lease(hDev, &slot);
    if (lease.result() != KC_RV_OK)
        return lease.result();
    if (status == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    const DevRefFunctionTable* row = RowWith(slot, &DevRefFunctionTable::SCardGetPINStatus);
    if (row == nullptr)
        return KC_RV_NOT_SUPPORTED;
    return row->SCardGetPINStatus(hDev, role, status);
}

// --- Procedures ------------------------------------------------------------

unsigned long __IsSecurityStatusInLevelPIN(long hDev)
{
    // Answers 1 only when the key shows that a PIN is already verified. A failed lease, another
    // card version or a refused read all give 0, which callers take as "verify again".
    _SlotInfo* slot = nullptr;
    const HandleLease lease(hDev, &slot);
    if (lease.result() != KC_RV_OK)
        return 0;
    // Only a version text of exactly V5 matches; a longer one such as V5.1 gives 0.
    if (std::strncmp(slot->szCOSVersion, "V5", sizeof(slot->szCOSVersion)) != 0)
        return 0;
    // File 8 of such a key opens only after a PIN verification.
    unsigned char byte = 0;
    // One byte is enough for the probe: only the status of the read counts and the byte itself is
    // dropped.
    unsigned long len = 1;
    return SCardReadBin(hDev, 8, 0, &byte, &len) == KC_SW_OK ? 1 : 0;
}

// Sends one verification, with a waiting window around it when the key will want its button
// pressed. The window needs a session, so one is begun here unless inSession says the caller has
// it open.
unsigned long __VerifyPINConfirm(long hDev, RoleofUser role, CProtectedPIN* pin, short inSession)
{
    _SlotInfo* slot = nullptr;
    const HandleLease lease(hDev, &slot);
    if (lease.result() != KC_RV_OK)
        return lease.result();
    bool shown = false;
    bool began = false;
    if (slot->sVerifyConfirm != 0) {
        // The key asks for its button only while few tries are left.
        unsigned long left = 0;
        // With a threshold of 3 the window appears for 3, 2 or 1 tries left, but not for 4, nor
        // for 0, where the PIN is blocked. If the count cannot be read, the verification goes
        // ahead without a window.
        if (kq::pin::ReadPinRemainTimes(hDev, role, &left) == KC_RV_OK && left >= 1 &&
            left <= slot->ullConfirmThreshold) {
            if (!inSession) {
                // Giving up here, before the PIN is sent, costs the user no try.
                if (UiBegin(slot) != UI_SUCCESS)
                    return KC_RV_UI_FAILED;
                began = true;
            }
            UiWaitingShow(IsUser(role) ? WAITING_VERIFY_USER_PIN : WAITING_VERIFY_SO_PIN, slot);
            shown = true;
        }
    }
    const unsigned long sw = SCardVerifyPIN(hDev, static_cast<unsigned char>(role), pin);
    if (shown) {
        UiWaitingFinish();
        // Only a session begun here is ended here. Ending the caller's would close the dialog that
        // __UIVerifyPIN still needs for a retry.
        if (began)
            UiEnd();
    }
    return sw;
}

// Sends one PIN change, with a waiting window whenever the slot asks for confirmation; unlike for
// a verification, the tries left play no part.
unsigned long __ChangePinConfirm(long hDev, RoleofUser role, CProtectedPIN* oldPin,
                                 CProtectedPIN* newPin, short inSession)
{
    _SlotInfo* slot = nullptr;
    const HandleLease lease(hDev, &slot);
    if (lease.result() != KC_RV_OK)
        return lease.result();
    const bool oldEmpty = oldPin == nullptr || oldPin->IsEmpty();
    const bool newEmpty = newPin == nullptr || newPin->IsEmpty();
    // An empty old PIN beside a filled new one means setting the first PIN over the default. The
    // module is told so by a null old PIN in the call below, not by an empty object.
    const bool fromDefault = oldEmpty && !newEmpty;
    const bool confirm = slot->sChangeConfirm != 0;
    bool began = false;
    if (confirm) {
        unsigned long type = fromDefault ? WAITING_SET_USER_PIN : WAITING_CHANGE_USER_PIN;
        // The SO role overrides the choice above, so its window is the change one even when no old
        // PIN is given.
        if (role == ROLE_SO)
            type = WAITING_CHANGE_SO_PIN;
        if (!inSession) {
            if (UiBegin(slot) != UI_SUCCESS)
                return KC_RV_UI_FAILED;
            began = true;
        }
        UiWaitingShow(type, slot);
    }
    const unsigned long sw = SCardChangePIN(hDev, static_cast<unsigned char>(role),
                                            fromDefault ? nullptr : oldPin, newPin);
    if (confirm) {
        UiWaitingFinish();
        if (began)
            UiEnd();
    }
    return sw;
}

// Repeats the dialog until the key accepts the PIN, locks it or fails otherwise, or until the user
// stops. The caller must have begun the UI session.
unsigned long __UIVerifyPIN(long hDev, RoleofUser role, unsigned long* pdwRemainTimes, short)
{
    _SlotInfo* slot = nullptr;
    const HandleLease lease(hDev, &slot);
    if (lease.result() != KC_RV_OK)
        return lease.result();
    const bool user = IsUser(role);
    if (UiShowPin(user ? PIN_DIALOG_VERIFY_USER : PIN_DIALOG_VERIFY_SO) != UI_SUCCESS)
        return KC_RV_UI_FAILED;
    for (;;) {
        char* entered = nullptr;
        unsigned long enteredLen = 0;
        const unsigned long ui = UiGetPin(&entered, &enteredLen, nullptr, nullptr);
        LogA(kTag, 0, 0, "Line %d UI_PIN_GetPIN return 0x%lx", __LINE__, ui);
        if (ui != UI_SUCCESS)
            return DialogStopped(ui);
        // Declared inside the loop, so each attempt starts from an empty PIN and the previous
        // entry's object is destroyed before the next one is read.
        CProtectedPIN pin;
        if (!kq::pin::LoadEnteredPin(&pin, entered, enteredLen))
            return KC_RV_GENERAL_ERROR;

        // The 1 says that the session is open, so a waiting window is shown within it.
        const unsigned long sw = __VerifyPINConfirm(hDev, role, &pin, 1);
        if (sw == KC_SW_OK) {
            // A wrong try before left its count here; the key has reset it.
            SetRemaining(pdwRemainTimes, kRemainUnknown);
            UiFinish(PIN_OUTCOME_DONE);
            if (user)
                CachePin(hDev, &pin);
            return sw;
        }
        // Any failure drops the cached PIN, including one that says nothing about the PIN itself.
        if (user)
            DropCachedPin(hDev);
        if (IsLocked(sw)) {
            UiFinish(PIN_OUTCOME_LOCKED);
            SetRemaining(pdwRemainTimes, 0);
            return sw;
        }
        if (IsWrongPin(sw)) {
            SetRemaining(pdwRemainTimes, sw & 0xFUL);
            // For 0x63C2 the caller's count becomes 2 and the dialog shows 2 tries left. A cancel
            // at this point leaves that 2 with the caller.
            const unsigned long again = UiRetry(sw & 0xFUL);
            if (again != UI_SUCCESS)
                return DialogStopped(again);
            continue;
        }
        UiFinish(PIN_OUTCOME_ERROR);
        return sw;
    }
}

// Runs the change dialog in the caller's session, as __UIVerifyPIN does for verification, and
// repeats it after a wrong old PIN or a refused new one.
unsigned long __UIChangePIN(long hDev, RoleofUser role, unsigned long* pdwRemainTimes)
{
    _SlotInfo* slot = nullptr;
    const HandleLease lease(hDev, &slot);
    if (lease.result() != KC_RV_OK)
        return lease.result();
    const bool user = IsUser(role);
    unsigned long type = user ? PIN_DIALOG_CHANGE_USER : PIN_DIALOG_CHANGE_SO;
    if (!kq::pin::IsDefaultPinChanged(hDev, role)) {
        // Only the user PIN may be set without the old one.
        if (!user)
            return KC_RV_UI_FAILED;
        type = PIN_DIALOG_SET_USER;
    }
    // With setOnly the dialog is asked for the new PIN alone and oldPin stays empty, which
    // __ChangePinConfirm recognises as setting over the default.
    const bool setOnly = type == PIN_DIALOG_SET_USER;
    if (UiShowPin(type) != UI_SUCCESS)
        return KC_RV_UI_FAILED;
    for (;;) {
        char* oldEntered = nullptr;
        char* newEntered = nullptr;
        unsigned long oldLen = 0;
        unsigned long newLen = 0;
        const unsigned long ui = setOnly
                                     ? UiGetPin(nullptr, nullptr, &newEntered, &newLen)
                                     : UiGetPin(&oldEntered, &oldLen, &newEntered, &newLen);
        LogA(kTag, 0, 0, "Line %d UI_PIN_GetPIN return 0x%lx, old PIN %lu, new PIN %lu characters",
             __LINE__, ui, oldLen, newLen);
        if (ui != UI_SUCCESS)
            return DialogStopped(ui);
        CProtectedPIN oldPin;
        CProtectedPIN newPin;
        if ((!setOnly && !kq::pin::LoadEnteredPin(&oldPin, oldEntered, oldLen)) ||
            !kq::pin::LoadEnteredPin(&newPin, newEntered, newLen))
            return KC_RV_GENERAL_ERROR;
        // Checked before anything is sent, so a new PIN of the wrong length costs no try of the
        // old one.
        if (!NewPinLengthFits(slot, &newPin))
            return KC_RV_ARGUMENTS_BAD;

        const unsigned long sw = __ChangePinConfirm(hDev, role, &oldPin, &newPin, 1);
        if (sw == KC_SW_OK) {
            UiFinish(PIN_OUTCOME_DONE);
            if (user)
                CachePin(hDev, &newPin);
            // The time is written only once the key has accepted a first PIN, and only on devices
            // that report the feature; an ordinary change leaves it alone.
            if (setOnly && kq::pin::HasPinSetTime(hDev))
                kq::pin::WritePinSetTime(hDev, "__UIChangePIN");
            return sw;
        }
        if (IsLocked(sw)) {
            UiFinish(PIN_OUTCOME_LOCKED);
            SetRemaining(pdwRemainTimes, 0);
            if (user)
                DropCachedPin(hDev);
            return sw;
        }
        // Carries one of two things to the same retry call: the tries left, such as 4 for 0x63C4,
        // or the code for a refused new PIN. The refusal touches neither the count nor the cache,
        // as the old PIN was not found wrong.
        unsigned long retryWith = 0;
        if (IsWrongPin(sw)) {
            SetRemaining(pdwRemainTimes, sw & 0xFUL);
            if (user)
                DropCachedPin(hDev);
            retryWith = sw & 0xFUL;
        } else if (sw == kSwNewPinRefused) {
            retryWith = kPinRetryNewPinRefused;
        } else {
            // These outcomes end the dialog. They differ only in the message shown, and the caller
            // gets the status word as it came.
            if (sw == kSwChangeCancelled || sw == KC_RV_DEVICE_ERROR)
                UiFinish(PIN_OUTCOME_CHANGE_REFUSED);
            else if (sw == kSwChangeTimeout)
                UiFinish(PIN_OUTCOME_CHANGE_TIMEOUT);
            else
                UiFinish(PIN_OUTCOME_ERROR);
            return sw;
        }
        const unsigned long again = UiRetry(retryWith);
        if (again != UI_SUCCESS)
            return DialogStopped(again);
    }
}

// Verifies a given PIN directly. Without one, the user role may fall back on the cache if
// bUseCache is set, and everything else goes to the dialog.
unsigned long SCardVerifyPIN_Proc(long hDev, RoleofUser Role, CProtectedPIN* pPin,
                                  unsigned long* pdwRemainTimes, short bUseCache)
{
    return kq::exportCall(KC_RV_GENERAL_ERROR, [&]() -> unsigned long {
        // Set before the lease, so even a bad handle leaves a defined value in the caller's count.
        SetRemaining(pdwRemainTimes, kRemainUnknown);
        _SlotInfo* slot = nullptr;
        const HandleLease lease(hDev, &slot);
        if (lease.result() != KC_RV_OK)
            return lease.result();
        const bool user = IsUser(Role);
        CProtectedPIN none;
        // Declared out here because pin may point to it until the verification and the caching
        // below are done. The empty object above likewise stands in for a null argument, so the
        // later calls need no null check.
        CProtectedPIN cached;
        CProtectedPIN* pin = pPin != nullptr ? pPin : &none;
        LogA(kTag, 0, 0, "SCardVerifyPIN_Proc Role=%u,dwPINLen=%lu,bUseCache=%d",
             static_cast<unsigned>(Role), pin->GetLength(), static_cast<int>(bUseCache));

        bool fromCache = false;
        bool needDialog = false;
        if (pin->IsEmpty()) {
            needDialog = true;
            if (user && bUseCache != 0) {
                const unsigned long got = PinCache().get(hDev, &cached);
                LogA(kTag, 0, 0, "Line%d NDGetPINCache return 0x%lx", __LINE__, got);
                // A device error ends the call, since a dialog could not reach the key either. Any
                // other cache failure, or an empty cached PIN, leaves needDialog set.
                if (got == KC_RV_DEVICE_ERROR)
                    return got;
                if (got == KC_RV_OK && !cached.IsEmpty()) {
                    // The key is already open at PIN level, so the cached PIN is not sent again.
                    // This shortcut is taken only when a PIN is cached.
                    if (__IsSecurityStatusInLevelPIN(hDev) == 1)
                        return KC_SW_OK;
                    pin = &cached;
                    fromCache = true;
                    needDialog = false;
                }
            }
        }

        SetLanguage(hDev, slot);
        if (needDialog)
            return VerifyInDialog(hDev, slot, Role, pdwRemainTimes);

        // No session is open on this path, hence the 0: the function begins and ends its own if it
        // shows a window.
        const unsigned long sw = __VerifyPINConfirm(hDev, Role, pin, 0);
        if (sw == KC_SW_OK) {
            if (user)
                CachePin(hDev, pin);
            return sw;
        }
        // A locked PIN is reported even when it came from the cache, as no entry in a dialog could
        // succeed.
        if (IsLocked(sw)) {
            if (user)
                DropCachedPin(hDev);
            SetRemaining(pdwRemainTimes, 0);
            return sw;
        }
        if (IsWrongPin(sw)) {
            if (user)
                DropCachedPin(hDev);
            // A cached PIN that no longer holds: the user is asked instead.
            if (fromCache)
                return VerifyInDialog(hDev, slot, Role, pdwRemainTimes);
            SetRemaining(pdwRemainTimes, sw & 0xFUL);
        }
        return sw;
    });
}

// Two empty PINs lead to the dialog. Otherwise the given PINs are used directly, and an empty old
// PIN with a filled new one sets the PIN over the default.
unsigned long SCardChangePIN_Proc(long hDev, RoleofUser Role, CProtectedPIN* pOldPin,
                                  CProtectedPIN* pNewPin, unsigned long* pdwRemainTimes)
{
    return kq::exportCall(KC_RV_GENERAL_ERROR, [&]() -> unsigned long {
        SetRemaining(pdwRemainTimes, kRemainUnknown);
        _SlotInfo* slot = nullptr;
        const HandleLease lease(hDev, &slot);
        if (lease.result() != KC_RV_OK)
            return lease.result();
        const bool user = IsUser(Role);
        CProtectedPIN noOld;
        CProtectedPIN noNew;
        CProtectedPIN* oldPin = pOldPin != nullptr ? pOldPin : &noOld;
        CProtectedPIN* newPin = pNewPin != nullptr ? pNewPin : &noNew;
        LogA(kTag, 0, 0, "SCardChangePIN_Proc Role=%u,dwOldPINLen=%lu,dwNewPINLen=%lu",
             static_cast<unsigned>(Role), oldPin->GetLength(), newPin->GetLength());

        if (oldPin->IsEmpty() && newPin->IsEmpty()) {
            SetLanguage(hDev, slot);
            if (UiBegin(slot) != UI_SUCCESS)
                return KC_RV_UI_FAILED;
            const unsigned long ret = __UIChangePIN(hDev, Role, pdwRemainTimes);
            UiEnd();
            return ret;
        }
        // Refused before the language is set: nothing reaches the key.
        if (!NewPinLengthFits(slot, newPin))
            return KC_RV_ARGUMENTS_BAD;
        SetLanguage(hDev, slot);

        const unsigned long sw = __ChangePinConfirm(hDev, Role, oldPin, newPin, 0);
        if (IsLocked(sw) || IsWrongPin(sw)) {
            // The lock is tested first because the low digit of 0x6983 is 3, which would otherwise
            // pass for three tries left. 0x63C4 gives 4.
            SetRemaining(pdwRemainTimes, IsLocked(sw) ? 0 : sw & 0xFUL);
            if (user)
                DropCachedPin(hDev);
        } else if (sw == KC_SW_OK && user) {
            // The key now holds the new PIN, so it replaces whatever was cached. Failures other
            // than a wrong or locked PIN leave the cache as it was.
            CachePin(hDev, newPin);
        }
        return sw;
    });
}
