// The installed daemon against the rig's pcscd and simulated keys, driven by
// raw protocol clients.
//
// Keys 1 and 2 are plugged in before the daemon starts and stay. Each test
// plugs its own further keys. The PC/SC restart comes last: it renumbers
// every key.
#include "tests/rig/support/Rig.h"
#include "tests/rig/support/RigEnvironment.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/StagedTree.h"
#include "tests/tokenservice/Flood.h"
#include "tests/tokenservice/RawClient.h"
#include "tests/tokenservice/TestSupport.h"
#include "tokenservice/KQKServer.h"
#include "tokenservice/socket_ctrl.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using tstest::Bytes;
using tstest::RawClient;
using tstest::Request;

namespace {

constexpr uint32_t kFirstId = 0x20000010;
/// Keys come and go within a PnP wait (5 s) plus the rig's own delays.
constexpr auto kKeyWait = 20000ms;

auto* const rigEnvironment = ::testing::AddGlobalTestEnvironment(new kqtest::RigEnvironment({{1, "", ""}, {2, "", ""}}));

kqtest::Rig& rig()
{
    return kqtest::RigEnvironment::rig();
}

/// The staged daemon, run under a file name of its own (which names its
/// socket) with "-d"; its trace goes to the rig's state directory.
class DaemonEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        const std::string name = "KQTokenServer_rig" + std::to_string(getpid());
        const std::string program = rig().stateDir() + "/" + name;
        const std::string daemon = kqtest::StagedTree::pcscDir() + "KQTokenServer_kmpv";
        ASSERT_EQ(0, std::system(("cp '" + daemon + "' '" + program + "'").c_str()));
        std::snprintf(Socket_Name_Server, sizeof Socket_Name_Server, "%s.socket", name.c_str());
        // The rig has set PCSCLITE_CSOCK_NAME in our environment.
        kqtest::ChildOptions options;
        options.outputFile = rig().stateDir() + "/daemon.trace";
        // Gone with the test program, however it ends.
        options.endWithTestProgram = true;
        m_daemon = std::make_unique<kqtest::ChildProcess>(std::vector<std::string>{program, "-d"}, options);
        ASSERT_TRUE(m_daemon->started());
        RawClient probe(10000ms);
        ASSERT_TRUE(probe.connected());
        s_pid = m_daemon->pid();
    }

    /// The running daemon's process id; -1 when it did not start.
    static pid_t pid() { return s_pid; }
    void TearDown() override
    {
        s_pid = -1;
        if (!m_daemon || !m_daemon->started())
            return;
        m_daemon->kill(SIGTERM);
        int status = -1;
        m_daemon->wait(&status, 30000ms);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }

private:
    std::unique_ptr<kqtest::ChildProcess> m_daemon;
    static inline pid_t s_pid = -1;
};

auto* const daemonEnvironment = ::testing::AddGlobalTestEnvironment(new DaemonEnvironment);

std::vector<uint32_t> devices(RawClient& client, const std::string& filter = "")
{
    const COMMMESSAGE reply = client.exchange(Request(CMD_GetDevList).text(filter, false));
    return reply.dwCode == KQK_OK ? tstest::idsOf(reply) : std::vector<uint32_t>();
}

std::string description(RawClient& client, uint32_t id)
{
    const COMMMESSAGE reply = client.exchange(Request(CMD_GetDevDescription, id));
    return std::string(reply.byData, reply.byData + reply.dwDataLen);
}

/// The id of the key whose reader carries @p serial, once the daemon lists
/// it with an id above @p above; 0 when that does not happen in time.
uint32_t waitForKey(const std::string& serial, uint32_t above = 0)
{
    RawClient client;
    uint32_t found = 0;
    tstest::waitUntil(
        [&] {
            const std::vector<uint32_t> ids = devices(client, "serial:(" + serial + ")");
            found = ids.empty() || ids.back() <= above ? 0 : ids.back();
            return found != 0;
        },
        kKeyWait);
    return found;
}

bool waitForKeyGone(uint32_t id)
{
    RawClient client;
    return tstest::waitUntil(
        [&] { return client.exchange(Request(CMD_IsDevPresent, id)).dwCode == KQK_ERR_INVALID_TOKEN; }, kKeyWait);
}

Request storeRequest(uint32_t id, uint32_t pid, const std::string& owner, const std::string& value)
{
    return Request(CMD_SetPINCache, id).u32(pid).u32(300000).text(owner).text(value, false);
}

Request readRequest(uint32_t id, uint32_t pid, const std::string& owner)
{
    return Request(CMD_GetPINCache, id).u32(pid).text(owner);
}

