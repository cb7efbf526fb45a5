// The PIN family of the token API against an initialised simulated key
// whose PIN slots are scripted (PinApiFixture.h): refusals, verification
// with the tries left and the token information PIN flags, the change's
// length limits, the default-PIN state, unblocking, and what reaches the
// log.
#include "tests/keycore/api/PinApiFixture.h"

#include "keycore/ResultCodes.h"
#include "keycore/api/PinApi.h"
#include "keycore/keycore.h"

#include <cstdio>
#include <cstring>
#include <functional>

namespace kctest {
namespace {

/// The initialised key's flags word: both PINs still to be changed.
constexpr uint32_t kBaseFlags = 0x0088060D;
// The value a successful verification leaves in the tries output: every bit set, so it cannot be
// mistaken for a real count, and the exit line prints it as 0xffffffffffffffff.
constexpr unsigned long kUnknown = ~0UL;

// The API takes PINs as writable bytes, so the const is cast away without a copy. The result
// points at the caller's own text and must only be read through.
unsigned char* PinBytes(const char* pin)
{
    return reinterpret_cast<unsigned char*>(const_cast<char*>(pin));
}

// Renders a handle the way the log lines do, so that expected lines can be built from handles
// known only at run time. The longest result, "0x" with 16 digits and the terminator, takes 19 of
// the 32 characters.
std::string Hex(long value)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
    return text;
}

// A null pin becomes a null pointer with length 0, which asks the API to find the PIN itself, in
// the cache or by a dialog. Otherwise the length is the text without its terminator. The role is a
// plain number that is cast to the API's enum.
unsigned long Verify(long hDev, unsigned int role, const char* pin, unsigned long* remaining,
                     short useCache = 0)
{
    return KQVerifyPIN(hDev, static_cast<RoleofUser>(role), pin != nullptr ? PinBytes(pin) : nullptr,
                       pin != nullptr ? std::strlen(pin) : 0, remaining, useCache);
}

// Each PIN is turned into pointer and length on its own, so a null old PIN can go with a given new
// one, as the length limit rows need.
unsigned long Change(long hDev, unsigned int role, const char* oldPin, const char* newPin,
                     unsigned long* remaining)
{
    return KQChangePIN(hDev, static_cast<RoleofUser>(role), oldPin != nullptr ? PinBytes(oldPin) : nullptr,
                       oldPin != nullptr ? std::strlen(oldPin) : 0,
                       newPin != nullptr ? PinBytes(newPin) : nullptr,
                       newPin != nullptr ? std::strlen(newPin) : 0, remaining);
}

// --- Refusals -------------------------------------------------------------------

TEST_F(PinApiTest, RefusalsAnswerAtOnceWithoutAnExitLine)
{
    // Opens and closes a key just to obtain a handle value that used to be valid. The fixture's
    // hDev is zeroed, so the dead handle does not stay in it.
    const long closed = [&] {
        Open();
        const long h = hDev;
        NDClose(h);
        hDev = 0;
        return h;
    }();
    // The live handle makes sure that the bad argument rows further down are refused for their
    // argument and not for the handle.
    Open();
    const long live = hDev;
    unsigned long remaining = 0;
    unsigned short changed = 0;
    unsigned char pin[] = "135790";
    using Call = std::function<unsigned long(long)>;
    // Apart from the handle, these calls carry plausible arguments, so the handle is what gets
    // them refused. The lambdas capture by reference and share the same pin and output variables.
    const struct {
        const char* name;
        Call call;
    } functions[] = {
        {"KQVerifyPIN", [&](long h) { return KQVerifyPIN(h, ROLE_USER, pin, 6, &remaining, 0); }},
        {"KQChangePIN", [&](long h) { return KQChangePIN(h, ROLE_USER, pin, 6, pin, 6, &remaining); }},
        {"KQUnlockUserPIN", [&](long h) { return KQUnlockUserPIN(h, pin, 6, pin, 6, &remaining); }},
        {"KQIsDefaultPINChanged", [&](long h) { return KQIsDefaultPINChanged(h, ROLE_USER, &changed); }},
        {"KQGetPINRemainTimes", [&](long h) { return KQGetPINRemainTimes(h, ROLE_USER, &remaining); }},
        {"KQExternAuth", [&](long h) { return KQExternAuth(h, 0x3F12); }},
        {"KQInitADF", [&](long h) { return KQInitADF(h, "L", 0, pin, 6, 6, pin, 6, 8); }},
    };
    // A refusal must leave no exit line, no command sent, no PIN operation at the key and no
    // transaction still open. The two blanks after "Exit" belong to the log format.
    const auto expectNothingDone = [&] {
        EXPECT_EQ(LinesStartingWith("KeyCore|Exit  "), Shown{});
        EXPECT_EQ(TakeSent(), Shown{});
        EXPECT_EQ(Key().calls, Shown{});
        EXPECT_EQ(service.transactionDepth, 0);
    };
    for (const auto& f : functions) {
        SCOPED_TRACE(f.name);
        // Zero and -1 were never handles and count as bad arguments, while a handle that has been
        // closed is answered as a removed device.
        for (const long h : {0L, -1L, closed}) {
            // Without this, exit lines logged by earlier calls would be found by the check that
            // follows.
            LoggedLines().clear();
            EXPECT_EQ(f.call(h), h == closed ? KC_RV_DEVICE_REMOVED : KC_RV_ARGUMENTS_BAD) << h;
            expectNothingDone();
        }
    }

    // Each row has one thing wrong. A length of 6 or 8 with a null pointer is refused, unlike null
    // with length 0, which other tests use to mean that no PIN is given.
    const struct {
        const char* name;
        Call call;
    } badArguments[] = {
        {"verify, role 3", [&](long h) { return KQVerifyPIN(h, static_cast<RoleofUser>(3), pin, 6, &remaining, 0); }},
        {"verify, length without bytes",
         [&](long h) { return KQVerifyPIN(h, ROLE_USER, nullptr, 6, &remaining, 0); }},
        {"change, new length without bytes",
         [&](long h) { return KQChangePIN(h, ROLE_USER, pin, 6, nullptr, 6, &remaining); }},
        {"unlock, SO length without bytes",
         [&](long h) { return KQUnlockUserPIN(h, nullptr, 8, pin, 6, &remaining); }},
        {"default state, no flag", [&](long h) { return KQIsDefaultPINChanged(h, ROLE_USER, nullptr); }},
        {"tries, no count", [&](long h) { return KQGetPINRemainTimes(h, ROLE_USER, nullptr); }},
        {"tries, role 0", [&](long h) { return KQGetPINRemainTimes(h, static_cast<RoleofUser>(0), &remaining); }},
    };
    for (const auto& c : badArguments) {
        SCOPED_TRACE(c.name);
        LoggedLines().clear();
        EXPECT_EQ(c.call(live), KC_RV_ARGUMENTS_BAD);
        expectNothingDone();
    }
    // Checked once after both tables, so it also shows that a refusal does not bring up a PIN
    // dialog.
    EXPECT_EQ(user.shown(), Shown{});
}

// --- Verification ---------------------------------------------------------------

TEST_F(PinApiTest, RightPinClearsTheLowFlagsAndIsServedFromTheCacheNextTime)
{
    Open();
    // Starts with both warning bits set, so that their removal by the right PIN can be seen.
    SetFlags(kBaseFlags | kFlagUserPinCountLow | kFlagUserPinFinalTry);
    unsigned long remaining = 5;
    EXPECT_EQ(Verify(hDev, ROLE_USER, kUserPin, &remaining, 1), KC_RV_OK);
    EXPECT_EQ(remaining, kUnknown) << "a success does not tell the tries";
    EXPECT_EQ(CachedPin(), kUserPin);
    // Both to-be-changed bits are part of the base word and survive: verifying a PIN does not
    // count as changing it.
    EXPECT_EQ(Flags(), kBaseFlags);
    // The enter line gives the PIN's length, 0x6 for the six digits, and not the digits.
    EXPECT_EQ(LinesStartingWith("KeyCore|Enter KQVerifyPIN"),
              Shown{"KeyCore|Enter KQVerifyPIN hDev=" + Hex(hDev) +
                    ",Role=2,dwPINLen=0x6,bUseCache=1"});
    EXPECT_EQ(LinesStartingWith("KeyCore|Exit  KQVerifyPIN"),
              Shown{"KeyCore|Exit  KQVerifyPIN hDev=" + Hex(hDev) +
                    ",*pdwRemainTimes=0xffffffffffffffff,dwRet=0x0"});

    // No PIN and the cache asked for: the cached one, without a dialog.
    Key().calls.clear();
    EXPECT_EQ(Verify(hDev, ROLE_USER, nullptr, &remaining, 1), KC_RV_OK);
    // The cache saves the user the dialog but not the key its check: the stored PIN is sent in a
    // new verify command.
    EXPECT_EQ(Key().calls, Shown{"verify 2 135790"});
    EXPECT_EQ(user.shown(), Shown{});
    EXPECT_EQ(service.transactionDepth, 0);
}

TEST_F(PinApiTest, WrongPinReportsTheTriesLeftInResultAndFlags)
{
    // A wrong PIN uses up one try, so 4 before gives 3 after, which already counts as low. Going
    // from 2 to 1 adds the final try bit. Going from 1 to 0 changes the result to locked and swaps
    // final try for locked. Locking leaves the low bit as it was: the user row keeps it, and the
    // SO row, which starts without it, does not gain it.
    const struct {
        const char* name;
        RoleofUser role;
        unsigned long triesBefore;
        unsigned long result;
        unsigned long remaining;
        uint32_t flagsBefore;
        uint32_t flagsAfter;
    } rows[] = {
        {"user, 3 left: count low", ROLE_USER, 4, KC_RV_PIN_INCORRECT, 3, kBaseFlags,
         kBaseFlags | kFlagUserPinCountLow},
        {"user, 1 left: final try too", ROLE_USER, 2, KC_RV_PIN_INCORRECT, 1, kBaseFlags,
         kBaseFlags | kFlagUserPinCountLow | kFlagUserPinFinalTry},
        {"user, locked now: final try gives way to locked", ROLE_USER, 1, KC_RV_PIN_LOCKED, 0,
         kBaseFlags | kFlagUserPinCountLow | kFlagUserPinFinalTry,
         kBaseFlags | kFlagUserPinCountLow | kFlagUserPinLocked},
        {"SO, 1 left", ROLE_SO, 2, KC_RV_PIN_INCORRECT, 1, kBaseFlags,
         kBaseFlags | kFlagSoPinCountLow | kFlagSoPinFinalTry},
        {"SO, locked now", ROLE_SO, 1, KC_RV_PIN_LOCKED, 0, kBaseFlags | kFlagSoPinFinalTry,
         kBaseFlags | kFlagSoPinLocked},
    };
    Open();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Written anew for each row, because the word the previous row left behind would otherwise
        // be the starting point.
        SetFlags(row.flagsBefore);
        (row.role == ROLE_USER ? Key().userTries : Key().soTries) = row.triesBefore;
        // No row expects 99, so a count that was not written would show.
        unsigned long remaining = 99;
        EXPECT_EQ(Verify(hDev, row.role, kWrongPin, &remaining), row.result);
        EXPECT_EQ(remaining, row.remaining);
        EXPECT_EQ(Flags(), row.flagsAfter);
    }
}

