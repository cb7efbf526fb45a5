// The PIN pieces together, in process: the token manager's PIN procedures
// and PIN cache policy, the built v3.4 module (its PIN slots and its
// initialisation, loaded from the staged library directory) and simulated
// keys behind the service stand-in, with the scripted user of the UI server
// double answering the dialogs. Every scenario runs on a key whose traffic
// goes in clear and on the two models whose line the module protects.
#include "tests/keycore/DeviceLayerFixture.h"
#include "tests/keycore/pin/InProcessUi.h"

#include "common/algfun.h"
#include "keycore/ResultCodes.h"
#include "keycore/card/KeyDerivationAccess.h"
#include "keycore/device/PinCachePolicy.h"
#include "keycore/keycore.h"
#include "keycore/pin/PinProcedures.h"
#include "keycore/pin/ProtectedPIN.h"
#include "keysim/AlgorithmStandIn.h"
#include "keysim/PinState.h"
#include "tests/support/StagedTree.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace kctest {
namespace {

using kqtest::PinDialogUser;
using Shown = std::vector<std::string>;

const char kUserPin[] = "135790";
const char kNewPin[] = "246801";
const char kSoPin[] = "97531864";
const char kNewSoPin[] = "11223344";
const char kWrongPin[] = "864209";
// The module's settings (regkeycore_v34.ini in the staged tree).
const char kDefaultUserPin[] = "123456";
const char kDefaultSoPin[] = "12345678";

constexpr unsigned long kUnknown = ~0UL;

/// A v3.4 key of @p model: initialised as keysim/keys/v34-initialised.conf
/// describes it, or fresh from the factory (the same files, no PINs).
std::string KeyOf(const std::string& model, bool fresh)
{
    std::ifstream in(KC_V34_KEY_SETTINGS);
    std::string settings;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("model = ", 0) == 0)
            line = "model = " + model;
        if (fresh && (line.rfind("user_pin", 0) == 0 || line.rfind("so_pin", 0) == 0))
            continue;
        settings += line + "\n";
    }
    return settings + "serial = SIM0000000000013\n"
                      "atr_answer = 3B 9F 95 81 31 FE 9F 00 65 46 53 05 30 06 71 DF\n";
}

std::string Hex(const std::string& text)
{
    return toHex(Bytes(text.begin(), text.end()));
}

// The module stays loaded for the whole program, as in the token manager.
class ModuleEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        KQA_Encrypt = keysim::standInEncrypt;
        KQA_Hash = keysim::standInHash;
        std::string dir = kqtest::StagedTree::libDir();
        ASSERT_EQ(Reg_Load(0, dir.data()), 0UL);
        ASSERT_EQ(g_nDevRefRegCount, 1U) << "the v3.4 module alone";
    }
    void TearDown() override { Reg_Unload(); }
};
auto* const moduleEnvironment = ::testing::AddGlobalTestEnvironment(new ModuleEnvironment);

/// Parameter: the key's model.
class PinIntegrationTest : public ::testing::TestWithParam<const char*>
{
protected:
    void SetUp() override
    {
        CaptureTokenManagerLog();
        ASSERT_TRUE(LoadTokenKeyDerivation(KC_DERIVATION_FILE));
        ASSERT_EQ(NDEstablishContext(&hContext), 0UL);
        BindInProcessUi(&user);
    }

    void TearDown() override
    {
        if (hDev != 0) {
            EXPECT_EQ(NDClose(hDev), 0UL);
        }
        UnbindUi();
        EXPECT_EQ(user.violations(), Shown{}) << "requests the UI server would refuse";
        EXPECT_EQ(user.answersLeft(), 0u) << "dialog answers never asked for";
        // No PIN of the session, in clear or as its digest, reached the log;
        // nor the data of the initialisation command.
        EXPECT_GT(LoggedLines().size(), 10u) << "the session was logged";
        for (const std::string& line : LoggedLines()) {
            for (const std::string pin : {kUserPin, kNewPin, kSoPin, kNewSoPin, kWrongPin,
                                          kDefaultUserPin, kDefaultSoPin}) {
                keysim::PinState::Digest digest{};
                ASSERT_TRUE(keysim::PinState::digestOf(pin, digest));
                EXPECT_EQ(line.find(pin), std::string::npos) << line;
                EXPECT_EQ(line.find(Hex(pin)), std::string::npos) << line;
                EXPECT_EQ(line.find(toHex(Bytes(digest.begin(), digest.end()))), std::string::npos)
                    << line;
            }
            if (line.find("84E500004C") != std::string::npos) {
                EXPECT_EQ(line.find("84E500004C") + 10, line.find_first_not_of(
                                                            "0123456789ABCDEF",
                                                            line.find("84E500004C")))
                    << "the initialisation block was logged: " << line;
            }
        }
    }

