/*
 * Checks how the token manager turns readers into keys with ids, keeps or drops their PIN caches
 * and releases what ended connections held. The tests change the readers in a simulated PC/SC
 * service, wait through listed() until the manager has caught up in the background, and then call
 * the manager or its keys directly. Discovery runs in real time, while cache lifetimes and the
 * grace after a release follow TestClock. That clock is static and keeps its value from test to
 * test, so only differences count.
 */
#include "tokenservice/TokenManager.h"

#include "tests/tokenservice/FakePcsc.h"
#include "tokenservice/KQKLog.h"
#include "tokenservice/KQKUtil.h"
#include "tests/tokenservice/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using tstest::FakeKey;
using tstest::FakePcsc;
using tstest::keyReader;
using tstest::TestClock;
using tstest::waitUntil;

constexpr ConnectionId kA = 0x1111;
constexpr ConnectionId kB = 0x2222;
// Ids advance by 16: 0x20000010, then 0x20000020, then 0x20000030.
constexpr uint64_t kFirstId = 0x20000010;

FakeKey model(const std::string& text)
{
    FakeKey key;
    key.model = text;
    return key;
}

class TokenManagerTest : public ::testing::Test
{
protected:
    // Stops the manager while pcsc and log still exist. It is also declared after them, so it is
    // destroyed first.
    ~TokenManagerTest() override { manager.Stop(); }

    // Called by each test once its first readers are set up. Ready does not mean that keys are
    // listed, or even that the service is up, so tests wait with listed() as well.
    void start()
    {
        ASSERT_TRUE(manager.Init());
        ASSERT_TRUE(waitUntil([&] { return manager.IsReady(); }));
    }

    // The room is passed in bytes, and the result is the number of ids written.
    std::vector<uint64_t> ids(const char* filter = "")
    {
        uint64_t out[128];
        const uint32_t n = manager.getTokenList(filter, out, sizeof out);
        return std::vector<uint64_t>(out, out + n);
    }

    bool listed(size_t count)
    {
        // A reader change that lands between a wake-up and the next wait (a
        // key plugged right after another was pulled, same count) is only
        // seen by the 5 s sweep: wait past it.
        return waitUntil([&] { return ids().size() == count; }, std::chrono::milliseconds(8000));
    }

    uint64_t idOf(const std::string& reader)
    {
        // FindToken() returns a plain pointer, so the list stays locked while it is used. An
        // unknown reader gives 0.
        CAutoCriticalSection guard(manager.TokenListLock());
        CToken* token = manager.FindToken(reader);
        return token ? token->getID() : 0;
    }

    /// Stores @p value in the key's cache as this process (which is alive for
    /// the sweep) of user 1000.
    void store(uint64_t id, const std::string& value, uint64_t lifetime = 300000)
    {
        const auto token = manager.getTokenByID(id);
        ASSERT_TRUE(token);
        ASSERT_EQ(KQK_OK, token->PINCache().Set("", getpid(), 1000,
                                                reinterpret_cast<const unsigned char*>(value.data()),
                                                static_cast<uint32_t>(value.size()), lifetime));
    }

    /// The key's cached value for this process ("" when refused).
    std::string cached(uint64_t id)
    {
        // A missing key gets a text of its own, so a test expecting an empty cache cannot pass
        // because the key is gone.
        const auto token = manager.getTokenByID(id);
        if (!token)
            return "<no key>";
        unsigned char out[KQK_PINCACHE_MAX_VALUE];
        uint32_t len = 0;
        if (token->PINCache().Get("", getpid(), 1000, out, &len) != KQK_OK)
            return "";
        return std::string(out, out + len);
    }

    FakePcsc pcsc;
    CKQKLog log;
    CTokenManager manager{pcsc, log, TestClock::read};
};

TEST_F(TokenManagerTest, IdsStartAfterTheBaseAndAreNeverReused)
{
    FakeKey refusing;
    // This reader sits between two good ones and takes 0x20000020 without ever being listed, so
    // the third key gets 0x20000030.
    refusing.refuseConnect = true;
    pcsc.plug(keyReader(1));
    pcsc.plug(keyReader(2), refusing);
    pcsc.plug(keyReader(3));
    start();
    ASSERT_TRUE(listed(2));
    EXPECT_EQ((std::vector<uint64_t>{kFirstId, kFirstId + 32}), ids())
        << "the key that failed to connect used up the id between";

    pcsc.unplug(keyReader(2));
    pcsc.unplug(keyReader(1));
    // Only the first reader counts here, since the refusing one was never in the list.
    ASSERT_TRUE(listed(1));
    pcsc.plug(keyReader(1));
    ASSERT_TRUE(listed(2));
    const uint64_t again = idOf(keyReader(1));
    EXPECT_GT(again, kFirstId + 32) << "a key plugged again gets a new id";
    EXPECT_EQ(0u, again % 16);
}

