/*
 * Connects a Card to one driver and several control peers through a single poll() loop. Driver
 * bytes gather in m_in until a frame is complete, go to the card as a control byte or a command,
 * and the reply leaves through m_out, at once or after a delay. Control lines run against the same
 * card, so the loop checks after them whether the key was pulled. blockStopSignals() has to come
 * first, then start(), then run(); the destructor closes the descriptors and removes the files
 * that start() recorded.
 */
#include "keysim/program/SimServer.h"

#include "keysim/Card.h"
#include "keysim/ControlCommand.h"
#include "keysim/program/EventLog.h"
#include "keysim/StatusWords.h"
#include "keysim/TextCodec.h"
#include "keysim/program/UnixSocket.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace keysim {

namespace {

// A driver writes a whole frame at once; one that stops half-way is broken.
constexpr auto kFrameTimeout = std::chrono::seconds(10);
// At this limit the control socket is left out of the poll, so further peers wait in its backlog.
constexpr size_t kMaxControlPeers = 8;
// Applies to the unfinished rest of a peer's input, after its complete lines have been executed.
constexpr size_t kMaxControlLine = 256;

// Shared by blockStopSignals() and start(), so the signals blocked are the same ones the signalfd
// reports.
sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// "apdu 00A40000 len=7 -> 9000 (0 data bytes)": header and status only,
// never data. A protected command shows its header and status in clear and
// the line it came on: "apdu 00B00000 len=5 protected line 3 -> 9000 (16
// data bytes)".
std::string describe(size_t len, const Card::Exchange& ex)
{
    std::string s = "apdu " + text::toHex(ex.header) + " len=" + std::to_string(len);
    if (ex.lineProtected)
        s += ex.line != 0 ? " protected line " + std::to_string(ex.line) : " protected";
    else if (ex.refused)
        s += " on line " + std::to_string(ex.line) + " without session key";
    // The status is counted as part of the answer, so an answer of 18 bytes is logged as 16 data
    // bytes.
    s += " -> ";
    if (ex.status.size() == 2)
        s += text::toHex(ex.status) + " (" + std::to_string(ex.answer.size() - 2) + " data bytes)";
    else
        s += text::toHex(ex.status) + " (short answer)";
    return s;
}

} // namespace

SimServer::SimServer(Card& card, EventLog& log) : m_card(card), m_log(log)
{
}

SimServer::~SimServer()
{
    if (m_driverFd >= 0)
        ::close(m_driverFd);
    for (auto& p : m_controlPeers)
        ::close(p.fd);
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    if (m_controlFd >= 0)
        ::close(m_controlFd);
    if (m_signalFd >= 0)
        ::close(m_signalFd);
    // A start() that failed half-way is covered too, since m_owned holds just the paths created up
    // to then.
    for (const auto& p : m_owned)
        removeOwned(p);
}

