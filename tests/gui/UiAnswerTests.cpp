// scripts/ui-answer.sh under Xvfb: it finds a program's window and types
// into it as a user would.
#include "tests/gui/AnswerWindow.h"
#include "tests/gui/XvfbEnvironment.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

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
        // Each row needs a window of its own, because the window program quits after its first
        // answer.
        kqtest::AnswerWindow window("line");
        ASSERT_TRUE(window.shown());
        const std::string which = std::string(row.how) == "pid"
            ? "-p" : "-n";
        // The name is the program's file name, with underscores; the window's title is "kqtest
        // answer window", with spaces, and would be a different string.
        const std::string what = std::string(row.how) == "pid"
            ? std::to_string(window.process->pid()) : "kqtest_answer_window";
        const auto run = runProgram({KQTEST_UI_ANSWER, which, what, "pin", row.pin});
        ASSERT_EQ(run.exitCode(), 0) << run.output;
        // The window prints its text only on Return, so this line also shows that the script
        // pressed Return after the PIN. Without a line in time the comparison fails against
        // "(nothing)".
        EXPECT_EQ(window.nextLine(), std::string("text ") + row.pin);
    }
}

// The button already has the focus when the window reports its id, so the verb has to reach it
// without moving the focus first.
TEST(UiAnswer, PressClicksTheFocusedButton)
{
    kqtest::AnswerWindow window("button");
    ASSERT_TRUE(window.shown());
    const auto run = runProgram(
        {KQTEST_UI_ANSWER, "-p", std::to_string(window.process->pid()), "press"});
    ASSERT_EQ(run.exitCode(), 0) << run.output;
    EXPECT_EQ(window.nextLine(), "clicked");
}

// The PIN verbs put each PIN into its field by Tab and end with Return.
TEST(UiAnswer, ChangeAndSetFillTheFieldsInOrder)
{
    struct Row { const char* mode; std::vector<std::string> args; const char* fields; };
    // The new PIN is passed once but expected twice, since the script also fills the confirm
    // field: "change" turns two PINs into three fields, "set" one PIN into two.
    const Row rows[] = {
        {"change", {"change", "old123", "New#4567"}, "old123|New#4567|New#4567"},
        {"set", {"set", "Set!890ab"}, "Set!890ab|Set!890ab"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        kqtest::AnswerWindow window(row.mode);
        ASSERT_TRUE(window.shown());
        std::vector<std::string> command{
            KQTEST_UI_ANSWER, "-p", std::to_string(window.process->pid())};
        command.insert(command.end(), row.args.begin(), row.args.end());
        const auto run = runProgram(command);
        ASSERT_EQ(run.exitCode(), 0) << run.output;
        // All fields come back joined by "|", so a PIN typed into the wrong field or a missed Tab
        // changes the line.
        EXPECT_EQ(window.nextLine(), std::string("fields ") + row.fields);
    }
}

// The list dialog's order: list, OK, Cancel.
TEST(UiAnswer, ChooseSelectsTheEntryAndPressesOk)
{
    // Entry 0 is the one selected at the start, 2 needs a move, and "04" checks that a leading
    // zero is accepted: stoi makes it 4, the last of the five entries.
    for (const char* n : {"0", "2", "04"}) {
        SCOPED_TRACE(n);
        kqtest::AnswerWindow window("list");
        ASSERT_TRUE(window.shown());
        const auto run = runProgram(
            {KQTEST_UI_ANSWER, "-p", std::to_string(window.process->pid()), "choose", n});
        ASSERT_EQ(run.exitCode(), 0) << run.output;
        EXPECT_EQ(window.nextLine(), "chose " + std::to_string(std::stoi(n)));
    }
}

TEST(UiAnswer, WrongUsageExitsWith2)
{
    // Too few and too many PINs, then a missing, negative, non-numeric and too large entry number,
    // and last an unknown verb.
    const std::vector<std::string> wrong[] = {
        {"change", "old"}, {"change", "old", "new", "more"}, {"set"}, {"set", "a", "b"},
        {"choose"}, {"choose", "-1"}, {"choose", "two"}, {"choose", "10000"}, {"frobnicate"},
    };
    for (const auto& args : wrong) {
        std::vector<std::string> command{KQTEST_UI_ANSWER};
        command.insert(command.end(), args.begin(), args.end());
        // The trace shows only the last argument: "old" for the first row, "set" for the third.
        SCOPED_TRACE(command.back());
        const auto run = runProgram(command, kqtest::ChildOptions::captured());
        // No window is named or open here, so 2 rather than 1 means the arguments were rejected
        // before a search for a window could fail.
        EXPECT_EQ(run.exitCode(), 2) << run.output;
        EXPECT_NE(run.output.find("choose N"), std::string::npos) << run.output;
    }
}

TEST(UiAnswer, FailsWhenNoWindowAppears)
{
    // This test program shows no window.
    const auto run = runProgram(
        {KQTEST_UI_ANSWER, "-t", "1", "-p", std::to_string(getpid()), "press"},
        kqtest::ChildOptions::captured(), kqtest::Millis(15000));
    // The script has to give up by itself; being stopped at the 15 s limit would count as a
    // failure.
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode(), 1);
    EXPECT_NE(run.output.find("no visible window of process " + std::to_string(getpid())),
              std::string::npos) << run.output;
}

} // namespace
