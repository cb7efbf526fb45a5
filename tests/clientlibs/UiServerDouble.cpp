#include "tests/clientlibs/UiServerDouble.h"

#include "tests/clientlibs/TestSupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace kqtest {

namespace {

constexpr uint32_t kMaxData = 10240;
constexpr int kHeader = 8;

/// Waits for data, giving up when asked to stop; false on stop or EOF/error.
bool readStoppable(int fd, void* buf, size_t n, const std::atomic<bool>& stop)
{
    auto* p = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < n) {
        if (stop)
            return false;
        pollfd pfd{fd, POLLIN, 0};
        const int r = poll(&pfd, 1, 100);
        if (r <= 0)
            continue;
        const ssize_t k = recv(fd, p + got, n - got, 0);
        if (k <= 0)
            return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

} // namespace

UiReply UiReply::result(uint32_t code, std::vector<uint8_t> data)
{
    UiReply r;
    r.code = code;
    r.data = std::move(data);
    return r;
}

UiReply UiReply::rawBytes(std::vector<uint8_t> raw, bool closeAfter)
{
    UiReply r;
    r.useRaw = true;
    r.raw = std::move(raw);
    r.closeAfter = closeAfter;
    return r;
}

std::vector<uint8_t> pinRecord(const std::string& pin1, const std::string& pin2)
{
    std::vector<uint8_t> out;
    putLe32(out, static_cast<uint32_t>(pin1.size()));
    out.insert(out.end(), pin1.begin(), pin1.end());
    putLe32(out, static_cast<uint32_t>(pin2.size()));
    out.insert(out.end(), pin2.begin(), pin2.end());
    return out;
}

ScriptedReplies& ScriptedReplies::on(uint32_t code, std::vector<UiReply> replies)
{
    std::lock_guard<std::mutex> g(m_state->lock);
    auto& q = m_state->replies[code];
    q.insert(q.end(), replies.begin(), replies.end());
    return *this;
}

UiReply ScriptedReplies::operator()(const UiRequest& request)
{
    std::lock_guard<std::mutex> g(m_state->lock);
    auto it = m_state->replies.find(request.code);
    if (it == m_state->replies.end() || it->second.empty())
        return UiReply::result(0);
    UiReply r = it->second.front();
    if (it->second.size() > 1)
        it->second.pop_front();
    return r;
}

UiServerDouble::UiServerDouble(const std::string& name, Script script)
    : m_listenFd(listenAbstract(name)), m_script(std::move(script))
{
    if (m_listenFd >= 0)
        m_thread = std::thread([this] { serve(); });
}

UiServerDouble::~UiServerDouble()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listenFd >= 0)
        close(m_listenFd);
}

std::vector<UiRequest> UiServerDouble::requests() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_requests;
}

size_t UiServerDouble::count(uint32_t code) const
{
    std::lock_guard<std::mutex> g(m_lock);
    size_t n = 0;
    for (const auto& r : m_requests)
        n += r.code == code;
    return n;
}

bool UiServerDouble::waitEnded(int n, int timeoutMs) const
{
    const long long end = nowMs() + timeoutMs;
    while (m_ended < n) {
        if (nowMs() > end)
            return false;
        usleep(10 * 1000);
    }
    return true;
}

void UiServerDouble::serve()
{
    while (!m_stop) {
        pollfd pfd{m_listenFd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++m_accepted;
        serveConnection(fd);
        close(fd);
        ++m_ended;
    }
}

void UiServerDouble::serveConnection(int fd)
{
    for (;;) {
        uint8_t header[kHeader];
        if (!readStoppable(fd, header, sizeof header, m_stop))
            return;
        UiRequest request;
        request.code = le32(header);
        const uint32_t len = le32(header + 4);
        if (len > kMaxData)
            return; // a real server drops such a client too
        request.data.resize(len);
        if (len && !readStoppable(fd, request.data.data(), len, m_stop))
            return;
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_requests.push_back(request);
        }
        const UiReply reply = m_script(request);
        if (!reply.noReply) {
            std::vector<uint8_t> out;
            if (reply.useRaw) {
                out = reply.raw;
            } else {
                putLe32(out, reply.code);
                putLe32(out, static_cast<uint32_t>(reply.data.size()));
                out.insert(out.end(), reply.data.begin(), reply.data.end());
            }
            if (!writeAll(fd, out.data(), out.size()))
                return;
        }
        if (reply.closeAfter) {
            for (int waited = 0; waited < reply.lingerMs && !m_stop; waited += 10)
                usleep(10 * 1000);
            return;
        }
    }
}

} // namespace kqtest
