/*
 * Starts programs with fork() and execve() and talks to them over pipes. The constructor prepares
 * everything in the parent, forks, and keeps only the parent's pipe ends and the process id;
 * reading, writing and waiting then work on these. Reads go through one poll-and-read step with a
 * deadline, and what arrives beyond a requested line stays in a buffer for the next read. The wait
 * status is collected once and remembered, so that a process id is not signalled after it has been
 * reaped. runProgram() strings these steps together for a program that needs no dialogue.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace kqtest {

namespace {

using Clock = std::chrono::steady_clock;

void ignoreSigpipe()
{
    // A write to a child that has gone must fail, not end the test program.
    static std::once_flag once;
    // The setting holds for the whole test program. With it, write() returns an error and
    // writeLine() can answer false.
    std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// Zero or negative once the deadline has passed; a remainder below one millisecond is cut to 0 and
// so counts as expired.
Millis leftUntil(Clock::time_point deadline)
{
    return std::chrono::duration_cast<Millis>(deadline - Clock::now());
}

/// Our environment with @p extra on top (an entry replaces ours of the same name).
std::vector<std::string> environmentWith(const std::vector<std::string>& extra)
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // The name keeps its equals sign, so that an entry for KQTEST_A= does not replace a
        // variable called KQTEST_AB.
        const std::string name = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const std::string& e : extra)
            replaced = replaced || e.compare(0, name.size(), name) == 0;
        if (!replaced)
            entries.push_back(text);
    }
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

// The pointers lead into the strings of texts, which must stay alive and unchanged until execve()
// has used them. The null at the end is the terminator that execve() requires.
std::vector<char*> pointersTo(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

int openOutput(const std::string& path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

void closeAll(std::initializer_list<int> fds)
{
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
}

} // namespace

ChildOptions ChildOptions::piped()
{
    ChildOptions options;
    options.pipeInput = true;
    options.captureOutput = true;
    return options;
}

ChildOptions ChildOptions::captured()
{
    ChildOptions options;
    options.captureOutput = true;
    options.captureErrors = true;
    return options;
}

// On any failure m_pid stays -1, which is what started() tests, and no descriptor is kept.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options)
    : m_pipedInput(options.pipeInput)
{
    if (argv.empty())
        return;
    if (options.pipeInput)
        ignoreSigpipe();

    // Everything the child needs is made before fork(): after it, only
    // async-signal-safe calls (another thread may hold the allocator's lock).
    std::vector<std::string> argText = argv;
    std::vector<char*> args = pointersTo(argText);
    std::vector<std::string> envText = environmentWith(options.environment);
    std::vector<char*> envp = pointersTo(envText);

    // The child's ends: its standard input, output and errors.
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int devNull = -1, outputFile = -1, errorFile = -1;
    bool ok = options.pipeInput ? pipe2(in, O_CLOEXEC) == 0
                                : (devNull = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;
    // One pipe serves both streams, so captured output and errors arrive in the order in which
    // they were written.
    if (ok && (options.captureOutput || options.captureErrors))
        ok = pipe2(out, O_CLOEXEC) == 0;
    if (ok && !options.captureOutput && !options.outputFile.empty())
        ok = (outputFile = openOutput(options.outputFile)) >= 0;
    if (ok && !options.captureErrors && !options.errorFile.empty())
        ok = (errorFile = openOutput(options.errorFile)) >= 0;
    // An output or errors value of -1 means that the child keeps the stream it inherits from the
    // test program.
    const int input = options.pipeInput ? in[0] : devNull;
    const int output = options.captureOutput ? out[1] : outputFile;
    const int errors = options.captureErrors ? out[1] : errorFile;

    // Taken before fork(), because the child needs it for comparison.
    const pid_t parent = getpid();
    const pid_t pid = ok ? fork() : -1;
    if (pid == 0) {
        if (options.endWithTestProgram) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent ended between fork() and prctl(), no signal would ever come, so the
            // child ends itself here.
            if (getppid() != parent)
                _exit(127);
        }
        if (options.withoutCoreDump) {
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
        }
        dup2(input, 0);
        if (output >= 0)
            dup2(output, 1);
        if (errors >= 0)
            dup2(errors, 2);
        // The wanted streams are on 0 to 2 by now. This closes the rest, including descriptors
        // that other code of the test opened without O_CLOEXEC.
        close_range(3, ~0U, 0);
        execve(args[0], args.data(), envp.data());
        // _exit() skips the exit handlers and stream buffers copied from the test program; 127 is
        // the shell's status for a command that cannot be run.
        _exit(127);
    }

    // The parent must give up its copy of the output pipe's write end, or reading would never
    // reach the end of the output.
    closeAll({in[0], out[1], devNull, outputFile, errorFile});
    if (pid < 0) {
        closeAll({in[1], out[0]});
        return;
    }
    m_pid = pid;
    m_in = in[1];
    m_out = out[0];
}

ChildProcess::~ChildProcess()
{
    closeInput();
    // Only a child with piped input can take the closed pipe as a sign to end, so only it gets the
    // grace period. For a child already reaped, kill() does nothing and wait() returns at once.
    if (m_pid > 0 && !(m_pipedInput && wait(nullptr, Millis(3000)))) {
        kill(SIGKILL);
        wait(nullptr, Millis(3000));
    }
    if (m_out >= 0)
        close(m_out);
}

bool ChildProcess::writeLine(const std::string& line)
{
    if (m_in < 0)
        return false;
    const std::string text = line + "\n";
    // A partial write counts as a failure too.
    return write(m_in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

ChildProcess::ReadResult ChildProcess::readChunk(std::string& into, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const Millis left = leftUntil(deadline);
        // An expired deadline fails even if data is waiting. The check also keeps a negative value
        // from poll(), which would wait without limit.
        if (m_out < 0 || left.count() <= 0)
            return ReadResult::Failed;
        pollfd p{m_out, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        // A signal interrupted the call; the loop works out the remaining time afresh, so
        // interruptions do not extend the deadline.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return ReadResult::Failed;
        char chunk[4096];
        const ssize_t n = read(m_out, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ReadResult::Failed;
        if (n == 0)
            return ReadResult::End;
        into.append(chunk, static_cast<size_t>(n));
        return ReadResult::Data;
    }
}

bool ChildProcess::readLine(std::string& line, Millis limit)
{
    // One deadline covers all the reads for this line, so a child that trickles out bytes cannot
    // stretch the limit.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto newline = m_buffer.find('\n');
        if (newline != std::string::npos) {
            line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            return true;
        }
        // A last line without a line end gives false, but its text stays in m_buffer, where
        // readAll() can still fetch it.
        if (readChunk(m_buffer, deadline) != ReadResult::Data)
            return false;
    }
}

bool ChildProcess::readAll(std::string& text, Millis limit)
{
    const auto deadline = Clock::now() + limit;
    // Starts with what readLine() read ahead, so nothing is lost when the two are mixed.
    text = std::move(m_buffer);
    m_buffer.clear();
    for (;;) {
        const ReadResult result = readChunk(text, deadline);
        if (result != ReadResult::Data)
            return result == ReadResult::End;
    }
}

void ChildProcess::closeInput()
{
    if (m_in >= 0) {
        close(m_in);
        m_in = -1;
    }
}

void ChildProcess::kill(int signal)
{
    if (m_pid > 0 && !m_reaped)
        ::kill(m_pid, signal);
}

bool ChildProcess::wait(int* status, Millis limit)
{
    if (m_pid <= 0)
        return false;
    const auto deadline = Clock::now() + limit;
    while (!m_reaped) {
        int st = 0;
        // WNOHANG makes this a poll, repeated every 5 ms. It comes before the deadline check, so
        // even a limit of 0 asks once.
        const pid_t r = waitpid(m_pid, &st, WNOHANG);
        if (r == m_pid) {
            m_reaped = true;
            m_status = st;
        } else if (r < 0 && errno != EINTR) {
            return false;
        } else if (Clock::now() > deadline) {
            return false;
        } else {
            std::this_thread::sleep_for(Millis(5));
        }
    }
    if (status)
        *status = m_status;
    return true;
}

int exitCode(int waitStatus)
{
    if (waitStatus == -1)
        return -1;
    // For example, exit 3 gives 3, and a child ended by SIGKILL (9) gives 137.
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

ProgramRun runProgram(const std::vector<std::string>& argv, const ChildOptions& options, Millis limit)
{
    ProgramRun run;
    const auto deadline = Clock::now() + limit;
    ChildProcess child(argv, options);
    if (!child.started())
        return run;
    // A program with piped input would otherwise wait for input that never comes.
    child.closeInput();
    bool ended = true;
    if (options.captureOutput || options.captureErrors)
        ended = child.readAll(run.output, limit);
    // Reading and waiting share one limit: if reading took 50 s of 60 s, 10 s are left for the
    // wait.
    ended = ended && child.wait(&run.status, std::max(leftUntil(deadline), Millis(0)));
    if (!ended) {
        child.kill(SIGKILL);
        child.wait(&run.status, Millis(3000));
        run.timedOut = true;
    }
    return run;
}

} // namespace kqtest
