// The module in the staged installation: libkeycore.so loaded from the staged
// library directory binds libregkeycore_v34.so beside it, and a simulated key
// on the rig is opened and authenticated through the whole stack (token
// manager, service client, the staged daemon started on demand, pcscd).
#include "common/KeyDerivation.h"
#include "common/algfun.h"
#include "keycore/device/SlotInfo.h"
#include "tests/rig/support/Rig.h"
#include "tests/rig/support/RigEnvironment.h"
#include "tests/support/DaemonEnvironment.h"
#include "tests/support/StagedTree.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const std::string kStageLib = kqtest::StagedTree::libDir();
const std::string kDaemon = kqtest::StagedTree::pcscDir() + "KQTokenServer_kmpv";

auto* const rigEnvironment =
    ::testing::AddGlobalTestEnvironment(new kqtest::RigEnvironment({{1, "", ""}}));

// Every daemon the library starts is stopped when the program ends.
auto* const daemonEnvironment =
    ::testing::AddGlobalTestEnvironment(new kqtest::DaemonEnvironment(kDaemon));

/// The staged token manager with the device-layer functions it exports,
/// loaded once for the program and never unloaded, as in an application:
/// unloading it while its threads' state lingers gains nothing and leaves
/// the leak checker scanning thread-local storage that is gone.
class TokenManager
{
public:
    TokenManager()
    {
        m_lib = dlopen((kStageLib + "libkeycore.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_lib == nullptr)
            return;
        resolve(establish, "NDEstablishContext");
        resolve(release, "NDReleaseContext");
        resolve(slotList, "NDGetSlotList");
        resolve(slotName, "NDGetSlotName");
        resolve(open, "NDOpen");
        resolve(close, "NDClose");
        m_module = dlopen((kStageLib + "libregkeycore_v34.so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
    }
    TokenManager(const TokenManager&) = delete;
    TokenManager& operator=(const TokenManager&) = delete;

    bool ready() const
    {
        return m_lib != nullptr && establish && release && slotList && slotName && open
               && close;
    }
    /// The module's export @p name, as the token manager bound it (null when
    /// the module was not loaded by the token manager).
    void* moduleSymbol(const char* name) const
    {
        return m_module == nullptr ? nullptr : dlsym(m_module, name);
    }

    unsigned long (*establish)(unsigned long*) = nullptr;
    unsigned long (*release)(unsigned long) = nullptr;
    unsigned long (*slotList)(unsigned long, unsigned long, unsigned long*, unsigned long*) =
        nullptr;
    unsigned long (*slotName)(unsigned long, unsigned long, char*) = nullptr;
    unsigned long (*open)(unsigned long, unsigned long, long*) = nullptr;
    unsigned long (*close)(long) = nullptr;

private:
    template <typename Fn>
    void resolve(Fn& fn, const char* name)
    {
        fn = reinterpret_cast<Fn>(dlsym(m_lib, name));
    }
    void* m_lib = nullptr;
    void* m_module = nullptr;
};

class ModuleOnRig : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tm.ready()) << dlerror();
        ASSERT_EQ(0u, tm.establish(&context));
        unsigned long ids[128] = {};
        unsigned long count = 0;
        ASSERT_EQ(0u, tm.slotList(context, 128, ids, &count));
        for (unsigned long i = 0; i < count && slotId == 0; ++i) {
            char name[260] = {};
            if (tm.slotName(context, ids[i], name) == 0
                && std::strstr(name, kqtest::Rig::defaultSerial(1).c_str()) != nullptr)
                slotId = ids[i];
        }
        ASSERT_NE(0u, slotId) << "key 1 is not listed";
        ASSERT_EQ(0u, tm.open(context, slotId, &hDev));
        slot = reinterpret_cast<_SlotInfo*>(hDev);
    }
    void TearDown() override
    {
        if (hDev != 0) {
            EXPECT_EQ(0u, tm.close(hDev));
        }
        if (context != 0)
            tm.release(context);
    }

    static TokenManager& Loaded()
    {
        static TokenManager* const manager = new TokenManager;
        return *manager;
    }

    TokenManager& tm = Loaded();
    unsigned long context = 0;
    unsigned long slotId = 0;
    long hDev = 0;
    _SlotInfo* slot = nullptr;
};

TEST_F(ModuleOnRig, OpensTheKeyThroughTheModule)
{
    // The token manager bound this module's tables to the key, and the
    // module's probe wrote its settings for the key's model.
    ASSERT_NE(nullptr, slot->pDevRefRow);
    ASSERT_NE(nullptr, slot->pContainerRow);
    EXPECT_EQ(tm.moduleSymbol("__ProbeDevRef"),
              reinterpret_cast<void*>(slot->pDevRefRow->ProbeDevRef));
    EXPECT_EQ(tm.moduleSymbol("__SCardSelectFile"),
              reinterpret_cast<void*>(slot->pContainerRow->SCardSelectFile));
    EXPECT_STREQ("V3", slot->szCOSVersion);
    EXPECT_EQ(1, slot->sBigChunk); // a "KQKMPV" model
    EXPECT_EQ(6u, slot->ullDefaultPINLen);
    EXPECT_EQ(0u, slot->ullLineProtectMode);

    // The module's commands reach the key through the token manager: the
    // application directory by its alias, from wherever the key stands.
    EXPECT_EQ(0x9000u, slot->pContainerRow->SCardSelectFile(hDev, 0x4D01, nullptr));
    EXPECT_EQ(0x9000u, slot->pContainerRow->SCardSelectFile(hDev, 0x4D01, nullptr));
}

TEST_F(ModuleOnRig, ExternalAuthenticationWithTheDerivedKey)
{
    ASSERT_EQ(1u, LoadLib_Alg(0, kStageLib.c_str()));
    kq::KeyDerivation derivation(KQA_Encrypt, KQA_Hash);
    std::string error;
    ASSERT_TRUE(derivation.loadFile(kStageLib + "KeyDerivation.ini", error)) << error;

    // Key 1 authenticates the master file, key 2 the application.
    struct Case {
        unsigned long fid;
        unsigned long keyId;
        bool accepted;
    };
    const Case cases[] = {
        {0x3F00, 1, true},
        {0x4D01, 2, true},
        {0x3F00, 2, false}, // a key the card does not hold there
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fid);
        unsigned char key[16] = {};
        ASSERT_TRUE(derivation.keyValue(c.keyId, slot->bATR, slot->ullATRLen, key));
        ASSERT_EQ(0x9000u, slot->pContainerRow->SCardSelectFile(hDev, c.fid, nullptr));
        const unsigned long sw = slot->pDevRefRow->SCardExternAuth(hDev, key);
        if (c.accepted) {
            EXPECT_EQ(0x9000u, sw);
        } else {
            EXPECT_EQ(0x63u, sw >> 8) << std::hex << sw; // refused by the key
        }
    }
    FreeLib_Alg();
}

} // namespace
