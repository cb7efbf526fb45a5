/*
 * Plays the UI server for tests: a thread listens under a given socket name, reads framed
 * requests, records them and sends back what a script decides. A frame is an 8-byte header, code
 * and data length, followed by the data. ScriptedReplies is a script that plays prepared answers
 * per request code, while PinDialogUser acts as the person at the dialog and also checks that
 * requests come in a permitted order. Scripts run on the server thread while the test sets them up
 * or reads them from its own, so their state is touched under a lock.
 */
#include "tests/clientlibs/UiServerDouble.h"

#include "tests/clientlibs/TestSupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace kqtest {

namespace {

// Limit for the data part alone, without the header: 10240 bytes are served, and 10241 end the
// connection.
constexpr uint32_t kMaxData = 10240;
constexpr int kHeader = 8;

/// Waits for data, giving up when asked to stop; false on stop or EOF/error.
bool readStoppable(int fd, void* buf, size_t n, const std::atomic<bool>& stop)
{
    auto* p = static_cast<uint8_t*>(buf);
    size_t got = 0;
    // recv may deliver less than asked for, so the loop goes on until n bytes are there. Polling
    // in steps of 100 ms keeps a silent client from holding up the stop request.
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

// The data goes in without a header; serveConnection puts code and length in front.
UiReply UiReply::result(uint32_t code, std::vector<uint8_t> data)
{
    UiReply r;
    r.code = code;
    r.data = std::move(data);
    return r;
}

// The bytes are sent exactly as given, so they must bring their own header. This is how a test
// announces a length that doesn't match the data.
UiReply UiReply::rawBytes(std::vector<uint8_t> raw, bool closeAfter)
{
    UiReply r;
    r.useRaw = true;
    r.raw = std::move(raw);
    r.closeAfter = closeAfter;
    return r;
}

// Each PIN is its length followed by its characters, without a closing zero. For "123456" and ""
// that is 4 + 6 + 4 = 14 bytes, the last four being zero.
std::vector<uint8_t> pinRecord(const std::string& pin1, const std::string& pin2)
{
    std::vector<uint8_t> out;
    putLe32(out, static_cast<uint32_t>(pin1.size()));
    out.insert(out.end(), pin1.begin(), pin1.end());
    putLe32(out, static_cast<uint32_t>(pin2.size()));
    out.insert(out.end(), pin2.begin(), pin2.end());
    return out;
}

// Replies are appended, so a second call with the same code extends its queue instead of replacing
// it.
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
    // The last reply stays in the queue and is repeated from then on. With not ready and success
    // scripted, the first request gets not ready, and the second and later ones get success.
    if (it->second.size() > 1)
        it->second.pop_front();
    return r;
}

namespace {

// Request codes and results of the UI protocol, written out again here.
enum : uint32_t {
    kBegin = 1, kEnd = 2, kPinShow = 3, kGetPin = 4, kRetry = 5, kFinish = 6,
    kWaitingShow = 7, kWaitingFinish = 9, kListShow = 10, kListGetSel = 11,
    kMessageBox = 14, kLanguage = 15,
};
enum : uint32_t { kOk = 0, kCancelled = 1, kStateError = 3, kNotReady = 4, kNotPresent = 5 };

/// The server's allowed requests after an accepted connection.
const std::vector<uint32_t> kConnected = {kBegin};

/// The allowed requests after @p code was answered @p result.
std::vector<uint32_t> allowedAfter(uint32_t code, uint32_t result)
{
    // Just the retry depends on the result: success leads to a new PIN request, not ready permits
    // the same retry again, and anything else leaves the end of the session. Requests that the
    // client polls with, such as kGetPin and kMessageBox, list themselves as followers, or the
    // second poll would be refused.
    switch (code) {
    case kBegin: return {kEnd, kPinShow, kWaitingShow, kListShow, 12, kMessageBox, kLanguage};
    case kEnd: return {kBegin};
    case kPinShow: return {kGetPin, kWaitingShow};
    case kGetPin: return {kEnd, kGetPin, kRetry, kFinish, kWaitingShow};
    case kRetry:
        if (result == kOk)
            return {kGetPin};
        return result == kNotReady ? std::vector<uint32_t>{kRetry} : std::vector<uint32_t>{kEnd};
    case kFinish: return {kEnd};
    case kWaitingShow: return {8, kWaitingFinish};
    case kWaitingFinish: return {kEnd, kRetry, kFinish};
    case kListShow: return {kListGetSel};
    case kListGetSel: return {kEnd, kListGetSel};
    case kMessageBox: return {kEnd, kMessageBox};
    case kLanguage: return {kEnd};
    default: return {};
    }
}

// Data that is too short reads as 0, so a cut-off request shows up as a zero in the record and
// isn't read past its end.
uint32_t u32At(const std::vector<uint8_t>& data, size_t at)
{
    return data.size() >= at + 4 ? le32(data.data() + at) : 0;
}

/// The text from @p at up to its zero or the end of the data.
std::string textAt(const std::vector<uint8_t>& data, size_t at)
{
    std::string out;
    for (size_t i = at; i < data.size() && data[i] != 0; ++i)
        out += static_cast<char>(data[i]);
    return out;
}

} // namespace

// pendingPolls is how many requests get not ready before the PINs are handed over: with 2, the
// third request receives them.
PinDialogUser& PinDialogUser::enter(const std::string& pin1, const std::string& pin2,
                                    int pendingPolls)
{
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->answers.push_back({Answer::Enter, pin1, pin2, pendingPolls});
    return *this;
}

PinDialogUser& PinDialogUser::cancel()
{
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->answers.push_back({Answer::Cancel, "", "", 0});
    return *this;
}

// On the wire this is the same reply as cancel(), but it can be held back by a number of not-ready
// polls.
PinDialogUser& PinDialogUser::timeOut(int pendingPolls)
{
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->answers.push_back({Answer::TimeOut, "", "", pendingPolls});
    return *this;
}

PinDialogUser& PinDialogUser::keyRemoved()
{
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->answers.push_back({Answer::KeyRemoved, "", "", 0});
    return *this;
}

// Queues the user's choice for a coming retry question. Once the queue is empty, retries are
// answered with yes.
PinDialogUser& PinDialogUser::retry(bool again)
{
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->retries.push_back(again);
    return *this;
}

std::vector<std::string> PinDialogUser::shown() const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->shown;
}

