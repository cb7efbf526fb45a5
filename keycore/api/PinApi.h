// Inner functions of the PIN family of the token API, for token API
// functions that verify, change or unblock a PIN inside a call of their own
// (the exported KQVerifyPIN, KQChangePIN and KQUnlockUserPIN wrap them in
// the frame). None takes a card transaction or writes a trace line: the
// caller's call holds them. Not exported.
//
// After every PIN command these keep the PIN flags of the key's token
// information record in step (UpdatePinFlags), so that readers of the
// record see a low, final or locked PIN without asking the key.
#pragma once

#include "keycore/reg/ModuleInterface.h" // RoleofUser

#include <cstdint>

/// PIN bits of the token information record's flags word (the PKCS#11
/// token flags). The SO bits are the user bits shifted left by 4.
constexpr uint32_t kFlagUserPinCountLow = 0x00010000;
constexpr uint32_t kFlagUserPinFinalTry = 0x00020000;
constexpr uint32_t kFlagUserPinLocked = 0x00040000;
constexpr uint32_t kFlagUserPinToBeChanged = 0x00080000;
constexpr uint32_t kFlagSoPinCountLow = 0x00100000;
constexpr uint32_t kFlagSoPinFinalTry = 0x00200000;
constexpr uint32_t kFlagSoPinLocked = 0x00400000;
constexpr uint32_t kFlagSoPinToBeChanged = 0x00800000;

/// The PIN command whose outcome UpdatePinFlags records.
enum PinOperation : unsigned {
    PIN_OP_VERIFY = 1,
    PIN_OP_CHANGE = 2,
    PIN_OP_UNLOCK = 3, ///< of the user PIN, under the SO PIN (role 1)
};

namespace kq::api {

/**
 * @brief Brings the PIN bits of the key's token information flags word in
 *        line with the outcome of a PIN command of @p role.
 *
 * The word is read from the record (file 2 offset 96 on "V5" keys, else
 * file 0x40 offset 104) and written back only when it changed; bits other
 * than the PIN bits of this operation are kept.
 *  - @p status 0x9000: the role's locked, final-try and count-low bits are
 *    cleared; a change also clears the role's to-be-changed bit; an unlock
 *    (role 1) also clears the user's locked, final-try and count-low bits
 *    and sets the user's to-be-changed bit.
 *  - 63C0 or 6983: the role's locked bit is set, its final-try bit cleared.
 *  - other 63Cx: the role's count-low bit is set, and its final-try bit when
 *    @p remaining is 1.
 *  - anything else: no change.
 * @retval 0 done (also when nothing changed).
 * @retval 7 @p role is neither 1 nor 2. @retval 0x32 the handle is not live.
 * @retval 0x80000215 the word could not be read (nothing written).
 * @retval 0x80000216 the key did not take the write.
 */
unsigned long UpdatePinFlags(long hDev, RoleofUser role, unsigned long status,
                             unsigned long remaining, PinOperation operation);

} // namespace kq::api

/**
 * @brief KQVerifyPIN without transaction and trace lines.
 *
 * With no tries left: 0 into *pdwRemainTimes and 0xA4, nothing sent to
 * verify and the flags word untouched. Otherwise the PIN procedure
 * (SCardVerifyPIN_Proc) verifies the PIN given, the cached one or one
 * entered in the dialog; unless it answers 0x32, 0x30 or 1, its remaining
 * tries go to *pdwRemainTimes (all ones when not known, e.g. after a
 * success) and the flags word is updated.
 * @return the procedure's answer, mapped (TransSCardSW).
 */
unsigned long LKQVerifyPIN(long hDev, RoleofUser Role, unsigned char* pbPIN, unsigned long dwPINLen,
                           unsigned long* pdwRemainTimes, short bUseCache);

/**
 * @brief KQChangePIN without transaction and trace lines.
 *
 * A new PIN given with a length outside dwMinPinLen..dwMaxPinLen of the
 * key's configuration answers 7 before anything is sent. Otherwise as
 * LKQVerifyPIN, with SCardChangePIN_Proc (both PINs empty: the change
 * dialog; the old PIN alone empty: the module's default PIN is changed).
 */
unsigned long LKQChangePIN(long hDev, RoleofUser Role, unsigned char* pbOldPIN,
                           unsigned long dwOldPINLen, unsigned char* pbNewPIN,
                           unsigned long dwNewPINLen, unsigned long* pdwRemainTimes);

/**
 * @brief KQUnlockUserPIN without transaction and trace lines: the user PIN
 *        unblocked under the SO PIN, with a new user PIN when one is given.
 *
 * A new user PIN outside the configured length limits answers 7 before
 * anything is sent; no SO tries left, 0xA4 (and 0 tries). Keys that ask
 * for it show the unlock waiting dialog around the module's command (no UI
 * session: 0x80000801). Unless the module answers 0x32, 0x30 or 1, the
 * tries left of the SO PIN go to *pdwRemainTimes, a success caches the new
 * user PIN (or drops the cached one when none was given), and the flags
 * word is updated.
 * @return the module's answer, mapped (v3.4 keys cannot be unblocked:
 *         their 6D00 gives 0x54).
 */
unsigned long LKQUnlockUserPIN(long hDev, unsigned char* pbUnlockPIN, unsigned long dwUnlockPINLen,
                               unsigned char* pbNewUserPIN, unsigned long dwNewUserPINLen,
                               unsigned long* pdwRemainTimes);
