// A gtest environment that gives a test program one rig.
#pragma once

#include "tests/rig/support/Rig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kqtest {

/**
 * @brief One rig per test program: started before the first test, taken
 *        down after the last one (and at exit, should the program leave
 *        early). Register it before RUN_ALL_TESTS, e.g. at namespace scope:
 *
 *     static auto* const rigEnv = ::testing::AddGlobalTestEnvironment(
 *         new kqtest::RigEnvironment({{1, "", ""}}));
 *
 * The state directory is removed after a run in which every test passed,
 * and kept (and named on stderr) otherwise.
 */
class RigEnvironment : public ::testing::Environment
{
public:
    struct Key {
        int number;
        std::string serial;   ///< "" for the default
        std::string settings; ///< "" for the key's built-in defaults
    };

    /// @param keys keys plugged in when the daemon starts
    explicit RigEnvironment(std::vector<Key> keys = {});

    /// The program's rig; valid from SetUp on.
    static Rig& rig();

    void SetUp() override;
    void TearDown() override;

private:
    std::vector<Key> m_keys;
};

} // namespace kqtest