TEST_F(PinApiTest, LockedPinAnswersWithoutAPinCommand)
{
    Open();
    SetFlags(kBaseFlags);
    // With no tries left even the right PIN is refused. The count is queried first and decides
    // alone, for the change as well as for the verification.
    Key().userTries = 0;
    unsigned long remaining = 99;
    EXPECT_EQ(Verify(hDev, ROLE_USER, kUserPin, &remaining), KC_RV_PIN_LOCKED);
    EXPECT_EQ(remaining, 0UL);
    remaining = 99;
    EXPECT_EQ(Change(hDev, ROLE_USER, kUserPin, kNewPin, &remaining), KC_RV_PIN_LOCKED);
    EXPECT_EQ(remaining, 0UL);
    // Only the two tries queries reached the key: no PIN command, and the
    // flags word was neither read nor written.
    EXPECT_EQ(TakeSent(), (Shown{"0020800200", "0020800200"}));
    EXPECT_EQ(Key().calls, Shown{});
    EXPECT_EQ(Flags(), kBaseFlags);
}

TEST_F(PinApiTest, CancelledDialogLeavesTriesAndFlagsAlone)
{
    Open();
    SetFlags(kBaseFlags | kFlagUserPinCountLow);
    // A null PIN without the cache flag leads to the dialog, which is scripted here to be
    // cancelled.
    user.cancel();
    unsigned long remaining = 77;
    EXPECT_EQ(Verify(hDev, ROLE_USER, nullptr, &remaining), KC_RV_CANCEL);
    // The output keeps its old value on a cancel, although the key was asked for the tries.
    EXPECT_EQ(remaining, 77UL);
    EXPECT_EQ(TakeSent(), Shown{"0020800200"}) << "the flags word is not read either";
    // The dialog session is ended after a cancel too, so "begin" has its matching "end".
    EXPECT_EQ(user.shown(), (Shown{"begin " + std::to_string(slot()->dwSlotID) + " 1", "pin 0",
                                   "getpin", "end"}));
}

