/*
 * Runs the helper program on a piped input and ends that input on destruction.
 */
#include "tests/support/DaemonReaper.h"

namespace kqtest {

DaemonReaper::DaemonReaper(const std::string& daemonPath)
    : m_helper({KQTEST_DAEMON_REAPER, daemonPath}, ChildOptions::piped())
{
}

DaemonReaper::~DaemonReaper()
{
    // The close comes first because the helper stops nothing before its input ends; waiting on an
    // open pipe would only run into the 10 s limit.
    m_helper.closeInput();
    m_helper.wait(nullptr, Millis(10000));
}

} // namespace kqtest
