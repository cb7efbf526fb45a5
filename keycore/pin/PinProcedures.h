// The PIN procedures: every PIN verification, change and unlock of the token
// manager, and those a card-type module asks for through its callback table
// (SCardVerifyPIN_Proc, SCardChangePIN_Proc). The PIN comes from the caller,
// from the token service's PIN cache (user PIN only) or from the UI server's
// PIN dialogs; it goes to the key through the bound module's PIN slots
// (keycore/reg/DeviceSlots.def, slots 7 to 10). Keys with a display and a
// button are asked to confirm on the key, with a waiting dialog meanwhile.
//
// Results are card status words (0x9000 success) or result codes of the
// token manager: 1 cancelled by the user, 5 a PIN the dialog handed over
// cannot be loaded, 7 bad handle or a new PIN outside the configured
// length limits, 0x30 the PIN cache failed, 0x32 the key was removed,
// 0x54 the module lacks the slot, 0x80000801 the UI server could not be
// reached or did not answer. The token API maps them (TransSCardSW).
//
// Remaining tries (*pdwRemainTimes, whenever it is given): all ones at the
// start (unknown), the x of 63Cx after a wrong PIN, 0 when the PIN is
// locked (63C0 or 6983).
//
// A PIN is held in CProtectedPIN objects only, lives for one procedure and
// never reaches a log line (lengths do).
#pragma once

#include "keycore/CallbackFunctions.h" // SCardVerifyPIN_Proc, SCardChangePIN_Proc

/// PIN dialog types of UI_PIN_Show.
enum PinDialogType : unsigned long {
    PIN_DIALOG_VERIFY_USER = 0,
    PIN_DIALOG_VERIFY_SO = 1,
    PIN_DIALOG_CHANGE_USER = 2,
    PIN_DIALOG_CHANGE_SO = 3,
    PIN_DIALOG_SET_USER = 5, ///< new PIN only: the default PIN is unchanged
};

/// Outcomes shown by UI_PIN_Finish.
enum PinDialogOutcome : unsigned long {
    PIN_OUTCOME_DONE = 0,
    PIN_OUTCOME_ERROR = 1,
    PIN_OUTCOME_LOCKED = 2,
    PIN_OUTCOME_CHANGE_REFUSED = 3,  ///< card status 6202, or 0x30
    PIN_OUTCOME_CHANGE_TIMEOUT = 4,  ///< card status 6201
};

/// Argument of UI_PIN_Retry when the key refused the new PIN (6884).
constexpr unsigned long kPinRetryNewPinRefused = ~0UL;

/// The file and place where a key that has had its default PIN replaced
/// keeps the time of that change (device types with bit 0x10).
constexpr unsigned long kPinSetTimeFile = 0x02C0;
constexpr unsigned long kPinSetTimeOffset = 8;
constexpr unsigned long kPinSetTimeLength = 32;
constexpr unsigned long kDevTypeHasPinSetTime = 0x10;

// --- The module's PIN slots ----------------------------------------------
// Each checks the handle (7, 0x32) and answers 0x54 without a call and
// without authentication when the bound module lacks the slot.

/// Slot 7. On any answer but 0x9000 external authentication is redone
/// (SCardExternAuth with file id 0, its result ignored): a failed
/// verification clears the key's authentication state.
unsigned long SCardVerifyPIN(long hDev, unsigned char role, CProtectedPIN* pin);

/// Slot 8; @p oldPin null: the module's default PIN. External
/// authentication is redone after every answer but 0x30.
unsigned long SCardChangePIN(long hDev, unsigned char role, CProtectedPIN* oldPin,
                             CProtectedPIN* newPin);

/// Slot 9: unblocks the PIN of @p roleToUnlock under the PIN of
/// @p authorisingRole; @p newPin may be null. External authentication is
/// redone after every answer.
unsigned long SCardUnlockPIN(long hDev, unsigned char roleToUnlock, unsigned char authorisingRole,
                             CProtectedPIN* soPin, CProtectedPIN* newPin);

/// Slot 10: the two status bytes of the PIN of @p role (byte 1 is 1 once
/// the default PIN has been changed).
unsigned long SCardGetPINStatus(long hDev, unsigned char role, unsigned char* status);

// --- Procedures ------------------------------------------------------------
// SCardVerifyPIN_Proc and SCardChangePIN_Proc are declared by the callback
// list (keycore/reg/Callbacks.def, entries 5 and 16):
//
// SCardVerifyPIN_Proc(hDev, Role, pPin, pdwRemainTimes, bUseCache): pPin
// null or empty takes the user PIN from the cache when bUseCache is set
// (served without a command when a "V5" key is in the PIN-verified state
// already), else from the verify dialog. A verified user PIN is cached, a
// wrong or locked one dropped; a wrong cached PIN opens the dialog.
// @return the status word, or 1, 5, 7, 0x30, 0x32, 0x54, 0x80000801.
//
// SCardChangePIN_Proc(hDev, Role, pOldPin, pNewPin, pdwRemainTimes): both
// PINs empty (or null) open the change dialog; else a new PIN outside
// dwMinPinLen..dwMaxPinLen answers 7 before anything is sent, and an empty
// old PIN with a new one changes the module's default PIN. A changed user
// PIN is cached.
// @return the status word, or 1, 5, 7, 0x32, 0x54, 0x80000801.

