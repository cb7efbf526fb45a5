// XvfbServer: the server answers while its test program runs and is gone
// once that program ends, normally or not.
#include "tests/gui/XvfbServer.h"
#include "tests/support/ChildProcess.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace {

using kqtest::ChildOptions;
using kqtest::ChildProcess;
using kqtest::Millis;

/// Alive and not a zombie (an orphan's zombie may wait long for its reaper).
bool running(pid_t pid)
{
    if (kill(pid, 0) != 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || text.compare(close, 3, ") Z") != 0;
}

/// Waits up to 5 s for the server of @p display to be gone.
bool goneSoon(pid_t pid, int display)
{
    for (int i = 0; i < 100; ++i) {
        if (!running(pid) && !kqtest::displayAnswers(display))
            return true;
        std::this_thread::sleep_for(Millis(50));
    }
    return false;
}

TEST(XvfbServer, DiesWithItsTestProgram)
{
    struct Row { const char* end; const char* command; };
    const Row rows[] = {
        {"normal return", nullptr},   // the destructor stops it
        {"SIGKILL", "kill"},          // nothing of the program runs: the death signal
        {"abort", "abort"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.end);
        ChildOptions options = ChildOptions::piped();
        options.withoutCoreDump = true;
        ChildProcess probe({KQTEST_XVFB_PROBE}, options);
        std::string line;
        ASSERT_TRUE(probe.readLine(line)) << "the probe could not start Xvfb";
        std::istringstream fields(line);
        int display = -1, pid = -1;
        fields >> display >> pid;
        ASSERT_GE(display, 0) << line;
        ASSERT_GT(pid, 0) << line;
        EXPECT_TRUE(running(pid));
        EXPECT_TRUE(kqtest::displayAnswers(display));

        if (row.command)
            probe.writeLine(row.command);
        probe.closeInput();
        ASSERT_TRUE(probe.wait(nullptr, Millis(15000)));
        EXPECT_TRUE(goneSoon(pid, display));
    }
}

TEST(XvfbServer, TwoServersGetTwoDisplays)
{
    kqtest::XvfbServer first;
    kqtest::XvfbServer second;
    ASSERT_TRUE(first.started()) << first.error();
    ASSERT_TRUE(second.started()) << second.error();
    EXPECT_NE(first.displayNumber(), second.displayNumber());
    EXPECT_TRUE(kqtest::displayAnswers(first.displayNumber()));
    EXPECT_TRUE(kqtest::displayAnswers(second.displayNumber()));
}

} // namespace