std::string valueOf(const COMMMESSAGE& reply)
{
    return reply.dwCode == KQK_OK ? std::string(reply.byData, reply.byData + reply.dwDataLen) : "";
}

TEST(TokenServiceRig, FirstKeysAndTheirReaders)
{
    const uint32_t key1 = waitForKey(kqtest::Rig::defaultSerial(1));
    const uint32_t key2 = waitForKey(kqtest::Rig::defaultSerial(2));
    EXPECT_EQ((std::set<uint32_t>{kFirstId, kFirstId + 16}), (std::set<uint32_t>{key1, key2}));

    RawClient client;
    EXPECT_EQ(KQK_OK, client.exchange(Request(CMD_EstablishContext, KQK_CLIENT_MAGIC)).dwCode);
    const std::string reader = description(client, key1);
    EXPECT_EQ(0u, reader.rfind("KQTokenServerV5 USB CD-ROM (" + kqtest::Rig::defaultSerial(1) + ")", 0)) << reader;
    std::vector<uint32_t> both = devices(client, "a:usb cd-rom");
    std::sort(both.begin(), both.end());
    EXPECT_EQ((std::vector<uint32_t>{kFirstId, kFirstId + 16}), both);

    // An APDU through the daemon: the key's serial number.
    ASSERT_EQ(KQK_OK, client.exchange(Request(CMD_Connect, key1)).dwCode);
    ASSERT_EQ(KQK_OK, client.exchange(Request(CMD_BeginTransaction, key1)).dwCode);
    const COMMMESSAGE serial = client.exchange(Request(CMD_TransmitAPDU, key1).bytes(Bytes{0x80, 0x7C, 0x00, 0x00, 0x00}));
    ASSERT_EQ(KQK_OK, serial.dwCode);
    const Bytes answer = tstest::dataOf(serial);
    ASSERT_GE(answer.size(), 2u);
    EXPECT_EQ((Bytes{0x90, 0x00}), Bytes(answer.end() - 2, answer.end()));
    EXPECT_EQ(kqtest::Rig::defaultSerial(1), std::string(answer.begin(), answer.end() - 2));
    EXPECT_EQ(KQK_OK, client.exchange(Request(CMD_EndTransaction, key1)).dwCode);
    EXPECT_EQ(KQK_OK, client.exchange(Request(CMD_Disconnect, key1)).dwCode);
}

TEST(TokenServiceRig, KeyPluggedAndPulled)
{
    ASSERT_TRUE(rig().plug(3));
    const uint32_t id = waitForKey(kqtest::Rig::defaultSerial(3));
    ASSERT_GT(id, kFirstId + 16);
    RawClient client;
    const uint32_t pid = static_cast<uint32_t>(getpid());
    ASSERT_EQ(KQK_OK, client.exchange(storeRequest(id, pid, "", "not kept")).dwCode);

    ASSERT_TRUE(rig().unplug(3));
    ASSERT_TRUE(waitForKeyGone(id));
    EXPECT_EQ(KQK_ERR_INVALID_TOKEN, client.exchange(Request(CMD_TransmitAPDU, id).u32(0xA4)).dwCode);

    // Back with a new id and, being no "KQKMPV1" key, an empty cache.
    ASSERT_TRUE(rig().plug(3));
    const uint32_t again = waitForKey(kqtest::Rig::defaultSerial(3), id);
    ASSERT_GT(again, id);
    EXPECT_EQ(KQK_ERR_NOT_INITIALIZED, client.exchange(readRequest(again, pid, "")).dwCode);
    ASSERT_TRUE(rig().unplug(3));
}

TEST(TokenServiceRig, KQKMPV1CacheSurvivesReplugUntilClearedGlobally)
{
    ASSERT_TRUE(rig().setKeySettings(4, "model = KQKMPV1 rig key\n"));
    ASSERT_TRUE(rig().plug(4));
    const std::string serial = kqtest::Rig::defaultSerial(4);
    const uint32_t first = waitForKey(serial);
    ASSERT_NE(0u, first);
    RawClient client;
    const uint32_t pid = static_cast<uint32_t>(getpid());
    ASSERT_EQ(KQK_OK, client.exchange(storeRequest(first, pid, "", "cached-pin")).dwCode);

    ASSERT_TRUE(rig().unplug(4));
    ASSERT_TRUE(waitForKeyGone(first));
    ASSERT_TRUE(rig().plug(4));
    const uint32_t second = waitForKey(serial, first);
    ASSERT_NE(0u, second);
    EXPECT_EQ("cached-pin", valueOf(client.exchange(readRequest(second, pid, ""))));

    ASSERT_TRUE(rig().unplug(4));
    ASSERT_TRUE(waitForKeyGone(second));
    {
        // The client library sends this on a connection of its own, without handshake.
        RawClient clear;
        EXPECT_EQ(KQK_OK, clear.exchange(Request(CMD_ClearGlobalPINCache)).dwCode);
    }
    ASSERT_TRUE(rig().plug(4));
    const uint32_t third = waitForKey(serial, second);
    ASSERT_NE(0u, third);
    EXPECT_EQ(KQK_ERR_NOT_INITIALIZED, client.exchange(readRequest(third, pid, "")).dwCode);
    ASSERT_TRUE(rig().unplug(4));
}

