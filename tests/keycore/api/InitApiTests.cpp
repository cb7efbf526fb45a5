// The initialisation family of the token API against an initialised
// simulated key whose initialisation slot is scripted (PinApiFixture.h):
// what the module is handed, the set-PIN dialog, the confirmation dialog,
// the PIN cache, the PIN set time, the change marker and the tool event.
#include "tests/keycore/api/PinApiFixture.h"

#include "tests/keycore/pin/InProcessUi.h"

#include "common/kquktooleventlibfun.h"
#include "keycore/ResultCodes.h"
#include "keycore/keycore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>

namespace kctest {
namespace {

struct InitedEvent {
    unsigned long slotId;
    std::string label;
    unsigned userTries;
    unsigned soTries;
};
std::vector<InitedEvent> g_events;

unsigned long RecordInited(unsigned long slotId, char* label, unsigned char userTries,
                           unsigned char soTries)
{
    g_events.push_back({slotId, label, userTries, soTries});
    return 1; // the tool is not running: the initialisation stands
}

unsigned char* PinBytes(const char* pin)
{
    return reinterpret_cast<unsigned char*>(const_cast<char*>(pin));
}

class InitApiTest : public PinApiTest
{
protected:
    void SetUp() override
    {
        PinApiTest::SetUp();
        g_events.clear();
        KQUKTOOL_Device_Inited = RecordInited;
    }
    void TearDown() override
    {
        KQUKTOOL_Device_Inited = nullptr;
        PinApiTest::TearDown();
    }

    /// The caller's PINs, retry counts 10 (user) and 15 (SO).
    unsigned long InitWithPins(const char* label = "NEWLABEL")
    {
        return KQInitADF(hDev, label, 3, PinBytes(kUserPin), 6, 10, PinBytes(kSoPin), 8, 15);
    }
    /// The user PIN from the dialog, no SO PIN.
    unsigned long InitWithDialog() { return KQInitADF(hDev, "NEWLABEL", 0, nullptr, 0, 6, nullptr, 0, 15); }

    /// The PIN set time field of file 0x2C0, up to its first zero.
    std::string PinSetTime()
    {
        const Bytes field = FileBytes(0x2C0, 8, 32);
        return std::string(field.begin(), std::find(field.begin(), field.end(), 0));
    }

    std::string Begin() const { return "begin " + std::to_string(slot()->dwSlotID) + " 1"; }
};

TEST_F(InitApiTest, InitMFIsNeverSupported)
{
    Open();
    unsigned char info[4] = {};
    for (const long h : {hDev, 0L, -1L}) {
        EXPECT_EQ(KQInitMF(h, info, sizeof info), KC_RV_NOT_SUPPORTED);
        EXPECT_EQ(KQInitMF(h, nullptr, 0), KC_RV_NOT_SUPPORTED);
    }
    EXPECT_EQ(transactionsBegun(), 0);
    EXPECT_EQ(LoggedLines(), Shown{});
    EXPECT_EQ(TakeSent(), Shown{});
}

TEST_F(InitApiTest, GivenPinsGoToTheModuleAndLeaveTheCacheEmpty)
{
    Open();
    CachePin(kWrongPin);
    EXPECT_EQ(InitWithPins(), KC_RV_OK);
    // The retry counts are handed on: the module keeps them from the key.
    EXPECT_EQ(Key().calls, Shown{"init NEWLABEL|3|135790|10|97531864|15"});
    EXPECT_EQ(user.shown(), Shown{}) << "no dialog for a given PIN";
    EXPECT_EQ(CachedPin(), "");
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].slotId, slot()->dwSlotID);
    EXPECT_EQ(g_events[0].label, "NEWLABEL");
    EXPECT_EQ(g_events[0].userTries, 10u);
    EXPECT_EQ(g_events[0].soTries, 15u);
    // Besides the module, the token manager wrote only the PIN set time.
    for (const std::string& apdu : TakeSent())
        EXPECT_TRUE(apdu == "00A400000202C0" || apdu.rfind("00D6000820", 0) == 0) << apdu;
    EXPECT_EQ(LinesStartingWith("KeyCore|Enter KQInitADF"),
              Shown{"KeyCore|Enter KQInitADF hDev=0x" + [&] {
                  char hex[32];
                  std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(hDev));
                  return std::string(hex);
              }() + ",szLabel=NEWLABEL,bCosKeyID=0x3,dwUserPinLen=0x6,cbUserPinRetryCount=0xa,"
                    "dwSOPinLen=0x8,cbSOPinRetryCount=0xf"});
}

TEST_F(InitApiTest, PinSetTimeOnlyOnModelsThatKeepIt)
{
    const struct {
        const char* model;
        bool written;
    } rows[] = {
        {"KQKMPV3 V3.4 USB Key", true},  // device type 0x12
        {"KQKMPV1 Enterprise", true},    // 0x11
        {"KQORVV3 USB Key", false},      // 3
        {"VORAX Key", false},            // 2
    };
    const std::regex time(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{1,3})");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.model);
        Open();
        std::strcpy(slot()->szModel, row.model);
        EXPECT_EQ(InitWithPins(), KC_RV_OK);
        const std::string text = PinSetTime();
        if (row.written)
            EXPECT_TRUE(std::regex_match(text, time)) << text;
        else
            EXPECT_EQ(text, "");
    }
}

