/*
 * Finds processes by reading /proc and stops them with signals. A process counts when its exe link
 * names the wanted file and its stat line shows it has not ended; the same stat check decides when
 * a signalled process is gone. Nothing is cached: each poll reads /proc again, so the results are
 * snapshots and a process may end right after it was listed.
 */
#include "tests/support/Daemons.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace kqtest {

namespace {

std::string readLink(const std::string& path)
{
    char target[PATH_MAX];
    // readlink() writes no terminating NUL, so one byte is kept back for it.
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0)
        return "";
    target[n] = '\0';
    return target;
}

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
    // The last ')' ends the name even if the name holds one itself: "12 (a) b) S 1" leaves " S 1",
    // so state S and parent 1.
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

} // namespace

std::vector<pid_t> processesRunning(const std::string& exePath)
{
    // The exe links hold resolved paths, so a path through a symlink would not match as given.
    // Once the file is deleted realpath() fails and the path is used unchanged; it must then
    // already be absolute and free of links.
    const std::string wanted = resolved(exePath);
    // Linux appends this suffix to the exe link once the running file has been unlinked.
    const std::string deleted = wanted + " (deleted)";
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return pids;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Skips the entries of /proc that are not processes: "self" gives 0, and a name with
        // anything after the digits leaves end short of its NUL.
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

bool stopProcesses(const std::vector<pid_t>& pids, std::chrono::milliseconds limit)
{
    for (pid_t pid : pids)
        ::kill(pid, SIGTERM);
    // One deadline covers the whole list, so many processes do not multiply the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto allGone = [&] {
        for (pid_t pid : pids)
            if (!gone(pid))
                return false;
        return true;
    };
    while (!allGone() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (allGone())
        return true;
    // Asks again for each process so that only the remaining ones are killed. The result is false
    // without waiting for SIGKILL to take effect.
    for (pid_t pid : pids)
        if (!gone(pid))
            ::kill(pid, SIGKILL);
    return false;
}

bool waitForProcessCount(const std::string& exePath, size_t count, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (processesRunning(exePath).size() == count)
            return true;
        // Checked after the count, so even a limit of zero looks at least once.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace kqtest