TEST_F(PinApiTest, FlagsWordOfV5KeysIsInFile2)
{
    // Adds file 0002 to the simulated key. Its 160 bytes leave room for the flags word, which
    // takes bytes 96 to 99.
    Open("ef = 3F00/3F12/0002 size=160 read=F1 write=F1\n");
    // The version text in the slot selects the file that holds the flags word, so it has to be in
    // place before the verification.
    std::strcpy(slot()->szCOSVersion, "V5");
    SetFlags(kBaseFlags);
    Key().userTries = 4;
    unsigned long remaining = 0;
    EXPECT_EQ(Verify(hDev, ROLE_USER, kWrongPin, &remaining), KC_RV_PIN_INCORRECT);
    // Four tries become three, the count-low case, so a single bit is set in this word.
    EXPECT_EQ(toHex(FileBytes(2, 96, 4)), "00000100");
    EXPECT_EQ(Flags(), kBaseFlags) << "file 0x40 is not the V5 key's record";
}

// --- Tries left, default-PIN state, external authentication ---------------------

TEST_F(PinApiTest, RemainTimesOfBothRoles)
{
    Open();
    // Different counts for the two roles, so that an answer for the wrong role would be noticed.
    Key().userTries = 5;
    Key().soTries = 7;
    unsigned long remaining = 0;
    EXPECT_EQ(KQGetPINRemainTimes(hDev, ROLE_USER, &remaining), KC_RV_OK);
    EXPECT_EQ(remaining, 5UL);
    EXPECT_EQ(KQGetPINRemainTimes(hDev, ROLE_SO, &remaining), KC_RV_OK);
    EXPECT_EQ(remaining, 7UL);
    // One query per call. The commands differ in their fourth byte, 02 for the user and 01 for the
    // SO.
    EXPECT_EQ(TakeSent(), (Shown{"0020800200", "0020800100"}));

    // A refusal is mapped and leaves the count alone.
    Key().triesAnswer = 0x6A88;
    remaining = 42;
    EXPECT_EQ(KQGetPINRemainTimes(hDev, ROLE_USER, &remaining), KC_RV_CARD_STATUS_BASE + 0x6A88);
    EXPECT_EQ(remaining, 42UL);
}

