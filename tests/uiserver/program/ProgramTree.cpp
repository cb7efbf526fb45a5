#include "tests/uiserver/program/ProgramTree.h"

#include "tests/support/Daemons.h"
#include "tests/support/StagedTree.h"
#include "tests/support/TextFile.h"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kqtest {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUiLog = "/tmp/uilog.txt";

void copyInto(const fs::path& from, const std::string& dir, const std::string& name = "")
{
    fs::copy_file(from, dir + (name.empty() ? from.filename().string() : name),
                  fs::copy_options::overwrite_existing);
}

/// Waits (briefly) for @p pid to end if it is our child, so that no zombie
/// of ours outlives the test. Other processes are left alone.
void reapIfChild(pid_t pid)
{
    for (int i = 0; i < 100; ++i) {
        const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
        if (got == pid || (got < 0 && errno == ECHILD))
            return;
        std::this_thread::sleep_for(Millis(20));
    }
}

} // namespace

ProgramTree::ProgramTree(const ProgramTreeOptions& options)
{
    // The server that ui.sh starts in a session of its own is reparented to
    // us instead of init: its end is ours to see and reap.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        throw std::runtime_error("PR_SET_CHILD_SUBREAPER failed");

    char pattern[] = "/tmp/kq-uiprogram-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_root = pattern;
    fs::create_directories(libDir());
    fs::create_directories(toolsDir());

    // Copies, not links: the client library looks for the tools beside its
    // own (unresolved) directory, and the server's socket is named after
    // its own file.
    for (const auto& entry : fs::directory_iterator(StagedTree::libDir())) {
        if (entry.is_regular_file())
            copyInto(entry.path(), libDir());
    }
    // The libraries' own log, kept in the tree for a person to read.
    std::ofstream(libDir() + "log.ini") << "file = client.log\n";

    const std::string staged = StagedTree::toolsDir();
    copyInto(staged + "KQUIServer_kmpv", toolsDir());
    copyInto(staged + "ui.sh", toolsDir());
    copyInto(options.rccFile.empty() ? staged + "uiserver.rcc" : options.rccFile, toolsDir(),
             "uiserver.rcc");
    if (options.withConf)
        std::ofstream(toolsDir() + "KQUIConf.ini") << "[General]\nSAFEPATH=" << libDir() << "\n";

    if (options.stagedTokenService) {
        fs::create_directory_symlink(fs::canonical(StagedTree::pcscDir()), m_root + "/files/pcsc");
        m_tokenService = StagedTree::pcscDir() + "KQTokenServer_kmpv";
    } else {
        fs::create_directories(m_root + "/files/pcsc");
        m_tokenService = m_root + "/files/pcsc/KQTokenServer_uiprogram";
        copyInto(StagedTree::pcscDir() + "KQTokenServer_kmpv", m_root + "/files/pcsc/",
                 "KQTokenServer_uiprogram");
    }

    // Should the test program die, the helpers stop what the tree started.
    m_reapers.push_back(std::make_unique<DaemonReaper>(server()));
    if (!options.stagedTokenService)
        m_reapers.push_back(std::make_unique<DaemonReaper>(m_tokenService));
}

ProgramTree::~ProgramTree()
{
    stopAll();
    m_reapers.clear();
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
}

std::vector<pid_t> ProgramTree::servers() const
{
    return processesRunning(server());
}

std::vector<pid_t> ProgramTree::ownProcesses() const
{
    std::vector<pid_t> pids = servers();
    for (pid_t pid : processesRunning(m_tokenService)) {
        // The staged token service is shared: only the one our server
        // started (reparented to us) is ours to stop.
        if (m_tokenService.rfind(m_root, 0) == 0 || parentOf(pid) == ::getpid())
            pids.push_back(pid);
    }
    return pids;
}

pid_t ProgramTree::waitForServer(Millis limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::vector<pid_t> pids = servers();
        if (pids.size() == 1)
            return pids.front();
        if (std::chrono::steady_clock::now() >= deadline) {
            // What was seen, for a failure that cannot be run again.
            std::fprintf(stderr, "waitForServer: %zu servers of %s running after %lld ms\n",
                         pids.size(), server().c_str(), static_cast<long long>(limit.count()));
            return -1;
        }
        std::this_thread::sleep_for(Millis(50));
    }
}

std::unique_ptr<ChildProcess> ProgramTree::startServer(const std::string& workingDir,
                                                      const std::vector<std::string>& environment) const
{
    ChildOptions options;
    options.environment = environment;
    options.errorFile = root() + "server.err";
    options.outputFile = "/dev/null";
    options.endWithTestProgram = true;
    // exec: the child is the server itself, so its wait status is the server's.
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "cd \"$1\" && exec \"$2\"", "sh", workingDir,
                                 server()},
        options);
}

std::string ProgramTree::serverErrors() const
{
    return ReadText(root() + "server.err");
}

bool ProgramTree::stopAll()
{
    const std::vector<pid_t> pids = ownProcesses();
    const bool stopped = stopProcesses(pids);
    for (pid_t pid : pids)
        reapIfChild(pid);
    return stopped;
}

UiLogTail::UiLogTail()
{
    struct stat st {};
    if (::stat(kUiLog, &st) == 0)
        m_start = st.st_size;
}

std::string UiLogTail::appended() const
{
    std::ifstream in(kUiLog, std::ios::binary);
    in.seekg(m_start);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool UiLogTail::waitFor(const std::string& text, Millis limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (appended().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(Millis(50));
    }
    return true;
}

void PrivateNetwork::SetUp()
{
    if (::unshare(CLONE_NEWNET) != 0)
        std::fprintf(stderr, "note: no private network namespace, sharing the host's\n");
}

} // namespace kqtest
