// The staged start script files/pcsc/kqtokenserver.sh, copied into a tree
// whose two daemons are stand-ins that record where and in which session
// they ran.
#include "tests/bankapi/ServicesTree.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/StagedTree.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using kqtest::TempTree;

const std::string kServer = std::string("KQTokenServer") + "_kmpv";
const std::string kPcscd = std::string("kqpcscd") + "_kmpv";

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// A daemon stand-in: writes its pid to @p marker.pid, waits @p before
/// seconds, writes its working directory and session id to @p marker, then
/// stays @p after seconds.
std::string markingDaemon(const std::string& marker, const char* before, const char* after)
{
    return "#!/bin/sh\necho $$ > '" + marker + ".pid'\nsleep " + before + "\n{ pwd; ps -o sid= -p $$; } > '" +
           marker + ".part' && mv '" + marker + ".part' '" + marker + "'\nsleep " + after + "\n";
}

kqtest::ProgramRun runScript(const TempTree& tree)
{
    return kqtest::runProgram({tree.path("files/pcsc/kqtokenserver.sh")},
                              kqtest::ChildOptions::captured(), kqtest::Millis(10000));
}

/// Binds the token service's abstract socket name; -1 when someone holds it.
int bindServerName()
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = kServer + ".socket";
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

class StartScript : public ::testing::Test
{
protected:
    /// The staged script beside the stand-ins: the token service marks
    /// "started" after 1 s, the PC/SC daemon "pcscd" at once, and then it
    /// stays until the test ends it.
    void SetUp() override
    {
        // The daemons the script detaches become our children when their
        // parent ends, so TearDown reaps them: a zombie still shows its
        // name to ps.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        const std::string script = readFile(kqtest::StagedTree::pcscDir() + "kqtokenserver.sh");
        ASSERT_FALSE(script.empty());
        ASSERT_TRUE(tree.write("files/pcsc/kqtokenserver.sh", script, 0755));
        ASSERT_TRUE(tree.write("files/pcsc/" + kServer,
                               markingDaemon(tree.path("started"), "1", "0"), 0755));
        ASSERT_TRUE(tree.write("files/pcsc/" + kPcscd,
                               markingDaemon(tree.path("pcscd"), "0", "30"), 0755));
    }
    /// Ends the PC/SC stand-in and its sleep: its name must not outlive the
    /// test. The script started it as the leader of a session of its own.
    void TearDown() override
    {
        const pid_t pid = static_cast<pid_t>(std::atoi(readFile(tree.path("pcscd.pid")).c_str()));
        if (pid > 0 && kill(-pid, SIGKILL) != 0)
            kill(pid, SIGKILL);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t reaped = waitpid(-1, nullptr, WNOHANG);
            if (reaped < 0)
                break; // no child left
            if (reaped == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    /// Waits up to 10 s for @p marker; the directory and session it holds.
    bool waitForMarker(const std::string& marker, std::string& directory, long& session)
    {
        for (int i = 0; i < 100 && !tree.exists(marker); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::istringstream lines(readFile(tree.path(marker)));
        return static_cast<bool>(lines >> directory >> session);
    }

    TempTree tree;
};

TEST_F(StartScript, StartsBothDaemonsDetachedInTheirDirectory)
{
    const int held = bindServerName();
    if (held < 0)
        GTEST_SKIP() << "the token service's socket name is bound by another process";
    close(held);

    const auto run = runScript(tree);
    ASSERT_EQ(run.exitCode(), 0) << run.output;
    EXPECT_FALSE(tree.exists("started")); // the script did not wait for it

    for (const char* marker : {"started", "pcscd"}) {
        SCOPED_TRACE(marker);
        std::string directory;
        long session = 0;
        ASSERT_TRUE(waitForMarker(marker, directory, session));
        EXPECT_EQ(directory, tree.path("files/pcsc"));
        EXPECT_NE(session, static_cast<long>(getsid(0))); // a session of its own
    }

    // Both run now (the token service's name bound for it): a second run
    // starts neither again.
    ASSERT_TRUE(tree.remove("pcscd"));
    ASSERT_TRUE(tree.remove("started"));
    const std::string firstPid = readFile(tree.path("pcscd.pid"));
    const int bound = bindServerName();
    ASSERT_GE(bound, 0);
    EXPECT_EQ(runScript(tree).exitCode(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    close(bound);
    EXPECT_FALSE(tree.exists("pcscd"));
    EXPECT_FALSE(tree.exists("started"));
    EXPECT_EQ(readFile(tree.path("pcscd.pid")), firstPid);
}

TEST_F(StartScript, LeavesARunningTokenServiceAlone)
{
    const int held = bindServerName();
    if (held < 0)
        GTEST_SKIP() << "the token service's socket name is bound by another process";

    const auto run = runScript(tree);
    EXPECT_EQ(run.exitCode(), 0) << run.output;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(tree.exists("started"));
    close(held);
}

TEST_F(StartScript, FailsWithoutATokenServiceToStart)
{
    ASSERT_TRUE(tree.remove("files/pcsc/" + kServer));
    ASSERT_TRUE(tree.remove("files/pcsc/" + kPcscd));
    const int held = bindServerName();
    if (held < 0)
        GTEST_SKIP() << "the token service's socket name is bound by another process";
    close(held);
    const auto run = runScript(tree);
    EXPECT_EQ(run.exitCode(), 1);
    EXPECT_NE(run.output.find("missing or not executable"), std::string::npos) << run.output;
}

} // namespace