    /// Opens a new key of the test's model; the PIN settings of the
    /// configuration are fixed here, whatever the staged record says.
    void Open(bool fresh)
    {
        keyId = service.addKey("KQTokenServerV5 USB CD-ROM (SIM0013) 00 00",
                               KeyOf(GetParam(), fresh));
        service.card(keyId).setDerivation(SharedDerivation());
        Reopen();
    }

    void Reopen()
    {
        if (hDev != 0) {
            ASSERT_EQ(NDClose(hDev), 0UL);
        }
        hDev = 0;
        ASSERT_EQ(NDOpen(hContext, keyId, &hDev), 0UL);
        ASSERT_NE(hDev, 0);
        EXPECT_EQ(slot()->ullLineProtectMode != 0,
                  std::string(GetParam()).find("V3.4") == std::string::npos);
        slot()->config.dwMinPinLen = 6;
        slot()->config.dwMaxPinLen = 16;
        slot()->config.dwUIFlag = 1;
        slot()->config.dwPinCacheMode = 2; // one entry per process
        Sent("");
    }

    _SlotInfo* slot() const { return reinterpret_cast<_SlotInfo*>(hDev); }

    /// Initialisation through the module's slot 14; null PINs: the defaults.
    /// The retry counts given are the key's business and are not sent.
    unsigned long Initialise(const char* userPin, const char* soPin, const char* label = nullptr)
    {
        const auto* u = reinterpret_cast<const unsigned char*>(userPin);
        const auto* s = reinterpret_cast<const unsigned char*>(soPin);
        return slot()->pDevRefRow->SCardInitADF(hDev, label, 0, u, u ? std::strlen(userPin) : 0,
                                                 3, s, s ? std::strlen(soPin) : 0, 3);
    }

    unsigned long Verify(RoleofUser role, const char* pin, unsigned long* remaining,
                         short useCache = 0)
    {
        CProtectedPIN p;
        for (const char* c = pin; c != nullptr && *c != '\0'; ++c)
            p.AddChar(static_cast<unsigned char>(*c));
        return SCardVerifyPIN_Proc(hDev, role, pin != nullptr ? &p : nullptr, remaining, useCache);
    }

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

    unsigned long Tries(RoleofUser role)
    {
        unsigned long count = kUnknown;
        EXPECT_EQ(kq::pin::ReadPinRemainTimes(hDev, role, &count), 0UL);
        return count;
    }

    /// Commands sent since the last call whose logged header starts with
    /// @p prefix (the clear command, before any line protection). The log
    /// itself is kept whole for the check at the end.
    int Sent(const std::string& prefix)
    {
        const std::vector<std::string>& lines = LoggedLines();
        int n = 0;
        for (size_t i = logMark; i < lines.size(); ++i)
            n += lines[i].rfind("KeyCore|APDU -> " + prefix, 0) == 0;
        logMark = lines.size();
        return n;
    }

    Bytes Read(unsigned long fid, unsigned long offset, unsigned long len)
    {
        Bytes data(len);
        unsigned long got = len;
        EXPECT_EQ(SCardReadBin(hDev, fid, offset, data.data(), &got), 0x9000UL);
        data.resize(got);
        return data;
    }

    bool CacheHeld() { return service.key(keyId).pinCache.held; }

    /// What the user saw, without the sessions that only set the UI's
    /// language (every PIN command sets the key's and the UI's language
    /// first: a session of its own with no dialog in it).
    Shown Dialogs() const
    {
        const Shown all = user.shown();
        Shown dialogs;
        for (size_t i = 0; i < all.size(); ++i) {
            const bool plainBegin = all[i].rfind("begin ", 0) == 0 && all[i].back() == '0';
            size_t next = i + 1;
            if (plainBegin && next < all.size() && all[next].rfind("language ", 0) == 0)
                ++next;
            if (plainBegin && next < all.size() && all[next] == "end") {
                i = next;
                continue;
            }
            dialogs.push_back(all[i]);
        }
        return dialogs;
    }

