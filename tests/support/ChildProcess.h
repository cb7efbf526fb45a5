// Programs a test starts: spawned with the standard streams it chooses,
// driven line by line, waited for with a time limit, killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kqtest {

using Millis = std::chrono::milliseconds;

/// How a child starts. By default its standard input is /dev/null and its
/// output and errors go where the test's own go.
struct ChildOptions
{
    /// Standard input from a pipe (writeLine, closeInput).
    bool pipeInput = false;
    /// Standard output into a pipe (readLine, readAll).
    bool captureOutput = false;
    /// Standard error into that same pipe.
    bool captureErrors = false;
    /// Otherwise, standard output to this file (created or truncated, mode
    /// 0600); "/dev/null" drops it.
    std::string outputFile;
    /// Otherwise, standard error to this file.
    std::string errorFile;
    /// "NAME=value" entries that the child's environment gets on top of ours.
    std::vector<std::string> environment;
    /// SIGKILL for the child when the test program ends, however it ends
    /// (a daemon left behind would keep its socket name). The kernel sends
    /// it when the thread that started the child ends: start such children
    /// from the test's main thread.
    bool endWithTestProgram = false;
    /// No core file: for children that a test makes crash.
    bool withoutCoreDump = false;

    /// A program driven line by line: input and output on pipes.
    static ChildOptions piped();
    /// Output and errors together into the pipe (what runProgram() reads).
    static ChildOptions captured();
};

/**
 * @brief One child process.
 *
 * It inherits no file of the test beyond its three standard streams, so a
 * daemon it leaves behind holds no socket or pipe of the test. The
 * destructor closes its input; a child with piped input gets 3 s to end on
 * its own; then it is killed (SIGKILL) and reaped.
 */
class ChildProcess
{
public:
    /// Starts @p argv[0] (a path; no search) with the arguments that follow.
    ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// False when the pipes, files or the process could not be made. A
    /// program that cannot be executed starts and ends with exit status 127.
    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    /// Writes @p line and a line end to its input; false when it is gone.
    bool writeLine(const std::string& line);
    /// The next line of its output (without the line end); false at the
    /// end of its output or after @p limit.
    bool readLine(std::string& line, Millis limit = Millis(15000));
    /// Everything it writes until it closes its output; false when that
    /// does not happen within @p limit (@p text holds what came).
    bool readAll(std::string& text, Millis limit);
    void closeInput();

    /// Sends @p signal, unless it has already been reaped.
    void kill(int signal);
    /// Waits up to @p limit for it to end; its wait status in @p status.
    /// True (again) once it has ended.
    bool wait(int* status = nullptr, Millis limit = Millis(15000));

private:
    enum class ReadResult { Data, End, Failed };
    /// One read of the child's output into @p into, waiting until @p deadline.
    ReadResult readChunk(std::string& into, std::chrono::steady_clock::time_point deadline);

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    bool m_pipedInput = false;
    bool m_reaped = false;
    int m_status = -1;
    std::string m_buffer;
};

/// The exit status of a wait status, or 128 + the signal that ended it (as
/// a shell reports it); -1 for the -1 of "never ended".
int exitCode(int waitStatus);

/// What runProgram() saw.
struct ProgramRun
{
    int status = -1;        ///< wait status; -1 when it did not start
    bool timedOut = false;  ///< killed (SIGKILL) at the limit
    std::string output;     ///< what the captured streams carried
    int exitCode() const { return kqtest::exitCode(status); }
};

/**
 * @brief Runs a program to its end.
 *
 * The output is read until the program closes it, then the program is
 * waited for; whatever is left at @p limit is killed.
 */
ProgramRun runProgram(const std::vector<std::string>& argv,
                      const ChildOptions& options = ChildOptions::captured(),
                      Millis limit = Millis(60000));

} // namespace kqtest
