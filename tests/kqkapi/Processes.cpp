/*
 * Finds and stops processes by their executable, and runs child programs with their input and
 * output on pipes. Processes that need not be children are judged by what /proc says, as waitpid
 * works for children only; a ChildProcess is reaped with waitpid. Waits with a limit poll against
 * the steady clock, so changes of the system time do not stretch or cut them.
 */
#include "Processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace kqkapitest {

namespace {

// readlink adds no terminator, so one byte is kept free for it. An unreadable link gives an empty
// string.
std::string readLink(const std::string& path)
{
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0)
        return "";
    target[n] = '\0';
    return target;
}

// The exe links in /proc name the real file, so symbolic links in the wanted path must be resolved
// before comparing. A path that does not resolve is used as it is.
std::string resolved(const std::string& path)
{
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? real : path;
}

/// The state letter and the parent of /proc/PID/stat (after the name,
/// which may hold blanks and parentheses).
bool readStat(pid_t pid, char& state, pid_t& parent)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // For "42 (my (odd) app) S 7" the last parenthesis leaves " S 7": state S, parent 7. Searching
    // for the first one would cut inside the name.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream rest(text.substr(close + 1));
    long ppid = -1;
    if (!(rest >> state >> ppid))
        return false;
    parent = static_cast<pid_t>(ppid);
    return true;
}

bool gone(pid_t pid)
{
    char state = 0;
    pid_t parent = 0;
    // A zombie has ended; it only waits for its parent.
    return !readStat(pid, state, parent) || state == 'Z' || state == 'X';
}

void ignoreSigpipe()
{
    // The setting holds for the whole process: writing to a child that has ended then fails with
    // an error instead of a signal. Spawned programs inherit the ignored signal.
    static std::once_flag once;
    std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

} // namespace

std::vector<pid_t> processesRunning(const std::string& exePath)
{
    const std::string wanted = resolved(exePath);
    // The kernel adds this suffix once the file is removed or replaced, so a process still running
    // from the old file is found too.
    const std::string deleted = wanted + " (deleted)";
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return pids;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Entries that are not entirely a positive number, such as "self", are not processes.
        if (pid <= 0 || *end != '\0')
            continue;
        const std::string exe = readLink("/proc/" + std::string(entry->d_name) + "/exe");
        if ((exe == wanted || exe == deleted) && !gone(static_cast<pid_t>(pid)))
            pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return pids;
}

std::string workingDirectoryOf(pid_t pid)
{
    return readLink("/proc/" + std::to_string(pid) + "/cwd");
}

pid_t parentOf(pid_t pid)
{
    char state = 0;
    pid_t parent = -1;
    return readStat(pid, state, parent) ? parent : -1;
}

// True only if all of them ended on SIGTERM within the limit. Those left get SIGKILL and the
// result is false, without waiting for them to go.
bool stopProcesses(const std::vector<pid_t>& pids, Millis limit)
{
    for (pid_t pid : pids)
        ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto allGone = [&] {
        for (pid_t pid : pids)
            if (!gone(pid))
                return false;
        return true;
    };
    while (!allGone() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(Millis(10));
    if (allGone())
        return true;
    for (pid_t pid : pids)
        if (!gone(pid))
            ::kill(pid, SIGKILL);
    return false;
}

// The count must match exactly, so 0 waits for the last one to end. At least one check is made,
// even with a limit of 0.
bool waitForProcessCount(const std::string& exePath, size_t count, Millis limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (processesRunning(exePath).size() == count)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(Millis(20));
    }
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv)
{
    ignoreSigpipe();
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other spawned programs, where a stray copy of the
    // write end would hold back end of file. The copies made as descriptors 0 and 1 do not carry
    // the flag and stay open in the child.
    if (pipe2(in, O_CLOEXEC) != 0)
        return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // args[0] is used as a path, without a search in PATH. After a failure m_pid is -1, and wait()
    // and kill() do nothing.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // As long as the parent held this write end, reading m_out would never reach end of file after
    // the child's exit.
    close(out[1]);
    m_pid = pid;
    m_in = in[1];
    m_out = out[0];
}

// End of input comes first, as a request to finish; only a child still running after 3 seconds is
// killed, and then reaped.
ChildProcess::~ChildProcess()
{
    closeInput();
    if (m_pid > 0 && !wait(nullptr, Millis(3000))) {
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
    return write(m_in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Text after the newline stays in m_buffer for the next call: "a\nb" gives "a" and keeps "b" until
// its newline arrives. A buffered line is returned even when no time is left; on failure the
// caller's line is unchanged.
bool ChildProcess::readLine(std::string& line, Millis limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto newline = m_buffer.find('\n');
        if (newline != std::string::npos) {
            line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            return true;
        }
        // Worked out anew on each pass, so that output arriving in pieces cannot extend the limit.
        const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (m_out < 0 || left.count() <= 0)
            return false;
        pollfd p{m_out, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char chunk[4096];
        const ssize_t n = read(m_out, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        m_buffer.append(chunk, static_cast<size_t>(n));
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
    // Once reaped, the number may belong to another process, which must not get the signal.
    if (m_pid > 0 && !m_reaped)
        ::kill(m_pid, signal);
}

bool ChildProcess::wait(int* status, Millis limit)
{
    if (m_pid <= 0)
        return false;
    // The exit status is delivered only by the call that reaps; later calls return true and leave
    // *status as it was.
    if (m_reaped)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(m_pid, &st, WNOHANG);
        if (r == m_pid) {
            m_reaped = true;
            if (status)
                *status = st;
            return true;
        }
        if (r < 0 && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(Millis(5));
    }
}

DaemonReaper::DaemonReaper(const std::string& probe, const std::string& daemonPath)
    : m_helper({probe, "--reap", daemonPath})
{
}

DaemonReaper::~DaemonReaper()
{
    // End of input has to come before the wait. The helper gets up to 10 seconds here, before the
    // destructor of m_helper applies its own shorter limit and kills it.
    m_helper.closeInput();
    m_helper.wait(nullptr, Millis(10000));
}

} // namespace kqkapitest