TEST_F(TokenManagerTest, OnlyReadersWithTheExactPrefixAreKeys)
{
    // Differs from a real key's reader only in the case of the prefix, which is enough to be
    // ignored.
    pcsc.plug("kqtokenserverv5 USB CD-ROM (SIM0009) 00 00");
    pcsc.plug("Generic Smart Card Reader 00 00");
    pcsc.plug(keyReader(1));
    start();
    ASSERT_TRUE(listed(1));
    EXPECT_NE(0u, idOf(keyReader(1)));
    EXPECT_EQ(idOf(keyReader(1)), idOf(strToLower(keyReader(1)))) << "lookups by name ignore case";
}

TEST_F(TokenManagerTest, KeptCacheOfKQKMPV1KeysAcrossReplug)
{
    pcsc.plug(keyReader(1), model("KQKMPV1 G1"));
    pcsc.plug(keyReader(2), model("KQKMPV3 V3.4"));
    start();
    ASSERT_TRUE(listed(2));
    store(idOf(keyReader(1)), "kept");
    store(idOf(keyReader(2)), "lost");

    pcsc.unplug(keyReader(1));
    pcsc.unplug(keyReader(2));
    // The manager must see both keys leave before they return, or the replug could pass unnoticed
    // and prove nothing.
    ASSERT_TRUE(listed(0));
    pcsc.plug(keyReader(1), model("KQKMPV1 G1"));
    pcsc.plug(keyReader(2), model("KQKMPV3 V3.4"));
    ASSERT_TRUE(listed(2));
    EXPECT_EQ("kept", cached(idOf(keyReader(1))));
    EXPECT_EQ("", cached(idOf(keyReader(2))));

    // Restored caches are not timed out until the next store.
    TestClock::advance(10 * 300000);
    // Ten lifetimes have passed, so a cache still being timed would be cleared here.
    manager.SweepPINCache();
    EXPECT_EQ("kept", cached(idOf(keyReader(1))));

    // Cleared while the key is out: it comes back empty.
    pcsc.unplug(keyReader(1));
    ASSERT_TRUE(listed(1));
    // The key is unplugged, so this has to reach the kept copy and not just the caches of listed
    // keys.
    manager.ClearGlobalPINCache();
    pcsc.plug(keyReader(1), model("KQKMPV1 G1"));
    ASSERT_TRUE(listed(2));
    EXPECT_EQ("", cached(idOf(keyReader(1))));
}

TEST_F(TokenManagerTest, ServiceRestartDropsEverythingAndRelistsWithNewIds)
{
    pcsc.plug(keyReader(1), model("KQKMPV1 G1"));
    pcsc.plug(keyReader(2));
    start();
    ASSERT_TRUE(listed(2));
    const std::vector<uint64_t> before = ids();
    // Uses a model whose cache survives a replug, to show that a service restart is treated
    // differently.
    store(before[0], "gone with the service");

    pcsc.stopService();
    ASSERT_TRUE(listed(0));
    // No card handle may stay open after the service is gone.
    EXPECT_EQ(0u, pcsc.openCards());
    pcsc.startService();
    ASSERT_TRUE(listed(2));
    const std::vector<uint64_t> after = ids();
    // Numbering goes on across the restart: the lowest new id lies above the highest old one.
    EXPECT_GT(after[0], before[1]);
    EXPECT_GT(after[1], after[0]);
    EXPECT_EQ("", cached(after[0])) << "a restart saves no cache";
}

TEST_F(TokenManagerTest, ServiceDownAtStartIsReadyAndRetries)
{
    pcsc.stopService();
    pcsc.plug(keyReader(1));
    start();
    EXPECT_TRUE(ids().empty());
    pcsc.startService();
    EXPECT_TRUE(listed(1));
}