std::vector<std::string> PinDialogUser::violations() const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->violations;
}

// An answer counts as used when its final reply goes out, so one that is still being polled is
// included.
size_t PinDialogUser::answersLeft() const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->answers.size();
}

// Runs with the state's lock already held by operator(), so it must not take the lock itself.
UiReply PinDialogUser::answerPin(State& s)
{
    if (s.answers.empty()) {
        s.violations.push_back("PIN asked without a scripted answer");
        s.shown.push_back("getpin");
        return UiReply::result(kCancelled);
    }
    const Answer& a = s.answers.front();
    // With pendingPolls at 2, polled goes from 0 to 1 to 2 over two not-ready replies, and the
    // third request falls through to the answer.
    if (a.kind != Answer::Cancel && a.kind != Answer::KeyRemoved && s.polled < a.pendingPolls) {
        ++s.polled;
        return UiReply::result(kNotReady);
    }
    // Reset here so that the next answer counts its own polls from zero. The "getpin" entry below
    // is made once per final answer, not once per poll.
    s.polled = 0;
    s.shown.push_back("getpin");
    UiReply reply;
    switch (a.kind) {
    case Answer::Enter: reply = UiReply::result(kOk, pinRecord(a.pin1, a.pin2)); break;
    case Answer::Cancel:
    case Answer::TimeOut: reply = UiReply::result(kCancelled); break;
    case Answer::KeyRemoved:
        reply = UiReply::result(kNotPresent);
        reply.closeAfter = true;
        break;
    }
    // Popped last, because a refers to the front element until the reply is built.
    s.answers.pop_front();
    return reply;
}

