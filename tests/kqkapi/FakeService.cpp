/*
 * Plays the service end of a Unix stream socket. One thread accepts connections and starts a
 * further thread for each; that thread reads a request, records it, asks the script for a reply
 * and sends it, until either side ends the connection. One mutex guards the script, the request
 * log, the descriptors and the thread list, but the script itself runs outside it. Shutdown goes
 * in order: the accepting thread is joined first, so that no connection can be added while the
 * others are ended.
 */
#include "tests/kqkapi/FakeService.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace kqkapitest {

namespace {

// Checked before the buffer is sized: a request announcing more ends its connection without being
// recorded.
constexpr uint32_t kMaxData = 10240;

// A stream may deliver a message in pieces, so reading goes on until len bytes are there. End of
// stream before that is a failure; a length of 0 succeeds without reading.
bool readAll(int fd, void* buf, size_t len)
{
    auto* p = static_cast<uint8_t*>(buf);
    while (len > 0) {
        const ssize_t n = read(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const void* buf, size_t len)
{
    auto* p = static_cast<const uint8_t*>(buf);
    while (len > 0) {
        // Without MSG_NOSIGNAL, a client that has already closed its end would raise SIGPIPE and
        // end the whole test program.
        const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

void appendU32(Bytes& bytes, uint32_t value)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof value);
}

Bytes idList(const std::vector<uint32_t>& ids)
{
    Bytes bytes;
    for (uint32_t id : ids)
        appendU32(bytes, id);
    return bytes;
}

FakeService::FakeService(const std::string& socketName, Script script) : m_script(std::move(script))
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Byte 0 of sun_path stays zero, which is what puts the name in the abstract namespace.
    std::memcpy(addr.sun_path + 1, socketName.data(), socketName.size());
    // Abstract names have no terminator, and every byte counted belongs to the name. For "abc" the
    // length is the path's offset + 1 + 3, not the size of the structure.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socketName.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return;
    }
    // Set before the thread starts, because acceptLoop() reads it. After a failure above it stays
    // -1 and listening() is false.
    m_listenFd = fd;
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

FakeService::~FakeService()
{
    m_stopping = true;
    if (m_listenFd >= 0) {
        // Wakes the thread blocked in accept4. The descriptor is closed only after the join, so
        // its number cannot be reused under that thread.
        shutdown(m_listenFd, SHUT_RDWR);
        m_acceptThread.join();
        close(m_listenFd);
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (int fd : m_fds)
            shutdown(fd, SHUT_RDWR);
        // The threads are taken out under the lock but joined without it: one still in answer()
        // needs the lock to finish.
        threads.swap(m_threads);
    }
    for (auto& thread : threads)
        thread.join();
    for (int fd : m_fds)
        close(fd);
}

void FakeService::setScript(Script script)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_script = std::move(script);
}

std::vector<FakeService::Request> FakeService::requests() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

std::vector<FakeService::Request> FakeService::requestsOf(uint32_t type) const
{
    std::vector<Request> of;
    for (auto& request : requests())
        if (request.type == type)
            of.push_back(request);
    return of;
}

void FakeService::acceptLoop()
{
    while (!m_stopping) {
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping) {
            close(fd);
            return;
        }
        const int connection = ++m_connections;
        m_fds.push_back(fd);
        m_threads.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

FakeService::Reply FakeService::answer(const Request& request)
{
    // Running a copy without the lock lets a script block, or call requests() and setScript(),
    // without a deadlock. Changes to state captured by value are lost with the copy, so a counter
    // must be captured by reference.
    Script script;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_requests.push_back(request);
        script = m_script;
    }
    return script(request);
}

void FakeService::serve(int fd, int connection)
{
    for (;;) {
        // The header is three u32 in host order: type, token id, data length.
        uint32_t header[3];
        if (!readAll(fd, header, sizeof header) || header[2] > kMaxData)
            break;
        Request request;
        request.type = header[0];
        request.tokenId = header[1];
        request.connection = connection;
        request.data.resize(header[2]);
        if (!readAll(fd, request.data.data(), request.data.size()))
            break;
        const Reply reply = answer(request);
        if (reply.hangUp)
            break;
        // With 4 data bytes, a declaredLen of -1 sends length 4; a declaredLen of 10 sends length
        // 10 but still only 4 bytes, leaving the client waiting for 6.
        const uint32_t out[3] = {reply.code, request.tokenId,
                                 static_cast<uint32_t>(reply.declaredLen >= 0 ? reply.declaredLen
                                                                              : reply.data.size())};
        Bytes message(reinterpret_cast<const uint8_t*>(out), reinterpret_cast<const uint8_t*>(out) + sizeof out);
        message.insert(message.end(), reply.data.begin(), reply.data.end());
        if (!writeAll(fd, message.data(), message.size()))
            break;
    }
    // The descriptor stays open until the destructor: closing it here could
    // let its number be reused while the destructor shuts it down.
    shutdown(fd, SHUT_RDWR);
}

} // namespace kqkapitest
