// The PIN procedures against a simulated key whose PIN slots are scripted
// here, a PIN cache double and a scripted user behind the UI server's rules
// (kqtest::PinDialogUser). In process, the UI pointers call that user
// directly; one test goes through the built libkquiapi.so to the UI server
// double.
#include "tests/clientlibs/TestSupport.h"
#include "tests/clientlibs/UiServerDouble.h"
#include "tests/keycore/DeviceLayerFixture.h"
#include "tests/keycore/pin/InProcessUi.h"

#include "common/uilibfun.h"
#include "keycore/ResultCodes.h"
#include "keycore/pin/PinProcedures.h"
#include "keycore/pin/ProtectedPIN.h"

#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>

namespace kctest {
namespace {

using kqtest::PinDialogUser;
using Shown = std::vector<std::string>;

// What the procedures report as remaining tries when the key's answer carries no count. Cut to 32
// bits for the retry dialog it shows up as 4294967295.
constexpr unsigned long kUnknown = ~0UL;
// The PINs are distinct digit strings so that TearDown can search the log for each of them. The
// user PINs have six digits, the shortest length OpenWith allows.
const char kUserPin[] = "135790";
const char kNewPin[] = "246801";
const char kSoPin[] = "97531864";
const char kWrongPin[] = "864209";
// OpenWith stores this in the slot, and the tests expect it back unchanged behind the type number
// of each waiting dialog.
const char kShowInfo[] = "DisplayKey.gif|300|300|";

// A null PIN is written as "(default)", which keeps a call made without an old PIN apart from one
// made with an empty PIN in the recorded calls.
std::string Plain(CProtectedPIN* pin)
{
    if (pin == nullptr)
        return "(default)";
    std::string s;
    for (unsigned long i = 0; i < pin->GetLength(); ++i)
        s += static_cast<char>((*pin)[i]);
    return s;
}

// --- The key's PIN slots -----------------------------------------------------

struct KeyScript {
    std::string userPin = kUserPin;
    std::string soPin = kSoPin;
    // Both counts start at the value that Check restores after a correct PIN.
    unsigned long userTries = 6;
    unsigned long soTries = 8;
    // KeyPinStatus reports this as its second status byte. When false, the user PIN gets the
    // dialog that sets a first PIN, and the SO PIN gets no dialog at all.
    bool defaultChanged = true;
    std::deque<unsigned long> answers; ///< forced answers of the next PIN commands
    Shown calls;                       ///< "verify 2 <pin>", "change 2 <old> <new>", ...
};
// Global because the function table takes plain function pointers, which cannot carry a fixture.
// SetUp replaces it, so no script leaks into the next test.
KeyScript g_key;

// Takes one scripted answer per command, in order. With none left it returns false and does not
// write sw, which KeyUnlock relies on for its default of 0x9000. A forced answer bypasses Check,
// so the PINs and try counts stay as they were.
bool Forced(unsigned long* sw)
{
    if (g_key.answers.empty())
        return false;
    *sw = g_key.answers.front();
    g_key.answers.pop_front();
    return true;
}

// Role 2 is the user and any other role is treated as the SO. A wrong PIN costs one try and the
// answer carries what is left: from 6 tries it returns 0x63C5, and the last try returns 0x63C0.
unsigned long Check(unsigned char role, const std::string& pin)
{
    unsigned long& tries = role == 2 ? g_key.userTries : g_key.soTries;
    // Tested before the PIN is compared, so even the right PIN is refused once the count has
    // reached zero.
    if (tries == 0)
        return 0x6983;
    if (pin == (role == 2 ? g_key.userPin : g_key.soPin)) {
        tries = role == 2 ? 6 : 8;
        return 0x9000;
    }
    --tries;
    return 0x63C0 | tries;
}

unsigned long KeyVerify(long, unsigned char role, CProtectedPIN* pin)
{
    // Recorded before the answer is chosen, so refused commands appear in the list too.
    g_key.calls.push_back("verify " + std::to_string(role) + " " + Plain(pin));
    unsigned long sw = 0;
    return Forced(&sw) ? sw : Check(role, Plain(pin));
}

unsigned long KeyChange(long, unsigned char role, CProtectedPIN* oldPin, CProtectedPIN* newPin)
{
    g_key.calls.push_back("change " + std::to_string(role) + " " + Plain(oldPin) + " " +
                          Plain(newPin));
    unsigned long sw = 0;
    if (Forced(&sw))
        return sw;
    // A missing old PIN is accepted without a check and leaves the try count alone.
    sw = oldPin == nullptr ? 0x9000 : Check(role, Plain(oldPin));
    // Only a user PIN change is remembered, and only when the answer was not forced. The SO PIN
    // therefore stays the same for later table rows.
    if (sw == 0x9000 && role == 2)
        g_key.userPin = Plain(newPin);
    return sw;
}

unsigned long KeyUnlock(long, unsigned char role, unsigned char by, CProtectedPIN* soPin,
                        CProtectedPIN* newPin)
{
    g_key.calls.push_back("unlock " + std::to_string(role) + " " + std::to_string(by) + " " +
                          Plain(soPin) + " " + Plain(newPin));
    unsigned long sw = 0x9000;
    // The result can be ignored because sw already holds success when nothing is forced.
    Forced(&sw);
    return sw;
}

unsigned long KeyPinStatus(long, unsigned char role, unsigned char* status)
{
    g_key.calls.push_back("status " + std::to_string(role));
    status[0] = 0;
    status[1] = g_key.defaultChanged ? 1 : 0;
    return 0x9000;
}

// --- The PIN cache -----------------------------------------------------------

struct CacheScript {
    std::string pin;              ///< empty: nothing cached
    unsigned long getAnswer = 0;  ///< non-zero: the lookup's answer
    Shown calls;
};
CacheScript g_cache;

unsigned long CacheGet(long, CProtectedPIN* pin)
{
    g_cache.calls.push_back("get");
    // A failing cache is still recorded as asked, but the caller's PIN object is left unchanged.
    if (g_cache.getAnswer != 0)
        return g_cache.getAnswer;
    if (g_cache.pin.empty())
        return KC_RV_SW_6A82;
    // Empties the caller's object first, as AddChar would otherwise add to whatever it already
    // held.
    pin->Clear(0);
    for (char c : g_cache.pin)
        pin->AddChar(static_cast<unsigned char>(c));
    return 0;
}

unsigned long CacheSet(long, CProtectedPIN* pin)
{
    // A null PIN empties the cache and is recorded as "clear". An empty stored string then makes
    // the next CacheGet answer that nothing is cached.
    g_cache.pin = pin != nullptr ? Plain(pin) : "";
    g_cache.calls.push_back(pin != nullptr ? "set " + g_cache.pin : "clear");
    return 0;
}

// --- Fixture -------------------------------------------------------------------

class PinProcedureTest : public DeviceLayerTest
{
protected:
    void SetUp() override
    {
        DeviceLayerTest::SetUp();
        g_key = KeyScript{};
        g_cache = CacheScript{};
        DevRefFunctionTable& row = g_ExternDevRefFunction[0];
        row.SCardVerifyPIN = KeyVerify;
        row.SCardChangePIN = KeyChange;
        row.SCardUnlockPIN = KeyUnlock;
        row.SCardGetPINStatus = KeyPinStatus;
        // Saved before the double is installed, so that TearDown can put the process-wide cache
        // functions back.
        m_savedCache = kq::pin::PinCache();
        kq::pin::PinCache() = {CacheGet, CacheSet};
        BindInProcessUi(&user);
        OpenWith("KQKMPV3 V3.4 USB Key");
    }

