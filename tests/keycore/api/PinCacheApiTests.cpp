// The PIN cache family of the token API against the service stand-in: the
// key's cached PIN cleared with its counter restarted, the counter's switch,
// the global clear; results as the device layer gave them.
#include "tests/keycore/DeviceLayerFixture.h"

#include "keycore/ResultCodes.h"
#include "keycore/device/PinCachePolicy.h"
#include "keycore/keycore.h"
#include "keycore/pin/ProtectedPIN.h"

#include <algorithm>
#include <cstdio>

namespace kctest {
namespace {

// Keeps a list of the handles it opens, so that a test may stop at a failed assertion without
// leaving a key open.
class PinCacheApiTest : public DeviceLayerTest
{
protected:
    // Opens the key, sets the cache mode in its slot and then stores a PIN, so each test starts
    // with something to clear. The handle is the slot's address, hence the cast.
    long OpenWithCache()
    {
        const long hDev = OpenKey();
        reinterpret_cast<_SlotInfo*>(hDev)->config.dwPinCacheMode = 2;
        CProtectedPIN pin;
        for (char c : std::string("314159"))
            pin.AddChar(static_cast<unsigned char>(c));
        EXPECT_EQ(NDSetPINCache(hDev, &pin), 0UL);
        m_opened.push_back(hDev);
        return hDev;
    }
    // The handles are closed before the base fixture is torn down. Results are ignored, since a
    // test may have closed its handle already.
    void TearDown() override
    {
        for (long hDev : m_opened)
            NDClose(hDev); // 7 for one the test closed
        DeviceLayerTest::TearDown();
    }
    std::vector<long> m_opened;
    SimService::Key& Key() { return service.key(keyId); }
    // Compares whole lines, so the expected text has to be complete.
    bool Logged(const std::string& line) const
    {
        const auto& lines = LoggedLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

TEST_F(PinCacheApiTest, ClearPinCacheDropsThePinAndRestartsTheCounterAsItWas)
{
    for (uint8_t on : {1, 0}) {
        SCOPED_TRACE(static_cast<int>(on));
        const long hDev = OpenWithCache();
        Key().tradeSignOn = on;
        // Not zero, so that the restart of the counter is visible.
        Key().tradeSignCount = 4;
        LoggedLines().clear();

        EXPECT_EQ(KQClearPINCache(hDev), 0UL);
        CProtectedPIN pin;
        EXPECT_EQ(NDGetPINCache(hDev, &pin), KC_RV_SW_6A82);
        // Clearing sets the count back to 0 but must leave the switch as it was, which is why both
        // states are tried.
        EXPECT_EQ(Key().tradeSignOn, on);
        EXPECT_EQ(Key().tradeSignCount, 0u);
        EXPECT_TRUE(Logged(std::string("KeyCore|KQClearPINCache: trade pin cache counter is ") +
                           (on ? "enabled" : "disabled") + ", reset to 0"));
        EXPECT_EQ(NDClose(hDev), 0UL);
    }
}

TEST_F(PinCacheApiTest, TheCounterSwitchIsSetAndRead)
{
    const long hDev = OpenWithCache();
    Key().tradeSignCount = 3;
    unsigned short enabled = 0;
    EXPECT_EQ(KQSetCachePinFlag(hDev, 1), 0UL);
    // Setting the switch also restarts the count, here from 3.
    EXPECT_EQ(Key().tradeSignCount, 0u);
    EXPECT_EQ(KQGetCachePinFlag(hDev, &enabled), 0UL);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(KQSetCachePinFlag(hDev, 0), 0UL);
    EXPECT_EQ(KQGetCachePinFlag(hDev, &enabled), 0UL);
    EXPECT_EQ(enabled, 0);
    EXPECT_TRUE(Logged("KeyCore|Enter KQSetCachePinFlag hDev=0x" + [&] {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(hDev));
        return std::string(hex);
    }() + ", enabled=TRUE"));
}

TEST_F(PinCacheApiTest, ResultsAreTheDeviceLayersUnmapped)
{
    const long hDev = OpenWithCache();
    unsigned short enabled = 5;
    service.pinCacheFaults = {{"KQK_GetTradeSignPINCount", 0x80000003}};
    EXPECT_EQ(KQGetCachePinFlag(hDev, &enabled), 0x80000003UL);
    // A failed query leaves the caller's flag untouched.
    EXPECT_EQ(enabled, 5);
    service.pinCacheFaults = {{"KQK_EnableTradeSignPINCounter", 0x80000003}};
    EXPECT_EQ(KQSetCachePinFlag(hDev, 1), KC_RV_GENERAL_ERROR);
    // Clearing the cache fails from the same fault as setting the switch, because it restarts the
    // counter through that same service call.
    EXPECT_EQ(KQClearPINCache(hDev), KC_RV_GENERAL_ERROR);
    service.pinCacheFaults = {{"KQK_ClearGlobalPINCache", 0x80000004}};
    EXPECT_EQ(KQClearGlobalPINCache(), KC_RV_GENERAL_ERROR);
    service.pinCacheFaults.clear();
    EXPECT_EQ(KQClearGlobalPINCache(), 0UL);
    // The service counts the failed call as well as the successful one.
    EXPECT_EQ(service.globalClears, 2);

    EXPECT_EQ(KQGetCachePinFlag(hDev, nullptr), KC_RV_ARGUMENTS_BAD);
    ASSERT_EQ(NDClose(hDev), 0UL);
    // A closed handle is a bad argument in this family, whereas the PIN functions report a removed
    // device.
    for (long bad : {0L, -1L, hDev}) {
        EXPECT_EQ(KQClearPINCache(bad), KC_RV_ARGUMENTS_BAD);
        EXPECT_EQ(KQSetCachePinFlag(bad, 1), KC_RV_ARGUMENTS_BAD);
        EXPECT_EQ(KQGetCachePinFlag(bad, &enabled), KC_RV_ARGUMENTS_BAD);
    }
}

} // namespace
} // namespace kctest
