// scripts/ui-answer.sh under Xvfb: it finds a program's window and types
// into it as a user would.
#include "tests/gui/AnswerWindow.h"
#include "tests/gui/XvfbEnvironment.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

using kqtest::runProgram;

TEST(UiAnswer, TypesThePinIntoTheWindow)
{
    struct Row { const char* how; const char* pin; };
    // By pid and by the name Qt gives the window (the program's file name);
    // a PIN with shifted and punctuation characters.
    const Row rows[] = {{"pid", "12345678"}, {"name", "Ab9!x_Z"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.how);
        kqtest::AnswerWindow window("line");
        ASSERT_TRUE(window.shown());
        const std::string which = std::string(row.how) == "pid"
            ? "-p" : "-n";
        const std::string what = std::string(row.how) == "pid"
            ? std::to_string(window.process->pid()) : "kqtest_answer_window";
        const auto run = runProgram({KQTEST_UI_ANSWER, which, what, "pin", row.pin});
        ASSERT_EQ(run.exitCode(), 0) << run.output;
        EXPECT_EQ(window.nextLine(), std::string("text ") + row.pin);
    }
}

TEST(UiAnswer, PressClicksTheFocusedButton)
{
    kqtest::AnswerWindow window("button");
    ASSERT_TRUE(window.shown());
    const auto run = runProgram(
        {KQTEST_UI_ANSWER, "-p", std::to_string(window.process->pid()), "press"});
    ASSERT_EQ(run.exitCode(), 0) << run.output;
    EXPECT_EQ(window.nextLine(), "clicked");
}

TEST(UiAnswer, FailsWhenNoWindowAppears)
{
    // This test program shows no window.
    const auto run = runProgram(
        {KQTEST_UI_ANSWER, "-t", "1", "-p", std::to_string(getpid()), "press"},
        kqtest::ChildOptions::captured(), kqtest::Millis(15000));
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode(), 1);
    EXPECT_NE(run.output.find("no visible window of process " + std::to_string(getpid())),
              std::string::npos) << run.output;
}

} // namespace