TEST_F(InitApiTest, DialogPinGoesToTheModuleAndIntoTheCache)
{
    Open();
    user.enter("", kNewPin);
    EXPECT_EQ(InitWithDialog(), KC_RV_OK);
    EXPECT_EQ(Key().calls, Shown{"init NEWLABEL|0|246801|6|(none)|15"});
    EXPECT_EQ(user.shown(), (Shown{Begin(), "pin 5", "getpin", "finish 0", "end"}));
    EXPECT_EQ(Key().shownAtInit, 5u) << "the dialog is closed before the key is touched";
    EXPECT_EQ(CachedPin(), kNewPin);
    EXPECT_EQ(g_events.size(), 1u);
}

TEST_F(InitApiTest, DialogWithoutAUsablePinStopsBeforeTheKey)
{
    const struct {
        const char* name;
        std::function<void(kqtest::PinDialogUser&)> script;
        unsigned long result;
        Shown shown; ///< after "begin" and "pin 5"
    } rows[] = {
        {"one character short", [](kqtest::PinDialogUser& u) { u.enter("", kShortPin); },
         KC_RV_ARGUMENTS_BAD, {"getpin", "finish 0", "end"}},
        {"cancelled", [](kqtest::PinDialogUser& u) { u.cancel(); }, KC_RV_CANCEL,
         {"getpin", "end"}},
        {"key pulled while the dialog was open",
         [](kqtest::PinDialogUser& u) { u.keyRemoved(); }, KC_RV_DEVICE_REMOVED, {"getpin"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Open();
        user = kqtest::PinDialogUser{};
        row.script(user);
        EXPECT_EQ(InitWithDialog(), row.result);
        Shown expected{Begin(), "pin 5"};
        expected.insert(expected.end(), row.shown.begin(), row.shown.end());
        EXPECT_EQ(user.shown(), expected);
        EXPECT_EQ(Key().calls, Shown{});
        EXPECT_EQ(TakeSent(), Shown{});
        EXPECT_EQ(LinesStartingWith("KeyCore|Exit  KQInitADF UI_PIN_GetPIN").size(), 1u);
    }

    // No UI server: 0x80000801, nothing sent.
    Open();
    UnbindUi();
    EXPECT_EQ(InitWithDialog(), KC_RV_UI_FAILED);
    EXPECT_EQ(Key().calls, Shown{});
    EXPECT_EQ(TakeSent(), Shown{});
    EXPECT_EQ(LinesStartingWith("KeyCore|Exit  KQInitADF UI_BeginSession").size(), 1u);
    EXPECT_TRUE(g_events.empty());
}

TEST_F(InitApiTest, ConfirmationDialogSpansTheModuleCallAlsoWhenItFails)
{
    for (const unsigned long moduleAnswer : {0x9000UL, 0x6982UL}) {
        SCOPED_TRACE(moduleAnswer);
        Open();
        user = kqtest::PinDialogUser{};
        slot()->sInitConfirm = 1;
        Key().initAnswer = moduleAnswer;
        Key().calls.clear();
        CachePin(kWrongPin);
        EXPECT_EQ(InitWithPins(), moduleAnswer == 0x9000 ? KC_RV_OK : KC_RV_SW_6982);
        EXPECT_EQ(user.shown(), (Shown{Begin(), std::string("waiting 6 ") + kShowInfo,
                                       "waiting-finish", "end"}));
        EXPECT_EQ(Key().shownAtInit, 2u) << "the module works while the dialog shows";
        if (moduleAnswer != 0x9000) {
            // A refusal changes nothing: cache, set time and tool stay as they were.
            EXPECT_EQ(CachedPin(), kWrongPin);
            EXPECT_EQ(PinSetTime(), "");
        }
    }
    EXPECT_EQ(g_events.size(), 1u) << "only the successful initialisation is told";
}

TEST_F(InitApiTest, ChangeMarkerFailureIsTheResultButCacheAndTimeStay)
{
    Open();
    // A "V5" key marks the token as changed with a random word, which this
    // process cannot draw.
    std::strcpy(slot()->szCOSVersion, "V5");
    user.enter("", kNewPin);
    EXPECT_EQ(InitWithDialog(), KC_RV_FUNCTION_FAILED);
    EXPECT_EQ(CachedPin(), kNewPin);
    EXPECT_NE(PinSetTime(), "");
    EXPECT_TRUE(g_events.empty());
}

TEST_F(InitApiTest, ModuleWithoutInitialisationAnswersNotSupported)
{
    Open();
    g_ExternDevRefFunction[0].SCardInitADF = nullptr;
    slot()->sInitConfirm = 1;
    EXPECT_EQ(InitWithPins(), KC_RV_NOT_SUPPORTED);
    EXPECT_EQ(user.shown(), (Shown{Begin(), std::string("waiting 6 ") + kShowInfo,
                                   "waiting-finish", "end"}));
    EXPECT_TRUE(g_events.empty());
}

} // namespace
} // namespace kctest
