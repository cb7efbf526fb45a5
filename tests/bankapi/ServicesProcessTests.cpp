// The process checks (detect_process, type 3 of CheckDriverIntegrity) and
// RepairDriver's start script, with copies of /bin/sleep run under the
// daemons' names. The tests' own names and command lines never carry those
// names: ps would count them.
#include "bankapi/install/ProcessChecks.h"
#include "bankapi/install/ServiceChecks.h"

#include "tests/bankapi/ServicesTree.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using kqtest::TempTree;

// Spelled in pieces so that no string of this program equals a name.
const std::string kServer = std::string("KQTokenServer") + "_kmpv";
const std::string kPcscd = std::string("kqpcscd") + "_kmpv";

std::string commandLineOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Whether a line of "ps -ef" carries @p name, as detect_process counts
/// (zombies included: ps lists them by name).
bool someoneElseRuns(const std::string& name)
{
    const auto run = kqtest::runProgram({"/bin/ps", "-ef"});
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);)
        if (line.find(name) != std::string::npos)
            return true;
    return false;
}

/// /bin/sleep copied to @p dir under @p name and run there, ended by pid.
class Sleeper
{
public:
    Sleeper(const TempTree& tree, const std::string& name)
    {
        const std::string relative = "sleepers/" + name;
        std::ifstream in("/bin/sleep", std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        if (!tree.write(relative, bytes.str(), 0755))
            return;
        kqtest::ChildOptions options;
        options.endWithTestProgram = true;
        m_child = std::make_unique<kqtest::ChildProcess>(
            std::vector<std::string>{tree.path(relative), "300"}, options);
        // Until the exec, the child still shows our command line.
        for (int i = 0; i < 500 && !running(name); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Sleeper()
    {
        if (m_child) {
            m_child->kill(SIGKILL);
            m_child->wait();
        }
    }
    bool running(const std::string& name) const
    {
        return m_child && m_child->started() &&
               commandLineOf(m_child->pid()).find(name) != std::string::npos;
    }

private:
    std::unique_ptr<kqtest::ChildProcess> m_child;
};

class ProcessChecks : public ::testing::Test
{
protected:
    /// The counts below hold only while no other process carries the
    /// names: a short-lived one (a stand-in of another test ending, a
    /// concurrent check's shell and grep) is waited for.
    void SetUp() override
    {
        for (const auto& name : {kServer, kPcscd}) {
            for (int i = 0; i < 50 && someoneElseRuns(name); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (someoneElseRuns(name))
                GTEST_SKIP() << "another process carries " << name;
        }
    }
    TempTree tree;
};

TEST_F(ProcessChecks, DetectProcessCountsTheRunningName)
{
    const std::string name = "kqprobe_" + std::to_string(getpid());
    EXPECT_EQ(detect_process(name.c_str()), 105); // the shell and the grep: 2
    Sleeper sleeper(tree, name);
    ASSERT_TRUE(sleeper.running(name));
    EXPECT_EQ(detect_process(name.c_str()), 0);
}

TEST_F(ProcessChecks, DetectProcessRefusesNamesTheShellWouldRead)
{
    const std::string marker = tree.path("ran");
    const std::string injected = "x';touch " + marker + ";'";
    const char* names[] = {injected.c_str(), "a b", "a;b", "$(id)", "a\"b", "a|b", "", nullptr,
                           "a/b"};
    for (const char* name : names) {
        SCOPED_TRACE(name ? name : "(null)");
        EXPECT_EQ(detect_process(name), 146);
    }
    EXPECT_FALSE(tree.exists("ran"));
    EXPECT_EQ(detect_process(std::string(256, 'a').c_str()), 146);
    EXPECT_EQ(detect_process("Plain-name_1.2"), 105);
}

TEST_F(ProcessChecks, TypeThreeWantsBothDaemons)
{
    int length = 0;
    const char* root = tree.root().c_str();
    EXPECT_EQ(bankapi::checkDriverIntegrityUnder(root, 3, nullptr, &length), 105);
    {
        Sleeper pcscd(tree, kPcscd);
        ASSERT_TRUE(pcscd.running(kPcscd));
        EXPECT_EQ(bankapi::checkDriverIntegrityUnder(root, 3, nullptr, &length), 105);
        Sleeper server(tree, kServer);
        ASSERT_TRUE(server.running(kServer));
        EXPECT_EQ(bankapi::checkDriverIntegrityUnder(root, 3, nullptr, &length), 0);
    }
    {
        Sleeper server(tree, kServer);
        ASSERT_TRUE(server.running(kServer));
        EXPECT_EQ(bankapi::checkDriverIntegrityUnder(root, 3, nullptr, &length), 105);
    }
    EXPECT_EQ(length, 0); // type 3 leaves the length alone
}

/// A start script that records each run (and waits a little, so a caller
/// that returns before the script ends is caught).
bool writeMarkingScript(const TempTree& tree)
{
    return tree.write("files/pcsc/kqtokenserver.sh",
                      "#!/bin/sh\nsleep 0.3\necho run >> '" + tree.path("runs") + "'\n", 0755);
}

std::string runs(const TempTree& tree)
{
    std::ifstream in(tree.path("runs"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(ProcessChecks, RepairRunsTheScriptOnlyWhenADaemonIsMissing)
{
    ASSERT_TRUE(writeMarkingScript(tree));
    const char* root = tree.root().c_str();

    EXPECT_EQ(bankapi::repairDriverUnder(root), 0);
    EXPECT_EQ(runs(tree), "run\n"); // run and waited for

    {
        Sleeper server(tree, kServer);
        ASSERT_TRUE(server.running(kServer));
        EXPECT_EQ(bankapi::repairDriverUnder(root), 0); // the PC/SC daemon is missing
        EXPECT_EQ(runs(tree), "run\nrun\n");
        Sleeper pcscd(tree, kPcscd);
        ASSERT_TRUE(pcscd.running(kPcscd));
        EXPECT_EQ(bankapi::repairDriverUnder(root), 0);
        EXPECT_EQ(runs(tree), "run\nrun\n");
    }
}

TEST_F(ProcessChecks, RepairAnswersZeroWhateverTheScriptDoes)
{
    const char* root = tree.root().c_str();
    EXPECT_EQ(bankapi::repairDriverUnder(root), 0); // no script at all
    ASSERT_TRUE(tree.write("files/pcsc/kqtokenserver.sh", "#!/bin/sh\nexit 3\n", 0755));
    EXPECT_EQ(bankapi::repairDriverUnder(root), 0);
    ASSERT_TRUE(tree.write("files/pcsc/kqtokenserver.sh", "#!/bin/sh\nexit 0\n", 0644));
    EXPECT_EQ(bankapi::repairDriverUnder(root), 0); // not executable
}

} // namespace
