#include "tests/rig/FakeKey.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kqtest {

namespace {

// Waits until @p fd is readable; false when @p wakeFd says stop.
bool waitReadable(int fd, int wakeFd, int timeoutMs = -1)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = poll(fds, 2, timeoutMs);
    return n > 0 && !(fds[1].revents & POLLIN) && fds[0].revents;
}

bool readExact(int fd, int wakeFd, uint8_t* data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        if (!waitReadable(fd, wakeFd))
            return false;
        ssize_t n = read(fd, data + done, length - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void writeAll(int fd, const Bytes& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

Bytes frame(const Bytes& payload)
{
    Bytes bytes(payload.size() + 2);
    bytes[0] = static_cast<uint8_t>(payload.size() >> 8);
    bytes[1] = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), bytes.begin() + 2);
    return bytes;
}

} // namespace

FakeKey::FakeKey(std::string socketPath, Bytes atr)
    : m_path(std::move(socketPath)), m_atr(std::move(atr))
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (m_path.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + m_path);
    std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);
    unlink(m_path.c_str());
    m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0 || bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        listen(m_listenFd, 4) < 0 || pipe2(m_wakeFds, O_CLOEXEC) < 0)
        throw std::runtime_error("cannot listen on " + m_path);
    m_thread = std::thread(&FakeKey::serve, this);
}

FakeKey::~FakeKey()
{
    uint8_t byte = 1;
    (void)!write(m_wakeFds[1], &byte, 1);
    m_thread.join();
    close(m_listenFd);
    close(m_wakeFds[0]);
    close(m_wakeFds[1]);
    unlink(m_path.c_str());
}

void FakeKey::setScript(Script script)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script = std::move(script);
}

Bytes FakeKey::controls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_controls;
}

void FakeKey::serve()
{
    while (waitReadable(m_listenFd, m_wakeFds[0])) {
        int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++m_connections;
        bool keepGoing = serveConnection(fd);
        close(fd);
        if (!keepGoing)
            return;
    }
}

// Returns false when the key is being destroyed.
bool FakeKey::serveConnection(int fd)
{
    for (;;) {
        uint8_t header[2];
        if (!readExact(fd, m_wakeFds[0], header, sizeof header))
            return !waitReadable(m_wakeFds[0], -1, 0);
        Bytes payload(static_cast<size_t>(header[0] << 8 | header[1]));
        if (!readExact(fd, m_wakeFds[0], payload.data(), payload.size()))
            return !waitReadable(m_wakeFds[0], -1, 0);
        if (payload.size() == 1) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_controls.push_back(payload[0]);
            if (payload[0] == 4)
                writeAll(fd, frame(m_atr));
            continue;
        }
        ++m_commands;
        Reply reply;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            reply = m_script ? m_script(payload) : Reply{Reply::Kind::Frame, {0x90, 0x00}, {}};
        }
        if (reply.delay.count() > 0 &&
            waitReadable(m_wakeFds[0], -1, static_cast<int>(reply.delay.count())))
            return false;
        switch (reply.kind) {
        case Reply::Kind::Frame:
            writeAll(fd, frame(reply.bytes));
            break;
        case Reply::Kind::Raw:
            writeAll(fd, reply.bytes);
            break;
        case Reply::Kind::Close:
            return true;
        case Reply::Kind::Silence:
            break;
        }
    }
}

} // namespace kqtest