    void TearDown() override
    {
        // No test may leave a PIN in the log, either as text or as the hex of its bytes. "1234567"
        // is listed because one change test uses it as the new SO PIN.
        for (const std::string& line : LoggedLines()) {
            for (const std::string pin : {kUserPin, kNewPin, kSoPin, kWrongPin, "1234567"}) {
                EXPECT_EQ(line.find(pin), std::string::npos) << line;
                const std::string hex =
                    toHex(Bytes(reinterpret_cast<const uint8_t*>(pin.data()),
                                reinterpret_cast<const uint8_t*>(pin.data()) + pin.size()));
                EXPECT_EQ(line.find(hex), std::string::npos) << line;
            }
        }
        // This sees only the user object as it stands at the end. Tests that replace the user for
        // each row must check the violations inside their loop.
        EXPECT_EQ(user.violations(), Shown{}) << "requests the UI server would refuse";
        kq::pin::PinCache() = m_savedCache;
        UnbindUi();
        // The interceptor captures this fixture, so it must not stay installed once the fixture is
        // gone.
        service.intercept = nullptr;
        if (hDev != 0)
            NDClose(hDev);
        DeviceLayerTest::TearDown();
    }

    // Can be called again within a test to switch models: the old handle is closed first and the
    // slot settings are written anew. Anything a test sets in the slot, such as a confirmation
    // flag, has to come after this call.
    void OpenWith(const std::string& model)
    {
        if (hDev != 0)
            NDClose(hDev);
        hDev = OpenKey(model);
        ASSERT_NE(hDev, 0);
        // These limits decide the edge cases in the change tests, where new PINs of 5 and 17
        // digits are refused.
        slot()->config.dwMinPinLen = 6;
        slot()->config.dwMaxPinLen = 16;
        slot()->config.dwUIFlag = 1;
        std::strcpy(slot()->szShowInfo, kShowInfo);
        // The tests set "V5" themselves when they need the path that first asks the key whether
        // the PIN state already holds.
        std::strcpy(slot()->szCOSVersion, "V3");
        // The key's tries (00 20 80 role) and the PIN set-time file.
        service.intercept = [this](const Bytes& cmd, Bytes& answer) {
            // Answers the query for the tries left from the same counts that Check uses, so 5
            // tries give 63 C5. The query itself does not use up a try.
            if (cmd.size() >= 4 && cmd[1] == 0x20 && cmd[2] == 0x80) {
                const unsigned long tries = cmd[3] == 2 ? g_key.userTries : g_key.soTries;
                answer = {0x63, static_cast<uint8_t>(0xC0 | tries)};
                return true;
            }
            if (cmd.size() >= 7 && cmd[1] == 0xA4 && cmd[5] == 0x02 && cmd[6] == 0xC0) {
                answer = {0x90, 0x00};
                return true;
            }
            // Writes are kept whole, header included, so that a test can check the offset, length
            // and text of the set time.
            if (cmd.size() >= 2 && cmd[1] == 0xD6) {
                written.push_back(Bytes(cmd.begin(), cmd.end()));
                answer = {0x90, 0x00};
                return true;
            }
            // File 8 opens only in the PIN-verified state.
            if (cmd.size() >= 7 && cmd[1] == 0xA4 && cmd[5] == 0x00 && cmd[6] == 0x08 &&
                securityInPinLevel) {
                answer = {0x90, 0x00};
                return true;
            }
            // One data byte followed by the success status, enough for the read that comes after
            // selecting file 8.
            if (cmd.size() >= 2 && cmd[1] == 0xB0 && securityInPinLevel) {
                answer = {0x00, 0x90, 0x00};
                return true;
            }
            return false;
        };
        // Drops the commands sent while opening the key, so a later TakeSent shows only what the
        // test itself caused.
        TakeSent();
    }