TEST(TokenServiceRig, ExclusiveUseBetweenTwoConnections)
{
    const uint32_t key = waitForKey(kqtest::Rig::defaultSerial(2));
    ASSERT_NE(0u, key);
    RawClient owner, other;
    const Request begin(CMD_BeginTransaction, key), end(CMD_EndTransaction, key);
    const Request getChallenge = Request(CMD_TransmitAPDU, key).bytes(Bytes{0x00, 0x84, 0x00, 0x00, 0x08});

    ASSERT_EQ(KQK_OK, owner.exchange(begin).dwCode);
    EXPECT_EQ(KQK_ERR_TOKEN_BUSY, other.exchange(begin).dwCode);
    EXPECT_EQ(KQK_ERR_TOKEN_BUSY, other.exchange(getChallenge).dwCode);
    EXPECT_EQ(KQK_OK, owner.exchange(getChallenge).dwCode);
    ASSERT_EQ(KQK_OK, owner.exchange(end).dwCode);
    EXPECT_EQ(KQK_ERR_TOKEN_BUSY, other.exchange(begin).dwCode) << "right after the owner's release";
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(KQK_OK, other.exchange(begin).dwCode) << "400 ms after it";

    // The new owner's connection closes while it holds the key.
    other.closeNow();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(KQK_OK, owner.exchange(begin).dwCode) << "a closed connection releases its keys";
    EXPECT_EQ(KQK_OK, owner.exchange(end).dwCode);
}

TEST(TokenServiceRig, PinCacheOfOneUserIsClosedToAnother)
{
    const uint32_t key = waitForKey(kqtest::Rig::defaultSerial(1));
    ASSERT_NE(0u, key);
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    const std::string rootName = tstest::userName(geteuid());
    const uint32_t parentPid = static_cast<uint32_t>(getpid());
    {
        RawClient client;
        ASSERT_EQ(KQK_OK, client.exchange(storeRequest(key, 0, rootName, "root-pin")).dwCode);
    }

    // The other user's client: a child that drops to nobody. It reports the
    // three answers it gets in its exit status, one bit each.
    const pid_t child = fork();
    if (child == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(100);
        RawClient client(2000ms);
        COMMMESSAGE reply;
        int failures = 0;
        client.send(readRequest(key, 0, rootName));
        if (!client.receive(reply) || reply.dwCode != KQK_ERR_NOT_INITIALIZED)
            failures |= 1;  // reading root's per-user value under root's name
        client.send(readRequest(key, parentPid, ""));
        if (!client.receive(reply) || reply.dwCode != KQK_ERR_NOT_INITIALIZED)
            failures |= 2;  // reading under root's process id
        client.send(storeRequest(key, static_cast<uint32_t>(getpid()), "", "nobody-pin"));
        if (!client.receive(reply) || reply.dwCode != KQK_OK)
            failures |= 4;  // storing a value of its own
        _exit(failures);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));

    RawClient client;
    EXPECT_EQ(KQK_ERR_NOT_INITIALIZED, client.exchange(readRequest(key, 0, rootName)).dwCode)
        << "the other user's store cleared root's value and left nothing readable for root";
}

/// Sets the daemon's soft descriptor limit; its previous one in @p previous.
bool setDaemonDescriptorLimit(rlim_t soft, rlimit* previous = nullptr)
{
    rlimit now{};
    if (prlimit(DaemonEnvironment::pid(), RLIMIT_NOFILE, nullptr, &now) != 0)
        return false;
    if (previous != nullptr)
        *previous = now;
    now.rlim_cur = std::min(soft, now.rlim_max);
    return prlimit(DaemonEnvironment::pid(), RLIMIT_NOFILE, &now, nullptr) == 0;
}

