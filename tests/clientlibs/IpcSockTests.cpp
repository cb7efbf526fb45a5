// The generic local socket as libipcsock exports it. This program exports a
// LogA of its own, as a process that uses libipcsock must, and captures it.
#include "clientlibs/ipcsock/socket_ctrl.h"
#include "tests/clientlibs/TestSupport.h"
#include "tests/support/ChildProcess.h"

#include "common/loglibfun.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Guards g_log. Lines are never cleared between tests, so a check that something was not logged
// covers everything the process has logged so far.
std::mutex g_logLock;
std::vector<std::string> g_log;

// Stores "tag|text" and drops the two integers. Text beyond 1023 characters is cut off. Formatting
// happens before the lock is taken, which keeps the locked part short.
void captureLog(const char* tag, int, int, const char* format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(g_logLock);
    g_log.push_back(std::string(tag) + "|" + text);
}

bool logged(const std::string& line)
{
    std::lock_guard<std::mutex> g(g_logLock);
    for (const auto& l : g_log)
        if (l == line)
            return true;
    return false;
}

bool loggedPrefix(const std::string& prefix)
{
    std::lock_guard<std::mutex> g(g_logLock);
    for (const auto& l : g_log)
        if (l.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

// Pads a unique name with 'n' or cuts it down. Length 1 leaves just "k", so very short names are
// no longer unique.
std::string nameOfLength(size_t n)
{
    std::string name = kqtest::uniqueName("kqipc");
    name.resize(n, 'n');
    return name;
}

} // namespace

// The logger this process provides to libipcsock.
__attribute__((visibility("default"))) PFN_LogA LogA = captureLog;

namespace {

// The socket address has 108 bytes for a name on Linux and an abstract name spends the first on a
// zero byte. 106 is the longest length accepted here and 107 the first refused.
TEST(IpcSocket, AbstractNamesUpTo106Bytes)
{
    struct Row {
        size_t length;
        bool listens;
    } rows[] = {{1, true}, {106, true}, {107, false}, {200, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        CSocketCtrl server;
        EXPECT_EQ(row.listens, server.CreateServer(nameOfLength(row.length).c_str()));
    }
}

TEST(IpcSocket, RunningServerIsReachedAtOnceAndCarriesData)
{
    const std::string name = kqtest::uniqueName("kqipc");
    CSocketCtrl server;
    ASSERT_TRUE(server.CreateServer(name.c_str()));

    CSocketCtrl client;
    char buf[16] = {};
    // Before a link both calls give -2, which keeps "not connected" apart from the -1 of a failed
    // send further down.
    EXPECT_EQ(-2, client.SendBuf(buf, 4));
    EXPECT_EQ(-2, client.RecvBuf(buf, sizeof buf));

    const long long start = kqtest::nowMs();
    // Works in a single thread because the kernel completes the connection into the listen queue;
    // Accept can pick it up afterwards.
    ASSERT_TRUE(client.LinkTo(name.c_str()));
    EXPECT_LT(kqtest::nowMs() - start, 500);
    EXPECT_TRUE(logged("UI|Enter LinkTo, szServerName=" + name));
    EXPECT_TRUE(logged("UI|CreateSocket finished"));
    EXPECT_FALSE(loggedPrefix("UI|connect failed")) << "nothing may be started";

    ASSERT_TRUE(server.Accept(name.c_str()));
    char ping[] = "ping";
    EXPECT_EQ(4, client.SendBuf(ping, 4));
    EXPECT_EQ(4, server.RecvBuf(buf, sizeof buf));
    EXPECT_EQ(0, std::memcmp(buf, "ping", 4));

    // Starts at an arbitrary value so that an output left unwritten is noticed. Both ends live in
    // this process, so the peer's uid is our own effective one.
    uid_t peer = 12345;
    ASSERT_TRUE(client.GetPeerUid(&peer));
    EXPECT_EQ(geteuid(), peer);

    client.Close();
    EXPECT_EQ(0, server.RecvBuf(buf, sizeof buf));
    // The peer has gone: an error, never SIGPIPE.
    EXPECT_EQ(-1, server.SendBuf(ping, 4));
}

TEST(IpcSocket, AcceptGivesUpAfterTheTimeout)
{
    // No CreateServer call and no client: Accept has to wait out the one second set here and then
    // return false. The lower bound of 900 ms leaves room for timer rounding, the upper one for a
    // busy machine.
    CSocketCtrl server;
    server.SetTimeout(1);
    const long long start = kqtest::nowMs();
    EXPECT_FALSE(server.Accept(kqtest::uniqueName("kqipc").c_str()));
    const long long took = kqtest::nowMs() - start;
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 3000);
}

TEST(IpcSocket, LoadsAndWorksInAProcessWithoutLogA)
{
    // Needs a separate program because this one exports LogA itself.
    const std::string name = kqtest::uniqueName("kqipc");
    const int status = kqtest::runProgram({NOLOG_PROBE, name}, kqtest::ChildOptions()).status;
    // The exit code means something only after a normal exit; a probe killed by a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

} // namespace