TEST_F(PinApiTest, DefaultPinChangedFollowsStatusByteOne)
{
    // In the last row the key would report a changed PIN, so the expected 0 can only come from the
    // refused status.
    const struct {
        const char* name;
        bool defaultChanged;
        unsigned long statusAnswer;
        unsigned long result;
        unsigned short changed;
    } rows[] = {
        {"changed", true, 0x9000, KC_RV_OK, 1},
        {"still the initial PIN", false, 0x9000, KC_RV_OK, 0},
        {"status refused: 0 and the status", true, 0x6A88, KC_RV_CARD_STATUS_BASE + 0x6A88, 0},
    };
    Open();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Key().defaultChanged = row.defaultChanged;
        Key().statusAnswer = row.statusAnswer;
        // Neither 0 nor 1, which proves that the flag is written in every row. A refusal sets it
        // to 0 here, whereas the tries query leaves its output alone.
        unsigned short changed = 7;
        EXPECT_EQ(KQIsDefaultPINChanged(hDev, ROLE_USER, &changed), row.result);
        EXPECT_EQ(changed, row.changed);
    }
    EXPECT_EQ(Key().calls, (Shown{"status 2", "status 2", "status 2"}));
}

TEST_F(PinApiTest, ExternAuthUsesTheModulesAuthentication)
{
    Open();
    EXPECT_EQ(KQExternAuth(hDev, 0x3F12), KC_RV_OK);
    // The call is handed on to the module's own authentication exactly once.
    EXPECT_EQ(Module().externAuthCalls, 1UL);
    EXPECT_EQ(LinesStartingWith("KeyCore|Enter KQExternAuth"),
              Shown{"KeyCore|Enter KQExternAuth hDev=" + Hex(hDev) + ",dwFID=0x3f12"});
}

