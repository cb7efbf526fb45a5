// Daemons that outlive the test program that caused them, stopped when it
// ends in any way, a crash included.
#pragma once

#include "tests/support/ChildProcess.h"

#include <string>

namespace kqtest {

/**
 * @brief Stops every process running one executable when the test program
 *        ends in any way.
 *
 * A helper program (kqtest_daemon_reaper) waits for the end of a pipe that
 * only this test program holds, then stops them with stopProcesses(). Start
 * it before the first such daemon.
 */
class DaemonReaper
{
public:
    /// @param daemonPath the daemon's executable, as processesRunning() takes it.
    explicit DaemonReaper(const std::string& daemonPath);
    /// Stops the daemons now (waits up to 10 s for the helper to be done).
    ~DaemonReaper();

    DaemonReaper(const DaemonReaper&) = delete;
    DaemonReaper& operator=(const DaemonReaper&) = delete;

private:
    ChildProcess m_helper;
};

} // namespace kqtest
