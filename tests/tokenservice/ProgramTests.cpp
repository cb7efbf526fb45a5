// The daemon program itself, pointed at a PC/SC service that is not there.
#include "tests/support/ChildProcess.h"
#include "tests/support/StagedTree.h"
#include "tests/tokenservice/RawClient.h"
#include "tests/tokenservice/TestSupport.h"
#include "tokenservice/KQKProtocol.h"
#include "tokenservice/socket_ctrl.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Gives an empty string when the file cannot be opened. The last test relies on this to tell from
// /proc that a process is gone.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The assertion leaves only this function, so a test whose copy failed goes on and fails again
// when it starts the program.
void copyExecutable(const std::string& from, const std::string& to)
{
    ASSERT_EQ(0, std::system(("cp '" + from + "' '" + to + "' && chmod 755 '" + to + "'").c_str()));
}

const std::string kDaemon = kqtest::StagedTree::pcscDir() + "KQTokenServer_kmpv";

/// A program started with its output going to files.
struct Process : kqtest::ChildProcess
{
    std::string out, err;

    Process(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile)
        : kqtest::ChildProcess(argv, options(outFile, errFile)), out(outFile), err(errFile)
    {
    }

    // Static because the base class is constructed from its result, before out and err exist.
    static kqtest::ChildOptions options(const std::string& outFile, const std::string& errFile)
    {
        kqtest::ChildOptions o;
        o.outputFile = outFile;
        o.errorFile = errFile;
        // Gone with the test program, however it ends.
        o.endWithTestProgram = true;
        // The daemon must not find a PC/SC service: it becomes ready at
        // once and lists no key.
        o.environment.push_back("PCSCLITE_CSOCK_NAME=/nonexistent/pcscd.comm");
        // A sanitizer build would catch SIGSEGV itself; let the signal act.
        for (const char* sanitizer : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
            // Options already set are kept and the new one goes last, where it overrides an
            // earlier setting: "verbosity=1" becomes "verbosity=1:handle_segv=0".
            const char* value = std::getenv(sanitizer);
            o.environment.push_back(std::string(sanitizer) + "=" + (value ? value : "") + ":handle_segv=0");
        }
        // The crash test kills the daemon with SIGSEGV and SIGABRT on purpose, and these would
        // otherwise leave core files behind.
        o.withoutCoreDump = true;
        return o;
    }

    /// Waits (at most 10 s) for the end; the wait status.
    int wait()
    {
        // For -1 neither WIFEXITED nor WIFSIGNALED holds, so a status that was never filled in
        // fails the callers' checks as well.
        int status = -1;
        if (!kqtest::ChildProcess::wait(&status, std::chrono::seconds(10)))
            ADD_FAILURE() << "still running";
        return status;
    }
};

// Gives each test a directory and a copy of the daemon named after the test's process id, which
// keeps parallel runs apart. The socket name is the program's file name with ".socket" added, and
// the client connects by that name, so the two must change together.
class ProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kqdaemonXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        name = "KQTokenServer_t" + std::to_string(getpid());
        program = dir + "/" + name;
        copyExecutable(kDaemon, program);
        std::snprintf(Socket_Name_Server, sizeof Socket_Name_Server, "%s.socket", name.c_str());
    }
    void TearDown() override
    {
        // The check matters: kill with -1 would signal every process this user may signal.
        if (started > 0)
            kill(started, SIGKILL);
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    /// Connects to the daemon's socket (waiting for it to listen) and makes
    /// the handshake; the result code.
    uint32_t handshake()
    {
        // The connection closes when this returns, so the daemon may still be finishing with it
        // when the caller goes on.
        tstest::RawClient client;
        return client.exchange(tstest::Request(CMD_EstablishContext, KQK_CLIENT_MAGIC)).dwCode;
    }

    std::string dir, name, program;
    pid_t started = -1;  ///< a daemon that is not our child
};

TEST_F(ProgramTest, SecondDaemonExitsAndStopSignalsEndCleanly)
{
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        Process first({program}, dir + "/1.out", dir + "/1.err");
        // The handshake proves that the first daemon holds the socket name. Started without it,
        // the second could win the name and the first would be the one to exit.
        ASSERT_EQ(KQK_OK, handshake()) << readFile(first.err);

        Process second({program}, dir + "/2.out", dir + "/2.err");
        const int secondStatus = second.wait();
        EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0);
        // Position 0 means the message opens the error output, with nothing reported before it.
        // The second daemon still exits with 0, as finding another one running is no failure.
        EXPECT_EQ(0u, readFile(second.err).find("call bind() failed!")) << readFile(second.err);

        ASSERT_EQ(0, kill(first.pid(), sig));
        // The exit status shows that the signal was handled, since a default action would end the
        // daemon by signal. Waiting also frees the socket name for the next round.
        const int status = first.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