size_t daemonOpenDescriptors()
{
    const std::string dir = "/proc/" + std::to_string(DaemonEnvironment::pid()) + "/fd";
    size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d))
            n += entry->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

/// Any local user could bind a free name; root tries it as nobody.
constexpr uid_t kOtherUser = 65534;

TEST(TokenServiceRig, FloodPastTheThreadLimitAndTheDescriptorLimit)
{
    ASSERT_GT(DaemonEnvironment::pid(), 0);
    const uid_t intruder = geteuid() == 0 ? kOtherUser : geteuid();
    constexpr size_t kClients = KQK_MAX_REQUEST_THREADS + 100;
    ASSERT_TRUE(tstest::raiseDescriptorLimit(kClients + 200));
    // The daemon needs a descriptor per connection, and a few of its own.
    ASSERT_TRUE(setDaemonDescriptorLimit(KQK_MAX_REQUEST_THREADS + 200));
    {
        SCOPED_TRACE("past the thread limit");
        tstest::Flood flood(kClients);
        ASSERT_TRUE(flood.ready());
        ASSERT_TRUE(flood.pump([&] { return flood.answered() >= KQK_MAX_REQUEST_THREADS; }, 60000ms))
            << flood.answered() << " served, " << flood.failed() << " failed";
        flood.pumpFor(500ms);  // threads that started late would answer now
        EXPECT_EQ(KQK_MAX_REQUEST_THREADS, flood.answered()) << "served at once";
        EXPECT_FALSE(tstest::serviceNameFreeFor(intruder, 1000ms));
        flood.closeAnswered(150);
        EXPECT_TRUE(flood.pump([&] { return flood.waiting() == 0; }, 60000ms)) << flood.waiting() << " still waiting";
        EXPECT_EQ(kClients - 150, flood.answered());
        EXPECT_EQ(0u, flood.failed());
    }
    {
        SCOPED_TRACE("past the descriptor limit");
        // Room for about 20 more connections; the clients beyond them wait
        // while every accept fails.
        constexpr size_t kFewClients = 60;
        ASSERT_TRUE(tstest::waitUntil([] { return daemonOpenDescriptors() < 40; }, 10000ms))
            << "the flood's connections are not gone: " << daemonOpenDescriptors();
        std::this_thread::sleep_for(200ms);  // the last connections close
        rlimit saved{};
        ASSERT_TRUE(setDaemonDescriptorLimit(daemonOpenDescriptors() + 20, &saved));
        tstest::Flood flood(kFewClients);
        ASSERT_TRUE(flood.ready());
        ASSERT_TRUE(flood.pump([&] { return flood.answered() >= 10; }, 10000ms));
        flood.pumpFor(500ms);  // accepts fail now, time and again
        EXPECT_LT(flood.answered(), kFewClients);
        EXPECT_FALSE(tstest::serviceNameFreeFor(intruder, 1000ms));
        ASSERT_TRUE(setDaemonDescriptorLimit(saved.rlim_cur));
        EXPECT_TRUE(flood.pump([&] { return flood.waiting() == 0; }, 10000ms)) << flood.waiting() << " still waiting";
        EXPECT_EQ(kFewClients, flood.answered());
        EXPECT_EQ(0u, flood.failed());
    }
    RawClient client;
    EXPECT_EQ(KQK_OK, client.exchange(Request(CMD_EstablishContext, KQK_CLIENT_MAGIC)).dwCode);
    EXPECT_EQ(KQK_OK, client.exchange(Request(CMD_GetDevList)).dwCode) << "the daemon answers as before";
}

TEST(TokenServiceRig, PcscRestartRenumbersTheKeys)
{
    const uint32_t before1 = waitForKey(kqtest::Rig::defaultSerial(1));
    const uint32_t before2 = waitForKey(kqtest::Rig::defaultSerial(2));
    ASSERT_TRUE(before1 && before2);

    ASSERT_TRUE(rig().stop());
    RawClient client;
    EXPECT_TRUE(tstest::waitUntil(
        [&] { return client.exchange(Request(CMD_GetDevList)).dwCode == KQK_ERR_NO_TOKEN; }, kKeyWait))
        << "the keys vanish with the service";

    ASSERT_TRUE(rig().start());
    const uint32_t newest = std::max(before1, before2);
    EXPECT_GT(waitForKey(kqtest::Rig::defaultSerial(1), newest), newest);
    EXPECT_GT(waitForKey(kqtest::Rig::defaultSerial(2), newest), newest);
    EXPECT_EQ(KQK_ERR_INVALID_TOKEN, client.exchange(Request(CMD_IsDevPresent, before1)).dwCode);
}

} // namespace
