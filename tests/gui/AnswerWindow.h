// The test window (kqtest_answer_window) of the tests under Xvfb, started
// and waited for until it is on screen.
#pragma once

#include "tests/support/ChildProcess.h"

#include <memory>
#include <string>

namespace kqtest {

/// kqtest_answer_window in @p mode ("line" or "button"), on screen.
struct AnswerWindow
{
    explicit AnswerWindow(const std::string& mode);

    /// False when it did not come on screen (see the test's errors).
    bool shown() const { return !windowId.empty(); }
    /// The next line it prints ("text ...", "clicked").
    std::string nextLine(Millis limit = Millis(15000));

    std::unique_ptr<ChildProcess> process;
    std::string windowId; ///< decimal X window id
};

} // namespace kqtest
