// The staged client library with the staged daemon, which it starts on
// demand, against the rig's pcscd and simulated keys. Other processes are
// played by kqkapi_probe.
//
// Key 1 is plugged in before pcscd starts and stays; tests that plug or pull
// keys use numbers of their own and leave the set of keys as they found it.
#include "tests/kqkapi/KqkApiLib.h"
#include "tests/rig/support/Rig.h"
#include "tests/rig/support/RigEnvironment.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonReaper.h"
#include "tests/support/Daemons.h"
#include "tests/support/StagedTree.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using kqtest::ChildProcess;
using kqkapitest::KqkApiLib;

namespace {

const std::string kDaemon = kqtest::StagedTree::pcscDir() + "KQTokenServer_kmpv";
const std::string kLibrary = kqtest::StagedTree::libDir() + "libkqkapi.so";
const std::string kProbe = KQ_KQKAPI_PROBE;

constexpr unsigned long kBusy = 0x80000104;
constexpr auto kKeyWait = 20000ms;

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

auto* const rigEnvironment =
    ::testing::AddGlobalTestEnvironment(new kqtest::RigEnvironment({{1, "", ""}}));

kqtest::Rig& rig()
{
    return kqtest::RigEnvironment::rig();
}

void stopDaemons()
{
    kqtest::stopProcesses(kqtest::processesRunning(kDaemon));
}

/**
 * Every daemon the tests start runs the staged executable and is stopped
 * when the program ends, however it ends. Registered after the rig, so its
 * TearDown runs before the rig goes down.
 */
class DaemonEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        stopDaemons();
        m_reaper = std::make_unique<kqtest::DaemonReaper>(kDaemon);
    }
    void TearDown() override { m_reaper.reset(); }

private:
    std::unique_ptr<kqtest::DaemonReaper> m_reaper;
};

auto* const daemonEnvironment = ::testing::AddGlobalTestEnvironment(new DaemonEnvironment);

KqkApiLib& api()
{
    static KqkApiLib lib(kLibrary);
    return lib;
}

std::string realPath(const std::string& path)
{
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? real : path;
}

std::string hexId(unsigned long id)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08lX", id);
    return text;
}

/// The token id of the key with USB serial @p serial; 0 when none.
unsigned long keyId(unsigned long context, const std::string& serial)
{
    unsigned long ids[KQK_DEV_LIST_CAPACITY];
    uint32_t count = 0;
    if (api().GetDevList(context, nullptr, ids, &count) != 0)
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        char name[KQK_DEV_DESCR_CAPACITY];
        if (api().GetDevDescr(context, ids[i], name) == 0 &&
            std::string(name).find("(" + serial + ")") != std::string::npos)
            return ids[i];
    }
    return 0;
}

/// A context of this process, released at the end of the scope.
struct Context
{
    Context() { result = api().EstablishContext(&handle); }
    ~Context()
    {
        if (result == 0)
            api().ReleaseContext(handle);
    }
    unsigned long result = 0;
    unsigned long handle = 0;
};

/// Another client process.
class Probe
{
public:
    Probe() : m_child({kProbe, kLibrary}, kqtest::ChildOptions::piped()) {}

    std::string ask(const std::string& command, kqtest::Millis limit = 15000ms)
    {
        send(command);
        return answer(limit);
    }
    void send(const std::string& command) { EXPECT_TRUE(m_child.writeLine(command)) << command; }
    /// The answer to the last command sent; "" when none came in time.
    std::string answer(kqtest::Millis limit = 15000ms)
    {
        std::string line;
        return m_child.readLine(line, limit) ? line : "";
    }
    ChildProcess& process() { return m_child; }

private:
    ChildProcess m_child;
};

TEST(KqkapiRig, StartsTheDaemonOnDemandOnceAndFromItsDirectory)
{
    stopDaemons();
    ASSERT_TRUE(kqtest::processesRunning(kDaemon).empty());
    {
        Context context;
        ASSERT_EQ(0u, context.result);
        const auto daemons = kqtest::processesRunning(kDaemon);
        ASSERT_EQ(1u, daemons.size());
        EXPECT_EQ(realPath(kqtest::StagedTree::pcscDir()), kqtest::workingDirectoryOf(daemons[0]));
        EXPECT_NE(getpid(), kqtest::parentOf(daemons[0]));

        // A second daemon goes away once it finds the name taken.
        ChildProcess second({kDaemon});
        int status = -1;
        ASSERT_TRUE(second.wait(&status, kKeyWait));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(daemons, kqtest::processesRunning(kDaemon));

        // The daemon ends under an open context: it stays broken.
        stopDaemons();
        unsigned long token = 0;
        uint32_t count = 0;
        EXPECT_EQ(0x80000403u, api().Connect(context.handle, 1, &token, 0));
        EXPECT_EQ(0x80000403u, api().GetDevList(context.handle, nullptr, nullptr, &count));
    }

    // Two clients that find no daemon both start one; one stays.
    Probe a, b;
    a.send("establish");
    b.send("establish");
    EXPECT_EQ("00000000", a.answer());
    EXPECT_EQ("00000000", b.answer());
    EXPECT_TRUE(kqtest::waitForProcessCount(kDaemon, 1, 10000ms));
    EXPECT_EQ("00000000", a.ask("release"));
    EXPECT_EQ("00000000", b.ask("release"));
}

