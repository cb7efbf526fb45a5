// The local socket plumbing where the socket classes' own tests do not reach:
// the exact address bytes, full reads and writes against pieces, end of
// stream, signals and time-outs, and what a connect does when interrupted.
#include "common/LocalSocket.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace ls = kq::localsocket;

using Clock = std::chrono::steady_clock;

/// A descriptor closed at the end of the scope.
struct Fd
{
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

/// Two connected local stream sockets.
struct Pair
{
    Fd a, b;
    Pair()
    {
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        a.fd = fds[0];
        b.fd = fds[1];
    }
};

/// SIGUSR1 with a handler that does nothing and no SA_RESTART: a blocking
/// call it lands in fails with EINTR, as under a host that installs such
/// handlers. The old action comes back at the end.
class InterruptingSignal
{
public:
    InterruptingSignal()
    {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &m_old);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &m_old, nullptr); }

    /// Signals @p threads every 200 µs until @p done holds or @p limit passed.
    /// The threads must not be joined yet.
    template <typename Done>
    static void pester(const std::vector<pthread_t>& threads, Done done, std::chrono::milliseconds limit)
    {
        const auto end = Clock::now() + limit;
        while (!done() && Clock::now() < end) {
            for (pthread_t t : threads)
                pthread_kill(t, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

private:
    struct sigaction m_old {};
};

std::string abstractName(size_t length)
{
    std::string name = "kqls" + std::to_string(getpid()) + "_";
    name.resize(length, 'n');
    return name;
}

TEST(LocalSocket, AbstractAddressIsAZeroByteAndTheNameWithoutItsEnd)
{
    struct Row {
        size_t length;
        bool built;
    } rows[] = {{24, true}, {ls::kMaxAbstractNameLen, true}, {ls::kMaxAbstractNameLen + 1, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        const std::string name = abstractName(row.length);
        ls::Address address;
        address.length = 77;  // must stay when the name is refused
        errno = 0;
        ASSERT_EQ(row.built, ls::abstractAddress(name.data(), name.size(), address));
        if (!row.built) {
            EXPECT_EQ(ENAMETOOLONG, errno);
            EXPECT_EQ(77u, address.length);
            continue;
        }
        // What the kernel records is what a peer must name to reach us.
        Fd server(ls::openStream(0));
        ASSERT_EQ(ls::ListenResult::Listening, ls::bindAndListen(server.fd, address, 1));
        sockaddr_un bound{};
        socklen_t boundLen = sizeof bound;
        ASSERT_EQ(0, getsockname(server.fd, reinterpret_cast<sockaddr*>(&bound), &boundLen));
        ASSERT_EQ(address.length, boundLen);
        EXPECT_EQ(offsetof(sockaddr_un, sun_path) + 1 + name.size(), boundLen) << "no zero after the name";
        EXPECT_EQ('\0', bound.sun_path[0]);
        EXPECT_EQ(name, std::string(bound.sun_path + 1, name.size()));

        Fd client(ls::openStream(0));
        EXPECT_TRUE(ls::connectTo(client.fd, address, ls::OnSignal::GiveUp));
        EXPECT_EQ(ls::ListenResult::BindFailed, ls::bindAndListen(Fd(ls::openStream(0)).fd, address, 1))
            << "the name is taken";
    }
}

TEST(LocalSocket, PathAddressTakesNonEmptyPathsThatFitWithTheirZero)
{
    struct Row {
        std::string path;
        int error;  // 0: built
    } rows[] = {{"", EINVAL},
                {"/" + std::string(ls::kMaxPathLen - 1, 'p'), 0},
                {"/" + std::string(ls::kMaxPathLen, 'p'), ENAMETOOLONG}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path.size());
        ls::Address address;
        errno = 0;
        EXPECT_EQ(row.error == 0, ls::pathAddress(row.path.c_str(), address));
        EXPECT_EQ(row.error, errno);
        EXPECT_EQ(row.error == 0 ? offsetof(sockaddr_un, sun_path) + row.path.size() + 1 : 0u,
                  address.length);
    }

    char dir[] = "/tmp/kqlsXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string path = std::string(dir) + "/s";
    ls::Address address;
    ASSERT_TRUE(ls::pathAddress(path.c_str(), address));
    {
        Fd server(ls::openStream(0));
        ASSERT_EQ(ls::ListenResult::Listening, ls::bindAndListen(server.fd, address, 1));
        Fd client(ls::openStream(0));
        EXPECT_TRUE(ls::connectTo(client.fd, address, ls::OnSignal::GiveUp));
        Fd accepted(ls::acceptClient(server.fd));
        EXPECT_GE(accepted.fd, 0);
    }
    unlink(path.c_str());
    rmdir(dir);
}

TEST(LocalSocket, ReadFullGathersPiecesAndStopsAtTheEndOfTheStream)
{
    const std::string message = "header|payload";
    struct Row {
        const char* what;
        size_t sent;  // the peer closes after this many bytes
    } rows[] = {{"all of it, in pieces", message.size()}, {"closed mid-message", 9}, {"closed at once", 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Pair pair;
        std::thread peer([&] {
            for (size_t done = 0; done < row.sent; done += 4) {
                const size_t n = std::min<size_t>(4, row.sent - done);
                EXPECT_TRUE(ls::writeFull(pair.b.fd, message.data() + done, n));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            shutdown(pair.b.fd, SHUT_WR);
        });
        std::string buf(message.size(), '\0');
        const ssize_t got = ls::readFull(pair.a.fd, buf.data(), buf.size());
        peer.join();
        ASSERT_EQ(static_cast<ssize_t>(row.sent), got);
        EXPECT_EQ(message.substr(0, row.sent), buf.substr(0, row.sent));
    }
}

TEST(LocalSocket, FullReadAndWriteCarryOnThroughSignalsAndShortSends)
{
    // Far more than a socket buffer holds, so the writer blocks and signals
    // cut its sends short or interrupt them outright. Halfway the writer
    // pauses, so that signals also land on a reader waiting for data.
    std::vector<unsigned char> data(4 << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 131 + (i >> 12));
    std::vector<unsigned char> received(data.size());

    InterruptingSignal signal;
    Pair pair;
    std::atomic<int> finished{0};
    bool wrote = false;
    ssize_t got = -2;
    std::thread writer([&] {
        const size_t half = data.size() / 2;
        wrote = ls::writeFull(pair.a.fd, data.data(), half);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        wrote = ls::writeFull(pair.a.fd, data.data() + half, data.size() - half) && wrote;
        shutdown(pair.a.fd, SHUT_WR);  // a writer that stops early ends the read
        ++finished;
    });
    std::thread reader([&] {
        got = ls::readFull(pair.b.fd, received.data(), received.size());
        shutdown(pair.b.fd, SHUT_RD);  // a reader that stops early ends the write
        ++finished;
    });
    InterruptingSignal::pester({writer.native_handle(), reader.native_handle()},
                               [&] { return finished == 2; }, std::chrono::seconds(20));
    writer.join();
    reader.join();
    EXPECT_TRUE(wrote);
    ASSERT_EQ(static_cast<ssize_t>(data.size()), got);
    EXPECT_TRUE(data == received);
}

TEST(LocalSocket, TimeOutsEndFullReadsAndWrites)
{
    Pair pair;
    ASSERT_TRUE(ls::setReceiveTimeout(pair.a.fd, 1));
    ASSERT_TRUE(ls::setSendTimeout(pair.a.fd, 1));
    ASSERT_TRUE(ls::writeFull(pair.b.fd, "ab", 2));

    auto start = Clock::now();
    char buf[4];
    EXPECT_EQ(-1, ls::readFull(pair.a.fd, buf, sizeof buf)) << "half a message, then silence";
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));

    // Nobody reads: the buffer fills, the send waits its second and gives up.
    const std::vector<char> big(4 << 20);
    std::atomic<bool> done{false};
    bool wrote = true;
    int error = 0;
    std::thread writer([&] {
        wrote = ls::writeFull(pair.a.fd, big.data(), big.size());
        error = errno;
        done = true;
    });
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!done && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done) << "the send time-out did not end the write";
    // Drain, so that a write without time-out ends too.
    ls::setReceiveTimeout(pair.b.fd, 1);
    std::vector<char> sink(1 << 16);
    while (!done)
        ls::receiveSome(pair.b.fd, sink.data(), sink.size());
    writer.join();
    EXPECT_FALSE(wrote);
    EXPECT_EQ(EAGAIN, error);
}

TEST(LocalSocket, ConnectToAFullBacklogGivesUpOrRetriesWhenASignalComes)
{
    struct Row {
        ls::OnSignal onSignal;
        const char* what;
    } rows[] = {{ls::OnSignal::GiveUp, "gives up"}, {ls::OnSignal::Retry, "retries"}};
    InterruptingSignal signal;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ls::Address address;
        const std::string name = abstractName(24);
        ASSERT_TRUE(ls::abstractAddress(name.data(), name.size(), address));
        // Backlog 0: one connection waits to be accepted, the next blocks.
        Fd server(ls::openStream(0));
        ASSERT_EQ(ls::ListenResult::Listening, ls::bindAndListen(server.fd, address, 0));
        Fd first(ls::openStream(0));
        ASSERT_TRUE(ls::connectTo(first.fd, address, ls::OnSignal::GiveUp));

        Fd second(ls::openStream(0));
        std::atomic<bool> done{false};
        bool connected = false;
        int error = 0;
        std::thread connector([&] {
            connected = ls::connectTo(second.fd, address, row.onSignal);
            error = errno;
            done = true;
        });
        InterruptingSignal::pester({connector.native_handle()}, [&] { return done.load(); },
                                   std::chrono::milliseconds(300));
        const bool gaveUp = done;
        // Make room, so that a connect still waiting ends either way.
        Fd accepted(ls::acceptClient(server.fd));
        connector.join();
        if (row.onSignal == ls::OnSignal::GiveUp) {
            EXPECT_TRUE(gaveUp);
            EXPECT_FALSE(connected);
            EXPECT_EQ(EINTR, error);
        } else {
            EXPECT_FALSE(gaveUp) << "still waiting for room in the backlog";
            EXPECT_TRUE(connected);
        }
    }
}

TEST(LocalSocket, DescriptorsAreCloseOnExecAndKnowTheirPeer)
{
    ls::Address address;
    const std::string name = abstractName(24);
    ASSERT_TRUE(ls::abstractAddress(name.data(), name.size(), address));
    Fd server(ls::openStream(0));
    ASSERT_EQ(ls::ListenResult::Listening, ls::bindAndListen(server.fd, address, 1));
    Fd client(ls::openStream(0));
    ASSERT_TRUE(ls::connectTo(client.fd, address, ls::OnSignal::GiveUp));
    Fd accepted(ls::acceptClient(server.fd));
    ASSERT_GE(accepted.fd, 0);

    for (int fd : {server.fd, client.fd, accepted.fd})
        EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    for (int fd : {client.fd, accepted.fd}) {
        SCOPED_TRACE(fd);
        ucred peer{};
        ASSERT_TRUE(ls::peerCredentials(fd, peer));
        EXPECT_EQ(getpid(), peer.pid);
        EXPECT_EQ(geteuid(), peer.uid);
        EXPECT_EQ(getegid(), peer.gid);
    }

    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    ucred none{};
    EXPECT_FALSE(ls::peerCredentials(readEnd.fd, none)) << "not a socket";
}

} // namespace