    SimService service;
    PinDialogUser user;
    unsigned long hContext = 0;
    unsigned long keyId = 0;
    long hDev = 0;
    size_t logMark = 0;
};

INSTANTIATE_TEST_SUITE_P(Models, PinIntegrationTest,
                         ::testing::Values("KQKMPV3 V3.4 USB Key", "KQKMPV3 G72 USB Key",
                                           "KQKMPV3 F71 USB Key"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(8, 3) == "V3."
                                        ? std::string("Clear")
                                        : std::string(info.param).substr(8, 3);
                         });

// A fresh key has no PINs; initialisation without PINs gives it the
// module's defaults, and the change dialog then asks only for the new PIN.
TEST_P(PinIntegrationTest, FreshKeyInitialisedWithTheDefaultsThenSetInTheDialog)
{
    Open(true);
    unsigned long remaining = 0;
    EXPECT_EQ(Verify(ROLE_USER, kDefaultUserPin, &remaining), 0x6A88UL) << "no PIN yet";

    ASSERT_EQ(Initialise(nullptr, nullptr), 0UL);
    EXPECT_EQ(Sent("84E50000"), 1);
    ASSERT_EQ(SCardSelectFile(hDev, 0x3F12, nullptr), 0x9000UL);
    EXPECT_EQ(toHex(Read(0x0280, 0, 4)), "02000000") << "the init counter is raised";
    const Bytes info = Read(0x0040, 0, 184);
    EXPECT_EQ(toHex(Bytes(info.begin() + 8, info.begin() + 13)), "4B4D505600") << "label KMPV";
    EXPECT_EQ(toHex(Bytes(info.begin() + 104, info.begin() + 108)), "0D068800");

    EXPECT_EQ(Tries(ROLE_USER), 6UL) << "the key's own limits, not the 3 given";
    EXPECT_EQ(Tries(ROLE_SO), 8UL);
    EXPECT_FALSE(kq::pin::IsDefaultPinChanged(hDev, ROLE_USER));
    EXPECT_EQ(Verify(ROLE_SO, kDefaultSoPin, &remaining), 0x9000UL);

    user.enter("", kUserPin);
    EXPECT_EQ(SCardChangePIN_Proc(hDev, ROLE_USER, nullptr, nullptr, &remaining), 0x9000UL);
    EXPECT_EQ(Dialogs(), (Shown{"begin " + std::to_string(slot()->dwSlotID) + " 1", "pin 5",
                                   "getpin", "finish 0", "end"}));
    EXPECT_TRUE(kq::pin::IsDefaultPinChanged(hDev, ROLE_USER));
    EXPECT_EQ(Verify(ROLE_USER, kDefaultUserPin, &remaining), 0x63C5UL);
    EXPECT_EQ(Verify(ROLE_USER, kUserPin, &remaining), 0x9000UL);

    // These models record the time of their first own PIN: local time as
    // text, "YYYY/MM/DD hh:mm:ss.ms", zero-filled.
    unsigned long type = 0;
    ASSERT_EQ(KQGetDevType(hDev, &type), 1UL);
    ASSERT_NE(type & kDevTypeHasPinSetTime, 0UL);
    const Bytes setTime = Read(0x02C0, 8, 32);
    const std::string text(setTime.begin(), setTime.end());
    EXPECT_TRUE(text[4] == '/' && text[7] == '/' && text[10] == ' ' && text[13] == ':' &&
                text[19] == '.' && setTime.back() == 0)
        << text;
}

