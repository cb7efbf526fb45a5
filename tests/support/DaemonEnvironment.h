// A gtest environment for test programs whose calls start a daemon (the
// token service started by its client library): any such daemon left from
// before is stopped when the program starts, and every one it starts is
// stopped when the program ends, however it ends.
#pragma once

#include "tests/support/DaemonReaper.h"
#include "tests/support/Daemons.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kqtest {

/// Register it after a rig environment, so that it is taken down first:
///
///     auto* const daemons = ::testing::AddGlobalTestEnvironment(
///         new kqtest::DaemonEnvironment(kqtest::StagedTree::pcscDir() + "KQTokenServer_kmpv"));
class DaemonEnvironment : public ::testing::Environment
{
public:
    explicit DaemonEnvironment(std::string daemonPath) : m_daemon(std::move(daemonPath)) {}

    void SetUp() override
    {
        stopProcesses(processesRunning(m_daemon));
        m_reaper = std::make_unique<DaemonReaper>(m_daemon);
    }
    void TearDown() override { m_reaper.reset(); }

private:
    std::string m_daemon;
    std::unique_ptr<DaemonReaper> m_reaper;
};

} // namespace kqtest
