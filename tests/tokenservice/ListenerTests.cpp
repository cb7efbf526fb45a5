// The server's listen thread under load, in-process with the simulated PC/SC
// service: accepts that fail for want of descriptors, and more clients than
// request threads.
#include "tokenservice/KQKServer.h"

#include "tests/tokenservice/FakePcsc.h"
#include "tests/tokenservice/Flood.h"
#include "tests/tokenservice/RawClient.h"
#include "tests/tokenservice/TestSupport.h"
#include "tokenservice/socket_ctrl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tstest::RawClient;
using tstest::Request;

class ListenerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::snprintf(Socket_Name_Server, sizeof Socket_Name_Server, "KQTokenServer_listen_%d.socket", getpid());
        server = std::make_unique<CKQKServer>(pcsc, "/nonexistent/trace.log");
        ASSERT_TRUE(server->Start());
        {
            RawClient first;  // the name is bound at the first accept
            ASSERT_EQ(KQK_OK, first.exchange(Request(CMD_EstablishContext, KQK_CLIENT_MAGIC)).dwCode);
        }
        // Its request thread closes its end later; a descriptor freed after a
        // test has counted the free ones would spoil the count.
        ASSERT_TRUE(tstest::waitUntil([&] { return server->GetThreadCount() == 0; }, 5000ms));
    }

    tstest::FakePcsc pcsc;
    std::unique_ptr<CKQKServer> server;
};

/// Lowers this process's soft descriptor limit so that no further descriptor
/// can be made, until destroyed.
class DescriptorsExhausted
{
public:
    DescriptorsExhausted()
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        const int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
        close(next);
        rlimit lowered = m_saved;
        lowered.rlim_cur = static_cast<rlim_t>(next);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorsExhausted() { setrlimit(RLIMIT_NOFILE, &m_saved); }

private:
    rlimit m_saved{};
};

TEST_F(ListenerTest, AcceptWithoutDescriptorsKeepsTheNameAndTheWaitingClients)
{
    sockaddr_un addr;
    unsigned len = 0;
    ASSERT_TRUE(KQKServiceAddress(&addr, &len));
    const auto connectTo = [&](int fd) { return connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0; };
    const Request hello(CMD_EstablishContext, KQK_CLIENT_MAGIC);
    // Made beforehand: the intruder that tries to take the name over, and
    // the clients that come while the server cannot accept them.
    const int intruder = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(intruder, 0);
    int waiting[3];
    for (int& fd : waiting) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
    }
    {
        DescriptorsExhausted exhausted;
        ASSERT_EQ(-1, open("/dev/null", O_RDONLY | O_CLOEXEC)) << "limit not lowered";
        // The first may still get the descriptor an accept already waits
        // with; the accepts after it fail, pause and fail again.
        ASSERT_TRUE(connectTo(waiting[0]));
        std::this_thread::sleep_for(300ms);
        for (int i = 1; i < 3; ++i)
            EXPECT_TRUE(connectTo(waiting[i])) << "the name is not served: " << strerror(errno);
        for (int fd : waiting)
            send(fd, &hello.msg, KQK_HEADER_LEN, MSG_NOSIGNAL);

        int bindError = 0;
        const bool nameTaken = tstest::waitUntil(
            [&] {
                const bool bound = bind(intruder, reinterpret_cast<sockaddr*>(&addr), len) == 0;
                bindError = errno;
                return bound;
            },
            1000ms);
        EXPECT_FALSE(nameTaken) << "the name was free while the server ran";
        if (!nameTaken) {
            EXPECT_EQ(EADDRINUSE, bindError);
        }
    }
    close(intruder);

    // Descriptors back: every client that waited is served.
    for (int fd : waiting) {
        SCOPED_TRACE(fd);
        COMMMESSAGE reply{};
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(1, poll(&p, 1, 10000));
        EXPECT_EQ(static_cast<ssize_t>(KQK_HEADER_LEN), recv(fd, &reply, KQK_HEADER_LEN, MSG_DONTWAIT));
        EXPECT_EQ(KQK_OK, reply.dwCode);
        close(fd);
    }
    RawClient next;
    EXPECT_EQ(KQK_OK, next.exchange(hello).dwCode);
}

TEST_F(ListenerTest, ClientsPastTheThreadLimitWaitAndAreServed)
{
    constexpr size_t kClients = KQK_MAX_REQUEST_THREADS + 100;
    // Both ends of every connection live in this process.
    if (!tstest::raiseDescriptorLimit(2 * kClients + 200))
        GTEST_SKIP() << "descriptor limit too low for " << kClients << " connections";
    tstest::Flood flood(kClients);
    ASSERT_TRUE(flood.ready());

    ASSERT_TRUE(flood.pump([&] { return flood.answered() >= KQK_MAX_REQUEST_THREADS; }, 60000ms))
        << flood.answered() << " served, " << flood.failed() << " failed";
    // Threads that started late would answer now.
    flood.pumpFor(500ms);
    EXPECT_EQ(KQK_MAX_REQUEST_THREADS, flood.answered()) << "served at once";
    EXPECT_LE(server->GetThreadCount(), KQK_MAX_REQUEST_THREADS);
    EXPECT_EQ(0u, flood.failed());

    // Connections end: every client that waited is served.
    flood.closeAnswered(150);
    EXPECT_TRUE(flood.pump([&] { return flood.waiting() == 0; }, 60000ms)) << flood.waiting() << " still waiting";
    EXPECT_EQ(kClients - 150, flood.answered());
    EXPECT_EQ(0u, flood.failed());
}

} // namespace