    // The handle is the address of the slot, so this is valid only while hDev is open.
    _SlotInfo* slot() const { return reinterpret_cast<_SlotInfo*>(hDev); }

    // A null pin reaches the procedure as a null pointer, while "" becomes a PIN object of length
    // zero. The tests use both forms and expect the cache or the dialog to supply the PIN either
    // way.
    unsigned long Verify(RoleofUser role, const char* pin, unsigned long* remaining,
                         short useCache = 0)
    {
        std::unique_ptr<CProtectedPIN> p;
        if (pin != nullptr)
            p = std::make_unique<CProtectedPIN>(
                reinterpret_cast<unsigned char*>(const_cast<char*>(pin)), std::strlen(pin));
        return SCardVerifyPIN_Proc(hDev, role, p.get(), remaining, useCache);
    }

    // Always passes two PIN objects, even for empty strings, so it exercises the path for given
    // PINs. The dialog tests call SCardChangePIN_Proc directly with null pointers instead.
    unsigned long Change(RoleofUser role, const std::string& oldPin, const std::string& newPin,
                         unsigned long* remaining)
    {
        CProtectedPIN o;
        CProtectedPIN n;
        for (char c : oldPin)
            o.AddChar(static_cast<unsigned char>(c));
        for (char c : newPin)
            n.AddChar(static_cast<unsigned char>(c));
        return SCardChangePIN_Proc(hDev, role, &o, &n, remaining);
    }