/**
 * @brief One verification, confirmed on the key when it asks for that.
 *
 * With the handle's verify confirmation flag set and 1 to threshold tries
 * left, the waiting dialog 2 (user) or 8 (SO) is shown with the handle's
 * show-information text for as long as the key waits for its button; a UI
 * session is begun for it unless @p inSession.
 * @retval 0x80000801 the UI session could not be begun (nothing sent).
 * @return otherwise SCardVerifyPIN's answer.
 */
unsigned long __VerifyPINConfirm(long hDev, RoleofUser role, CProtectedPIN* pin, short inSession);

/**
 * @brief One change, confirmed on the key when it asks for that.
 *
 * With the change confirmation flag set, the waiting dialog 3 (user), 9
 * (SO) or 10 (user, no old PIN) is shown around the command. An empty old
 * PIN with a non-empty new one changes the module's default PIN.
 * @retval 0x80000801 the UI session could not be begun (nothing sent).
 * @return otherwise SCardChangePIN's answer.
 */
unsigned long __ChangePinConfirm(long hDev, RoleofUser role, CProtectedPIN* oldPin,
                                 CProtectedPIN* newPin, short inSession);

/**
 * @brief The verify dialog, inside a UI session the caller began and ends.
 *
 * Asks again after a wrong PIN with the tries left, and closes the dialog
 * showing success, the lock or an error.
 * @param reserved not used.
 * @retval 1 cancelled. @retval 0x32 the key was removed.
 * @retval 5 the dialog's PIN could not be loaded. @retval 7 bad handle.
 * @retval 0x80000801 the dialog could not be shown or answered.
 * @return otherwise the last verification's status word.
 */
unsigned long __UIVerifyPIN(long hDev, RoleofUser role, unsigned long* pdwRemainTimes,
                            short reserved);

/**
 * @brief The change dialog, inside a UI session the caller began and ends.
 *
 * A user PIN whose default was never changed gets the set dialog (type 5:
 * new PIN only), and after success keys with the PIN set time (device type
 * bit 0x10) get the time written; an SO PIN in that state answers
 * 0x80000801 without a dialog.
 * @retval 7 bad handle, or a new PIN outside the configured length limits.
 * @return otherwise as __UIVerifyPIN.
 */
unsigned long __UIChangePIN(long hDev, RoleofUser role, unsigned long* pdwRemainTimes);

/// 1 when a "V5" key is in the PIN-verified state already (one byte of file
/// 8 can be read), else 0.
unsigned long __IsSecurityStatusInLevelPIN(long hDev);

namespace kq::pin {

/**
 * @brief The tries left for the PIN of @p role (00 20 80 role, no data).
 * @param[out] count written on success: the x of 63Cx, or the first answer
 *        byte of 9000.
 * @retval 0 read.
 * @retval 6 9000 without an answer byte.
 * @return otherwise the handle check's code or the mapped status word.
 */
unsigned long ReadPinRemainTimes(long hDev, RoleofUser role, unsigned long* count);

/**
 * @brief Whether the PIN of @p role has been changed from its initial value
 *        (SCardGetPINStatus; status byte 1 is 1 once it has, and a module
 *        that leaves the byte alone keeps no default for the role).
 * @param[out] changed 1 when changed, else 0; 0 also when the status
 *        command fails. May be null.
 * @return SCardGetPINStatus's answer (0x9000, a status word or its codes).
 */
unsigned long ReadDefaultPinChanged(long hDev, RoleofUser role, unsigned short* changed);

/// False only when the key says the default PIN of @p role is unchanged
/// (SCardGetPINStatus answers 9000 and sets status byte 1 to other than 1;
/// a module that leaves the byte alone says nothing).
bool IsDefaultPinChanged(long hDev, RoleofUser role);

/**
 * @brief Loads a PIN a dialog handed over (plain bytes in the UI client's
 *        answer buffer, which its next call reuses) into @p pin.
 * @return false for a null or empty entry, or one of 65 bytes or more
 *         (it would read as a serial form).
 */
bool LoadEnteredPin(CProtectedPIN* pin, const char* bytes, unsigned long len);

/// True when the key's device type (KQGetDevType) records the PIN set time
/// (bit 0x10).
bool HasPinSetTime(long hDev);

/**
 * @brief Writes the PIN set time: the local time as
 *        "YYYY/MM/DD hh:mm:ss.ms", zero-filled to 32 bytes, at offset 8 of
 *        file 0x2C0. Logged as "<writer> Set PIN Change Time <text>"; the
 *        write's result is not looked at (the PIN is set either way).
 */
void WritePinSetTime(long hDev, const char* writer);

/// The PIN cache the procedures use. By default the device layer's
/// (NDGetPINCache, NDSetPINCache: null stores an empty value); a test puts
/// doubles here.
struct PinCacheFunctions {
    unsigned long (*get)(long hDev, CProtectedPIN* pin);
    unsigned long (*set)(long hDev, CProtectedPIN* pin);
};
PinCacheFunctions& PinCache();

} // namespace kq::pin
