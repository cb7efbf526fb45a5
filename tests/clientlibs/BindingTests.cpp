// The library binding units against tiny stand-in libraries and the real
// client libraries of the staged tree.
#include "common/kquktooleventlibfun.h"
#include "common/loglibfun.h"
#include "common/uilibfun.h"
#include "tests/clientlibs/TestSupport.h"
#include "tests/support/StagedTree.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>

using kqtest::ScratchDir;

namespace {

// kLogCapDir and kStageLib serve as plain prefixes: the tests append a file name with no
// separator, so both values must end in a slash.
const std::string kLogCapDir = FIXTURE_LOGCAP_DIR;
const std::string kLogOnlyADir = FIXTURE_LOGONLY_DIR;
const std::string kUiPartialDir = FIXTURE_UIPARTIAL_DIR;
const std::string kToolEventPartialDir = FIXTURE_TEPARTIAL_DIR;
const std::string kStageLib = kqtest::StagedTree::libDir();

/// A directory whose path plus "/" + @p file is exactly @p total characters,
/// holding a copy of @p source under that file name.
std::string dirForPathLength(const ScratchDir& scratch, size_t total, const std::string& file,
                             const std::string& source)
{
    // The two extra characters are the slashes around the padding directory. With
    // "/tmp/kqbind.XXXXXX" (18 characters) and "log.so" (6), fixed is 26, so a total of 259 needs
    // 233 letters. The total must be larger than fixed, because the unsigned subtraction would
    // wrap otherwise.
    const size_t fixed = scratch.path().size() + 2 + file.size(); // "/" sub "/" file
    const std::string dir = scratch.path() + "/" + std::string(total - fixed, 'd');
    kqtest::makeDir(dir);
    kqtest::copyFile(source, dir + "/" + file);
    return dir + "/";
}

class LogBinding : public ::testing::Test
{
protected:
    // Runs even when an assertion ended the test early. The logger pointers are shared by the
    // whole process, so a binding left behind would leak into the next test. It also runs with
    // nothing loaded, or after a test's own FreeLib_Log.
    void TearDown() override { FreeLib_Log(); }
};

TEST_F(LogBinding, MissingLibraryKeepsDoNothingLoggers)
{
    EXPECT_EQ(0u, LoadLib_Log(0, "/nonexistent-kq-dir/"));
    EXPECT_EQ(&LogADoNothing, LogA);
    EXPECT_EQ(&LogWDoNothing, LogW);
    // A null or stale pointer would crash here; reaching the end of the test is the check.
    LogA("T", 0, 0, "still callable %d", 1);
}

TEST_F(LogBinding, BindsLibraryAndFreeRestoresDoNothing)
{
    ASSERT_EQ(1u, LoadLib_Log(0, kLogCapDir.c_str()));
    ASSERT_NE(&LogADoNothing, LogA);
    EXPECT_NE(&LogWDoNothing, LogW);
    LogA("T", 0, 0, "x=%d", 5);

    // RTLD_NOLOAD yields a handle only if the library is already mapped, so the counters read
    // below belong to the instance LogA was bound to. The handle takes a reference of its own,
    // which the dlclose gives back; without that, FreeLib_Log could not be the last to let go.
    void* lib = dlopen((kLogCapDir + "log.so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(nullptr, lib);
    auto count = reinterpret_cast<size_t (*)()>(dlsym(lib, "capture_log_count"));
    auto line = reinterpret_cast<void (*)(size_t, char*, size_t)>(dlsym(lib, "capture_log_line"));
    ASSERT_EQ(1u, count());
    char text[64];
    line(0, text, sizeof text);
    // The captured line is the tag, a bar and the formatted text; the two integer arguments do not
    // show in it.
    EXPECT_STREQ("T|x=5", text);
    dlclose(lib);

    // After the free a late log call must not reach the unloaded library.
    FreeLib_Log();
    EXPECT_EQ(&LogADoNothing, LogA);
    EXPECT_EQ(&LogWDoNothing, LogW);
}

TEST_F(LogBinding, MissingNameFallsBackAlone)
{
    // The load still counts as a success with one name missing, unlike the UI and tool-event
    // units, which return 0 in that case.
    ASSERT_EQ(1u, LoadLib_Log(0, kLogOnlyADir.c_str()));
    EXPECT_NE(&LogADoNothing, LogA);
    EXPECT_EQ(&LogWDoNothing, LogW);
}

TEST_F(LogBinding, PathOfMoreThan259CharactersIsRefused)
{
    ScratchDir scratch("kqbind");
    const std::string fits = dirForPathLength(scratch, 259, "log.so", kLogCapDir + "log.so");
    ASSERT_EQ(1u, LoadLib_Log(0, fits.c_str()));
    FreeLib_Log();

    // The 260-character path also leads to a real copy of the library, so its length is the reason
    // for the refusal and not a missing file. The free above matters too: LogA is back at its
    // do-nothing version before the refused load is tried.
    ScratchDir scratch2("kqbind");
    const std::string tooLong = dirForPathLength(scratch2, 260, "log.so", kLogCapDir + "log.so");
    EXPECT_EQ(0u, LoadLib_Log(0, tooLong.c_str()));
    EXPECT_EQ(&LogADoNothing, LogA);
}

class UnitBinding : public ::testing::Test
{
protected:
    // Frees both units whichever one the test used, so each free has to cope with a unit that was
    // not loaded.
    void TearDown() override
    {
        FreeLib_UI();
        FreeLib_KQUKToolEvent();
    }
};

TEST_F(UnitBinding, UiUnitStopsAtFirstMissingName)
{
    // Bound to a complete library first: a reload that stops early must not
    // leave the later pointers aimed into the library it let go.
    ASSERT_EQ(1u, LoadLib_UI(0, kStageLib.c_str()));

    testing::internal::CaptureStdout();
    EXPECT_EQ(0u, LoadLib_UI(0, kUiPartialDir.c_str()));
    const std::string out = testing::internal::GetCapturedStdout();
    // Position 0 means the message opens the output. The text after "error=" comes from the loader
    // and is not compared.
    EXPECT_EQ(0u, out.find("load UI_PIN_Retry failed, error=")) << out;
    EXPECT_NE(std::string::npos, out.find("UI_PIN_Retry")) << out;

    // The names before the missing one are bound into that library ...
    ASSERT_NE(nullptr, UI_BeginSession);
    // 0x101, like 0x104 below, is the answer expected from the partial library, so a match shows
    // that the call lands there and not in the staged one bound before.
    EXPECT_EQ(0x101u, UI_BeginSession(0, 0));
    ASSERT_NE(nullptr, UI_PIN_GetPIN);
    EXPECT_EQ(0x104u, UI_PIN_GetPIN(nullptr, nullptr, nullptr, nullptr));
    EXPECT_NE(nullptr, UI_EndSession);
    EXPECT_NE(nullptr, UI_PIN_Show);
    // ... the missing one and those after it are not.
    EXPECT_EQ(nullptr, UI_PIN_Retry);
    EXPECT_EQ(nullptr, UI_PIN_Finish);
    EXPECT_EQ(nullptr, UI_MessageBox);
}

TEST_F(UnitBinding, UiUnitBindsTheRealLibraryAndFreeClears)
{
    ASSERT_EQ(1u, LoadLib_UI(0, kStageLib.c_str()));
    // The pointers have different function types; casting them to void* lets one loop check them
    // all.
    for (void* p : {reinterpret_cast<void*>(UI_BeginSession), reinterpret_cast<void*>(UI_EndSession),
                    reinterpret_cast<void*>(UI_PIN_Show), reinterpret_cast<void*>(UI_PIN_GetPIN),
                    reinterpret_cast<void*>(UI_PIN_Retry), reinterpret_cast<void*>(UI_PIN_Finish),
                    reinterpret_cast<void*>(UI_Waiting_Show), reinterpret_cast<void*>(UI_Waiting_Finish),
                    reinterpret_cast<void*>(UI_List_Show), reinterpret_cast<void*>(UI_List_GetSel),
                    reinterpret_cast<void*>(UI_Set_Language), reinterpret_cast<void*>(UI_MessageBox)})
        EXPECT_NE(nullptr, p);
    FreeLib_UI();
    // Unlike the loggers, these pointers become null after a free, so a caller has to test them
    // before calling.
    EXPECT_EQ(nullptr, UI_BeginSession);
    EXPECT_EQ(nullptr, UI_MessageBox);
}

TEST_F(UnitBinding, ToolEventUnitReportsOpenAndMissingName)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(0u, LoadLib_KQUKToolEvent(0, "/nonexistent-kq-dir/"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, out.find("dlopen /nonexistent-kq-dir/libKQUKToolEvent.so...\n"
                           "load /nonexistent-kq-dir/libKQUKToolEvent.so failed, error="))
        << out;

    // This unit reports a missing name on stderr, while the open messages above went to stdout.
    // The comparison is exact, so any further output would fail it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(0u, LoadLib_KQUKToolEvent(0, kToolEventPartialDir.c_str()));
    EXPECT_EQ("KQUKTOOL_Device_PINInfo_Changed load failed\n", testing::internal::GetCapturedStderr());
    ASSERT_NE(nullptr, KQUKTOOL_Cert_Removed_By_PriKeyID);
    EXPECT_EQ(0x205u, KQUKTOOL_Cert_Removed_By_PriKeyID(0, 0));
    EXPECT_EQ(nullptr, KQUKTOOL_Device_PINInfo_Changed);

    // Loaded straight over the half-bound unit with no free between, so a failed load must not
    // block a later complete one.
    EXPECT_EQ(1u, LoadLib_KQUKToolEvent(0, kStageLib.c_str()));
    EXPECT_NE(nullptr, KQUKTOOL_Device_PINInfo_Changed);
}

TEST_F(UnitBinding, OverlongPathOpensNothing)
{
    ScratchDir scratch("kqbind");
    const std::string dir = dirForPathLength(scratch, 260, "libKQUKToolEvent.so",
                                             kStageLib + "libKQUKToolEvent.so");
    testing::internal::CaptureStdout();
    EXPECT_EQ(0u, LoadLib_KQUKToolEvent(0, dir.c_str()));
    // refused before the open, so not even the "dlopen" line appears
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(nullptr, KQUKTOOL_Device_Inited);
}

} // namespace
