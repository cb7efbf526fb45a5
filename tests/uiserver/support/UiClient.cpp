/*
 * Builds request data, sends it as length-prefixed frames over an abstract Unix socket and reads
 * the answers back on the same connection. poll() repeats request(), which is send() followed by
 * receive(), so one answer is read before the next request goes out. An answer that does not
 * arrive is made up by missing(), and the reportFailures option decides whether that also fails
 * the running test. A failed connect leaves the descriptor at -1, which connected() reports and
 * write() refuses.
 */
#include "tests/uiserver/support/UiClient.h"

#include "clientlibs/uiapi/ui_protocol.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

namespace kqtest {

Bytes u32(uint32_t value)
{
    Bytes out(4);
    std::memcpy(out.data(), &value, 4);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text0(const std::string& text)
{
    Bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

Bytes beginData(uint32_t keyId)
{
    return cat({Bytes{0, 0}, u32(keyId)});
}

// On a little-endian host the PINs "12" and "" give 02 00 00 00 31 32 00 00 00 00: an empty PIN
// still has its length field.
Bytes pinRecord(const std::string& pin1, const std::string& pin2)
{
    return cat({u32(static_cast<uint32_t>(pin1.size())), Bytes(pin1.begin(), pin1.end()),
                u32(static_cast<uint32_t>(pin2.size())), Bytes(pin2.begin(), pin2.end())});
}

UiClient::UiClient(const std::string& name, const UiClientOptions& options)
    : m_options(options)
{
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    // A hung server fails the test instead of the run.
    const auto ms = m_options.answerTimeout.count();
    // 1500 ms becomes 1 s and 500000 us; the microsecond part has to stay below one million.
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which marks an abstract name. Such a name has no
    // terminator: the length given to connect() ends it, so it must count exactly that zero byte
    // and the name.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0)
        close();
}

UiClient::~UiClient()
{
    close();
}

void UiClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool UiClient::write(const Bytes& bytes)
{
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. A partial send counts as a failure.
    return m_fd >= 0
           && ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void UiClient::sendRaw(const Bytes& bytes)
{
    ASSERT_TRUE(write(bytes)) << bytes.size() << " raw bytes not sent";
}

bool UiClient::send(uint32_t code, const Bytes& data)
{
    const bool sent = write(cat({u32(code), u32(static_cast<uint32_t>(data.size())), data}));
    if (!sent && m_options.reportFailures)
        ADD_FAILURE() << "request " << code << " not sent";
    return sent;
}

UiClient::Answer UiClient::missing(bool closed) const
{
    Answer answer;
    answer.closed = closed;
    if (!m_options.reportFailures)
        answer.code = UI_COMM_FAILED;
    else if (!closed)
        answer.code = 0xFFFFFFFF;
    return answer;
}

UiClient::Answer UiClient::receive()
{
    const bool report = m_options.reportFailures;
    uint8_t header[UI_HEADER_SIZE];
    size_t got = 0;
    while (got < sizeof header) {
        const ssize_t n = ::recv(m_fd, header + got, sizeof header - got, 0);
        // The time-out applies to each recv(), so an answer that trickles in can take longer in
        // total.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (report)
                ADD_FAILURE() << "no answer within the client's time-out";
            return missing(false);
        }
        if (n <= 0) { // closed, or reset when the server left our request unread
            if (report) {
                EXPECT_EQ(0u, got) << "the server closed the connection inside an answer";
            }
            return missing(true);
        }
        got += static_cast<size_t>(n);
    }
    Answer answer;
    uint32_t length = 0;
    std::memcpy(&answer.code, header, 4);
    std::memcpy(&length, header + 4, 4);
    // Checked before the resize, so a wild length cannot ask for a huge buffer.
    if (length > UI_MAX_DATA) {
        if (!report)
            return missing(false);
        ADD_FAILURE() << "answer data of " << length << " bytes, more than a frame holds";
        answer.closed = true;
        return answer;
    }
    answer.data.resize(length);
    got = 0;
    while (got < length) {
        const ssize_t n = ::recv(m_fd, answer.data.data() + got, length - got, 0);
        if (n <= 0) {
            if (!report)
                return missing(n == 0);
            ADD_FAILURE() << "answer data cut short";
            answer.closed = true;
            return answer;
        }
        got += static_cast<size_t>(n);
    }
    return answer;
}

UiClient::Answer UiClient::request(uint32_t code, const Bytes& data)
{
    // With reporting on, a failed send is already recorded and the read still follows, so an
    // answer the server wrote before closing can be seen.
    if (!send(code, data) && !m_options.reportFailures)
        return missing(false);
    return receive();
}

UiClient::Answer UiClient::poll(uint32_t code, const Bytes& data)
{
    const auto end = std::chrono::steady_clock::now() + m_options.pollTime;
    Answer answer;
    for (int round = 1;; ++round) {
        answer = request(code, data);
        if (answer.closed || answer.code != UI_NOT_READY)
            return answer;
        // The limits are tested after an answer, so at least one request goes out. With the
        // defaults, 300 requests have 299 pauses of 20 ms between them, about 6 seconds plus the
        // answer times.
        if ((m_options.pollRounds > 0 && round >= m_options.pollRounds)
            || (m_options.pollTime.count() > 0 && std::chrono::steady_clock::now() >= end))
            break;
        std::this_thread::sleep_for(m_options.pollInterval);
    }
    if (m_options.reportFailures) {
        ::testing::Message limit;
        if (m_options.pollRounds > 0)
            limit << " " << m_options.pollRounds << " polls";
        if (m_options.pollTime.count() > 0)
            limit << " " << m_options.pollTime.count() << " ms";
        ADD_FAILURE() << "still not ready after" << limit;
    }
    return answer;
}

} // namespace kqtest
