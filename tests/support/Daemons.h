// Daemons a test starts indirectly (a library under test starts them on
// demand): found by their executable in /proc, counted and stopped. To stop
// them however the test program ends: DaemonReaper.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace kqtest {

/// Live processes (not zombies) whose executable is @p exePath, also when
/// that file has been replaced or deleted since they started.
std::vector<pid_t> processesRunning(const std::string& exePath);

/// The working directory of @p pid ("" when it cannot be read).
std::string workingDirectoryOf(pid_t pid);
/// The parent of @p pid (-1 when it cannot be read).
pid_t parentOf(pid_t pid);

/// Sends SIGTERM to each process and waits up to @p limit for them to go;
/// SIGKILL for those left. False when one was still there at the end.
bool stopProcesses(const std::vector<pid_t>& pids,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

/// Waits up to @p limit until exactly @p count processes run @p exePath.
bool waitForProcessCount(const std::string& exePath, size_t count, std::chrono::milliseconds limit);

} // namespace kqtest