TEST_F(ProgramTest, CrashSignalsKeepTheirDefaultAction)
{
    for (int sig : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(strsignal(sig));
        Process daemon({program}, dir + "/out", dir + "/err");
        ASSERT_EQ(KQK_OK, handshake());
        ASSERT_EQ(0, kill(daemon.pid(), sig));
        const int status = daemon.wait();
        // A handler that cleaned up and exited would give a normal exit here, and whoever started
        // the daemon could not see the crash.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    }
}

TEST_F(ProgramTest, TraceGoesToStandardOutputWithDashD)
{
    struct Case { std::vector<std::string> args; bool traced; };
    // The last row shows that -d counts only as the first argument: after -x it turns no trace on.
    const Case cases[] = {{{"-d"}, true}, {{}, false}, {{"-x", "-d"}, false}};
    for (const Case& c : cases) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process daemon(argv, dir + "/out", dir + "/err");
        ASSERT_EQ(KQK_OK, handshake());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the connection's last lines
        kill(daemon.pid(), SIGTERM);
        // The output is read only after the daemon has ended, when nothing more can be added to
        // the file.
        daemon.wait();
        const std::string out = tstest::withoutTimeStamps(readFile(dir + "/out"));
        if (!c.traced) {
            EXPECT_EQ("", out) << c.args.size();
            continue;
        }
        EXPECT_EQ(std::string::npos, out.find("!! ")) << out;
        EXPECT_NE(std::string::npos, out.find("服务运行中......\n")) << out;
        EXPECT_NE(std::string::npos, out.find(" -> EstablishContext()\n")) << out;
        EXPECT_NE(std::string::npos, out.find(" <- res=OK\n")) << out;
    }
}

TEST_F(ProgramTest, LinkToStartsTheDaemonFromThePcscDirectory)
{
    // <dir>/bin/probe finds <dir>/pcsc/<daemon>; a directory named like the
    // daemon is passed over.
    ASSERT_EQ(0, mkdir((dir + "/bin").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir + "/pcsc").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir + "/pcsc/KQTokenServer_dir").c_str(), 0755));
    copyExecutable(KQ_LINKTO_PROBE_PATH, dir + "/bin/probe");
    copyExecutable(kDaemon, dir + "/pcsc/" + name);

    // Runs the probe once and returns the daemon's process id from its line "connected <pid>
    // <code>", the code in hex. The starting values 0 and 1 count as failures, so a line that does
    // not parse cannot pass.
    const auto probe = [&](const std::string& out) {
        Process run({dir + "/bin/probe", name + ".socket"}, out, dir + "/probe.err");
        const int status = run.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(out) << readFile(dir + "/probe.err");
        int pid = 0;
        unsigned code = 1;
        EXPECT_EQ(2, std::sscanf(readFile(out).c_str(), "connected %d %x", &pid, &code)) << readFile(out);
        EXPECT_EQ(0u, code);
        return pid;
    };
    const int daemon = probe(dir + "/first.out");
    ASSERT_GT(daemon, 0);
    // Noted before the next assertions, so that TearDown ends the daemon if one of them leaves the
    // test early.
    started = daemon;
    // readlink adds no terminator; the zeroed array and the length one short of its size provide
    // it.
    char link[PATH_MAX] = {0};
    ASSERT_GT(readlink(("/proc/" + std::to_string(daemon) + "/exe").c_str(), link, sizeof link - 1), 0);
    EXPECT_EQ(dir + "/pcsc/" + name, link);
    char cwd[PATH_MAX] = {0};
    ASSERT_GT(readlink(("/proc/" + std::to_string(daemon) + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
    // The probe was not started in this directory, so the daemon must have been moved there.
    EXPECT_EQ(dir + "/pcsc", cwd);
    // None of the probe's files, standard streams included.
    for (int fd = 0; fd <= 2; ++fd) {
        char target[PATH_MAX] = {0};
        const std::string entry = "/proc/" + std::to_string(daemon) + "/fd/" + std::to_string(fd);
        ASSERT_GT(readlink(entry.c_str(), target, sizeof target - 1), 0) << entry;
        EXPECT_STREQ("/dev/null", target) << entry;
    }

    // The same process id shows that the second probe reached the first daemon and started no
    // other.
    EXPECT_EQ(daemon, probe(dir + "/second.out")) << "a running daemon is reused";

    kill(daemon, SIGTERM);
    // Not our child: wait until it is gone (or a zombie nobody reaps).
    EXPECT_TRUE(tstest::waitUntil([&] {
        const std::string stat = readFile("/proc/" + std::to_string(daemon) + "/stat");
        // In /proc stat the state follows the name in parentheses, so ") Z " marks a zombie.
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    }));
}

} // namespace