// --- Change ---------------------------------------------------------------------

TEST_F(PinApiTest, NewPinOutsideTheLengthLimitsIsRefusedBeforeAnyCommand)
{
    Open();
    // Seventeen digits are one more than the longest PIN accepted, and kShortPin's five are one
    // fewer than the shortest. The last row has no old PIN, which does not excuse the new one from
    // the limits.
    const std::string tooLong(17, '7');
    const struct {
        const char* name;
        const char* oldPin;
        const char* newPin;
    } rows[] = {
        {"one short", kUserPin, kShortPin},
        {"one long", kUserPin, tooLong.c_str()},
        {"default PIN replaced by a short one", nullptr, kShortPin},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        unsigned long remaining = 33;
        EXPECT_EQ(Change(hDev, ROLE_USER, row.oldPin, row.newPin, &remaining),
                  KC_RV_ARGUMENTS_BAD);
        EXPECT_EQ(remaining, 33UL);
        EXPECT_EQ(TakeSent(), Shown{});
    }
    EXPECT_EQ(Key().calls, Shown{});
    EXPECT_EQ(user.shown(), Shown{});
}

TEST_F(PinApiTest, ChangedUserPinIsCachedAndNoLongerToBeChanged)
{
    Open();
    SetFlags(kBaseFlags | kFlagUserPinCountLow);
    unsigned long remaining = 0;
    EXPECT_EQ(Change(hDev, ROLE_USER, kUserPin, kNewPin, &remaining), KC_RV_OK);
    // The entry reads role, old PIN, new PIN.
    EXPECT_EQ(Key().calls, Shown{"change 2 135790 246801"});
    // The new PIN must replace the old one in the cache, or a later verification from the cache
    // would send a wrong PIN and cost a try.
    EXPECT_EQ(CachedPin(), kNewPin);
    // The low bit set at the start is gone as well, since a successful change proves the old PIN.
    EXPECT_EQ(Flags(), kBaseFlags & ~kFlagUserPinToBeChanged)
        << "the SO's to-be-changed bit stays";
    EXPECT_EQ(LinesStartingWith("KeyCore|Enter KQChangePIN"),
              Shown{"KeyCore|Enter KQChangePIN hDev=" + Hex(hDev) +
                    ",Role=2,dwOldPINLen=0x6,dwNewPINLen=0x6"});
}

// --- Unblocking -----------------------------------------------------------------

