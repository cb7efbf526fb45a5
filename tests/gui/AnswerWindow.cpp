/*
 * Reads the child's output in order: the constructor consumes the first line for the window id, so
 * nextLine returns only the answers after it.
 */
#include "tests/gui/AnswerWindow.h"

namespace kqtest {

AnswerWindow::AnswerWindow(const std::string& mode)
{
    ChildOptions options;
    options.captureOutput = true; // Qt's own messages stay on the errors
    process = std::make_unique<ChildProcess>(
        std::vector<std::string>{KQTEST_ANSWER_WINDOW, mode}, options);
    std::string line;
    // "window 4194311" gives "4194311"; any other first line leaves windowId empty.
    if (process->readLine(line) && line.rfind("window ", 0) == 0)
        windowId = line.substr(7);
}

std::string AnswerWindow::nextLine(Millis limit)
{
    std::string line;
    return process->readLine(line, limit) ? line : std::string("(nothing)");
}

} // namespace kqtest
