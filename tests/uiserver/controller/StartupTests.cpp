// Start-up of the controller: where the configuration comes from, start-up
// problems (logged, then a queued quit), the keyboard choice and the idle
// exit from the protected settings.
#include "ControllerFixture.h"

#include "clientlibs/uiapi/ui_protocol.h"

#include <QCoreApplication>

#include <sys/stat.h>

#include <algorithm>
#include <string>

namespace ctltest {
namespace {

using StartupTest = ControllerTest;

TEST_F(StartupTest, AWorkingConfigurationStartsTheServer)
{
    m_tree.writeWorkingConf();
    ASSERT_TRUE(start());
    EXPECT_EQ(m_service->GetPINMinLen(), 6);
    EXPECT_EQ(m_service->GetPINMaxLen(), 8);
    auto client = session();
    EXPECT_TRUE(client->connected());
}

TEST_F(StartupTest, StartUpProblemsAreLoggedAndQuitTheApplication)
{
    struct Case {
        const char* what;
        std::function<void(const ScratchTree&)> prepare;
        const char* warning;
    };
    const Case cases[] = {
        {"no KQUIConf.ini anywhere", [](const ScratchTree&) {}, "cannot find KQUIConf.ini! exited"},
        // The library names are glued onto the value: ".../liblibkqkapi.so".
        {"SAFEPATH without a trailing slash",
         [](const ScratchTree& t) {
             std::string dir = t.libDir();
             dir.pop_back();
             t.writeConf("[General]\nSAFEPATH=" + dir + "\n");
         },
         "LoadLib_KQKAPI failed, exit"},
        // Others may write it: someone else could have put it there.
        {"a working-directory KQUIConf.ini writable by others",
         [](const ScratchTree& t) {
             t.writeWorkingConf();
             ::chmod(t.confPath().c_str(), 0602);
         },
         "cannot find KQUIConf.ini! exited"},
        {"no VoraxSafe.ini",
         [](const ScratchTree& t) {
             t.writeWorkingConf();
             std::remove((t.libDir() + "VoraxSafe.ini").c_str());
         },
         "AuxLoadVoraxSafeIni Failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchTree tree;
        ASSERT_EQ(::chdir(tree.toolsDir().c_str()), 0);
        c.prepare(tree);
        const size_t from = capturedLog().size();
        EXPECT_FALSE(start());
        EXPECT_TRUE(logged(c.warning, from));
        // The quit is queued: the event loop ends as soon as it runs.
        EXPECT_EQ(runUntilQuit(10000), 0);
        stop();
    }
    EXPECT_TRUE(logged("ignored", m_logStart)) << "the untrusted file is named in the log";
}

TEST_F(StartupTest, AMissingSafePathIsWrittenBackWithTheDefault)
{
    m_tree.writeConf("[General]\ntransfile=:/trans.en.qm\n");
    // Whether the default directory holds the libraries depends on the
    // build's install root (a production path, or the staged tree): the
    // start may go either way, the value is written back before it loads.
    start();
    stop();
    const std::string conf = m_tree.readConf();
    EXPECT_NE(conf.find("SAFEPATH=" KQTEST_INSTALL_ROOT "/files/lib/"), std::string::npos) << conf;
    EXPECT_NE(conf.find("transfile=:/trans.en.qm"), std::string::npos) << conf;
}

TEST_F(StartupTest, TheSafePathIsWrittenBackIntoTheFileFound)
{
    m_tree.writeConf("[General]\nSAFEPATH=" + m_tree.libDir() + "\n");
    ASSERT_TRUE(start());
    stop();
    EXPECT_NE(m_tree.readConf().find("SAFEPATH=" + m_tree.libDir()), std::string::npos);
}

// ---- keyboard ----------------------------------------------------------------

struct KeyboardCase {
    const char* rcc;
    PINDialog::KeyBoardMode mode;
    bool visible;
};

class KeyboardTest : public ControllerTest, public ::testing::WithParamInterface<KeyboardCase>
{
};

TEST_P(KeyboardTest, TheSoftKeyboardSettingGivesModeAndVisibility)
{
    const KeyboardCase& c = GetParam();
    useResource(std::string(KQTEST_RCC_DIR) + c.rcc + ".rcc");
    m_tree.writeWorkingConf();
    ASSERT_TRUE(start());
    EXPECT_EQ(m_service->keyBoardMode(), c.mode);
    EXPECT_EQ(m_service->keyBoardVisible(), c.visible);
}

INSTANTIATE_TEST_SUITE_P(
    Values, KeyboardTest,
    ::testing::Values(KeyboardCase{"kb_absent", PINDialog::SimpleKeyBoard, true},
                      KeyboardCase{"kb_simple", PINDialog::SimpleKeyBoard, true},
                      KeyboardCase{"kb_full", PINDialog::FullKeyBoard, true},
                      KeyboardCase{"kb_full_hide", PINDialog::FullKeyBoard, false},
                      KeyboardCase{"kb_simple_hide", PINDialog::SimpleKeyBoard, false},
                      KeyboardCase{"kb_comma_hide", PINDialog::SimpleKeyBoard, false},
                      KeyboardCase{"kb_full_show", PINDialog::FullKeyBoard, true},
                      // ";" is no separator: one item, and not "full".
                      KeyboardCase{"kb_semicolon", PINDialog::SimpleKeyBoard, true}),
    [](const ::testing::TestParamInfo<KeyboardCase>& info) { return std::string(info.param.rcc); });

// ---- idle exit ---------------------------------------------------------------

TEST_F(StartupTest, KeepAliveThatIsNoPositiveNumberMeansNoIdleExit)
{
    for (const char* rcc : {"ka_absent", "ka_zero", "ka_negative", "ka_word"}) {
        SCOPED_TRACE(rcc);
        useResource(std::string(KQTEST_RCC_DIR) + rcc + ".rcc");
        m_tree.writeWorkingConf();
        ASSERT_TRUE(start());
        EXPECT_EQ(m_service->idleExitSeconds(), 0);
        stop();
    }
}

class IdleExitTest : public ControllerTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(IdleExitTest, AnIdleServerQuitsOnItsOwn)
{
    useResource(std::string(KQTEST_RCC_DIR) + GetParam() + ".rcc");
    m_tree.writeWorkingConf();
    ASSERT_TRUE(start());
    EXPECT_GT(m_service->idleExitSeconds(), 0);
    EXPECT_EQ(runUntilQuit(30000), 0) << "still running after 30 s";
    // The listener has gone with it.
    Client late(m_socketName);
    EXPECT_FALSE(late.connected());
}

INSTANTIATE_TEST_SUITE_P(Seconds, IdleExitTest, ::testing::Values("ka_one", "ka_two"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

TEST_F(StartupTest, AnOpenSessionHoldsTheIdleExitOff)
{
    useResource(std::string(KQTEST_RCC_DIR) + "ka_two.rcc");
    m_tree.writeWorkingConf();
    ASSERT_TRUE(start());
    auto client = session();
    ASSERT_TRUE(client->connected());
    // Three intervals with the session open.
    pumpUntil([] { return false; }, 6);
    const size_t connectionEnd = capturedLog().size();
    EXPECT_FALSE(logged("StopPipeListening", m_logStart)) << "the exit timer ran during the session";
    client.reset();
    EXPECT_EQ(runUntilQuit(30000), 0) << "still running 30 s after the session";
    EXPECT_TRUE(logged("StopPipeListening", connectionEnd));
}

} // namespace
} // namespace ctltest
