/*
 * Holds the program's single Rig in a function-local static, which SetUp() fills and rig() hands
 * out to the tests. The keys are configured and plugged before the daemon starts; TearDown() or
 * the exit handler takes everything down.
 */
#include "tests/rig/support/RigEnvironment.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace kqtest {

namespace {

std::unique_ptr<Rig>& programRig()
{
    static std::unique_ptr<Rig> rig;
    return rig;
}

// A program that leaves through exit() skips TearDown; this still takes the
// rig down. (A killed one leaves it to the rig's guard.)
void downAtExit()
{
    auto& rig = programRig();
    // After a successful TearDown() the rig is no longer up and this does nothing.
    if (rig && rig->isUp())
        rig->down();
}

} // namespace

RigEnvironment::RigEnvironment(std::vector<Key> keys)
    : m_keys(std::move(keys))
{
}

Rig& RigEnvironment::rig()
{
    auto& rig = programRig();
    if (!rig) {
        std::fprintf(stderr, "kqtest::RigEnvironment::rig() called before SetUp\n");
        std::abort();
    }
    return *rig;
}

void RigEnvironment::SetUp()
{
    auto& rig = programRig();
    rig = std::make_unique<Rig>(program_invocation_short_name);
    // Registered after programRig() has built its static: exit handlers run in reverse order, so
    // this one still finds the Rig alive.
    std::atexit(downAtExit);
    for (const auto& key : m_keys) {
        if (!key.settings.empty()) {
            // A failed ASSERT leaves SetUp() at once, with earlier keys still plugged; TearDown()
            // takes those down.
            ASSERT_TRUE(rig->setKeySettings(key.number, key.settings));
        }
        ASSERT_TRUE(rig->plug(key.number, key.serial));
    }
    ASSERT_TRUE(rig->start());
}

void RigEnvironment::TearDown()
{
    auto& rig = programRig();
    if (!rig)
        return;
    // EXPECT lets the function go on, and a failure here also makes Passed() false, so the logs
    // are kept.
    EXPECT_TRUE(rig->down());
    if (::testing::UnitTest::GetInstance()->Passed()) {
        std::error_code ignored;
        std::filesystem::remove_all(rig->stateDir(), ignored);
    } else {
        std::fprintf(stderr, "rig state and logs kept in %s\n", rig->stateDir().c_str());
    }
}

} // namespace kqtest
