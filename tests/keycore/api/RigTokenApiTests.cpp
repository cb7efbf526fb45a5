// The token API of the staged libkeycore.so end to end: a simulated key
// through pcscd, the token service and the v3.4 module; its token
// information and label read, a label written and read back after the key
// was plugged in again, a pulled key; and the log those calls wrote.
#include "keycore/KeyCoreTypes.h"
#include "tests/rig/support/RigEnvironment.h"
#include "tests/support/DaemonEnvironment.h"
#include "tests/support/Hex.h"
#include "tests/support/LoggingTree.h"
#include "tests/support/StagedTree.h"
#include "tests/support/TextFile.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using kqtest::ReadText;

using namespace std::chrono_literals;

const std::string kDaemon = kqtest::StagedTree::pcscDir() + "KQTokenServer_kmpv";

auto* const rigEnvironment = ::testing::AddGlobalTestEnvironment(
    new kqtest::RigEnvironment({{1, "", ReadText(KC_V34_KEY_SETTINGS)}}));

// Every daemon the library starts is stopped when the program ends.
auto* const daemonEnvironment =
    ::testing::AddGlobalTestEnvironment(new kqtest::DaemonEnvironment(kDaemon));

constexpr unsigned long kApplicationFolder = 0x3F12;

/// The token API functions the test calls, bound by name as callers do.
struct TokenApi {
    unsigned long (*NDEstablishContext)(unsigned long*);
    unsigned long (*NDGetSlotList)(unsigned long, unsigned long, unsigned long*, unsigned long*);
    unsigned long (*NDOpen)(unsigned long, unsigned long, long*);
    unsigned long (*NDClose)(long);
    unsigned long (*KQReadSN)(long, char*);
    unsigned long (*KQReadLabel)(long, char*);
    unsigned long (*KQWriteLabel)(long, const char*);
    unsigned long (*KQReadTokenInfo)(long, KQTokenInfo*);
    unsigned long (*KQGetRandom)(long, unsigned long, unsigned char*);
    unsigned long (*KQGetDevType)(long, unsigned long*);
    unsigned long (*KQGetFileSize)(long, unsigned long, unsigned long*, unsigned long*);

    bool bind(void* lib)
    {
        bool all = true;
        const auto resolve = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            all = all && fn != nullptr;
        };
        resolve(NDEstablishContext, "NDEstablishContext");
        resolve(NDGetSlotList, "NDGetSlotList");
        resolve(NDOpen, "NDOpen");
        resolve(NDClose, "NDClose");
        resolve(KQReadSN, "KQReadSN");
        resolve(KQReadLabel, "KQReadLabel");
        resolve(KQWriteLabel, "KQWriteLabel");
        resolve(KQReadTokenInfo, "KQReadTokenInfo");
        resolve(KQGetRandom, "KQGetRandom");
        resolve(KQGetDevType, "KQGetDevType");
        resolve(KQGetFileSize, "KQGetFileSize");
        return all;
    }

    /// Opens the one key listed on @p context, waiting for it to be listed.
    long openTheKey(unsigned long context)
    {
        unsigned long ids[8] = {};
        unsigned long count = 0;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (NDGetSlotList(context, 8, ids, &count) == 0 && count == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        long hDev = 0;
        if (count != 1 || NDOpen(context, ids[0], &hDev) != 0)
            return 0;
        // The token information lies in the application folder, which
        // callers enter first (their authentication to it selects it).
        if (KQGetFileSize(hDev, kApplicationFolder, nullptr, nullptr) != 0) {
            NDClose(hDev);
            return 0;
        }
        return hDev;
    }
};

std::string Field(const unsigned char* bytes, size_t size)
{
    return std::string(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), size));
}

TEST(KeycoreApiRig, TokenInformationAndALabelThatOutlivesAReplug)
{
    kqtest::LoggingTree tree;
    void* lib = dlopen((tree.libDir() + "libkeycore.so").c_str(), RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();
    TokenApi api{};
    ASSERT_TRUE(api.bind(lib));
    kqtest::Rig& rig = kqtest::RigEnvironment::rig();
    const std::string serial = kqtest::Rig::defaultSerial(1);

    unsigned long context = 0;
    ASSERT_EQ(api.NDEstablishContext(&context), 0UL);
    long hDev = api.openTheKey(context);
    ASSERT_NE(hDev, 0);

    char sn[64] = {};
    ASSERT_EQ(api.KQReadSN(hDev, sn), 0UL);
    EXPECT_EQ(sn, serial);
    KQTokenInfo info{};
    ASSERT_EQ(api.KQReadTokenInfo(hDev, &info), 0UL);
    EXPECT_EQ(Field(info.label, sizeof info.label), "KMPV");
    EXPECT_EQ(Field(info.serialNumber, sizeof info.serialNumber), serial.substr(0, 16));
    EXPECT_EQ(info.flags, 0x0088060DU);
    EXPECT_EQ(info.ulMaxPinLen, 16U);
    EXPECT_EQ(info.ulMinPinLen, 6U);
    EXPECT_EQ(info.hardwareVersion[0], 1);
    EXPECT_EQ(info.firmwareVersion[0], 1);
    unsigned long devType = 0;
    EXPECT_EQ(api.KQGetDevType(hDev, &devType), 1UL);
    EXPECT_EQ(devType, 0x12UL);
    char label[33] = {};
    ASSERT_EQ(api.KQReadLabel(hDev, label), 0UL);
    EXPECT_STREQ(label, "KMPV");

    unsigned char random[20] = {};
    ASSERT_EQ(api.KQGetRandom(hDev, sizeof random, random), 0UL);
    EXPECT_EQ(api.KQWriteLabel(hDev, "Payroll key 7"), 0UL);
    EXPECT_EQ(api.NDClose(hDev), 0UL);

    // The label is the key's, not the handle's.
    ASSERT_TRUE(rig.unplug(1));
    ASSERT_TRUE(rig.plug(1));
    hDev = api.openTheKey(context);
    ASSERT_NE(hDev, 0);
    std::memset(label, 0x55, sizeof label);
    ASSERT_EQ(api.KQReadLabel(hDev, label), 0UL);
    EXPECT_STREQ(label, "Payroll key 7");

    // A pulled key: the handle stays registered until it is closed; a call
    // that needs the key fails (a label that cannot be read), one that the
    // handle answers still works.
    ASSERT_TRUE(rig.yank(1));
    EXPECT_EQ(api.KQReadLabel(hDev, label), 0x80000215UL);
    EXPECT_EQ(api.KQReadSN(hDev, sn), 0UL) << "the serial number read at open";
    EXPECT_EQ(api.NDClose(hDev), 0UL);
    EXPECT_EQ(api.KQReadLabel(hDev, label), 0x32UL) << "a closed handle";
    ASSERT_TRUE(rig.plug(1));

    // The log has the calls, and not the random bytes handed out.
    const std::string log = tree.logText();
    EXPECT_NE(log.find("Enter KQReadTokenInfo"), std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find("Exit  KQWriteLabel"), std::string::npos);
    for (size_t at = 0; at + 4 <= sizeof random; at += 4) {
        const std::vector<uint8_t> piece(random + at, random + at + 4);
        const std::string upper = kqtest::toHex(piece);
        std::string lower = upper;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(log.find(upper), std::string::npos) << "random bytes " << upper << " in the log";
        EXPECT_EQ(log.find(lower), std::string::npos) << "random bytes " << lower << " in the log";
    }
    // The library stays loaded: unloading it would end the service client
    // under the daemon reaper's feet.
}

} // namespace