UiReply PinDialogUser::operator()(const UiRequest& request)
{
    std::lock_guard<std::mutex> g(m_state->lock);
    State& s = *m_state;
    // A new connection starts from scratch: whatever state the former one was in, just kBegin is
    // permitted.
    if (request.connection != s.connection) {
        s.connection = request.connection;
        s.allowed = kConnected;
    }
    const uint32_t code = request.code;
    if (std::find(s.allowed.begin(), s.allowed.end(), code) == s.allowed.end()) {
        s.violations.push_back("request " + std::to_string(code) + " refused in its state");
        UiReply reply = UiReply::result(kStateError);
        reply.closeAfter = true;
        s.allowed = kConnected; // a client reconnects for its next session
        return reply;
    }
    UiReply reply = UiReply::result(kOk);
    switch (code) {
    case kBegin:
        // The key id sits at offset 2, behind the 16-bit flag. Data 01 00 55 44 33 22 is recorded
        // as "begin 573785173 1".
        s.shown.push_back("begin " + std::to_string(u32At(request.data, 2)) + " " +
                          std::to_string(request.data.size() >= 2
                                             ? request.data[0] | request.data[1] << 8
                                             : 0));
        break;
    case kEnd: s.shown.push_back("end"); break;
    case kPinShow: s.shown.push_back("pin " + std::to_string(u32At(request.data, 0))); break;
    case kGetPin: reply = answerPin(s); break;
    case kRetry: {
        s.shown.push_back("retry " + std::to_string(u32At(request.data, 0)));
        bool again = true;
        if (!s.retries.empty()) {
            again = s.retries.front();
            s.retries.pop_front();
        }
        reply = UiReply::result(again ? kOk : kCancelled);
        break;
    }
    case kFinish: s.shown.push_back("finish " + std::to_string(u32At(request.data, 0))); break;
    case kWaitingShow:
        s.shown.push_back("waiting " + std::to_string(u32At(request.data, 0)) + " " +
                          textAt(request.data, 4));
        break;
    case kWaitingFinish: s.shown.push_back("waiting-finish"); break;
    case kListShow: s.shown.push_back("list " + std::to_string(u32At(request.data, 0))); break;
    case kMessageBox:
        s.shown.push_back("message " + std::to_string(u32At(request.data, 0)));
        break;
    case kLanguage:
        s.shown.push_back("language " + std::to_string(u32At(request.data, 0)));
        if (u32At(request.data, 0) > 3)
            reply = UiReply::result(kCancelled);
        break;
    default:
        // Allowed but without a handler (8, 12): the server drops the client.
        reply.noReply = true;
        reply.closeAfter = true;
        break;
    }
    // The next state follows from the reply just chosen, so this has to come after the switch. A
    // closing reply leads back to the state of a fresh connection.
    if (reply.closeAfter)
        s.allowed = kConnected;
    else
        s.allowed = allowedAfter(code, reply.code);
    return reply;
}

// The socket listens before the thread starts, so a client can connect as soon as the constructor
// returns. If the name can't be had, no thread is started.
UiServerDouble::UiServerDouble(const std::string& name, Script script)
    : m_listenFd(listenAbstract(name)), m_script(std::move(script))
{
    if (m_listenFd >= 0)
        m_thread = std::thread([this] { serve(); });
}

// The stop flag comes first, or join would wait for a thread that has no reason to end. The socket
// is closed after the join because the thread polls it until then.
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

// n is the total of connections ended so far, not a number of further ones.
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

// Serves one connection at a time; a second client waits in the listen queue until the first is
// done. m_ended goes up after close, so waitEnded reports connections whose socket is really
// closed.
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
    const int connection = m_accepted;
    for (;;) {
        uint8_t header[kHeader];
        if (!readStoppable(fd, header, sizeof header, m_stop))
            return;
        UiRequest request;
        request.connection = connection;
        request.code = le32(header);
        const uint32_t len = le32(header + 4);
        // Checked before the resize, so a false length can't make the double allocate up to 4 GB.
        if (len > kMaxData)
            return; // a real server drops such a client too
        request.data.resize(len);
        if (len && !readStoppable(fd, request.data.data(), len, m_stop))
            return;
        {
            // Recorded before the reply is sent, so a client that has its answer will find its
            // request in requests(). The lock is released again before the script runs.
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
            // Keeps the connection open and silent for lingerMs, in steps of 10 ms so that the
            // destructor isn't held up. Without closeAfter the linger time has no effect.
            for (int waited = 0; waited < reply.lingerMs && !m_stop; waited += 10)
                usleep(10 * 1000);
            return;
        }
    }
}

} // namespace kqtest
