// Keys shared by many connections: who a connection is towards a key, one
// slow key beside fast ones, keys re-plugged while the daemon is busy.
#include "tokenservice/KQKServer.h"

#include "tests/tokenservice/FakePcsc.h"
#include "tests/tokenservice/RawClient.h"
#include "tests/tokenservice/TestSupport.h"
#include "tokenservice/socket_ctrl.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using tstest::Bytes;
using tstest::FakeKey;
using tstest::FakePcsc;
using tstest::keyReader;
using tstest::RawClient;
using tstest::Request;
using tstest::TestClock;

constexpr uint32_t kFirstId = 0x20000010;
const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x00};

/// Holds a key's answers back until opened; tells when one is waiting.
class Gate
{
public:
    Bytes pass()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(guard, [&] { return m_open; });
        return {0x90, 0x00};
    }
    bool someoneWaits()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_waiting > 0;
    }
    void open()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_waiting = 0;
    bool m_open = false;
};

class ConnectionTest : public ::testing::Test
{
protected:
    /// Keys in readers 1, 2, ... answering as @p keys say.
    void start(std::vector<FakeKey> keys)
    {
        std::snprintf(Socket_Name_Server, sizeof Socket_Name_Server, "KQTokenServer_conn_%d.socket", getpid());
        for (size_t n = 0; n < keys.size(); ++n)
            pcsc.plug(keyReader(static_cast<int>(n) + 1), keys[n]);
        server = std::make_unique<CKQKServer>(pcsc, "/nonexistent/trace.log", nullptr, TestClock::read);
        ASSERT_TRUE(server->Start());
        ASSERT_TRUE(listed(keys.size()));
    }

    bool listed(size_t count)
    {
        return tstest::waitUntil([&] {
            uint64_t ids[8];
            return server->TokenManager().getTokenList("", ids, sizeof ids) == count;
        });
    }

    uint32_t idOf(const std::string& reader)
    {
        CAutoCriticalSection guard(server->TokenManager().TokenListLock());
        CToken* token = server->TokenManager().FindToken(reader);
        return token ? static_cast<uint32_t>(token->getID()) : 0;
    }

    void TearDown() override
    {
        server.reset();
        TestClock::advance(1000);  // no grace period reaches into the next test
    }

    FakePcsc pcsc;
    std::unique_ptr<CKQKServer> server;
};

/// Opens the gate and waits for the thread, however the test ends.
struct Release
{
    Gate& gate;
    std::thread& thread;
    ~Release()
    {
        gate.open();
        if (thread.joinable())
            thread.join();
    }
};

// The serving thread of an ended connection is soon reused for the next one;
// the next connection must not inherit the grace period of the last owner.
TEST_F(ConnectionTest, TheNextConnectionDoesNotInheritTheLastOwnersRights)
{
    start({FakeKey()});
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        {
            RawClient owner;
            ASSERT_EQ(KQK_OK, owner.exchange(Request(CMD_BeginTransaction, kFirstId)).dwCode);
            ASSERT_EQ(KQK_OK, owner.exchange(Request(CMD_EndTransaction, kFirstId)).dwCode);
        }
        // The owner's thread is gone before the next connection is accepted.
        ASSERT_TRUE(tstest::waitUntil([&] { return server->GetThreadCount() == 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

        RawClient next;
        EXPECT_EQ(KQK_ERR_TOKEN_BUSY, next.exchange(Request(CMD_TransmitAPDU, kFirstId).bytes(kSelect)).dwCode)
            << "still inside the owner's grace period (the clock stands still)";
        TestClock::advance(KQK_EXCLUSIVE_GRACE_MS + 1);
        EXPECT_EQ(KQK_OK, next.exchange(Request(CMD_TransmitAPDU, kFirstId).bytes(kSelect)).dwCode);
    }
}

// While one key is in a long card exchange, requests to the other keys, the
// device list and new keys must not wait for it.
TEST_F(ConnectionTest, ASlowKeyHoldsUpOnlyItsOwnRequests)
{
    Gate gate;
    FakeKey slow;
    slow.answer = [&](const Bytes&) { return gate.pass(); };
    start({slow, FakeKey()});
    const uint32_t slowId = kFirstId;
    const uint32_t fastId = kFirstId + 16;

    unsigned long slowResult = 0;
    std::thread slowClient([&] {
        RawClient client;
        slowResult = client.exchange(Request(CMD_TransmitAPDU, slowId).bytes(kSelect)).dwCode;
    });
    Release release{gate, slowClient};
    ASSERT_TRUE(tstest::waitUntil([&] { return gate.someoneWaits(); }));

    struct Row
    {
        const char* what;
        Request request;
        unsigned long expected;
    };
    const Row rows[] = {
        {"exchange with the other key", Request(CMD_TransmitAPDU, fastId).bytes(kSelect), KQK_OK},
        {"exclusive use of the other key", Request(CMD_BeginTransaction, fastId), KQK_OK},
        {"its end", Request(CMD_EndTransaction, fastId), KQK_OK},
        {"connect to the other key", Request(CMD_Connect, fastId), KQK_OK},
        {"its description", Request(CMD_GetDevDescription, fastId), KQK_OK},
        {"its trade-sign counter", Request(CMD_GetTradeSignPINCount, fastId), KQK_OK},
        {"the device list", Request(CMD_GetDevList), KQK_OK},
        {"presence of the busy key", Request(CMD_IsDevPresent, slowId), KQK_OK},
    };
    RawClient fast;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.expected, fast.exchange(row.request).dwCode);
    }
    // The disconnect at the end of this connection must not wait either.
    fast.closeNow();
    EXPECT_TRUE(tstest::waitUntil([&] { return server->GetThreadCount() == 1; }));

    pcsc.plug(keyReader(3));
    EXPECT_TRUE(listed(3)) << "a key plugged in meanwhile is listed";
    EXPECT_TRUE(gate.someoneWaits());

    gate.open();
    slowClient.join();
    EXPECT_EQ(KQK_OK, slowResult);
}

