// The key's socket front end: the reader driver's connection and the
// control socket, served from one poll() loop.
#pragma once

#include "keysim/FrameDecoder.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace keysim {

class Card;
class EventLog;

/**
 * @brief Serves one Card over the rig's framing.
 *
 * Driver side: one connection at a time (the next waits in the backlog).
 * A one-byte payload is a control byte (0 power off, 1 power on, 2 reset,
 * 4 send ATR); a longer one is a command APDU, answered with one frame.
 * Payloads of 0, 2 or 3 bytes answer 6700. A driver that closes or stalls
 * mid-frame loses its connection; the server keeps serving.
 *
 * A pulled key closes the driver connection and closes every new one at
 * once until the fault is cleared.
 *
 * Control side: any number of short-lived connections (up to a small
 * limit), one text line in, one line out (see ControlCommand).
 *
 * SIGTERM and SIGINT end run(); the destructor removes the socket files it
 * created (and the pidfile).
 */
class SimServer
{
public:
    struct Config
    {
        std::string socketPath;
        std::string controlPath;   ///< empty: no control socket
        std::string pidfile;       ///< empty: none
    };

    SimServer(Card& card, EventLog& log);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    /// Creates the sockets, then writes the pidfile. SIGTERM/SIGINT must be
    /// blocked by the caller before threads exist (see blockStopSignals()).
    bool start(const Config& config, std::string& error);
    /// Serves until SIGTERM or SIGINT. @return the exit status (0).
    int run();

    /// Blocks SIGTERM and SIGINT (they arrive through a signalfd) and
    /// ignores SIGPIPE.
    static void blockStopSignals();

private:
    struct ControlPeer
    {
        int fd = -1;
        std::string in;
    };
    struct OwnedPath
    {
        std::string path;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    using Clock = std::chrono::steady_clock;

    void acceptDriver();
    void dropDriver(const char* why);
    void readDriver();
    void writeDriver();
    void handleFrame();
    void handleControlByte(uint8_t byte);
    void handleCommand(const uint8_t* cmd, size_t len);
    void queueAnswer(const std::vector<uint8_t>& payload);
    void acceptControl();
    /// False when the peer is done (closed, error, overlong line).
    bool serveControl(ControlPeer& peer);
    void enforcePull();
    int pollTimeoutMs() const;
    bool writePidfile(std::string& error);
    void removeOwned(const OwnedPath& p);

    Card& m_card;
    EventLog& m_log;
    Config m_config;

    int m_signalFd = -1;
    int m_listenFd = -1;
    int m_controlFd = -1;
    std::vector<OwnedPath> m_owned;

    int m_driverFd = -1;
    FrameDecoder m_in;
    Clock::time_point m_frameStarted;
    std::vector<uint8_t> m_out;
    size_t m_outPos = 0;
    bool m_delayed = false;
    std::vector<uint8_t> m_delayedAnswer;
    Clock::time_point m_due;

    std::vector<ControlPeer> m_controlPeers;
};

} // namespace keysim
