/*
 * Drives a crowd of non-blocking client sockets against the token service from a single thread,
 * and probes whether the service's socket name can be taken. Each call of round moves every client
 * as far as it can go through connecting, sending and reading, while pump repeats rounds until a
 * condition or a deadline is met. The counters and closeAnswered work on the client states that
 * the rounds leave behind.
 */
#include "tests/tokenservice/Flood.h"

#include "tests/tokenservice/TestSupport.h"
#include "tokenservice/socket_ctrl.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace tstest {

Flood::Flood(size_t clients) : m_clients(clients)
{
    for (Client& c : m_clients) {
        c.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0)
            m_ready = false;
    }
}

Flood::~Flood()
{
    for (Client& c : m_clients)
        if (c.fd >= 0)
            close(c.fd);
}

// Makes one pass over the clients, then waits at most pollMs for input. A client that connects
// also sends its handshake and joins the poll in the same pass.
void Flood::round(int pollMs)
{
    sockaddr_un addr;
    unsigned len = 0;
    KQKServiceAddress(&addr, &len);
    const Request hello(CMD_EstablishContext, KQK_CLIENT_MAGIC);

    std::vector<pollfd> polled;
    std::vector<Client*> owners;
    for (Client& c : m_clients) {
        if (c.state == State::Unconnected) {
            // A full backlog answers EAGAIN to a non-blocking connect: try
            // again next round.
            if (connect(c.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
                if (errno != EAGAIN)
                    c.state = State::Failed;
                continue;
            }
            // The handshake must go out in one piece; a partial send counts as a failure.
            // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end
            // the test process.
            const bool sent = send(c.fd, &hello.msg, KQK_HEADER_LEN, MSG_NOSIGNAL) == KQK_HEADER_LEN;
            c.state = sent ? State::Sent : State::Failed;
        }
        // Answered clients stay in the poll so that a later cut-off is noticed. owners runs
        // parallel to polled, entry i of one belonging to entry i of the other.
        if (c.state == State::Sent || c.state == State::Answered) {
            polled.push_back(pollfd{c.fd, POLLIN, 0});
            owners.push_back(&c);
        }
    }
    if (polled.empty() || poll(polled.data(), polled.size(), pollMs) <= 0)
        return;
    for (size_t i = 0; i < polled.size(); ++i) {
        if (polled[i].revents == 0)
            continue;
        Client& c = *owners[i];
        unsigned char buf[sizeof c.reply];
        const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EAGAIN)
            continue;
        if (n <= 0 || c.state == State::Answered) {
            // Cut off, or more than the one answer: neither may happen.
            c.state = State::Failed;
            continue;
        }
        // The answer may arrive in pieces, so got counts what is already stored and the copy stops
        // at the header's length. A client still in Sent has got below that length, so the
        // subtraction cannot wrap.
        const size_t take = std::min(static_cast<size_t>(n), KQK_HEADER_LEN - c.got);
        std::memcpy(c.reply + c.got, buf, take);
        c.got += take;
        if (c.got == KQK_HEADER_LEN) {
            uint32_t code;
            std::memcpy(&code, c.reply, sizeof code);
            c.state = code == KQK_OK ? State::Answered : State::Failed;
        }
    }
}

bool Flood::pump(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested after each round and the deadline only between rounds, so a call may
    // run past its limit by about one poll of 10 ms.
    do {
        round(10);
        if (done())
            return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

void Flood::pumpFor(std::chrono::milliseconds span)
{
    pump([] { return false; }, span);
}

size_t Flood::count(State state) const
{
    size_t n = 0;
    for (const Client& c : m_clients)
        n += c.state == state;
    return n;
}

size_t Flood::answered() const
{
    return count(State::Answered);
}

size_t Flood::failed() const
{
    return count(State::Failed);
}

size_t Flood::waiting() const
{
    return count(State::Unconnected) + count(State::Sent);
}

void Flood::closeAnswered(size_t n)
{
    for (Client& c : m_clients) {
        if (n == 0)
            break;
        if (c.state != State::Answered)
            continue;
        close(c.fd);
        // Marks the descriptor as gone; otherwise the destructor would close that number again,
        // perhaps after it had been given to another file.
        c.fd = -1;
        c.state = State::Closed;
        --n;
    }
}

bool serviceNameFreeFor(uid_t uid, std::chrono::milliseconds span)
{
    sockaddr_un addr;
    unsigned len = 0;
    EXPECT_TRUE(KQKServiceAddress(&addr, &len));
    // Exit status: 0 bound, 1 name in use, 2 anything else.
    const pid_t child = fork();
    if (child == 0) {
        // The group is changed first, because a process that has given up root may no longer
        // change it. The user's number serves as the group's too.
        if (uid != getuid() && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
            _exit(2);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0)
            _exit(2);
        // Tried again and again: a name that is free only now and then is
        // as good as lost.
        timespec now{}, pause{0, 5000000};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Both clock fields are brought to milliseconds: 12 s and 345678901 ns become 12345.
        // Attempts follow each other with pauses of 5 ms until this time.
        const long long end = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + span.count();
        do {
            if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0)
                _exit(0);
            if (errno != EADDRINUSE)
                _exit(2);
            nanosleep(&pause, nullptr);
            clock_gettime(CLOCK_MONOTONIC, &now);
        } while (now.tv_sec * 1000LL + now.tv_nsec / 1000000 < end);
        // _exit ends the child without running the exit handlers or flushing the buffers it copied
        // from the test process.
        _exit(1);
    }
    int status = -1;
    EXPECT_GT(child, 0);
    EXPECT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "the bind probe failed: " << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool raiseDescriptorLimit(unsigned long wanted)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= wanted)
        return true;
    // The soft limit cannot go above the hard one: with a hard limit of 4096 and 8192 wanted, it
    // is raised to 4096 and the result is false.
    limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

} // namespace tstest