void SimServer::blockStopSignals()
{
    // Unblocked, these signals would take their default action and end the process before the
    // signalfd could report them. Threads inherit the mask of their creator, hence the call before
    // any are started.
    const sigset_t set = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

void SimServer::removeOwned(const OwnedPath& p)
{
    // Only remove what is still the file we made.
    dev_t dev;
    ino_t ino;
    // If another process has since put its own file at this path, the device or inode differs and
    // that file stays.
    if (UnixSocket::identify(p.path, dev, ino) && dev == p.dev && ino == p.ino)
        ::unlink(p.path.c_str());
}

bool SimServer::start(const Config& config, std::string& error)
{
    m_config = config;
    const sigset_t set = stopSignals();
    // Non-blocking, so the read in run() cannot hang the loop.
    m_signalFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (m_signalFd < 0) {
        error = std::string("signalfd: ") + std::strerror(errno);
        return false;
    }

    // Records the file's identity right after creation; a path that cannot be identified is not
    // recorded and so is not removed later.
    auto own = [this](const std::string& path) {
        OwnedPath p{path};
        if (UnixSocket::identify(path, p.dev, p.ino))
            m_owned.push_back(p);
    };

    m_listenFd = UnixSocket::listenAt(config.socketPath, error);
    if (m_listenFd < 0)
        return false;
    own(config.socketPath);
    if (!config.controlPath.empty()) {
        m_controlFd = UnixSocket::listenAt(config.controlPath, error);
        if (m_controlFd < 0)
            return false;
        own(config.controlPath);
    }
    m_log.write("listening on " + config.socketPath +
                (config.controlPath.empty() ? "" : ", control " + config.controlPath));
    // Comes last, so whoever waits for the pidfile finds the sockets already listening.
    if (!config.pidfile.empty()) {
        if (!writePidfile(error))
            return false;
        own(config.pidfile);
    }
    return true;
}

bool SimServer::writePidfile(std::string& error)
{
    // Written whole under another name and renamed, so a waiter never reads
    // half a number.
    const std::string tmp = m_config.pidfile + ".tmp";
    const std::string text = std::to_string(::getpid()) + "\n";
    // O_TRUNC empties a temporary file left by an earlier run; O_NOFOLLOW refuses a symbolic link
    // at that name.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = tmp + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), m_config.pidfile.c_str()) != 0) {
        error = m_config.pidfile + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

int SimServer::pollTimeoutMs() const
{
    const auto now = Clock::now();
    // The maximum stands for "no deadline" and becomes -1 below, which lets poll() wait until
    // something happens.
    Clock::duration wait = Clock::duration::max();
    if (m_delayed)
        wait = std::min(wait, m_due - now);
    if (m_driverFd >= 0 && m_in.midFrame())
        wait = std::min(wait, m_frameStarted + kFrameTimeout - now);
    if (wait == Clock::duration::max())
        return -1;
    // A deadline already passed gives a negative wait, which poll() would take as endless, so it
    // becomes 0.
    if (wait <= Clock::duration::zero())
        return 0;
    // round up so the deadline has passed when poll returns
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

int SimServer::run()
{
    for (;;) {
        // Rebuilt on every pass from the current state. Entries with a negative descriptor are
        // ignored by poll(), so unused slots can stay in place and the indexes remain valid.
        std::vector<pollfd> fds;
        fds.push_back({m_signalFd, POLLIN, 0});
        const size_t listenIdx = fds.size();
        // Watched only while no driver is connected, which keeps the next one in the backlog.
        fds.push_back({m_driverFd < 0 ? m_listenFd : -1, POLLIN, 0});
        const size_t driverIdx = fds.size();
        short driverEvents = 0;
        // Pending output is finished before more input is read, and during a delay neither is
        // asked for. This keeps one command in progress at a time; the next one stays in the
        // socket. A hang-up is still reported with no events requested.
        if (m_driverFd >= 0) {
            if (m_outPos < m_out.size())
                driverEvents = POLLOUT;
            else if (!m_delayed)
                driverEvents = POLLIN;
        }
        fds.push_back({m_driverFd, driverEvents, 0});
        const size_t controlIdx = fds.size();
        fds.push_back({m_controlPeers.size() < kMaxControlPeers ? m_controlFd : -1, POLLIN, 0});
        const size_t peersIdx = fds.size();
        for (const auto& p : m_controlPeers)
            fds.push_back({p.fd, POLLIN, 0});

        const int n = ::poll(fds.data(), fds.size(), pollTimeoutMs());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_log.write(std::string("poll failed: ") + std::strerror(errno));
            return 1;
        }

        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si;
            if (::read(m_signalFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                m_log.write("stopping on signal " + std::to_string(si.ssi_signo));
                return 0;
            }
        }

        // Control first: a pull must take effect before more driver traffic.
        for (size_t i = 0; i < m_controlPeers.size(); ++i) {
            if (fds[peersIdx + i].revents == 0)
                continue;
            if (!serveControl(m_controlPeers[i])) {
                ::close(m_controlPeers[i].fd);
                // Only marked here: erasing at once would shift the later peers away from their
                // pollfd entries.
                m_controlPeers[i].fd = -1;
            }
        }
        m_controlPeers.erase(std::remove_if(m_controlPeers.begin(), m_controlPeers.end(),
                                            [](const ControlPeer& p) { return p.fd < 0; }),
                             m_controlPeers.end());
        if (fds[controlIdx].revents & POLLIN)
            acceptControl();
        // Also catches a pull whose reply could not be sent, where serveControl() returns before
        // its own check.
        enforcePull();

        const short dev = fds[driverIdx].revents;
        // The connection may have been dropped just above, so the descriptor is tested again. New
        // drivers are accepted at the end of the pass, so these events cannot belong to a
        // different connection.
        if (m_driverFd >= 0 && dev != 0) {
            if (dev & POLLOUT)
                writeDriver();
            else if (dev & POLLIN)
                readDriver();
            else if (dev & (POLLHUP | POLLERR | POLLNVAL))
                dropDriver("driver gone");
        }

        // poll() may have returned for another reason, so the clock decides whether the delayed
        // answer is due.
        if (m_driverFd >= 0 && m_delayed && Clock::now() >= m_due) {
            m_delayed = false;
            queueAnswer(m_delayedAnswer);
        }
        if (m_driverFd >= 0 && m_in.midFrame() && Clock::now() >= m_frameStarted + kFrameTimeout)
            dropDriver("driver stalled mid-frame");

        if (fds[listenIdx].revents & POLLIN)
            acceptDriver();
    }
}

void SimServer::acceptDriver()
{
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // Accepted and then closed, so the driver sees a closed connection instead of waiting in the
    // backlog.
    if (m_card.pulled()) {
        ::close(fd);
        m_log.write("driver refused: key pulled");
        return;
    }
    m_driverFd = fd;
    // Nothing of an earlier connection, such as half a frame or an unsent answer, may reach the
    // new one.
    m_in.reset();
    m_out.clear();
    m_outPos = 0;
    m_delayed = false;
    m_log.write("driver connected");
}

void SimServer::dropDriver(const char* why)
{
    if (m_driverFd < 0)
        return;
    ::close(m_driverFd);
    m_driverFd = -1;
    m_in.reset();
    m_out.clear();
    m_outPos = 0;
    m_delayed = false;
    m_delayedAnswer.clear();
    m_log.write(why);
}

void SimServer::enforcePull()
{
    if (m_driverFd >= 0 && m_card.pulled())
        dropDriver("key pulled: driver connection closed");
}

void SimServer::readDriver()
{
    // Taken before the read changes the decoder. The time limit runs from a frame's first bytes,
    // so later pieces do not extend it.
    const bool starting = !m_in.midFrame();
    // Asks for no more than missing(), so bytes beyond that stay in the socket for a later pass.
    const ssize_t n = ::recv(m_driverFd, m_in.space(), m_in.missing(), 0);
    if (n == 0) {
        dropDriver(m_in.midFrame() ? "driver gone mid-frame" : "driver gone");
        return;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            dropDriver("driver read error");
        return;
    }
    if (starting)
        m_frameStarted = Clock::now();
    m_in.advance(static_cast<size_t>(n));
    if (m_in.ready()) {
        // The handlers read the payload through m_in, so it is reset only after they return.
        handleFrame();
        m_in.reset();
    }
}

void SimServer::writeDriver()
{
    // The socket may take just a part: if 300 of 1000 bytes go out, m_outPos stays at 300 and the
    // loop resumes there on POLLOUT.
    while (m_outPos < m_out.size()) {
        const ssize_t n = ::send(m_driverFd, m_out.data() + m_outPos, m_out.size() - m_outPos,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            dropDriver("driver write error");
            return;
        }
        m_outPos += static_cast<size_t>(n);
    }
    m_out.clear();
    m_outPos = 0;
}

void SimServer::queueAnswer(const std::vector<uint8_t>& payload)
{
    // Overwriting m_out loses nothing, because no command is read while an answer is pending or
    // delayed.
    m_out = FrameDecoder::encode(payload.data(), payload.size());
    m_outPos = 0;
    writeDriver();
}

void SimServer::handleFrame()
{
    const size_t len = m_in.payloadSize();
    // Every other length, 0 included, goes to handleCommand(), which rejects those below 4.
    if (len == 1) {
        handleControlByte(m_in.payload()[0]);
        return;
    }
    handleCommand(m_in.payload(), len);
}

void SimServer::handleControlByte(uint8_t byte)
{
    // Of these bytes only SendAtr sends a frame back; the driver gets no acknowledgement of the
    // others.
    switch (static_cast<ControlByte>(byte)) {
    case ControlByte::PowerOff:
        m_card.powerOff();
        m_log.write("control: power off");
        break;
    case ControlByte::PowerOn:
        m_card.powerOn();
        m_log.write("control: power on");
        break;
    case ControlByte::Reset:
        m_card.reset();
        m_log.write("control: reset");
        break;
    case ControlByte::SendAtr: {
        const std::vector<uint8_t> atr = m_card.atr();
        m_log.write("control: send ATR");
        // An empty ATR is taken as a pulled key.
        if (atr.empty())
            dropDriver("key pulled: driver connection closed");
        else
            queueAnswer(atr);
        break;
    }
    default:
        m_log.write("control: unknown byte " + std::to_string(byte) + " ignored");
        break;
    }
}

void SimServer::handleCommand(const uint8_t* cmd, size_t len)
{
    // A command header (CLA INS P1 P2) takes four bytes; anything shorter is answered here without
    // reaching the card.
    if (len < 4) {
        const std::vector<uint8_t> wrong = {static_cast<uint8_t>(sw::kWrongLength >> 8),
                                            static_cast<uint8_t>(sw::kWrongLength)};
        m_log.write("apdu of " + std::to_string(len) + " bytes -> 6700");
        queueAnswer(wrong);
        return;
    }
    Card::Exchange ex = m_card.exchange(cmd, len);
    if (!ex.answered) {
        dropDriver("key pulled: driver connection closed");
        return;
    }
    // Built before the answer is moved into m_delayedAnswer below, as describe() needs its size.
    std::string line = describe(len, ex);
    if (ex.delayMs > 0)
        line += " delayed " + std::to_string(ex.delayMs) + " ms";
    m_log.write(line);
    const std::string failure = m_card.persistError();
    if (!failure.empty())
        m_log.write("image not written: " + failure);
    // The card has already run the command; just the answer is held back. With a delay of 300 ms
    // the loop keeps serving control peers meanwhile and sends the answer once m_due has passed.
    if (ex.delayMs > 0) {
        m_delayed = true;
        m_delayedAnswer = std::move(ex.answer);
        m_due = Clock::now() + std::chrono::milliseconds(ex.delayMs);
        return;
    }
    queueAnswer(ex.answer);
}

void SimServer::acceptControl()
{
    const int fd = ::accept4(m_controlFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    m_controlPeers.push_back(ControlPeer{fd, {}});
}

bool SimServer::serveControl(ControlPeer& peer)
{
    char buf[512];
    const ssize_t n = ::recv(peer.fd, buf, sizeof buf, 0);
    // Temporary conditions keep the peer; other errors end it.
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    const bool closed = n == 0;
    peer.in.append(buf, static_cast<size_t>(n));
    // A last line without a newline still counts when the peer closes.
    if (closed && !peer.in.empty() && peer.in.back() != '\n')
        peer.in += '\n';

    size_t nl;
    // One read may bring several lines, which run in order, or part of one, which stays in peer.in
    // for the next read.
    while ((nl = peer.in.find('\n')) != std::string::npos) {
        const std::string line = peer.in.substr(0, nl);
        peer.in.erase(0, nl + 1);
        const std::string answer = ControlCommand::execute(m_card, line);
        m_log.write("control command '" + line + "' -> " + answer);
        const std::string out = answer + "\n";
        // Answers are short; a peer that cannot take one line is dropped.
        if (::send(peer.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(out.size()))
            return false;
        // Checked after each line, so a pull closes the driver connection before the peer's next
        // line runs.
        enforcePull();
    }
    if (peer.in.size() > kMaxControlLine) {
        const char tooLong[] = "error line too long\n";
        ::send(peer.fd, tooLong, sizeof tooLong - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        return false;
    }
    // A peer that has closed is released only now, after its last lines were executed.
    return !closed;
}

} // namespace keysim