// A key pulled out in the middle of an exchange stays alive for that
// exchange; later requests find it gone.
TEST_F(ConnectionTest, AKeyRemovedDuringAnExchangeLivesUntilTheExchangeEnds)
{
    Gate gate;
    FakeKey slow;
    slow.answer = [&](const Bytes&) { return gate.pass(); };
    start({slow, FakeKey()});

    unsigned long slowResult = 0;
    std::thread slowClient([&] {
        RawClient client;
        slowResult = client.exchange(Request(CMD_TransmitAPDU, kFirstId).bytes(kSelect)).dwCode;
    });
    Release release{gate, slowClient};
    ASSERT_TRUE(tstest::waitUntil([&] { return gate.someoneWaits(); }));

    pcsc.unplug(keyReader(1));
    EXPECT_TRUE(listed(1));
    RawClient other;
    EXPECT_EQ(KQK_ERR_INVALID_TOKEN, other.exchange(Request(CMD_TransmitAPDU, kFirstId).bytes(kSelect)).dwCode);
    EXPECT_EQ(KQK_OK, other.exchange(Request(CMD_TransmitAPDU, kFirstId + 16).bytes(kSelect)).dwCode);

    gate.open();
    slowClient.join();
    EXPECT_EQ(KQK_OK, slowResult) << "the card had answered before it went";
    EXPECT_TRUE(tstest::waitUntil([&] { return pcsc.openCards() == 1; })) << "the removed key's handle is closed";
}

// Keys pulled and plugged back under the same reader name faster than the
// reader list changes, while other clients keep the daemon busy: each comes
// back under a new id and answers again; the old id is gone.
TEST_F(ConnectionTest, AKeyPluggedBackUnderTheSameNameIsListedAnew)
{
    start({FakeKey(), FakeKey()});

    std::atomic<bool> stop{false};
    std::thread load;
    struct StopLoad
    {
        std::atomic<bool>& stop;
        std::thread& load;
        ~StopLoad()
        {
            stop = true;
            if (load.joinable())
                load.join();
        }
    } stopLoad{stop, load};
    load = std::thread([&] {
        RawClient client;
        while (!stop.load()) {
            const COMMMESSAGE list = client.exchange(Request(CMD_GetDevList));
            for (uint32_t id : tstest::idsOf(list))
                client.exchange(Request(CMD_TransmitAPDU, id).bytes(kSelect));
        }
    });

    for (int cycle = 0; cycle < 10; ++cycle) {
        const std::string reader = keyReader(1 + cycle % 2);
        const std::string other = keyReader(2 - cycle % 2);
        SCOPED_TRACE(::testing::Message() << "cycle " << cycle << ", " << reader);
        const uint32_t oldId = idOf(reader);
        const uint32_t otherId = idOf(other);
        ASSERT_NE(0u, oldId);

        pcsc.replug(reader);
        RawClient client;
        const unsigned long first = client.exchange(Request(CMD_TransmitAPDU, oldId).bytes(kSelect)).dwCode;
        EXPECT_TRUE(first == KQK_ERR_DEVICE || first == KQK_ERR_INVALID_TOKEN) << std::hex << first;

        ASSERT_TRUE(tstest::waitUntil([&] { return idOf(reader) != oldId && idOf(reader) != 0; }))
            << "the key is listed anew";
        EXPECT_EQ(KQK_ERR_INVALID_TOKEN, client.exchange(Request(CMD_TransmitAPDU, oldId).bytes(kSelect)).dwCode);
        EXPECT_EQ(KQK_OK, client.exchange(Request(CMD_TransmitAPDU, idOf(reader)).bytes(kSelect)).dwCode);
        EXPECT_EQ(otherId, idOf(other)) << "the other key is untouched";
    }
}

} // namespace
