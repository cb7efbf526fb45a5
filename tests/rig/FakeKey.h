// A scripted stand-in for a simulated key, for testing the reader driver
// without pcscd: it listens where the driver looks for a key, answers the
// ATR request, and answers each command as the test's script says, badly
// included (cut-off frames, silence, closed connections, late answers).
#pragma once

#include "tests/support/Hex.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kqtest {

class FakeKey
{
public:
    /// What the key does with one command.
    struct Reply {
        enum class Kind {
            Frame,   ///< answer @p bytes as one proper frame
            Raw,     ///< write @p bytes as they are (a malformed frame)
            Close,   ///< close the connection
            Silence  ///< never answer
        };
        Kind kind = Kind::Frame;
        Bytes bytes;
        std::chrono::milliseconds delay{0}; ///< before answering
    };
    using Script = std::function<Reply(const Bytes& command)>;

    /// Listens on @p socketPath; answers ATR requests with @p atr and
    /// commands with 90 00 until setScript().
    FakeKey(std::string socketPath, Bytes atr);
    /// Stops listening and closes the connection.
    ~FakeKey();

    FakeKey(const FakeKey&) = delete;
    FakeKey& operator=(const FakeKey&) = delete;

    void setScript(Script script);
    /// Connections accepted so far.
    int connections() const { return m_connections; }
    /// Commands (not control messages) received so far.
    int commands() const { return m_commands; }
    /// Control codes received so far, oldest first.
    Bytes controls() const;

private:
    void serve();
    bool serveConnection(int fd);

    std::string m_path;
    Bytes m_atr;
    int m_listenFd = -1;
    int m_wakeFds[2] = {-1, -1};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_commands{0};
    mutable std::mutex m_mutex;
    Script m_script;
    Bytes m_controls;
    std::thread m_thread;
};

} // namespace kqtest
