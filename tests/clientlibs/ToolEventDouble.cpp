/*
 * Plays the server end of the tool-event protocol on one background thread, handling one
 * connection at a time. For each connection it reads a ten-byte header and the data, records the
 * request, asks the script for a reply and then acts it out, faulty variants included. The test
 * thread sees the results through atomic counters and a request list under a mutex.
 */
#include "tests/clientlibs/ToolEventDouble.h"

#include "tests/clientlibs/TestSupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kqtest {

namespace {

// Four bytes of slot, four of event and two of data length, all little-endian.
constexpr size_t kReqHeader = 10;
constexpr uint16_t kMaxData = 10240;

} // namespace

ToolEventDouble::ToolEventDouble(Script script, const std::string& name)
    : m_listenFd(listenAbstract(name)), m_script(std::move(script))
{
    // The script must be in place before the thread starts, since serve() calls it without a lock.
    // If the name could not be bound no thread runs, which listening() reveals.
    if (!m_script)
        m_script = [](const ToolEventRequest&) { return ToolEventReply::answer(0); };
    if (m_listenFd >= 0)
        m_thread = std::thread([this] { serve(); });
}

ToolEventDouble::~ToolEventDouble()
{
    // The join comes before the close so that serve() never polls a descriptor that has been
    // closed or reused. It can take a while if a late reply is still being acted out.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listenFd >= 0)
        close(m_listenFd);
}

std::vector<ToolEventRequest> ToolEventDouble::requests() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_requests;
}

bool ToolEventDouble::waitClosedByClient(int n, int timeoutMs) const
{
    const long long end = nowMs() + timeoutMs;
    while (m_closedByClient < n) {
        if (nowMs() > end)
            return false;
        usleep(10 * 1000);
    }
    return true;
}

void ToolEventDouble::serve()
{
    while (!m_stop) {
        pollfd pfd{m_listenFd, POLLIN, 0};
        // The short wait lets the loop notice m_stop within about 100 ms when no client comes.
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++m_connections;

        uint8_t header[kReqHeader];
        ToolEventRequest request;
        if (readExact(fd, header, sizeof header, 2000)) {
            request.slotID = le32(header);
            request.event = le32(header + 4);
            const uint16_t len = static_cast<uint16_t>(header[8] | header[9] << 8);
            request.data.resize(len);
            // A request that is cut short or claims too much data is closed without being
            // recorded, though it still counts as a connection.
            if (len <= kMaxData && (len == 0 || readExact(fd, request.data.data(), len, 2000))) {
                request.wireBytes = kReqHeader + len;
                {
                    // Recorded before the reply goes out, so a client that has its answer can rely
                    // on finding the request in requests().
                    std::lock_guard<std::mutex> g(m_lock);
                    m_requests.push_back(request);
                }
                const ToolEventReply reply = m_script(request);
                std::vector<uint8_t> out;
                putLe32(out, reply.resp);
                switch (reply.kind) {
                case ToolEventReply::Kind::Answer:
                    putLe16(out, 0);
                    writeAll(fd, out.data(), out.size());
                    break;
                case ToolEventReply::Kind::Late:
                    usleep(static_cast<useconds_t>(reply.delayMs) * 1000);
                    putLe16(out, 0);
                    writeAll(fd, out.data(), out.size());
                    break;
                case ToolEventReply::Kind::LengthBeyondBuffer:
                    // all of it, so a client that trusted the length would
                    // take the answer (and overrun its buffer)
                    putLe16(out, kMaxData + 1);
                    out.resize(out.size() + kMaxData + 1, 0xEE);
                    writeAll(fd, out.data(), out.size());
                    break;
                case ToolEventReply::Kind::CloseSilently:
                    break;
                }
                // Waits up to three seconds for the client to hang up, and serves nobody else
                // meanwhile. A silent close is left out because there this side ends the
                // connection first.
                if (reply.kind != ToolEventReply::Kind::CloseSilently && peerClosed(fd, 3000))
                    ++m_closedByClient;
            }
        }
        close(fd);
    }
}

} // namespace kqtest