TEST_F(PinApiTest, UnlockOnAV34KeyAnswersNotSupported)
{
    Open();
    SetFlags(kBaseFlags | kFlagUserPinLocked);
    CachePin(kUserPin);
    unsigned long remaining = 0;
    EXPECT_EQ(KQUnlockUserPIN(hDev, PinBytes(kSoPin), 8, PinBytes(kNewPin), 6, &remaining),
              KC_RV_NOT_SUPPORTED);
    // The unlock command does reach the key; it is the key's answer that becomes "not supported".
    // The entry shows role 2 being unlocked by role 1, then both PINs.
    EXPECT_EQ(Key().calls, Shown{"unlock 2 1 97531864 246801"});
    EXPECT_EQ(remaining, 8UL) << "the SO PIN's tries";
    // A failed unlock changes neither the flags nor the cached PIN.
    EXPECT_EQ(Flags(), kBaseFlags | kFlagUserPinLocked);
    EXPECT_EQ(CachedPin(), kUserPin);

    // A module without the slot answers the same.
    g_ExternDevRefFunction[0].SCardUnlockPIN = nullptr;
    EXPECT_EQ(KQUnlockUserPIN(hDev, PinBytes(kSoPin), 8, nullptr, 0, &remaining),
              KC_RV_NOT_SUPPORTED);

    // A new user PIN outside the limits goes no further than the check.
    TakeSent();
    // The module's unlock function is still null from the step above, yet the result is a bad
    // argument: the length check comes before the function is looked up.
    EXPECT_EQ(KQUnlockUserPIN(hDev, PinBytes(kSoPin), 8, PinBytes(kShortPin), 5, &remaining),
              KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(TakeSent(), Shown{});
}

TEST_F(PinApiTest, SuccessfulUnlockResetsTheUserFlagsAndCachesTheNewPin)
{
    Open();
    slot()->sUnlockConfirm = 1;
    Key().unlockAnswer = 0x9000;
    const uint32_t userLockedOut = kFlagUserPinCountLow | kFlagUserPinFinalTry | kFlagUserPinLocked;
    // The reverse of the expected result: the user's to-be-changed bit is off, and the three user
    // bits and the SO's low bit are on. The unlock has to set the first and clear the other four,
    // the SO's because its PIN was accepted.
    SetFlags((kBaseFlags & ~kFlagUserPinToBeChanged) | userLockedOut | kFlagSoPinCountLow);
    unsigned long remaining = 0;
    EXPECT_EQ(KQUnlockUserPIN(hDev, PinBytes(kSoPin), 8, PinBytes(kNewPin), 6, &remaining), KC_RV_OK);
    EXPECT_EQ(remaining, 8UL);
    EXPECT_EQ(Flags(), kBaseFlags) << "user to be changed, no low, final or locked bits";
    EXPECT_EQ(CachedPin(), kNewPin);
    // Both PINs were passed in, so the dialog session shows a waiting notice and does not ask for
    // a PIN.
    EXPECT_EQ(user.shown(), (Shown{"begin " + std::to_string(slot()->dwSlotID) + " 1",
                                   std::string("waiting 4 ") + kShowInfo, "waiting-finish",
                                   "end"}));
}

// --- The flag update on its own -------------------------------------------------

TEST_F(PinApiTest, FlagUpdateWritesOnlyWhenTheWordChanges)
{
    Open();
    SetFlags(kBaseFlags);
    // A status that says nothing about the PIN: the word is read, not written.
    EXPECT_EQ(kq::api::UpdatePinFlags(hDev, ROLE_USER, 0x6A88, 3, PIN_OP_VERIFY), KC_RV_OK);
    const Shown sent = TakeSent();
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(sent.empty());
    // 00D6 begins an UPDATE BINARY command, the write that must not occur.
    for (const std::string& apdu : sent)
        EXPECT_NE(apdu.substr(0, 4), "00D6") << apdu;

    // A record the key cannot give: 0x80000215, nothing written, and the
    // PIN command's result is what the key said about the PIN.
    const auto triesOnly = service.intercept;
    // Only READ BINARY, instruction B0, is answered with 6A82, file not found. Other commands go
    // on to the saved handler, so the tries query still works.
    service.intercept = [&](const Bytes& cmd, Bytes& answer) {
        if (cmd.size() >= 2 && cmd[1] == 0xB0) {
            answer = {0x6A, 0x82};
            return true;
        }
        return triesOnly(cmd, answer);
    };
    // Status 63C1 means a wrong PIN with one try left, which would normally change the word, but
    // the failed read stops the update.
    EXPECT_EQ(kq::api::UpdatePinFlags(hDev, ROLE_USER, 0x63C1, 1, PIN_OP_VERIFY),
              KC_RV_FILE_READ_FAILED);
    Key().userTries = 3;
    unsigned long remaining = 0;
    // The failed flags update does not replace the PIN result: three tries become two and the
    // caller sees an incorrect PIN.
    EXPECT_EQ(Verify(hDev, ROLE_USER, kWrongPin, &remaining), KC_RV_PIN_INCORRECT);
    EXPECT_EQ(remaining, 2UL);
    for (const std::string& apdu : TakeSent())
        EXPECT_NE(apdu.substr(0, 4), "00D6") << apdu;
    // The handler refers to a local of this test, so it must be taken out before the test returns.
    service.intercept = triesOnly;
    EXPECT_EQ(Flags(), kBaseFlags);
}

} // namespace
} // namespace kctest