TEST_P(PinIntegrationTest, VerifyRightWrongAndLockedWithTheCache)
{
    Open(true);
    ASSERT_EQ(Initialise(kUserPin, kSoPin), 0UL);
    Sent("");

    unsigned long remaining = 0;
    EXPECT_EQ(Verify(ROLE_USER, kUserPin, &remaining, 1), 0x9000UL);
    EXPECT_EQ(remaining, kUnknown);
    EXPECT_TRUE(CacheHeld());
    EXPECT_EQ(Sent("04200002"), 1);

    // The second verification takes the cached PIN, without a dialog.
    EXPECT_EQ(Verify(ROLE_USER, nullptr, &remaining, 1), 0x9000UL);
    EXPECT_EQ(Sent("04200002"), 1);
    EXPECT_EQ(Dialogs(), Shown{});

    for (unsigned long left = 5; left >= 1; --left) {
        SCOPED_TRACE(left);
        EXPECT_EQ(Verify(ROLE_USER, kWrongPin, &remaining), 0x63C0UL | left);
        EXPECT_EQ(remaining, left);
        EXPECT_FALSE(CacheHeld());
        EXPECT_EQ(Tries(ROLE_USER), left);
    }
    // The failures redid the external authentication the key dropped: its
    // protected files still open.
    Bytes table(240);
    unsigned long len = table.size();
    EXPECT_EQ(SCardReadBin(hDev, 0x0060, 0, table.data(), &len), 0x9000UL);

    EXPECT_EQ(Verify(ROLE_USER, kWrongPin, &remaining), 0x63C0UL);
    EXPECT_EQ(remaining, 0UL);
    EXPECT_EQ(Verify(ROLE_USER, kUserPin, &remaining), 0x6983UL) << "locked for good";
    EXPECT_EQ(remaining, 0UL);
    EXPECT_EQ(Tries(ROLE_USER), 0UL);
    EXPECT_FALSE(CacheHeld());

    // The SO PIN keeps its own counter and is never cached.
    EXPECT_EQ(Verify(ROLE_SO, kWrongPin, &remaining, 1), 0x63C7UL);
    EXPECT_EQ(Tries(ROLE_SO), 7UL);
    EXPECT_EQ(Verify(ROLE_SO, kSoPin, &remaining, 1), 0x9000UL);
    EXPECT_EQ(Tries(ROLE_SO), 8UL);
    EXPECT_FALSE(CacheHeld());
}

