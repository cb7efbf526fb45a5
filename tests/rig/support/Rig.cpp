#include "Rig.h"

#include "PcscContext.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kqtest {

namespace {

// Every rig.sh step bounds its own waits; this only catches a hung script.
constexpr int kScriptLimitMs = 180000;

std::vector<std::string> splitWords(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::string RigPaths::repoDir() { return KQ_RIG_REPO_DIR; }
std::string RigPaths::buildDir() { return KQ_RIG_BUILD_DIR; }
std::string RigPaths::binDir() { return KQ_RIG_BIN_DIR; }
std::string RigPaths::rigScript() { return repoDir() + "/scripts/rig.sh"; }

Rig::Rig(const std::string& name)
    : m_state(RigPaths::buildDir() + "/rig-state/" + name + "-" + std::to_string(getpid()))
{
    // A fresh state: a directory left by an earlier process with the same
    // pid would hand its key images to this one.
    if (std::filesystem::exists(m_state)) {
        run("down");
        std::error_code ignored;
        std::filesystem::remove_all(m_state, ignored);
    }
    std::filesystem::create_directories(m_state + "/keys");
}

Rig::~Rig()
{
    if (m_up)
        down();
}

std::string Rig::socketPath() const { return m_state + "/run/pcscd.comm"; }

std::string Rig::keyFile(int key, const std::string& suffix) const
{
    return m_state + "/keys/key" + std::to_string(key) + "." + suffix;
}

std::string Rig::defaultSerial(int key)
{
    char serial[16];
    std::snprintf(serial, sizeof serial, "SIM%04d", key);
    return serial;
}

::testing::AssertionResult Rig::setKeySettings(int key, const std::string& settings)
{
    std::ofstream out(keyFile(key, "conf"), std::ios::trunc);
    out << settings;
    out.close();
    if (!out)
        return ::testing::AssertionFailure() << "cannot write " << keyFile(key, "conf");
    return ::testing::AssertionSuccess();
}

void Rig::forgetKey(int key)
{
    std::error_code ignored;
    std::filesystem::remove(keyFile(key, "img"), ignored);
}

::testing::AssertionResult Rig::start()
{
    setenv("PCSCLITE_CSOCK_NAME", socketPath().c_str(), 1);
    m_up = true; // even a failed start may leave processes behind
    return check("start", {"--owner", std::to_string(getpid())});
}

::testing::AssertionResult Rig::stop() { return check("stop"); }

::testing::AssertionResult Rig::restart()
{
    m_up = true;
    return check("restart");
}

::testing::AssertionResult Rig::down()
{
    auto result = check("down");
    if (result)
        m_up = false;
    return result;
}

::testing::AssertionResult Rig::plug(int key, const std::string& serial)
{
    std::vector<std::string> args{std::to_string(key)};
    if (!serial.empty())
        args.push_back(serial);
    m_up = true;
    return check("plug", args);
}

::testing::AssertionResult Rig::unplug(int key) { return check("unplug", {std::to_string(key)}); }

::testing::AssertionResult Rig::yank(int key) { return check("yank", {std::to_string(key)}); }

::testing::AssertionResult Rig::fault(int key, const std::string& words)
{
    std::vector<std::string> args{std::to_string(key)};
    for (auto& word : splitWords(words))
        args.push_back(word);
    return check("fault", args);
}

std::vector<std::string> Rig::readers() const
{
    PcscContext context;
    std::vector<std::string> names;
    if (context.ok() && context.listReaders(names) != SCARD_S_SUCCESS)
        names.clear();
    return names;
}

std::string Rig::readerFor(const std::string& key) const
{
    std::string name;
    if (findReader(readers(), key, name) != ReaderMatch::Found)
        name.clear();
    return name;
}

::testing::AssertionResult Rig::waitReaderPresent(const std::string& key, Duration limit,
                                                  std::string* name) const
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::string found = readerFor(key);
        if (!found.empty()) {
            if (name)
                *name = found;
            return ::testing::AssertionSuccess();
        }
        if (std::chrono::steady_clock::now() >= end)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto failure = ::testing::AssertionFailure();
    failure << "no reader for '" << key << "' within " << limit.count() << " ms; readers:";
    for (const auto& reader : readers())
        failure << " [" << reader << "]";
    return failure << "; see " << m_state << "/pcscd.log";
}

::testing::AssertionResult Rig::waitReaderGone(const std::string& key, Duration limit) const
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::string found = readerFor(key);
        if (found.empty())
            return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= end)
            return ::testing::AssertionFailure()
                   << "reader [" << found << "] still listed after " << limit.count()
                   << " ms; see " << m_state << "/pcscd.log";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Rig::CommandResult Rig::run(const std::string& command, const std::vector<std::string>& args) const
{
    CommandResult result;

    // Everything the child needs is prepared before fork(): after it, only
    // async-signal-safe calls (other threads may hold allocator locks).
    std::vector<std::string> argvText{"/bin/bash", RigPaths::rigScript(), command, m_state};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argvText)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    const std::string binSetting = "KQ_RIG_BIN=" + RigPaths::binDir();
    std::vector<std::string> envText{binSetting};
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "KQ_RIG_BIN=", 11) != 0)
            envText.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : envText)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) < 0) {
        result.output = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(devNull, 0);
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        // The rig's daemons outlive this call: they must not inherit our
        // sockets and files.
        close_range(3, ~0U, 0);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(pipeFds[1]);
    if (devNull >= 0)
        close(devNull);
    if (pid < 0) {
        close(pipeFds[0]);
        result.output = std::string("fork: ") + std::strerror(errno);
        return result;
    }

    const long long deadline = nowMs() + kScriptLimitMs;
    char buffer[4096];
    for (;;) {
        pollfd p{pipeFds[0], POLLIN, 0};
        long long left = deadline - nowMs();
        if (left <= 0) {
            kill(pid, SIGKILL);
            result.output += "\n(rig.sh killed after " + std::to_string(kScriptLimitMs) + " ms)";
            break;
        }
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

::testing::AssertionResult Rig::check(const std::string& command,
                                      const std::vector<std::string>& args) const
{
    CommandResult result = run(command, args);
    if (result.status == 0)
        return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << "rig.sh " << command;
    for (const auto& arg : args)
        failure << " " << arg;
    return failure << " failed (status " << result.status << "): " << result.output;
}

} // namespace kqtest
