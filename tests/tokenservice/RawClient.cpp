/*
 * Talks to the daemon over its Unix socket one message at a time, for tests that need control over
 * the raw bytes. The constructor keeps trying to connect until its limit runs out, and exchange
 * then sends a request and waits for the reply. Failures are recorded in the running test and not
 * thrown.
 */
#include "tests/tokenservice/RawClient.h"

#include "tokenservice/socket_ctrl.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

namespace tstest {

RawClient::RawClient(std::chrono::milliseconds limit)
{
    sockaddr_un addr;
    unsigned len = 0;
    EXPECT_TRUE(KQKServiceAddress(&addr, &len));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&addr), len) == 0)
            return;
        // A socket whose connect failed is not reused; each attempt starts with a new one.
        close(m_fd);
        m_fd = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "cannot connect to " << Socket_Name_Server;
}

RawClient::~RawClient()
{
    closeNow();
}

void RawClient::closeNow()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

bool RawClient::sendBytes(const void* data, size_t len)
{
    // MSG_NOSIGNAL turns a closed connection into an error result, where SIGPIPE would end the
    // test program.
    return ::send(m_fd, data, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len);
}

bool RawClient::send(const Request& request)
{
    return sendBytes(&request.msg, KQK_HEADER_LEN + request.msg.dwDataLen);
}

bool RawClient::readable() const
{
    pollfd p{m_fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
}

bool RawClient::receive(COMMMESSAGE& reply)
{
    auto* buf = reinterpret_cast<uint8_t*>(&reply);
    size_t got = 0;
    // dwDataLen counts only once the whole header is in, so the first condition guards the second.
    while (got < KQK_HEADER_LEN || got < KQK_HEADER_LEN + reply.dwDataLen) {
        if (!readable())
            return false;
        const ssize_t n = read(m_fd, buf + got, sizeof reply - got);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

COMMMESSAGE RawClient::exchange(const Request& request)
{
    COMMMESSAGE reply{};
    EXPECT_TRUE(send(request));
    EXPECT_TRUE(receive(reply)) << "no reply to " << std::hex << request.msg.dwCode;
    return reply;
}

bool RawClient::closedByDaemon()
{
    uint8_t byte;
    if (!readable())
        return false;
    return read(m_fd, &byte, 1) <= 0;
}

} // namespace tstest
