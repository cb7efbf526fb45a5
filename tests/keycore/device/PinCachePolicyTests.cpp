// The PIN cache policy and the trade-sign PIN counter against the service
// stand-in's PIN cache: modes, the serial form, lifetimes and expiry, the
// service's answers, and the counter's decisions.
#include "tests/keycore/DeviceLayerFixture.h"

#include "keycore/device/PinCachePolicy.h"
#include "keycore/pin/ProtectedPIN.h"

#include <unistd.h>

#include <memory>
#include <string>

namespace kctest {
namespace {

constexpr uint64_t kDay = 24ull * 3600 * 1000;

// Returned by owning pointer so that a test can write Pin(text).get() inside a call. The temporary
// lives until that full expression ends, so the raw pointer must not be kept.
std::unique_ptr<CProtectedPIN> Pin(const std::string& text)
{
    auto pin = std::make_unique<CProtectedPIN>();
    for (char c : text)
        pin->AddChar(static_cast<unsigned char>(c));
    return pin;
}

std::string Plain(CProtectedPIN& pin)
{
    std::string text;
    for (unsigned long i = 0; i < pin.GetLength(); ++i)
        text += static_cast<char>(pin[i]);
    return text;
}

class PinCacheTest : public DeviceLayerTest
{
protected:
    long Open(uint32_t mode, const std::string& model = "KQKMPV3 V3.4 USB Key")
    {
        const long hDev = OpenKey(model);
        // Set after the open, so that it replaces whatever mode the open left in the record.
        SetMode(hDev, mode);
        // Remembered for TearDown, which closes the handle even when a failed ASSERT leaves the
        // test early.
        m_opened.push_back(hDev);
        return hDev;
    }
    void TearDown() override
    {
        for (long hDev : m_opened)
            NDClose(hDev); // 7 for one the test closed
        DeviceLayerTest::TearDown();
    }
    std::vector<long> m_opened;
    // Writes through the handle into its record, so the handle must be open.
    static void SetMode(long hDev, uint32_t mode)
    {
        reinterpret_cast<_SlotInfo*>(hDev)->config.dwPinCacheMode = mode;
    }
    /// The PIN cached for @p hDev, or the failure as text.
    static std::string Cached(long hDev)
    {
        CProtectedPIN pin;
        const unsigned long rc = NDGetPINCache(hDev, &pin);
        // Putting failures into the same string lets one comparison cover both outcomes, and a
        // mismatch prints the code.
        return rc == 0 ? Plain(pin) : "failed " + std::to_string(rc);
    }
    SimService::Key& Key() { return service.key(keyId); }
};

TEST_F(PinCacheTest, APinIsCachedAsItsProtectedSerialFormPerUserOrPerProcess)
{
    // The mode decides whom the entry belongs to: mode 1 stores it under process id 0, for the
    // user as a whole, and modes 2 and 7 under the id of the calling process.
    struct Case {
        uint32_t mode;
        unsigned long procId;
    } cases[] = {{1, 0}, {2, static_cast<unsigned long>(getpid())}, {7, static_cast<unsigned long>(getpid())}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        service.pinCacheStores.clear();
        LoggedLines().clear();
        const long hDev = Open(c.mode);
        ASSERT_EQ(NDSetPINCache(hDev, Pin("314159").get()), 0UL);

        ASSERT_EQ(service.pinCacheStores.size(), 1u);
        const SimService::PinCacheStore& stored = service.pinCacheStores[0];
        EXPECT_EQ(stored.procId, c.procId);
        EXPECT_EQ(stored.lifetime, 300000UL);
        // The serial form takes 65 bytes plus 257 for each character, so six characters give 65 +
        // 1542 = 1607 bytes. Its first byte is the number of characters.
        ASSERT_EQ(stored.value.size(), 65u + 257u * 6u);
        EXPECT_EQ(stored.value[0], 6);
        const std::string bytes(stored.value.begin(), stored.value.end());
        EXPECT_EQ(bytes.find("314159"), std::string::npos) << "never the plain PIN";

        EXPECT_EQ(Cached(hDev), "314159");
        for (const std::string& line : LoggedLines())
            EXPECT_EQ(line.find("314159"), std::string::npos) << line;
        EXPECT_NE(std::find(LoggedLines().begin(), LoggedLines().end(),
                            "KeyCore|NDSetPINCache: dwDeviceType 0x12 != KQ_ORVIK_KEYTYPE_ENT_G1, "
                            "Set Timeout 5 min"),
                  LoggedLines().end());
        EXPECT_EQ(NDClose(hDev), 0UL);
    }
}

TEST_F(PinCacheTest, ModeZeroStoresNothingAndFindsNothing)
{
    const long hDev = Open(0);
    // With caching off the store still answers success, so the caller sees no difference until it
    // reads and gets KC_RV_SW_6A82.
    EXPECT_EQ(NDSetPINCache(hDev, Pin("314159").get()), 0UL);
    EXPECT_TRUE(service.pinCacheStores.empty());
    EXPECT_EQ(Cached(hDev), "failed " + std::to_string(KC_RV_SW_6A82));
}

TEST_F(PinCacheTest, APinOfMoreThan32CharactersIsNotCached)
{
    const long hDev = Open(1);
    // 32 characters are still accepted and 33 are not. The refused call leaves the earlier entry
    // alone, as the last check reads it back.
    const std::string longest(32, '7');
    ASSERT_EQ(NDSetPINCache(hDev, Pin(longest).get()), 0UL);
    EXPECT_EQ(NDSetPINCache(hDev, Pin(longest + "8").get()), KC_RV_TOO_LONG);
    EXPECT_EQ(service.pinCacheStores.size(), 1u) << "the long one never reached the service";
    EXPECT_EQ(Cached(hDev), longest);
}

TEST_F(PinCacheTest, NoPinLetsTheCallersEntryGo)
{
    const long hDev = Open(2);
    ASSERT_EQ(NDSetPINCache(hDev, Pin("314159").get()), 0UL);
    // A null PIN is a request to clear and not a bad argument: an empty value goes to the service,
    // and the next read finds nothing.
    ASSERT_EQ(NDSetPINCache(hDev, nullptr), 0UL);
    EXPECT_TRUE(service.pinCacheStores.back().value.empty());
    EXPECT_EQ(Cached(hDev), "failed " + std::to_string(KC_RV_SW_6A82));
}

// The service counts a PIN's lifetime from the moment the key's last
// connection closed; the G1 enterprise key's PIN has none.
TEST_F(PinCacheTest, ACachedPinExpiresFiveMinutesAfterTheKeyIsLeftExceptOnG1Keys)
{
    // A lifetime of 0 stands for no expiry, not for immediate expiry. The model string decides
    // which of the two a key gets.
    struct Case {
        const char* model;
        unsigned long lifetime;
        bool expires;
    } cases[] = {{"KQKMPV3 V3.4 USB Key", 300000, true}, {"KQKMPV1 G1 USB Key", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        long hDev = Open(1, c.model);
        ASSERT_EQ(NDSetPINCache(hDev, Pin("271828").get()), 0UL);
        EXPECT_EQ(service.pinCacheStores.back().lifetime, c.lifetime);

        service.advanceClock(kDay);
        EXPECT_EQ(Cached(hDev), "271828") << "no expiry while the key is in use";
        ASSERT_EQ(NDClose(hDev), 0UL);
        // The limit belongs to the lifetime: at exactly 300000 ms after the close the PIN is still
        // held, and one millisecond more drops it.
        service.advanceClock(300000);
        // The handle is closed, so the service's own state is read here.
        EXPECT_TRUE(Key().pinCache.held) << "not before the whole lifetime";
        service.advanceClock(1);
        EXPECT_EQ(Key().pinCache.held, !c.expires);
        service.advanceClock(kDay);

        // This handle does not come from Open: its new record needs the mode set again, and
        // TearDown does not know it, so the row closes it itself.
        ASSERT_EQ(NDOpen(hContext, keyId, &hDev), 0UL);
        SetMode(hDev, 1);
        EXPECT_EQ(Cached(hDev), c.expires ? "failed " + std::to_string(KC_RV_SW_6A82) : "271828");
        EXPECT_EQ(NDClose(hDev), 0UL);
    }
}

TEST_F(PinCacheTest, ServiceFailuresAndUnreadableValues)
{
    const long hDev = Open(1);
    ASSERT_EQ(NDSetPINCache(hDev, Pin("314159").get()), 0UL);

    // Each assignment replaces the whole list, so only the function named last fails. A failed
    // read of the cache becomes KC_RV_DEVICE_ERROR, a failed store KC_RV_GENERAL_ERROR.
    service.pinCacheFaults = {{"KQK_GetPINCache", 0x80000003}};
    EXPECT_EQ(Cached(hDev), "failed " + std::to_string(KC_RV_DEVICE_ERROR));
    service.pinCacheFaults = {{"KQK_SetPINCache", 0x80000003}};
    EXPECT_EQ(NDSetPINCache(hDev, Pin("314159").get()), KC_RV_GENERAL_ERROR);
    service.pinCacheFaults = {{"KQK_ClearGlobalPINCache", 0x80000004}};
    EXPECT_EQ(NDClearGlobalPINCache(), KC_RV_GENERAL_ERROR);
    service.pinCacheFaults = {{"KQK_EnableTradeSignPINCounter", 0x80000003}};
    EXPECT_EQ(NDSetCachePinFlag(hDev, 1), KC_RV_GENERAL_ERROR);
    service.pinCacheFaults = {{"KQK_GetTradeSignPINCount", 0x80000003}};
    unsigned short enabled = 7;
    EXPECT_EQ(NDGetCachePinFlag(hDev, &enabled), 0x80000003UL) << "passed on unchanged";
    EXPECT_EQ(enabled, 7) << "untouched on failure";
    // The fault on reading the count is still set, and this call needs the count before it can
    // decide, so it gives back the same code.
    EXPECT_EQ(NDLoopIncreamentCachePin(hDev), 0x80000003UL);
    service.pinCacheFaults.clear();
    EXPECT_EQ(NDClearGlobalPINCache(), 0UL);
    // The failed clear counts as well, because it did reach the service.
    EXPECT_EQ(service.globalClears, 2);

    // A value that is no serial form: more characters than a PIN holds.
    Bytes garbage(65 + 257, 0);
    // The size fits one character while the first byte claims 65. The value is put straight into
    // the service, since NDSetPINCache would not store it.
    garbage[0] = 65;
    Key().pinCache.value = garbage;
    EXPECT_EQ(Cached(hDev), "failed " + std::to_string(KC_RV_GENERAL_ERROR));
}

TEST_F(PinCacheTest, HandleChecks)
{
    const long hDev = Open(1);
    auto pin = Pin("314159");
    unsigned short enabled = 0;
    EXPECT_EQ(NDGetPINCache(hDev, nullptr), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(NDGetCachePinFlag(hDev, nullptr), KC_RV_ARGUMENTS_BAD);
    for (long bad : {0L, -1L}) {
        EXPECT_EQ(NDGetPINCache(bad, pin.get()), KC_RV_ARGUMENTS_BAD);
        EXPECT_EQ(NDSetPINCache(bad, pin.get()), KC_RV_ARGUMENTS_BAD);
    }
    ASSERT_EQ(NDClose(hDev), 0UL);
    // After the close only the PIN read answers KC_RV_DEVICE_REMOVED. The store and the three
    // counter calls give KC_RV_ARGUMENTS_BAD for the same handle.
    EXPECT_EQ(NDGetPINCache(hDev, pin.get()), KC_RV_DEVICE_REMOVED) << "not registered";
    EXPECT_EQ(NDSetPINCache(hDev, pin.get()), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(NDSetCachePinFlag(hDev, 1), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(NDGetCachePinFlag(hDev, &enabled), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(NDLoopIncreamentCachePin(hDev), KC_RV_ARGUMENTS_BAD);
    EXPECT_TRUE(service.pinCacheStores.empty());
}

TEST_F(PinCacheTest, TheCounterDecidesWhetherTheCachedPinServesATradeSignature)
{
    // With a limit of 5, a count of 3 goes to 4 and the cached PIN serves. A count of 0 goes to 1
    // and asks for the PIN. At 5, or with no cached PIN, the count restarts and this signature is
    // counted, which gives 1 and asks again.
    struct Case {
        const char* name;
        uint8_t on;
        uint64_t count;
        bool cached;
        unsigned long answer;
        uint8_t onAfter;
        uint64_t countAfter;
    } cases[] = {
        {"counter off", 0, 3, true, KC_ERR_TRADE_PIN_COUNTER_OFF, 0, 3},
        {"first signature since switched on", 1, 0, true, KC_RV_TRADE_PIN_NEEDED, 1, 1},
        {"below the limit", 1, 3, true, KC_RV_OK, 1, 4},
        {"no cached PIN: restarted and counted", 1, 3, false, KC_RV_TRADE_PIN_NEEDED, 1, 1},
        {"at the limit: restarted and counted again", 1, 5, true, KC_RV_TRADE_PIN_NEEDED, 1, 1},
    };
    service.tradeSignLimit = 5;
    const long hDev = Open(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(NDSetPINCache(hDev, c.cached ? Pin("314159").get() : nullptr), 0UL);
        // Switch and count are written directly, because the row before leaves its own values
        // behind.
        Key().tradeSignOn = c.on;
        Key().tradeSignCount = c.count;
        EXPECT_EQ(NDLoopIncreamentCachePin(hDev), c.answer);
        EXPECT_EQ(Key().tradeSignOn, c.onAfter);
        EXPECT_EQ(Key().tradeSignCount, c.countAfter);
    }

    service.pinCacheFaults = {{"KQK_IncrementTradeSignPINCount", 0x80000003}};
    ASSERT_EQ(NDSetPINCache(hDev, Pin("314159").get()), 0UL);
    // With the counter on, a PIN cached and the count below the limit, the call gets as far as the
    // increment, which is where the fault sits.
    Key().tradeSignOn = 1;
    Key().tradeSignCount = 2;
    EXPECT_EQ(NDLoopIncreamentCachePin(hDev), 0x80000003UL) << "another failure is answered";
}

TEST_F(PinCacheTest, AFreshPinEntryServesTheFollowingSignaturesUntilTheLimit)
{
    service.tradeSignLimit = 3;
    const long hDev = Open(1);
    ASSERT_EQ(NDSetPINCache(hDev, Pin("314159").get()), 0UL);
    ASSERT_EQ(NDSetCachePinFlag(hDev, 0x10000), 0UL) << "only the low 16 bits count";
    unsigned short enabled = 9;
    ASSERT_EQ(NDGetCachePinFlag(hDev, &enabled), 0UL);
    EXPECT_EQ(enabled, 0);
    ASSERT_EQ(NDSetCachePinFlag(hDev, 1), 0UL);
    ASSERT_EQ(NDGetCachePinFlag(hDev, &enabled), 0UL);
    EXPECT_EQ(enabled, 1);

    std::vector<unsigned long> answers;
    // With a limit of 3 the first call takes the count from 0 to 1 and asks for the PIN, and the
    // next two raise it to 2 and 3 and are served. The fourth finds the limit, restarts at 1 and
    // asks again, so one PIN entry covers three signatures.
    for (int i = 0; i < 7; ++i)
        answers.push_back(NDLoopIncreamentCachePin(hDev));
    const unsigned long need = KC_RV_TRADE_PIN_NEEDED;
    EXPECT_EQ(answers, (std::vector<unsigned long>{need, 0, 0, need, 0, 0, need}));
}

} // namespace
} // namespace kctest
