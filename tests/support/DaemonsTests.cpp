// Daemons found by their executable and stopped, by the test itself and by
// the reaper when the reaper's owner lets go. The "daemon" is a private copy
// of sleep, so that no other process on the machine runs the same file.
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonReaper.h"
#include "tests/support/Daemons.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>

namespace {

using namespace std::chrono_literals;

class SupportDaemons : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, mkdtemp(m_dir));
        m_program = std::string(m_dir) + "/kqtest-sleeper";
        ASSERT_EQ(0, kqtest::runProgram({"/bin/cp", "/bin/sleep", m_program}).exitCode());
    }
    void TearDown() override
    {
        kqtest::stopProcesses(kqtest::processesRunning(m_program));
        unlink(m_program.c_str());
        rmdir(m_dir);
    }

    std::unique_ptr<kqtest::ChildProcess> start()
    {
        return std::make_unique<kqtest::ChildProcess>(std::vector<std::string>{m_program, "30"});
    }

    char m_dir[32] = "/tmp/kqtest-daemons.XXXXXX";
    std::string m_program;
};

TEST_F(SupportDaemons, FoundByTheirExecutableEvenDeletedAndStopped)
{
    auto first = start();
    auto second = start();
    ASSERT_TRUE(first->started() && second->started());
    ASSERT_TRUE(kqtest::waitForProcessCount(m_program, 2, 5000ms));
    std::vector<pid_t> pids = kqtest::processesRunning(m_program);
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ((std::vector<pid_t>{std::min(first->pid(), second->pid()),
                                  std::max(first->pid(), second->pid())}),
              pids);
    EXPECT_EQ(getpid(), kqtest::parentOf(first->pid()));
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    EXPECT_EQ(cwd, kqtest::workingDirectoryOf(first->pid()));

    // A daemon whose file was replaced since it started still counts.
    ASSERT_EQ(0, unlink(m_program.c_str()));
    EXPECT_EQ(2u, kqtest::processesRunning(m_program).size());

    EXPECT_TRUE(kqtest::stopProcesses(kqtest::processesRunning(m_program)));
    int status = -1;
    ASSERT_TRUE(first->wait(&status, 5s));
    EXPECT_EQ(128 + SIGTERM, kqtest::exitCode(status));
    EXPECT_TRUE(kqtest::processesRunning(m_program).empty()) << "zombies do not count";
}

TEST_F(SupportDaemons, TheReaperStopsThemWhenItsOwnerLetsGo)
{
    auto reaper = std::make_unique<kqtest::DaemonReaper>(m_program);
    auto daemon = start();
    ASSERT_TRUE(daemon->started());
    ASSERT_TRUE(kqtest::waitForProcessCount(m_program, 1, 5000ms));
    EXPECT_FALSE(daemon->wait(nullptr, 200ms)) << "the reaper waits for its owner";

    reaper.reset();
    int status = -1;
    ASSERT_TRUE(daemon->wait(&status, 5s));
    EXPECT_EQ(128 + SIGTERM, kqtest::exitCode(status));
}

} // namespace