TEST(KqkapiRig, ExclusiveUseHoldsAcrossProcesses)
{
    Context context;
    ASSERT_EQ(0u, context.result);
    const std::string id = hexId(keyId(context.handle, "SIM0001"));
    Probe a, b;
    ASSERT_EQ("00000000", a.ask("establish"));
    ASSERT_EQ("00000000", b.ask("establish"));
    ASSERT_EQ("00000000", a.ask("connect " + id + " 0"));
    ASSERT_EQ("00000000", a.ask("begin"));

    // 250 ms of patience: given up with the busy code.
    ASSERT_EQ("00000000", b.ask("connect " + id + " 250"));
    auto start = Clock::now();
    EXPECT_EQ(hexId(kBusy), b.ask("begin"));
    EXPECT_GE(msSince(start), 250);
    EXPECT_LT(msSince(start), 2000);
    // While refused, the key answers nobody else either.
    EXPECT_EQ(hexId(kBusy) + " ", b.ask("apdu 0084000008"));

    // Waiting for ever: served once the first releases.
    ASSERT_EQ("00000000", b.ask("disconnect"));
    ASSERT_EQ("00000000", b.ask("connect " + id + " 0"));
    b.send("begin");
    EXPECT_EQ("", b.answer(500ms));
    ASSERT_EQ("00000000", a.ask("end"));
    EXPECT_EQ("00000000", b.answer(5000ms));
    const std::string challenge = b.ask("apdu 0084000008");
    EXPECT_EQ(0u, challenge.find("00000000 ")) << challenge;
    EXPECT_EQ(9000u, std::stoul(challenge.substr(challenge.size() - 4)));
    ASSERT_EQ("00000000", b.ask("end"));

    // A holder that is killed frees the key.
    ASSERT_EQ("00000000", a.ask("begin", 5000ms));
    b.send("begin");
    EXPECT_EQ("", b.answer(500ms));
    a.process().kill(SIGKILL);
    a.process().wait();
    EXPECT_EQ("00000000", b.answer(5000ms));
    EXPECT_EQ("00000000", b.ask("end"));
}

