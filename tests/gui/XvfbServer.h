// A private X server for the tests of programs with windows: Xvfb on a free
// display number, ended with the test program however that ends.
#pragma once

#include "tests/support/ChildProcess.h"

#include <sys/types.h>

#include <memory>
#include <string>

namespace kqtest {

/// The screen of the server.
struct XvfbOptions
{
    int width = 1024;
    int height = 768;
    int depth = 24;
};

/**
 * @brief One Xvfb, started by the constructor, stopped by the destructor.
 *
 * The server picks a free display number itself (-displayfd: its lock file
 * decides, so parallel test programs never race for a number) and listens
 * only on local sockets (-nolisten tcp), at 96 dpi. It gets SIGKILL from the
 * kernel when the thread that made this object ends, so a test program that
 * crashes leaves no server behind: make it on the main thread.
 */
class XvfbServer
{
public:
    explicit XvfbServer(const XvfbOptions& options = {});
    /// SIGTERM, then SIGKILL when the server has not ended within 5 s.
    ~XvfbServer();

    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    /// True when the server runs and accepts clients.
    bool started() const { return m_displayNumber >= 0; }
    /// Why it did not start.
    const std::string& error() const { return m_error; }

    int displayNumber() const { return m_displayNumber; }
    /// ":N", the value of DISPLAY for its clients.
    std::string display() const { return ":" + std::to_string(m_displayNumber); }
    pid_t pid() const { return m_process ? m_process->pid() : -1; }
    const XvfbOptions& options() const { return m_options; }

private:
    XvfbOptions m_options;
    std::unique_ptr<ChildProcess> m_process;
    int m_displayNumber = -1;
    std::string m_error;
};

/// Whether an X server accepts a connection on the local socket of display
/// @p displayNumber (abstract name first, then the file in /tmp/.X11-unix).
bool displayAnswers(int displayNumber);

} // namespace kqtest
