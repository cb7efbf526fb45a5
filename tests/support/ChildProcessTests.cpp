// Children as the test folders start them: captured, in files, driven line
// by line, and ended at a time limit.
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as empty text.
std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SupportChildProcess, RunCapturesBothStreamsTheExitCodeAndTheEnvironment)
{
    kqtest::ChildOptions options = kqtest::ChildOptions::captured();
    options.environment = {"KQTEST_A=replaced", "KQTEST_B=added"};
    // Our own value must lose against the entry in options.environment.
    setenv("KQTEST_A", "ours", 1);
    // The read fails at once because standard input is /dev/null by default, which yields the
    // no-input line.
    const kqtest::ProgramRun run = kqtest::runProgram(
        {"/bin/sh", "-c", "echo \"$KQTEST_A $KQTEST_B\"; echo to-stderr >&2; read x || echo no-input; exit 3"},
        options);
    unsetenv("KQTEST_A");
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(3, run.exitCode());
    EXPECT_EQ("replaced added\nto-stderr\nno-input\n", run.output);

    // The fork succeeds and only execve() fails, so this shows up as an exit status and not as a
    // program that did not start.
    EXPECT_EQ(127, kqtest::runProgram({"/nonexistent/program"}).exitCode());
    EXPECT_EQ(128 + SIGTERM, kqtest::runProgram({"/bin/sh", "-c", "kill -TERM $$"}).exitCode());
}

TEST(SupportChildProcess, RunKillsWhatOutlivesItsLimitEvenWithItsOutputClosed)
{
    // The first script keeps the pipe open, so the limit strikes in readAll(). The second closes
    // it at once, so reading ends early and the limit strikes in wait().
    for (const char* script : {"sleep 20", "exec >/dev/null 2>&1; sleep 20"}) {
        SCOPED_TRACE(script);
        const auto start = std::chrono::steady_clock::now();
        const kqtest::ProgramRun run = kqtest::runProgram({"/bin/sh", "-c", script},
                                                          kqtest::ChildOptions::captured(), 300ms);
        EXPECT_TRUE(run.timedOut);
        EXPECT_EQ(128 + SIGKILL, run.exitCode());
        // Far below the 20 s of the sleep, so the return must come from the kill.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
}

TEST(SupportChildProcess, OutputFilesAndALineDrivenChild)
{
    char dir[] = "/tmp/kqtest-child.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
    // Nothing is captured here, so runProgram() skips reading and only waits.
    kqtest::ChildOptions files;
    files.outputFile = out;
    files.errorFile = err;
    EXPECT_EQ(0, kqtest::runProgram({"/bin/sh", "-c", "echo o; echo e >&2"}, files).exitCode());
    EXPECT_EQ("o\n", readText(out));
    EXPECT_EQ("e\n", readText(err));
    unlink(out.c_str());
    unlink(err.c_str());
    rmdir(dir);

    kqtest::ChildProcess cat({"/bin/cat"}, kqtest::ChildOptions::piped());
    ASSERT_TRUE(cat.started());
    ASSERT_TRUE(cat.writeLine("one"));
    std::string line;
    ASSERT_TRUE(cat.readLine(line, 5s));
    EXPECT_EQ("one", line);
    // A wait that times out leaves the child running and can be repeated, as happens below.
    EXPECT_FALSE(cat.wait(nullptr, 50ms)) << "still running while its input is open";
    cat.closeInput();
    int status = -1;
    ASSERT_TRUE(cat.wait(&status, 5s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The pipe outlives the reaped child; reading it gives the end of the output, not a timeout.
    EXPECT_FALSE(cat.readLine(line, 1s)) << "end of its output";
}

TEST(SupportChildProcess, DestructorKillsAChildThatDoesNotEnd)
{
    pid_t pid = -1;
    {
        // Without piped input the destructor kills at once, with no 3 s of grace.
        kqtest::ChildProcess sleeper({"/bin/sleep", "20"});
        ASSERT_TRUE(sleeper.started());
        pid = sleeper.pid();
    }
    // waitpid() answers -1 because the process is no longer our child; 0 would mean that it still
    // runs.
    EXPECT_EQ(-1, waitpid(pid, nullptr, WNOHANG)) << "reaped by the destructor";
}

} // namespace