TEST(KqkapiRig, KeyEventsReportPlugPullAndCancel)
{
    Context context;
    ASSERT_EQ(0u, context.result);
    unsigned long id = 0;
    ASSERT_EQ(0u, api().WaitForDevEvent(context.handle, nullptr, &id, 0));

    auto plugged = std::async(std::launch::async, [&] {
        unsigned long found = 0;
        const unsigned long rc = api().WaitForDevEvent(context.handle, nullptr, &found, 1);
        return std::make_pair(rc, found);
    });
    ASSERT_TRUE(rig().plug(3));
    ASSERT_EQ(std::future_status::ready, plugged.wait_for(kKeyWait));
    const auto [plugRc, plugId] = plugged.get();
    EXPECT_EQ(0x80000501u, plugRc);
    EXPECT_EQ(keyId(context.handle, "SIM0003"), plugId);

    ASSERT_TRUE(rig().unplug(3));
    EXPECT_EQ(0x80000502u, api().WaitForDevEvent(context.handle, nullptr, &id, 1));
    EXPECT_EQ(plugId, id);

    auto cancelled = std::async(std::launch::async,
                                [&] { return api().WaitForDevEvent(context.handle, nullptr, &id, 1); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(0u, api().CancelWaitForDevEvent(context.handle));
    ASSERT_EQ(std::future_status::ready, cancelled.wait_for(1000ms));
    EXPECT_EQ(0x80000503u, cancelled.get());
}

TEST(KqkapiRig, PinCacheIsSharedByTheUserAndKeptPerProcess)
{
    Context context;
    ASSERT_EQ(0u, context.result);
    const std::string id = hexId(keyId(context.handle, "SIM0001"));
    Probe a, b;
    for (Probe* p : {&a, &b}) {
        ASSERT_EQ("00000000", p->ask("establish"));
        ASSERT_EQ("00000000", p->ask("connect " + id + " 0"));
    }

    // Shared by the processes of one user.
    EXPECT_EQ("00000000", a.ask("setpin 0 300000 31323334"));
    EXPECT_EQ("00000000 31323334", b.ask("getpin 0"));

    // A process's own value is its own.
    const std::string pidA = a.ask("pid");
    EXPECT_EQ("00000000", a.ask("setpin self 300000 AABBCC"));
    EXPECT_EQ("00000000 AABBCC", a.ask("getpin self"));
    EXPECT_EQ("80000101 ", b.ask("getpin " + pidA));
    EXPECT_EQ("80000101 ", b.ask("getpin self"));

    EXPECT_EQ(0u, api().ClearGlobalPINCache());
}

TEST(KqkapiRig, TradeSignPinCounterThroughTheExports)
{
    Context context;
    ASSERT_EQ(0u, context.result);
    unsigned long token = 0;
    ASSERT_EQ(0u, api().Connect(context.handle, keyId(context.handle, "SIM0001"), &token, 0));
    unsigned char on = 9;
    uint64_t count = 9;

    ASSERT_EQ(0u, api().EnableTradeSignPINCounter(token, 0));
    EXPECT_EQ(0x80000600u, api().IncrementTradeSignPINCount(token));
    ASSERT_EQ(0u, api().GetTradeSignPINCount(token, &on, &count));
    EXPECT_EQ(0, on);
    EXPECT_EQ(0u, count);

    ASSERT_EQ(0u, api().EnableTradeSignPINCounter(token, 2));
    EXPECT_EQ(0u, api().IncrementTradeSignPINCount(token));
    EXPECT_EQ(0u, api().IncrementTradeSignPINCount(token));
    ASSERT_EQ(0u, api().GetTradeSignPINCount(token, &on, &count));
    EXPECT_EQ(1, on);
    EXPECT_EQ(2u, count);

    // Switching resets the count.
    ASSERT_EQ(0u, api().EnableTradeSignPINCounter(token, 0));
    ASSERT_EQ(0u, api().GetTradeSignPINCount(token, &on, &count));
    EXPECT_EQ(0, on);
    EXPECT_EQ(0u, count);
    EXPECT_EQ(0u, api().Disconnect(token));
}

TEST(KqkapiRig, PulledKeyAndReleasedContextAnswerAsDocumented)
{
    ASSERT_TRUE(rig().plug(4));
    Context context;
    ASSERT_EQ(0u, context.result);
    unsigned long key = 0;
    const auto start = Clock::now();
    while ((key = keyId(context.handle, "SIM0004")) == 0 && msSince(start) < 10000)
        std::this_thread::sleep_for(100ms);
    ASSERT_NE(0u, key);
    unsigned long token = 0, spare = 0;
    ASSERT_EQ(0u, api().Connect(context.handle, key, &token, 0));
    ASSERT_EQ(0u, api().Connect(context.handle, key, &spare, 0));
    ASSERT_EQ(0u, api().BeginTransaction(token));
    const unsigned char challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    unsigned char answer[KQK_APDU_ANSWER_CAPACITY];
    int len = 0;
    ASSERT_EQ(0u, api().TransmitAPDU(token, challenge, sizeof challenge, answer, &len));
    ASSERT_EQ(10, len);
    EXPECT_EQ(0x90, answer[8]);
    EXPECT_EQ(0x00, answer[9]);
    EXPECT_EQ(0u, api().IsDevPresent(token));

    ASSERT_TRUE(rig().unplug(4));
    const auto pulled = Clock::now();
    while (api().IsDevPresent(token) == 0 && msSince(pulled) < 10000)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(0x80000103u, api().IsDevPresent(token));
    EXPECT_EQ(0u, api().EndTransaction(token));
    EXPECT_EQ(0u, api().Disconnect(token));
    EXPECT_EQ(0x80000405u, api().IsDevPresent(token));

    // The spare token outlives its context but is refused from then on.
    ASSERT_EQ(0u, api().ReleaseContext(context.handle));
    context.result = 1; // released here
    EXPECT_EQ(0x80000405u, api().IsDevPresent(spare));
    EXPECT_EQ(0x80000405u, api().Disconnect(spare));
    EXPECT_EQ(0x80000405u, api().ReleaseContext(context.handle));
}

} // namespace
