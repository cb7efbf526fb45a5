// The windows a process shows on $DISPLAY, seen through xdotool as a user
// (or a test script) would find them.
#pragma once

#include "tests/support/ChildProcess.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace kqtest {

/// The ids of the visible windows of @p pid, oldest first.
std::vector<std::string> visibleWindows(pid_t pid);
/// Waits for a visible window of @p pid that is none of @p except; its id,
/// or "" after @p limit.
std::string waitForWindow(pid_t pid, const std::vector<std::string>& except = {},
                          Millis limit = Millis(10000));
/// Waits until @p pid shows no visible window.
bool waitForNoWindow(pid_t pid, Millis limit = Millis(10000));
/// "WIDTHxHEIGHT" of the window, as xdotool reports its geometry.
std::string windowSize(const std::string& window);

/// Runs scripts/ui-answer.sh -p PID with @p words; its output on failure.
ProgramRun answerDialog(pid_t pid, const std::vector<std::string>& words);

} // namespace kqtest
