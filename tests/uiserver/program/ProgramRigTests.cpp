// The UI server program with a key on the rig: the session connects the
// key, and a key pulled while the PIN dialog shows ends the dialog and the
// session.
#include "common/uilibfun.h"
#include "tests/rig/support/RigEnvironment.h"
#include "tests/support/DaemonEnvironment.h"
#include "tests/support/StagedTree.h"
#include "tests/support/TextFile.h"
#include "tests/uiserver/program/ProgramTree.h"
#include "tests/uiserver/program/XWindows.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

namespace {

// Abstract socket names of our own (see kqtest::PrivateNetwork); first.
auto* const privateNetwork = ::testing::AddGlobalTestEnvironment(new kqtest::PrivateNetwork);

using kqtest::Millis;

const std::string kDaemon = kqtest::StagedTree::pcscDir() + "KQTokenServer_kmpv";

auto* const rigEnvironment = ::testing::AddGlobalTestEnvironment(
    new kqtest::RigEnvironment({{1, "", kqtest::ReadText(KQTEST_V34_KEY_SETTINGS)}}));
// Every token service started here is stopped when the program ends.
auto* const daemonEnvironment =
    ::testing::AddGlobalTestEnvironment(new kqtest::DaemonEnvironment(kDaemon));

/// The token service's id of the one key on the rig, through the tree's
/// libkqkapi.so as the key's user would find it; 0 when none is listed.
unsigned long KeyId(const kqtest::ProgramTree& tree)
{
    void* lib = dlopen((tree.libDir() + "libkqkapi.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
        return 0;
    using Establish = unsigned long (*)(unsigned long*);
    using Release = unsigned long (*)(unsigned long);
    using List = unsigned long (*)(unsigned long, const char*, unsigned long*, uint32_t*);
    auto establish = reinterpret_cast<Establish>(dlsym(lib, "KQK_EstablishContext"));
    auto release = reinterpret_cast<Release>(dlsym(lib, "KQK_ReleaseContext"));
    auto list = reinterpret_cast<List>(dlsym(lib, "KQK_GetDevList"));
    unsigned long id = 0;
    unsigned long context = 0;
    if (establish != nullptr && release != nullptr && list != nullptr && establish(&context) == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            unsigned long ids[128] = {}; // the list's capacity
            uint32_t count = 0;
            if (list(context, nullptr, ids, &count) == 0 && count == 1) {
                id = ids[0];
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(Millis(100));
        }
        release(context);
    }
    dlclose(lib);
    return id;
}

TEST(UiServerProgramRig, PulledKeyEndsThePinDialog)
{
    kqtest::ProgramTreeOptions options;
    options.stagedTokenService = true;
    kqtest::ProgramTree tree(options);
    const unsigned long keyId = KeyId(tree);
    ASSERT_NE(keyId, 0UL) << "the rig's key is not listed";

    ASSERT_EQ(LoadLib_UI(0, tree.libDir().c_str()), 1UL);
    ASSERT_EQ(UI_BeginSession(keyId, 0), UI_SUCCESS);
    const pid_t server = tree.waitForServer();
    ASSERT_GT(server, 0);
    ASSERT_EQ(UI_PIN_Show(0), UI_SUCCESS);
    ASSERT_FALSE(kqtest::waitForWindow(server).empty());

    ASSERT_TRUE(kqtest::RigEnvironment::rig().yank(1));
    // Asked until answered: should the server miss the pulled key, stopping
    // it ends the call.
    auto pin = std::async(std::launch::async, [] {
        char* pin1 = nullptr;
        unsigned long len1 = 0;
        char* pin2 = nullptr;
        unsigned long len2 = 0;
        return UI_PIN_GetPIN(&pin1, &len1, &pin2, &len2);
    });
    if (pin.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
        ADD_FAILURE() << "the pulled key went unnoticed";
        tree.stopAll();
    }
    EXPECT_EQ(pin.get(), UI_TOKEN_NOT_PRESENT);
    EXPECT_TRUE(kqtest::waitForNoWindow(server)) << "the PIN dialog stays";
    UI_EndSession();
    FreeLib_UI();
    EXPECT_EQ(tree.servers(), std::vector<pid_t>{server}) << "the server ends with the key";
}

} // namespace