    long hDev = 0;
    PinDialogUser user;
    std::vector<Bytes> written; ///< UPDATE BINARY commands the key took
    bool securityInPinLevel = false;
    kq::pin::PinCacheFunctions m_savedCache{};
};

// --- Verification with the caller's PIN ---------------------------------------

TEST_F(PinProcedureTest, VerifyWithGivenPinKeepsCacheAndTriesInStep)
{
    const struct {
        const char* name;
        RoleofUser role;
        unsigned long keyAnswer; // 0: the key checks the PIN
        const char* pin;
        unsigned long status;
        unsigned long remaining;
        Shown cache;
        unsigned long authentications;
    } rows[] = {
        {"right user PIN is cached", ROLE_USER, 0, kUserPin, 0x9000, kUnknown,
         {"set 135790"}, 0},
        {"wrong user PIN", ROLE_USER, 0x63C2, kWrongPin, 0x63C2, 2, {"clear"}, 1},
        {"last try used", ROLE_USER, 0x63C0, kWrongPin, 0x63C0, 0, {"clear"}, 1},
        {"blocked", ROLE_USER, 0x6983, kWrongPin, 0x6983, 0, {"clear"}, 1},
        {"other refusal passes through", ROLE_USER, 0x6A88, kUserPin, 0x6A88, kUnknown, {}, 1},
        {"SO PIN is never cached", ROLE_SO, 0, kSoPin, 0x9000, kUnknown, {}, 0},
        {"wrong SO PIN", ROLE_SO, 0x63C5, kWrongPin, 0x63C5, 5, {}, 1},
    };
    // The key's answer decides both outputs. 0x63C2 gives 2 remaining and clears the cached user
    // PIN; 0x6983 counts as 0 remaining; 0x6A88 says nothing about the PIN, so the count is
    // unknown and the cache is left alone. SO rows expect no cache call at all.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        g_cache = CacheScript{};
        g_key.answers.clear();
        if (row.keyAnswer != 0)
            g_key.answers.push_back(row.keyAnswer);
        Module().externAuthCalls = 0;
        // Starts at a value that no row expects, so a procedure that forgot to write the count
        // would be caught.
        unsigned long remaining = 12345;
        EXPECT_EQ(Verify(row.role, row.pin, &remaining, 1), row.status);
        EXPECT_EQ(remaining, row.remaining);
        EXPECT_EQ(g_cache.calls, row.cache);
        EXPECT_EQ(Module().externAuthCalls, row.authentications)
            << "authentication is redone after every failed verification";
    }
    EXPECT_EQ(user.shown(), Shown{}) << "no dialog for a given PIN";
}

TEST_F(PinProcedureTest, VerifyTakesTheCachedPin)
{
    // A "V3" key: the cached PIN is sent and cached again.
    g_cache.pin = kUserPin;
    unsigned long remaining = 0;
    EXPECT_EQ(Verify(ROLE_USER, nullptr, &remaining, 1), 0x9000UL);
    EXPECT_EQ(g_key.calls, Shown{"verify 2 135790"});
    // The PIN is stored again after it passes, although it came from the cache, so a lookup and a
    // store are both expected.
    EXPECT_EQ(g_cache.calls, (Shown{"get", "set 135790"}));
    EXPECT_EQ(user.shown(), Shown{});

    // A "V5" key already in the PIN-verified state: nothing is sent.
    std::strcpy(slot()->szCOSVersion, "V5");
    // Makes the interceptor accept the selection of file 8 and the read after it, which is how the
    // procedure learns that verification is not needed.
    securityInPinLevel = true;
    g_key.calls.clear();
    EXPECT_EQ(Verify(ROLE_USER, "", &remaining, 1), 0x9000UL);
    EXPECT_EQ(g_key.calls, Shown{});

    // A failed cache answers 0x30 before anything else.
    g_cache.getAnswer = KC_RV_DEVICE_ERROR;
    EXPECT_EQ(Verify(ROLE_USER, nullptr, &remaining, 1), KC_RV_DEVICE_ERROR);
    EXPECT_EQ(g_key.calls, Shown{});
    EXPECT_EQ(user.shown(), Shown{});
}

TEST_F(PinProcedureTest, WrongCachedPinIsDroppedAndTheUserAsked)
{
    // The key refuses this PIN through Check, not through a forced answer. The user did not type
    // it, so the dialog opens fresh with "pin 0" and shows no retry message.
    g_cache.pin = kWrongPin;
    user.enter(kUserPin);
    unsigned long remaining = 0;
    EXPECT_EQ(Verify(ROLE_USER, nullptr, &remaining, 1), 0x9000UL);
    EXPECT_EQ(g_key.calls, (Shown{"verify 2 864209", "verify 2 135790"}));
    EXPECT_EQ(g_cache.calls, (Shown{"get", "clear", "set 135790"}));
    EXPECT_EQ(user.shown(),
              (Shown{"begin " + std::to_string(keyId) + " 1", "pin 0", "getpin", "finish 0", "end"}));
}

// --- The verify dialog ---------------------------------------------------------

TEST_F(PinProcedureTest, DialogAsksAgainWithTheTriesLeft)
{
    // Only the first try is forced. The second finds the queue empty, goes through Check and
    // passes because the PIN is right.
    g_key.answers = {0x63C4};
    user.enter(kWrongPin).enter(kUserPin);
    unsigned long remaining = 0;
    EXPECT_EQ(Verify(ROLE_USER, nullptr, &remaining), 0x9000UL);
    EXPECT_EQ(user.shown(), (Shown{"begin " + std::to_string(keyId) + " 1", "pin 0", "getpin",
                                   "retry 4", "getpin", "finish 0", "end"}));
    EXPECT_EQ(g_cache.calls, (Shown{"clear", "set 135790"})) << "no lookup without bUseCache";
    EXPECT_EQ(remaining, kUnknown) << "the count of the wrong try is stale once the PIN passed";
}

TEST_F(PinProcedureTest, DialogEndings)
{
    const struct {
        const char* name;
        RoleofUser role;
        std::function<void(PinDialogUser&)> script;
        std::deque<unsigned long> keyAnswers;
        unsigned long status;
        unsigned long remaining;
        // The number after "finish" tells the dialog how it ended: 2 for a locked PIN and 1 for
        // another refusal here. After the key is pulled out no "end" is expected, as the session
        // is already gone.
        Shown tail; // after "begin" and "pin <type>"
    } rows[] = {
        {"cancel", ROLE_USER, [](PinDialogUser& u) { u.cancel(); }, {}, KC_RV_CANCEL, kUnknown,
         {"getpin", "end"}},
        {"dialog times out", ROLE_SO, [](PinDialogUser& u) { u.timeOut(3); }, {}, KC_RV_CANCEL,
         kUnknown, {"getpin", "end"}},
        {"key pulled out", ROLE_USER, [](PinDialogUser& u) { u.keyRemoved(); }, {},
         KC_RV_DEVICE_REMOVED, kUnknown, {"getpin"}},
        {"retry cancelled", ROLE_USER,
         [](PinDialogUser& u) { u.enter(kWrongPin).retry(false); }, {0x63C1}, KC_RV_CANCEL, 1,
         {"getpin", "retry 1", "end"}},
        {"locked", ROLE_USER, [](PinDialogUser& u) { u.enter(kWrongPin); }, {0x6983}, 0x6983, 0,
         {"getpin", "finish 2", "end"}},
        {"other refusal", ROLE_SO, [](PinDialogUser& u) { u.enter(kSoPin); }, {0x6A88}, 0x6A88,
         kUnknown, {"getpin", "finish 1", "end"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PinDialogUser fresh;
        // Assigning to the member keeps its address, which the bound UI pointers use. Each row
        // thus starts with an empty record without binding again.
        user = fresh;
        row.script(user);
        g_key.answers = row.keyAnswers;
        unsigned long remaining = 0;
        EXPECT_EQ(Verify(row.role, "", &remaining), row.status);
        EXPECT_EQ(remaining, row.remaining);
        Shown expected = {"begin " + std::to_string(keyId) + " 1",
                          std::string("pin ") + (row.role == ROLE_USER ? "0" : "1")};
        expected.insert(expected.end(), row.tail.begin(), row.tail.end());
        EXPECT_EQ(user.shown(), expected);
        // Checked for each row, because the next assignment to user throws the record away.
        EXPECT_EQ(user.violations(), Shown{});
    }
}

TEST_F(PinProcedureTest, WithoutUiNothingIsSent)
{
    // TearDown unbinds once more, which only sets the same pointers to null again.
    UnbindUi();
    unsigned long remaining = 0;
    EXPECT_EQ(Verify(ROLE_USER, nullptr, &remaining), KC_RV_UI_FAILED);
    EXPECT_EQ(SCardChangePIN_Proc(hDev, ROLE_USER, nullptr, nullptr, &remaining), KC_RV_UI_FAILED);
    EXPECT_EQ(g_key.calls, Shown{});
    // Not even the query for the tries left may reach the key when there is no UI to ask for a
    // PIN.
    EXPECT_EQ(TakeSent(), std::vector<std::string>{});
}

// --- Confirmation on the key ----------------------------------------------------

TEST_F(PinProcedureTest, VerifyConfirmationOnlyNearTheLimit)
{
    slot()->sVerifyConfirm = 1;
    // Confirmation is asked for from 1 up to this many tries. With 5 left the key is used at once,
    // with 2 left the waiting dialog appears, and with 0 left there is nothing to confirm.
    slot()->ullConfirmThreshold = 2;
    const std::string begin = "begin " + std::to_string(keyId) + " 1";
    const struct {
        const char* name;
        RoleofUser role;
        unsigned long tries;
        Shown shown;
    } rows[] = {
        {"5 tries left", ROLE_USER, 5, {}},
        {"2 tries left", ROLE_USER, 2,
         {begin, std::string("waiting 2 ") + kShowInfo, "waiting-finish", "end"}},
        {"SO, 1 try left", ROLE_SO, 1,
         {begin, std::string("waiting 8 ") + kShowInfo, "waiting-finish", "end"}},
        {"none left", ROLE_USER, 0, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PinDialogUser fresh;
        user = fresh;
        (row.role == ROLE_USER ? g_key.userTries : g_key.soTries) = row.tries;
        // Forced so that each row ends in success. With no tries left, Check would otherwise
        // answer 0x6983, and the row is only about the dialog.
        g_key.answers = {0x9000};
        unsigned long remaining = 0;
        EXPECT_EQ(Verify(row.role, row.role == ROLE_USER ? kUserPin : kSoPin, &remaining),
                  0x9000UL);
        EXPECT_EQ(user.shown(), row.shown);
    }

    // Inside the verify dialog the waiting dialog shares its session.
    PinDialogUser fresh;
    user = fresh;
    user.enter(kUserPin);
    // One try is within the threshold, so the confirmation must appear between "getpin" and
    // "finish", with a single "begin" and a single "end" around both dialogs.
    g_key.userTries = 1;
    g_key.answers = {0x9000};
    unsigned long remaining = 0;
    EXPECT_EQ(Verify(ROLE_USER, nullptr, &remaining), 0x9000UL);
    EXPECT_EQ(user.shown(), (Shown{begin, "pin 0", "getpin", std::string("waiting 2 ") + kShowInfo,
                                   "waiting-finish", "finish 0", "end"}));
}

// --- Change ---------------------------------------------------------------------

TEST_F(PinProcedureTest, ChangeWithGivenPins)
{
    const struct {
        const char* name;
        RoleofUser role;
        std::string oldPin;
        // The rows with 5 and 17 digits lie just outside the allowed range of 6 to 16. An empty
        // new PIN with an old one given is refused as well, while an empty old PIN reaches the key
        // as a null pointer, recorded as "(default)".
        std::string newPin;
        unsigned long keyAnswer;
        unsigned long status;
        unsigned long remaining;
        Shown key;
        Shown cache;
    } rows[] = {
        {"user PIN changed and cached", ROLE_USER, kUserPin, kNewPin, 0, 0x9000, kUnknown,
         {"change 2 135790 246801"}, {"set 246801"}},
        {"no old PIN: the default PIN", ROLE_USER, "", kNewPin, 0, 0x9000, kUnknown,
         {"change 2 (default) 246801"}, {"set 246801"}},
        {"wrong old PIN", ROLE_USER, kWrongPin, kNewPin, 0x63C3, 0x63C3, 3,
         {"change 2 864209 246801"}, {"clear"}},
        {"locked", ROLE_USER, kWrongPin, kNewPin, 0x6983, 0x6983, 0, {"change 2 864209 246801"},
         {"clear"}},
        {"SO PIN not cached", ROLE_SO, kSoPin, "1234567", 0, 0x9000, kUnknown,
         {"change 1 97531864 1234567"}, {}},
        {"new PIN one short", ROLE_USER, kUserPin, "12345", 0, KC_RV_ARGUMENTS_BAD, kUnknown, {},
         {}},
        {"new PIN one long", ROLE_USER, kUserPin, std::string(17, '7'), 0, KC_RV_ARGUMENTS_BAD,
         kUnknown, {}, {}},
        {"old PIN only", ROLE_USER, kUserPin, "", 0, KC_RV_ARGUMENTS_BAD, kUnknown, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        g_key.calls.clear();
        // Needed because a successful row stores its new PIN in the script, and the next row would
        // then fail with the usual old PIN.
        g_key.userPin = kUserPin;
        g_key.answers.clear();
        if (row.keyAnswer != 0)
            g_key.answers.push_back(row.keyAnswer);
        g_cache = CacheScript{};
        // Discards the previous row's commands, so the check below for no traffic concerns this
        // row alone.
        TakeSent();
        unsigned long remaining = 0;
        EXPECT_EQ(Change(row.role, row.oldPin, row.newPin, &remaining), row.status);
        EXPECT_EQ(remaining, row.remaining);
        EXPECT_EQ(g_key.calls, row.key);
        EXPECT_EQ(g_cache.calls, row.cache);
        if (row.status == KC_RV_ARGUMENTS_BAD) {
            EXPECT_EQ(TakeSent(), std::vector<std::string>{}) << "refused before any command";
        }
    }
    EXPECT_EQ(user.shown(), Shown{});
}

TEST_F(PinProcedureTest, SetDialogOnADefaultUserPinWritesTheSetTime)
{
    const struct {
        const char* model;
        bool timeWritten;
    } rows[] = {
        {"KQKMPV3 V3.4 USB Key", true}, // device type 0x12
        {"VORAX 2 USB Key", false},     // device type 2
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.model);
        // Reopens the key as the row's model, since the device type decides whether the set time
        // is written.
        OpenWith(row.model);
        slot()->sChangeConfirm = 1;
        const std::string begin = "begin " + std::to_string(keyId) + " 1";
        // The user PIN still has its default value, so the dialog is type 5 and asks only for a
        // new PIN. The key then gets the change without an old PIN.
        g_key.defaultChanged = false;
        g_key.calls.clear();
        written.clear();
        PinDialogUser fresh;
        user = fresh;
        // The first entry is the old PIN, left empty because this dialog does not ask for it.
        user.enter("", kNewPin);
        unsigned long remaining = 0;
        EXPECT_EQ(SCardChangePIN_Proc(hDev, ROLE_USER, nullptr, nullptr, &remaining), 0x9000UL);
        EXPECT_EQ(g_key.calls, (Shown{"status 2", "change 2 (default) 246801"}));
        EXPECT_EQ(user.shown(), (Shown{begin, "pin 5", "getpin",
                                       std::string("waiting 10 ") + kShowInfo, "waiting-finish",
                                       "finish 0", "end"}));
        EXPECT_EQ(g_cache.pin, kNewPin);
        if (!row.timeWritten) {
            EXPECT_TRUE(written.empty());
            continue;
        }
        ASSERT_EQ(written.size(), 1U);
        const Bytes& cmd = written[0];
        // An UPDATE BINARY at offset 8 with 0x20 bytes of data, which is why the text after the
        // five header bytes must be 32 long.
        EXPECT_EQ(toHex(Bytes(cmd.begin(), cmd.begin() + 5)), "00D6000820");
        const std::string text(cmd.begin() + 5, cmd.end());
        ASSERT_EQ(text.size(), 32U);
        // "YYYY/MM/DD hh:mm:ss.ms", zero-filled.
        EXPECT_EQ(text[4], '/');
        EXPECT_EQ(text[7], '/');
        EXPECT_EQ(text[10], ' ');
        EXPECT_EQ(text[13], ':');
        EXPECT_EQ(text[19], '.');
        // The time is shorter than the 32-byte field, so the last byte must be fill.
        EXPECT_EQ(text.back(), '\0');
    }
}

TEST_F(PinProcedureTest, SoPinWithItsDefaultCannotBeChangedInTheDialog)
{
    g_key.defaultChanged = false;
    unsigned long remaining = 0;
    // The session is opened and closed again and the PIN status is read, but neither a dialog nor
    // a change command follows.
    EXPECT_EQ(SCardChangePIN_Proc(hDev, ROLE_SO, nullptr, nullptr, &remaining), KC_RV_UI_FAILED);
    EXPECT_EQ(user.shown(), (Shown{"begin " + std::to_string(keyId) + " 1", "end"}))
        << "no PIN dialog";
    EXPECT_EQ(g_key.calls, Shown{"status 1"});
}

TEST_F(PinProcedureTest, ChangeDialogOutcomes)
{
    const struct {
        const char* name;
        RoleofUser role;
        std::deque<unsigned long> keyAnswers;
        int entries;
        unsigned long status;
        unsigned long remaining;
        // Besides the endings seen in the verify dialog, "finish 3" follows a cancel on the key or
        // a lost key, and "finish 4" a timeout there.
        Shown tail; // after "pin <type>" and the first "getpin"
    } rows[] = {
        {"new PIN refused, then taken", ROLE_USER, {0x6884, 0x9000}, 2, 0x9000, kUnknown,
         {"retry 4294967295", "getpin", "finish 0", "end"}},
        {"wrong old PIN, then right", ROLE_USER, {0x63C2, 0x9000}, 2, 0x9000, 2,
         {"retry 2", "getpin", "finish 0", "end"}},
        {"locked", ROLE_SO, {0x63C0}, 1, 0x63C0, 0, {"finish 2", "end"}},
        {"cancelled on the key", ROLE_USER, {0x6202}, 1, 0x6202, kUnknown, {"finish 3", "end"}},
        {"key unreachable", ROLE_USER, {KC_RV_DEVICE_ERROR}, 1, KC_RV_DEVICE_ERROR, kUnknown,
         {"finish 3", "end"}},
        {"timed out on the key", ROLE_USER, {0x6201}, 1, 0x6201, kUnknown, {"finish 4", "end"}},
        {"other refusal", ROLE_USER, {0x6A80}, 1, 0x6A80, kUnknown, {"finish 1", "end"}},
    };
    // 0x6884 refuses the new PIN and carries no count, so the retry shows the unknown value cut to
    // 32 bits. In the row with 0x63C2, the count 2 is still reported after the second try
    // succeeds, whereas the verify dialog goes back to unknown.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PinDialogUser fresh;
        user = fresh;
        // Each "getpin" uses up one entry, so a row with one retry needs two. The entries can be
        // the same because the forced answers decide the outcome.
        for (int i = 0; i < row.entries; ++i)
            user.enter(row.role == ROLE_USER ? kUserPin : kSoPin, kNewPin);
        g_key.answers = row.keyAnswers;
        g_key.calls.clear();
        unsigned long remaining = 0;
        EXPECT_EQ(SCardChangePIN_Proc(hDev, row.role, nullptr, nullptr, &remaining), row.status);
        EXPECT_EQ(remaining, row.remaining);
        Shown expected = {"begin " + std::to_string(keyId) + " 1",
                          std::string("pin ") + (row.role == ROLE_USER ? "2" : "3"), "getpin"};
        expected.insert(expected.end(), row.tail.begin(), row.tail.end());
        EXPECT_EQ(user.shown(), expected);
        EXPECT_EQ(user.violations(), Shown{});
    }
}

TEST_F(PinProcedureTest, ChangeDialogRefusesAnOutOfRangeNewPin)
{
    // Five digits is one below the minimum. The length is judged after the user has answered, so
    // the status was already read, but the key never sees the PIN.
    user.enter(kUserPin, "12345");
    unsigned long remaining = 0;
    EXPECT_EQ(SCardChangePIN_Proc(hDev, ROLE_USER, nullptr, nullptr, &remaining),
              KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(g_key.calls, Shown{"status 2"}) << "no change command";
}

// --- The module's PIN slots -------------------------------------------------------

TEST_F(PinProcedureTest, SlotsAuthenticateAfterTheirFailuresAndNeedTheModule)
{
    const struct {
        const char* name;
        std::function<unsigned long()> call;
        unsigned long keyAnswer;
        // Change and unlock authenticate again even after success, and unlock also after a refusal
        // such as 0x63C3. A change answered with 0x30 and a successful verify expect no
        // authentication.
        unsigned long authentications;
    } rows[] = {
        {"change 9000", [&] { return SCardChangePIN(hDev, 2, nullptr, nullptr); }, 0x9000, 1},
        {"change 0x30", [&] { return SCardChangePIN(hDev, 2, nullptr, nullptr); }, 0x30, 0},
        {"unlock 9000", [&] { return SCardUnlockPIN(hDev, 2, 1, nullptr, nullptr); }, 0x9000, 1},
        {"unlock 63C3", [&] { return SCardUnlockPIN(hDev, 2, 1, nullptr, nullptr); }, 0x63C3, 1},
        {"verify 9000", [&] { return SCardVerifyPIN(hDev, 2, nullptr); }, 0x9000, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        g_key.answers = {row.keyAnswer};
        Module().externAuthCalls = 0;
        EXPECT_EQ(row.call(), row.keyAnswer);
        EXPECT_EQ(Module().externAuthCalls, row.authentications);
    }

    DevRefFunctionTable& table = g_ExternDevRefFunction[0];
    // The entries are cleared only for this test, as SetUp fills them in again for the next one.
    table.SCardVerifyPIN = nullptr;
    table.SCardChangePIN = nullptr;
    table.SCardUnlockPIN = nullptr;
    table.SCardGetPINStatus = nullptr;
    Module().externAuthCalls = 0;
    unsigned char status[2] = {};
    EXPECT_EQ(SCardVerifyPIN(hDev, 2, nullptr), KC_RV_NOT_SUPPORTED);
    EXPECT_EQ(SCardChangePIN(hDev, 2, nullptr, nullptr), KC_RV_NOT_SUPPORTED);
    EXPECT_EQ(SCardUnlockPIN(hDev, 2, 1, nullptr, nullptr), KC_RV_NOT_SUPPORTED);
    EXPECT_EQ(SCardGetPINStatus(hDev, 2, status), KC_RV_NOT_SUPPORTED);
    EXPECT_EQ(Module().externAuthCalls, 0UL) << "nothing to restore when nothing was sent";
    // The slots are still empty here, so getting the argument error and not the unsupported one
    // shows that the handle is checked first.
    EXPECT_EQ(SCardVerifyPIN(0, 2, nullptr), KC_RV_ARGUMENTS_BAD);
}

// --- Through the UI client library ------------------------------------------------

TEST_F(PinProcedureTest, DialogThroughTheUiClientLibrary)
{
    // Drops the in-process functions, so the dialog can only work through what LoadLib_UI binds.
    UnbindUi();
    kqtest::ScratchDir root("kqpinproc");
    kqtest::makeDir(root / "lib");
    kqtest::makeDir(root / "tools");
    kqtest::copyFile(KQUIAPI_LIBRARY, root / "lib/libkquiapi.so");
    // A name of its own keeps this server apart from those of other tests running at the same
    // time.
    const std::string serverName = kqtest::uniqueName("KQUIServer_p");
    kqtest::writeFile(root / ("tools/" + serverName), "");
    ASSERT_EQ(LoadLib_UI(0, (root.path() + "/lib/").c_str()), 1UL);

    PinDialogUser remote;
    remote.enter(kWrongPin).enter(kUserPin);
    // The first PIN is refused with 5 tries left, which the remote user must see as "retry 5". The
    // second goes through Check and passes.
    g_key.answers = {0x63C5};
    unsigned long remaining = 0;
    {
        // The block ends the server's lifetime before the test reads what the remote user
        // recorded.
        kqtest::UiServerDouble server(serverName, remote);
        ASSERT_TRUE(server.listening());
        EXPECT_EQ(Verify(ROLE_USER, nullptr, &remaining), 0x9000UL);
    }
    FreeLib_UI();
    EXPECT_EQ(remote.shown(), (Shown{"begin " + std::to_string(keyId) + " 1", "pin 0", "getpin",
                                     "retry 5", "getpin", "finish 0", "end"}));
    EXPECT_EQ(remote.violations(), Shown{});
    EXPECT_EQ(g_key.calls, (Shown{"verify 2 864209", "verify 2 135790"}));
}

// The UI server double as a program in its scripted mode, started on demand
// by the client library through the tools directory's ui.sh.
TEST_F(PinProcedureTest, ChangeDialogThroughAStartedUiServer)
{
    UnbindUi();
    kqtest::ScratchDir root("kqpinproc");
    kqtest::makeDir(root / "lib");
    kqtest::makeDir(root / "tools");
    kqtest::copyFile(KQUIAPI_LIBRARY, root / "lib/libkquiapi.so");
    const std::string serverName = kqtest::uniqueName("KQUIServer_p");
    kqtest::writeFile(root / ("tools/" + serverName), "");
    const std::string events = root / "events.log";
    // One line for each round of the dialog, old PIN first and then the new one. The second line
    // answers the retry after the forced 0x63C4.
    kqtest::writeFile(root / "script", std::string("enter ") + kWrongPin + " " + kNewPin +
                                           "\nenter " + kUserPin + " " + kNewPin + "\n");
    // The server runs in the background so that the script returns at once, and its streams are
    // redirected so that it holds none of the test's open. The mode makes the script executable.
    kqtest::writeFile(root / "tools/ui.sh",
                      "#!/bin/sh\n'" UI_SERVER_DOUBLE "' '" + serverName + "' '" + events +
                          "' '" + (root / "script") + "' </dev/null >/dev/null 2>&1 &\n",
                      0755);
    ASSERT_EQ(LoadLib_UI(0, (root.path() + "/lib/").c_str()), 1UL);

    g_key.answers = {0x63C4};
    unsigned long remaining = 0;
    EXPECT_EQ(SCardChangePIN_Proc(hDev, ROLE_USER, nullptr, nullptr, &remaining), 0x9000UL);
    FreeLib_UI();
    // The second change passes through Check against the real user PIN, so this also shows that
    // the PINs crossed the process boundary intact.
    EXPECT_EQ(g_key.calls, (Shown{"status 2", "change 2 864209 246801", "change 2 135790 246801"}));
    EXPECT_EQ(g_cache.pin, kNewPin);

    std::string seen;
    // The events come from another process, which may write them after the call has returned. The
    // wait ends at the first content found and lasts at most 200 times 25 ms, about 5 seconds.
    for (int i = 0; i < 200 && seen.empty(); ++i) {
        usleep(25 * 1000);
        seen = kqtest::readFile(events);
    }
    EXPECT_EQ(seen, "begin " + std::to_string(keyId) +
                        " 1\npin 2\ngetpin\nretry 4\ngetpin\nfinish 0\nend\n");
}

} // namespace
} // namespace kctest