TEST_P(PinIntegrationTest, ChangeThenVerifyWithTheNewPin)
{
    Open(true);
    ASSERT_EQ(Initialise(kUserPin, kSoPin), 0UL);
    EXPECT_FALSE(kq::pin::IsDefaultPinChanged(hDev, ROLE_USER))
        << "the PIN set at initialisation counts as the default";
    Sent("");

    unsigned long remaining = 0;
    EXPECT_EQ(Change(ROLE_USER, kUserPin, "24680", &remaining), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(Sent(""), 0) << "a new PIN too short goes nowhere";
    EXPECT_EQ(Change(ROLE_USER, kWrongPin, kNewPin, &remaining), 0x63C5UL);
    EXPECT_EQ(remaining, 5UL);
    EXPECT_EQ(Change(ROLE_USER, kUserPin, kUserPin, &remaining), 0x6884UL) << "the same PIN";

    EXPECT_EQ(Change(ROLE_USER, kUserPin, kNewPin, &remaining), 0x9000UL);
    EXPECT_TRUE(CacheHeld()) << "the new PIN is cached";
    EXPECT_TRUE(kq::pin::IsDefaultPinChanged(hDev, ROLE_USER));
    EXPECT_EQ(Tries(ROLE_USER), 6UL);
    EXPECT_EQ(Verify(ROLE_USER, kUserPin, &remaining), 0x63C5UL);
    EXPECT_EQ(Verify(ROLE_USER, kNewPin, &remaining), 0x9000UL);
    EXPECT_EQ(Change(ROLE_USER, kNewPin, kUserPin, &remaining), 0x6884UL)
        << "the initial PIN does not come back";

    EXPECT_EQ(Change(ROLE_SO, kSoPin, kNewSoPin, &remaining), 0x9000UL);
    EXPECT_EQ(Verify(ROLE_SO, kSoPin, &remaining), 0x63C7UL);
    EXPECT_EQ(Verify(ROLE_SO, kNewSoPin, &remaining), 0x9000UL);
}

// Changing from the default without the old PIN proves the module's
// default PIN (the handle's copy of the setting).
TEST_P(PinIntegrationTest, ChangeWithoutOldPinProvesTheDefault)
{
    Open(true);
    ASSERT_EQ(Initialise(nullptr, nullptr), 0UL);
    unsigned long remaining = 0;
    EXPECT_EQ(Change(ROLE_USER, "", kNewPin, &remaining), 0x9000UL);
    EXPECT_TRUE(kq::pin::IsDefaultPinChanged(hDev, ROLE_USER));
    EXPECT_EQ(Verify(ROLE_USER, kNewPin, &remaining), 0x9000UL);
}

TEST_P(PinIntegrationTest, DialogsAskAgainAndACancelChangesNothing)
{
    Open(true);
    ASSERT_EQ(Initialise(kUserPin, kSoPin), 0UL);
    Sent("");
    const std::string begin = "begin " + std::to_string(slot()->dwSlotID) + " 1";

    unsigned long remaining = 0;
    user.enter(kWrongPin).enter(kUserPin);
    EXPECT_EQ(Verify(ROLE_USER, nullptr, &remaining, 1), 0x9000UL);
    EXPECT_EQ(remaining, kUnknown) << "the wrong try's count is stale once the PIN passed";
    EXPECT_EQ(Dialogs(),
              (Shown{begin, "pin 0", "getpin", "retry 5", "getpin", "finish 0", "end"}));
    EXPECT_TRUE(CacheHeld());
    EXPECT_EQ(Tries(ROLE_USER), 6UL);
    EXPECT_EQ(Sent("04200002"), 2);

    // A cancelled verification: nothing sent, the cache as it was.
    NDSetPINCache(hDev, nullptr);
    user.cancel();
    EXPECT_EQ(Verify(ROLE_USER, nullptr, &remaining, 1), KC_RV_CANCEL);
    EXPECT_EQ(Sent("04200002"), 0);
    EXPECT_FALSE(CacheHeld());
    EXPECT_EQ(Tries(ROLE_USER), 6UL);

    // A cancelled change (the set dialog: the PIN is still the initial one).
    user.cancel();
    EXPECT_EQ(SCardChangePIN_Proc(hDev, ROLE_USER, nullptr, nullptr, &remaining), KC_RV_CANCEL);
    EXPECT_EQ(Sent("84240002"), 0);
    EXPECT_FALSE(kq::pin::IsDefaultPinChanged(hDev, ROLE_USER));
    EXPECT_EQ(Verify(ROLE_USER, kUserPin, &remaining), 0x9000UL);

    // The SO PIN has no default on these keys: the change dialog asks for
    // both PINs, and again after a wrong old one.
    user.enter(kWrongPin, kNewSoPin).enter(kSoPin, kNewSoPin);
    EXPECT_EQ(SCardChangePIN_Proc(hDev, ROLE_SO, nullptr, nullptr, &remaining), 0x9000UL);
    EXPECT_EQ(Dialogs(), (Shown{begin, "pin 0", "getpin", "retry 5", "getpin", "finish 0",
                                   "end", begin, "pin 0", "getpin", "end", begin, "pin 5",
                                   "getpin", "end", begin, "pin 3", "getpin", "retry 7", "getpin",
                                   "finish 0", "end"}));
    EXPECT_EQ(Verify(ROLE_SO, kNewSoPin, &remaining), 0x9000UL);
}

// A cached PIN ends once its lifetime has passed with nobody connected;
// the trade-sign counter serves the cached PIN up to the service's limit.
TEST_P(PinIntegrationTest, CachedPinLifetimeAndTradeSignCounter)
{
    Open(true);
    ASSERT_EQ(Initialise(kUserPin, kSoPin), 0UL);
    unsigned long remaining = 0;
    ASSERT_EQ(Verify(ROLE_USER, kUserPin, &remaining, 1), 0x9000UL);
    ASSERT_FALSE(service.pinCacheStores.empty());
    EXPECT_EQ(service.pinCacheStores.back().lifetime, kPinCacheLifetimeMs);

    service.tradeSignLimit = 2;
    ASSERT_EQ(NDSetCachePinFlag(hDev, 1), 0UL);
    std::vector<unsigned long> answers;
    for (int i = 0; i < 4; ++i)
        answers.push_back(NDLoopIncreamentCachePin(hDev));
    EXPECT_EQ(answers, (std::vector<unsigned long>{KC_RV_TRADE_PIN_NEEDED, 0,
                                                   KC_RV_TRADE_PIN_NEEDED, 0}));

    ASSERT_EQ(NDClose(hDev), 0UL);
    hDev = 0;
    service.advanceClock(kPinCacheLifetimeMs);
    Reopen();
    EXPECT_EQ(Verify(ROLE_USER, nullptr, &remaining, 1), 0x9000UL) << "still within its life";
    EXPECT_EQ(Dialogs(), Shown{});

    ASSERT_EQ(NDClose(hDev), 0UL);
    hDev = 0;
    service.advanceClock(kPinCacheLifetimeMs + 1);
    Reopen();
    user.enter(kUserPin);
    EXPECT_EQ(Verify(ROLE_USER, nullptr, &remaining, 1), 0x9000UL);
    EXPECT_EQ(Dialogs().size(), 5u) << "asked in the dialog";
}

} // namespace
} // namespace kctest
