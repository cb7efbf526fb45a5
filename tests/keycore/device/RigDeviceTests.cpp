// The staged token manager end to end: libkeycore.so loaded from the staged
// tree opens a simulated key through the real service client, the daemon
// and pcscd, with the v3.4 module bound, and reads and writes its files.
#include "tests/rig/support/RigEnvironment.h"
#include "tests/support/DaemonEnvironment.h"
#include "tests/support/StagedTree.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::string InitialisedKey()
{
    std::ifstream in(KC_V34_KEY_SETTINGS);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string kDaemon = kqtest::StagedTree::pcscDir() + "KQTokenServer_kmpv";

auto* const rigEnvironment = ::testing::AddGlobalTestEnvironment(
    new kqtest::RigEnvironment({{1, "", InitialisedKey()}}));

// Every daemon the library starts is stopped when the program ends.
auto* const daemonEnvironment =
    ::testing::AddGlobalTestEnvironment(new kqtest::DaemonEnvironment(kDaemon));

using FnContext = unsigned long (*)(unsigned long*);
using FnRelease = unsigned long (*)(unsigned long);
using FnList = unsigned long (*)(unsigned long, unsigned long, unsigned long*, unsigned long*);
using FnOpen = unsigned long (*)(unsigned long, unsigned long, long*);
using FnClose = unsigned long (*)(long);
using FnTransmit = unsigned long (*)(long, unsigned char*, unsigned long, unsigned char*,
                                     unsigned long*);

template <typename Fn>
Fn Resolve(void* lib, const char* name)
{
    return reinterpret_cast<Fn>(dlsym(lib, name));
}

TEST(KeycoreRig, OpensAKeyAndReadsAndWritesAFile)
{
    void* lib = dlopen((kqtest::StagedTree::libDir() + "libkeycore.so").c_str(), RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();
    const auto establish = Resolve<FnContext>(lib, "NDEstablishContext");
    const auto release = Resolve<FnRelease>(lib, "NDReleaseContext");
    const auto list = Resolve<FnList>(lib, "NDGetSlotList");
    const auto open = Resolve<FnOpen>(lib, "NDOpen");
    const auto close = Resolve<FnClose>(lib, "NDClose");
    const auto transmit = Resolve<FnTransmit>(lib, "NDTransmit");
    ASSERT_TRUE(establish && release && list && open && close && transmit);

    unsigned long context = 0;
    ASSERT_EQ(establish(&context), 0UL);
    unsigned long ids[8] = {};
    unsigned long count = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (list(context, 8, ids, &count) == 0 && count == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(count, 1UL);

    long hDev = 0;
    ASSERT_EQ(open(context, ids[0], &hDev), 0UL);
    ASSERT_NE(hDev, 0);

    unsigned char answer[8192];
    unsigned long len = 0;
    auto send = [&](std::initializer_list<unsigned char> bytes) {
        std::vector<unsigned char> cmd(bytes);
        return transmit(hDev, cmd.data(), cmd.size(), answer, &len);
    };
    EXPECT_EQ(send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x12}), 0x9000UL);
    EXPECT_EQ(send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x0C, 0x80}), 0x9000UL);
    EXPECT_EQ(send({0x00, 0xD6, 0x00, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'}), 0x9000UL);
    ASSERT_EQ(send({0x00, 0xB0, 0x00, 0x00, 0x05}), 0x9000UL);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer), len), "hello");

    EXPECT_EQ(close(hDev), 0UL);
    EXPECT_EQ(close(hDev), 7UL) << "a closed handle";
    EXPECT_EQ(release(context), 0UL);
    // The library stays loaded: unloading it would end the service client
    // under the daemon reaper's feet.
}

} // namespace