TEST_F(TokenManagerTest, PnpWaitBlocksWhileNothingChanges)
{
    pcsc.plug(keyReader(1));
    start();
    ASSERT_TRUE(listed(1));
    // By the second call the first scan should be over and the manager waiting for a change.
    ASSERT_TRUE(waitUntil([&] { return pcsc.statusChangeCalls() >= 2; }));
    const int calls = pcsc.statusChangeCalls();
    // Well below the 5 s wait, so a further call would mean that the wait returned without cause.
    usleep(300 * 1000);
    EXPECT_EQ(calls, pcsc.statusChangeCalls()) << "the wait returned although the readers stayed";

    pcsc.plug(keyReader(2));
    EXPECT_TRUE(listed(2)) << "and a change still wakes it";
}

TEST_F(TokenManagerTest, LogoffReleasesOnlyTheEndedConnection)
{
    pcsc.plug(keyReader(1));
    pcsc.plug(keyReader(2));
    start();
    ASSERT_TRUE(listed(2));
    const auto first = manager.getTokenByID(kFirstId);
    const auto second = manager.getTokenByID(kFirstId + 16);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(KQK_OK, first->BeginTransaction(kA));
    first->ClientConnect(kA);
    first->ClientConnect(kB);
    ASSERT_EQ(KQK_OK, second->BeginTransaction(kB));

    manager.LogoffThread(kA);
    // Two clients were connected to this key, and only the ended one is taken off.
    EXPECT_EQ(1u, first->GetCurConnects());
    // One millisecond past the 300 ms grace that the release started.
    TestClock::advance(301);
    EXPECT_EQ(KQK_OK, first->BeginTransaction(kB)) << "A's hold was released";
    EXPECT_EQ(KQK_ERR_TOKEN_BUSY, second->BeginTransaction(kA)) << "B keeps its own";

    // A connection that held nothing leaves no trace: no grace restarts.
    ASSERT_EQ(KQK_OK, first->EndTransaction(kB, false));
    TestClock::advance(301);
    // This id never held or connected to anything. Had its logoff restarted the grace, the next
    // begin would be refused as busy.
    manager.LogoffThread(0x3333);
    EXPECT_EQ(KQK_OK, first->BeginTransaction(kA));
}

TEST_F(TokenManagerTest, SweepClearsIdleCachesAfterTheirLifetime)
{
    pcsc.plug(keyReader(1));
    pcsc.plug(keyReader(2));
    pcsc.plug(keyReader(3));
    start();
    ASSERT_TRUE(listed(3));
    const uint64_t idle = kFirstId, forever = kFirstId + 16, busy = kFirstId + 32;
    store(idle, "idle");
    // Lifetime 0 means that the value never times out.
    store(forever, "forever", 0);
    store(busy, "busy");
    {
        CAutoCriticalSection guard(manager.TokenListLock());
        // A connected client keeps the cache alive however much time passes.
        manager.getTokenByID(busy)->ClientConnect(kA);
        // Idle from now on.
        manager.getTokenByID(idle)->ClientDisconnect(kA, true);
    }

    TestClock::advance(300000);
    manager.SweepPINCache();
    EXPECT_EQ("idle", cached(idle)) << "exactly the lifetime is not yet too long";
    // Now 300001 ms have passed against a lifetime of 300000, and only more than the lifetime
    // clears the cache.
    TestClock::advance(1);
    manager.SweepPINCache();
    EXPECT_EQ("", cached(idle));
    EXPECT_EQ("forever", cached(forever));
    EXPECT_EQ("busy", cached(busy));
}

TEST_F(TokenManagerTest, DeviceListFilterAndRoom)
{
    pcsc.plug(keyReader(1));
    pcsc.plug("KQTokenServerV5 Other (SIM0002) 01 00");
    start();
    ASSERT_TRUE(listed(2));
    // The filter matches any part of the reader name and ignores case: this one fits the first
    // reader only, while "sim000" fits both.
    EXPECT_EQ(1u, ids("USB cd-rom").size());
    EXPECT_EQ(2u, ids("sim000").size());
    uint64_t one[1];
    // Eight bytes hold one id, so the list is cut to one although two keys match.
    EXPECT_EQ(1u, manager.getTokenList("", one, sizeof one));
    EXPECT_EQ(0u, manager.getTokenList("", one, 7)) << "no room for one id";
    // Without a buffer the count is 0, even though 64 bytes would hold eight ids.
    EXPECT_EQ(0u, manager.getTokenList("", nullptr, 64));
}

} // namespace
