// The token service daemons that the staged client library starts: found
// by their executable, stopped, and reaped when a test program ends. (Child
// programs of a test: tests/support/ChildProcess.h.)
#pragma once

#include "tests/support/ChildProcess.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace kqkapitest {

using kqtest::Millis;

/// Live processes (not zombies) whose executable is @p exePath.
std::vector<pid_t> processesRunning(const std::string& exePath);

/// The working directory of @p pid ("" when it cannot be read).
std::string workingDirectoryOf(pid_t pid);
/// The parent of @p pid (-1 when it cannot be read).
pid_t parentOf(pid_t pid);

/// Sends SIGTERM to each process and waits up to @p limit for them to go;
/// SIGKILL for those left. False when one was still there at the end.
bool stopProcesses(const std::vector<pid_t>& pids, Millis limit = Millis(5000));

/// Waits up to @p limit until exactly @p count processes run @p exePath.
bool waitForProcessCount(const std::string& exePath, size_t count, Millis limit);

/**
 * @brief Stops every daemon of one executable when the test program ends in
 *        any way: a helper process waits for the end of a pipe that only
 *        this program holds, then stops them.
 */
class DaemonReaper
{
public:
    /// @param probe the kqkapi_probe program, which does the stopping.
    DaemonReaper(const std::string& probe, const std::string& daemonPath);
    /// Stops the daemons now.
    ~DaemonReaper();

private:
    kqtest::ChildProcess m_helper;
};

} // namespace kqkapitest
