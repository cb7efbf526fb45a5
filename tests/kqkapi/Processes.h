// Processes of the kqkapi tests: the token service daemons they start, and
// child programs driven line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kqkapitest {

using Millis = std::chrono::milliseconds;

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
 * @brief A child program with its standard input and output on pipes.
 *
 * The destructor closes its input, waits a little for it to end and then
 * kills it.
 */
class ChildProcess
{
public:
    ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    bool writeLine(const std::string& line);
    /// The next line of its output (without the line end); false at the
    /// end of its output or after @p limit.
    bool readLine(std::string& line, Millis limit = Millis(15000));
    /// Closes its standard input.
    void closeInput();

    void kill(int signal);
    /// Waits up to @p limit for it to end; its wait status in @p status.
    bool wait(int* status = nullptr, Millis limit = Millis(15000));

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    bool m_reaped = false;
};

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
    ChildProcess m_helper;
};

} // namespace kqkapitest
