/*
 * Runs xdotool and an answering script as child programs and turns their captured output into
 * window ids and sizes. Both waits repeat the same visible-window search every 100 ms until it
 * gives the wanted result or a steady-clock deadline passes. Nothing is remembered between calls,
 * so a caller that expects a new window passes the ids it already knows.
 */
#include "tests/uiserver/program/XWindows.h"

#include <algorithm>
#include <sstream>
#include <thread>

namespace kqtest {

std::vector<std::string> visibleWindows(pid_t pid)
{
    const ProgramRun run = runProgram(
        {"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)},
        ChildOptions::captured(), Millis(10000));
    std::vector<std::string> ids;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        // Lines that are not digits alone are dropped, so a message in the output is not taken for
        // an id.
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            ids.push_back(line);
    }
    return ids;
}

std::string waitForWindow(pid_t pid, const std::vector<std::string>& except, Millis limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (const std::string& id : visibleWindows(pid)) {
            if (std::find(except.begin(), except.end(), id) == except.end())
                return id;
        }
        // Checked after a search, so even a limit of zero searches once.
        if (std::chrono::steady_clock::now() >= deadline)
            return "";
        std::this_thread::sleep_for(Millis(100));
    }
}

bool waitForNoWindow(pid_t pid, Millis limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!visibleWindows(pid).empty()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(Millis(100));
    }
    return true;
}

std::string windowSize(const std::string& window)
{
    const ProgramRun run = runProgram({"/usr/bin/xdotool", "getwindowgeometry", window},
                                      ChildOptions::captured(), Millis(10000));
    const std::string key = "Geometry: ";
    const auto at = run.output.find(key);
    if (at == std::string::npos)
        return run.output;
    const auto end = run.output.find('\n', at);
    // In "  Geometry: 640x480" the key is at 2 and the line ends at 19, so 19 - 2 - 10 = 7
    // characters remain.
    return run.output.substr(at + key.size(), end == std::string::npos ? end : end - at - key.size());
}

ProgramRun answerDialog(pid_t pid, const std::vector<std::string>& words)
{
    std::vector<std::string> argv = {KQTEST_UI_ANSWER, "-p", std::to_string(pid)};
    argv.insert(argv.end(), words.begin(), words.end());
    return runProgram(argv, ChildOptions::captured(), Millis(30000));
}

} // namespace kqtest
