// The card-type module registry compiled into the test: filter merging,
// loading stub modules from a scratch directory, the refusals, slot calls and
// the binding of a stand-in device handle.
#include "common/loglibfun.h"
#include "keycore/CallbackFunctions.h"
#include "keycore/reg/DeviceRows.h"
#include "keycore/reg/Registry.h"
#include "keycore/reg/SlotCall.h"
#include "tests/keycore/StagedDir.h"
#include "tests/keycore/reg/FakeSlot.h"

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// The registry binds rows into a FakeSlot here; 0 is no device handle.
DeviceRows DeviceRowsOf(long hDev)
{
    // A null handle must yield null pointers. Taking field addresses from a null FakeSlot would
    // give a small non-null address for the second and later fields.
    if (hDev == 0)
        return DeviceRows{nullptr, nullptr};
    // The handle is the FakeSlot's own address, as AsHandle makes it, so the slot must outlive
    // every registry call that gets the handle.
    auto* slot = reinterpret_cast<FakeSlot*>(hDev);
    return DeviceRows{&slot->devRefRow, &slot->containerRow};
}

namespace {

using kctest::moduleFixture;

// Shared by the tests below: captureLog appends, Registry::SetUp empties it before each test, and
// logged() and logText() read it.
std::vector<std::string> g_log;

// Takes the place of LogA while a Registry test runs. Each call becomes one "tag|text" line, so a
// search can match the tag as well as the message; the two ints are dropped.
void captureLog(const char* tag, int, int, const char* format, ...)
{
    // vsnprintf cuts a message at 1023 characters and still terminates it, so text past that point
    // can't be found by logged().
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    g_log.push_back(std::string(tag) + "|" + text);
}

// Breaks a merged filter into a set, so that comparing it does not depend on the order in which
// the directory listed the modules. Repeated items collapse, so this can't show that a filter is
// free of duplicates.
std::set<std::string> splitFilter(const std::string& filter)
{
    std::set<std::string> items;
    std::stringstream in(filter);
    for (std::string item; std::getline(in, item, ',');)
        items.insert(item);
    return items;
}

// --- Filter merging ---------------------------------------------------------

struct MergeCase {
    // The filter gathered so far, the comma-separated items a module announces, and the whole
    // filter expected afterwards.
    const char* filter;
    const char* items;
    const char* merged;
};

// Dropping an item is not a failure: each row expects true, even where nothing is added. In the
// third row "A:one" is appended because "one" does not occur in "C:two", then "B:two" is dropped
// because "two" does.
TEST(DevNameFilter, MergesItems)
{
    const MergeCase cases[] = {
        {"", "KQK_VMK:USB CD-ROM", "KQK_VMK:USB CD-ROM"},
        {"KQK_VMK:USB CD-ROM", "KQK_VMK:USB CD-ROM", "KQK_VMK:USB CD-ROM"}, // same item twice
        {"C:two", "A:one,B:two", "C:two,A:one"},    // first label kept for "two"
        {"", "A:one,B:one", "A:one"},               // also within one announcement
        {"", "noColon", ""},                        // item without ":" dropped
        {"X:a", "bad,Y:b", "X:a,Y:b"},
        {"", "E:", ""},                             // empty substring would match everything
        {"", ",,", ""},
        {"A:xyz", "B:A", "A:xyz"},                  // the search covers labels too
        {"A:one", "", "A:one"},
        {"", "L:a:b", "L:a:b"},                     // substring is everything after the first ":"
    };
    for (const MergeCase& c : cases) {
        std::string merged;
        EXPECT_TRUE(MergeDevNameFilter(c.filter, c.items, kDevNameFilterCapacity, merged))
            << c.filter << " + " << c.items;
        EXPECT_EQ(c.merged, merged) << c.filter << " + " << c.items;
    }
}

TEST(DevNameFilter, NeverExceeds259Characters)
{
    // 252 + "," + 6 = 259: fits exactly.
    const std::string base = "F:" + std::string(250, 'f');
    std::string merged;
    // The substring "cdef" does not occur in the run of f's. An item whose substring was already
    // there would be dropped as a repeat, and the length would never be tested.
    EXPECT_TRUE(MergeDevNameFilter(base, "B:cdef", kDevNameFilterCapacity, merged));
    EXPECT_EQ(259u, merged.size());
    // One more character does not.
    EXPECT_FALSE(MergeDevNameFilter(base, "B:cdefg", kDevNameFilterCapacity, merged));

    // The global filter is left as it was when a merge does not fit.
    ASSERT_TRUE(AppendNDDevNameFilter(base.c_str()));
    EXPECT_FALSE(AppendNDDevNameFilter("B:cdefg"));
    EXPECT_EQ(base, g_szNDDevNameFilter);
    // Appending the shorter item after the refusal shows that the refused one left no partial text
    // behind: 252 + 1 + 6 gives 259 again.
    EXPECT_TRUE(AppendNDDevNameFilter("B:cdef"));
    EXPECT_EQ(base + ",B:cdef", g_szNDDevNameFilter);
    // This test has no fixture to clean up after it, so it empties the global filter itself before
    // another test merges into it.
    Reg_Unload();
    EXPECT_STREQ("", g_szNDDevNameFilter);
}

// --- Slot calls --------------------------------------------------------------

unsigned long answers42(long)
{
    // Differs from the 0x54 of an unsupported slot, so the result shows whether the function was
    // really called.
    return 42;
}

TEST(SlotCall, EmptySlotAnswersNotSupportedWithoutCall)
{
    PFN_DEV_LineProtect_Init slot = nullptr;
    EXPECT_FALSE(IsSlotSupported(slot));
    EXPECT_EQ(0x54u, CallSlot(slot, 1L));

    // All ones is the second mark of an empty slot besides null. A plain null check would let it
    // through and the call would crash.
    slot = reinterpret_cast<PFN_DEV_LineProtect_Init>(UINTPTR_MAX);
    EXPECT_FALSE(IsSlotSupported(slot));
    EXPECT_EQ(0x54u, CallSlot(slot, 1L)); // never jumps to all ones

    slot = answers42;
    EXPECT_TRUE(IsSlotSupported(slot));
    EXPECT_EQ(42u, CallSlot(slot, 1L));
}

// --- Loading modules ---------------------------------------------------------

class Registry : public ::testing::Test
{
public:
    // The log is emptied before LogA is redirected, so a test sees lines from its own loads only.
    void SetUp() override
    {
        g_log.clear();
        LogA = captureLog;
    }

    // Unloads while LogA still captures, then restores the silent logger, because LogA is global
    // and would otherwise keep writing to g_log in tests outside this fixture. TearDown runs
    // before m_dir is destroyed, so the modules are closed while their directory object still
    // exists.
    void TearDown() override
    {
        Reg_Unload();
        LogA = LogADoNothing;
    }

    // Ends in a slash, the form in which these tests hand a directory to Reg_Load.
    std::string dir() const { return m_dir.path() + "/"; }
    std::string file(const std::string& name) const { return m_dir / name; }

    /// Links the stub module @p variant into the directory as libregkeycore_<name>.so.
    void link(const std::string& variant, const std::string& name = "") const
    {
        // Without a name the file is called after the variant. A separate name lets one variant
        // appear twice in the directory, as vmk1 and vmk2 do below.
        const std::string path = file("libregkeycore_" + (name.empty() ? variant : name) + ".so");
        // A failed ASSERT here leaves only this helper, not the calling test, which then runs on
        // with the module absent from the directory.
        ASSERT_EQ(0, symlink(moduleFixture(variant).c_str(), path.c_str()));
    }

    /// @p count separate copies of stub module @p variant (separate libraries).
    void copies(const std::string& variant, int count) const
    {
        // Real copies are needed because dlopen recognises a file it has already opened, even
        // through another link, and would return the same library again. With count 8 the names
        // end in a0.so to a7.so.
        for (int i = 0; i < count; ++i)
            kqtest::copyFile(moduleFixture(variant),
                             file("libregkeycore_" + variant + std::to_string(i) + ".so"));
    }

    // Runs the registry over this test's directory. The result is 0 when the load succeeds and 6
    // when it is refused; the local string provides the writable buffer that data() hands over.
    unsigned long load() const
    {
        std::string d = dir();
        return Reg_Load(0, d.data());
    }

    /// The module library @p name as loaded by the registry, or null.
    void* loaded(const std::string& name) const
    {
        // RTLD_NOLOAD makes this a pure query: it succeeds only if the library is already in the
        // process, so asking never loads a module by itself.
        void* handle = dlopen(file(name).c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (handle != nullptr)
            dlclose(handle); // keep the registry's count as it was
        // The handle comes back after its own reference is given up. It stays usable for dlsym
        // only while the registry holds the module open, that is until Reg_Unload.
        return handle;
    }

    // Matches any part of a captured "tag|text" line, so callers need not know the full wording of
    // a message.
    bool logged(const std::string& part) const
    {
        return std::any_of(g_log.begin(), g_log.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }

    // The captured lines, indented for use in a failure message, so that a refused load shows its
    // logged reason.
    std::string logText() const
    {
        std::string out;
        for (const std::string& line : g_log)
            out += "  " + line + "\n";
        return out;
    }

    // gtest builds a new fixture object for each test, so each one gets its own directory and no
    // module of an earlier test is found by a later load.
    kqtest::ScratchDir m_dir{"kcreg"};
};

// Checks that each exported function lands in its own place in the row. A swapped pair would show
// at once: device slot 5 must answer 0x1005 and container slot 5 must answer 0x2005.
TEST_F(Registry, SlotsResolveInTableOrder)
{
    link("a");
    ASSERT_EQ(0u, load()) << logText();
    ASSERT_EQ(1u, g_nDevRefRegCount);
    ASSERT_EQ(1u, g_nContainerRegCount);
    EXPECT_STREQ("A:one", g_szNDDevNameFilter);

    // Each stub function answers its own slot number.
    using Slot = unsigned long (*)(long);
    Slot dev[kDevRefSlotCount];
    Slot con[kContainerSlotCount];
    // The table fields have differing signatures. Copying the row into a plain array of pointers
    // lets the loops reach the slots by index.
    std::memcpy(dev, &g_ExternDevRefFunction[0], sizeof dev);
    std::memcpy(con, &g_ExternContainerFunction[0], sizeof con);
    // Slot 0 is left out of both loops. The probes are called further down with a FakeSlot,
    // because they look at its device name and the 0 passed here has none.
    for (size_t i = 1; i < kDevRefSlotCount; ++i)
        EXPECT_EQ(0x1000u + i, CallSlot(dev[i], 0L)) << "device slot " << i;
    for (size_t i = 1; i < kContainerSlotCount; ++i)
        EXPECT_EQ(0x2000u + i, CallSlot(con[i], 0L)) << "container slot " << i;

    // The "<a>" in the name is what the probes of stub module a respond to; the binding test at
    // the end uses "<a>" and "<b>" in the same way.
    FakeSlot device{"reader <a>", nullptr, nullptr};
    EXPECT_EQ(1u, g_ExternDevRefFunction[0].ProbeDevRef(AsHandle(device)));
    EXPECT_EQ(1u, g_ExternContainerFunction[0].ProbeContainer(AsHandle(device)));
}

TEST_F(Registry, MissingNamesLeaveSlotsThatAnswerNotSupported)
{
    link("a");
    link("partial");
    ASSERT_EQ(0u, load()) << logText();
    // Lacking some names does not get a module refused: it still takes a row in both tables and
    // its filter item is merged.
    ASSERT_EQ(2u, g_nDevRefRegCount);
    ASSERT_EQ(2u, g_nContainerRegCount);
    EXPECT_EQ((std::set<std::string>{"A:one", "P:partial"}), splitFilter(g_szNDDevNameFilter));

    // Rows follow the directory order; the partial module's row lacks slot 5.
    const int p = g_ExternDevRefFunction[0].LineProtect_APDUOverTime == nullptr ? 0 : 1;
    // p is the row that lacks the slot and 1 - p the complete one. The test holds whichever of the
    // two modules the directory lists first.
    const DevRefFunctionTable& dev = g_ExternDevRefFunction[p];
    const ContainerFunctionTable& con = g_ExternContainerFunction[p];
    unsigned long timeout = 0;
    EXPECT_EQ(0x54u, CallSlot(dev.LineProtect_APDUOverTime, 0L, nullptr, 0UL, &timeout));
    EXPECT_EQ(0x54u, CallSlot(dev.SCardGenerateKeyPair_Prepare, 0L, KQA_ASYM_SM2, 0U, 0UL));
    EXPECT_EQ(0x54u, CallSlot(con.GetFreePriKeyFID, 0L, KQA_ASYM_SM2, 0U, nullptr));
    // The functions that are present keep their own numbers, device slot 4 and container slot 8,
    // whatever else is absent from the same row.
    EXPECT_EQ(0x1004u, CallSlot(dev.LineProtect_NeedEncrypt, 0L, nullptr, 0UL));
    EXPECT_EQ(0x2008u, CallSlot(con.GetContainersCount, 0L, 0UL, 0UL, nullptr));
    // The other module's row has them.
    EXPECT_TRUE(IsSlotSupported(g_ExternDevRefFunction[1 - p].LineProtect_APDUOverTime));
}

TEST_F(Registry, EveryModuleGetsItsCopyOfTheCallbackTable)
{
    link("a");
    ASSERT_EQ(0u, load());
    void* module = loaded("libregkeycore_a.so");
    ASSERT_NE(nullptr, module);
    // stub_callbacks is an export of the stub that returns the table pointer it was given, so the
    // test sees the callbacks from the module's side.
    auto received = reinterpret_cast<const KeyCoreCallbackTable* (*)()>(
        dlsym(module, "stub_callbacks"))();
    ASSERT_NE(nullptr, received); // still there after the handing-over call returned

    // Lists the functions in the order of the table's entries; a reordered table needs the same
    // change here. Too many entries fail to compile, while one too few leaves a null that does not
    // match.
    const void* expected[kCallbackCount] = {
        reinterpret_cast<const void*>(&SCardEraseFile),
        reinterpret_cast<const void*>(&SCardDeleteFile),
        reinterpret_cast<const void*>(&SCardReadBin),
        reinterpret_cast<const void*>(&SCardUpdateBin),
        reinterpret_cast<const void*>(&KQGetKeyValue),
        reinterpret_cast<const void*>(&SCardVerifyPIN_Proc),
        reinterpret_cast<const void*>(&SCardExternAuth),
        reinterpret_cast<const void*>(&SCardGotoFIPSMode),
        reinterpret_cast<const void*>(&SCardGetChallenge),
        reinterpret_cast<const void*>(&NDTransmit),
        reinterpret_cast<const void*>(&NDSetPINCache),
        reinterpret_cast<const void*>(&NDClearGlobalPINCache),
        reinterpret_cast<const void*>(&NDSetCachePinFlag),
        reinterpret_cast<const void*>(&NDGetCachePinFlag),
        reinterpret_cast<const void*>(&NDLoopIncreamentCachePin),
        reinterpret_cast<const void*>(&SCardDigest),
        reinterpret_cast<const void*>(&SCardChangePIN_Proc),
    };
    const void* got[kCallbackCount];
    std::memcpy(got, received, sizeof got);
    for (size_t i = 0; i < kCallbackCount; ++i)
        EXPECT_EQ(expected[i], got[i]) << "entry " << i;

    // The entries reach the real functions: NDTransmit refuses a null
    // command, the digest an unknown hash id.
    unsigned char response[2];
    // Holds the size of the response buffer, 2 bytes, and is passed by address so that the callee
    // can change it.
    unsigned long responseLength = sizeof response;
    EXPECT_EQ(7u, received->NDTransmit(1, nullptr, 0, response, &responseLength));
    EXPECT_EQ(7u, received->SCardDigest(1, 9, 0, nullptr, 0, nullptr, nullptr));
}

TEST_F(Registry, SkipsDirectoriesAndOtherNames)
{
    // The first directory has the prefix but no ".so", the second has a full module name, and the
    // link below has a module name but leads to a directory. None may count as a module or make
    // the load fail.
    kqtest::makeDir(file("libregkeycore_sub"));
    kqtest::makeDir(file("libregkeycore_dir.so"));
    ASSERT_EQ(0, symlink(file("libregkeycore_sub").c_str(), file("libregkeycore_link.so").c_str()));
    // This file would fail to open as a library, which ends a load with 6. The result 0 therefore
    // shows that it was passed over by name.
    kqtest::writeFile(file("notamodule.so"), "not a library");
    ASSERT_EQ(0u, load()) << logText();
    EXPECT_EQ(0u, g_nDevRefRegCount);
    EXPECT_EQ(0u, g_nContainerRegCount);
    EXPECT_STREQ("", g_szNDDevNameFilter);

    // A second load with the same entries still present finds the one real module, so passing over
    // the others does not stop the search.
    link("a");
    ASSERT_EQ(0u, load()) << logText();
    EXPECT_EQ(1u, g_nDevRefRegCount);
}

TEST_F(Registry, ModulesWithoutProbesTakeNoRow)
{
    // Nine modules are one more than the eight rows a load accepts. The load still succeeds, so
    // modules without probes do not count towards that limit.
    copies("noprobes", 9);
    link("a");
    ASSERT_EQ(0u, load()) << logText();
    EXPECT_EQ(1u, g_nDevRefRegCount);
    EXPECT_EQ(1u, g_nContainerRegCount);
    // Whatever the directory order, row 0 must belong to module a: modules without probes leave no
    // gap before it.
    EXPECT_EQ(dlsym(loaded("libregkeycore_a.so"), "__ProbeDevRef"),
              reinterpret_cast<void*>(g_ExternDevRefFunction[0].ProbeDevRef));
}

// One directory content and what loading it must give. The result is 0 or 6, and the single row
// count is checked against both tables.
struct LoadCase {
    const char* name;
    std::function<void(const Registry&)> setUp; // fills the directory
    unsigned long result;
    const char* logged; // part of a log line, or null
    uint32_t rows;      // device and container rows after the load
};

// Adds the parameter to the Registry fixture. A case receives the fixture by const reference,
// which is why file(), link() and copies() are const.
class RegistryLoad : public Registry, public ::testing::WithParamInterface<LoadCase>
{
};

TEST_P(RegistryLoad, Outcome)
{
    const LoadCase& c = GetParam();
    // The directory has to be filled before load(), which reads it.
    c.setUp(*this);
    EXPECT_EQ(c.result, load()) << logText();
    EXPECT_EQ(c.rows, g_nDevRefRegCount);
    EXPECT_EQ(c.rows, g_nContainerRegCount);
    if (c.logged) {
        EXPECT_TRUE(logged(c.logged)) << "want \"" << c.logged << "\" in\n" << logText();
    }
}

// A refused load publishes no rows, not even for modules that were fine. Eight copies give 8 rows,
// while nine give result 6 and 0 rows rather than the first eight.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryLoad,
    ::testing::Values(
        LoadCase{"EmptyDirectory", [](const Registry&) {}, 0, nullptr, 0},
        LoadCase{"EightModules", [](const Registry& r) { r.copies("a", 8); }, 0,
                 nullptr, 8},
        LoadCase{"NinthModuleRefused", [](const Registry& r) { r.copies("a", 9); }, 6,
                 "registry full", 0},
        LoadCase{"UnreadableFile",
                 [](const Registry& r) {
                     // The name is that of a module but the content is not a library. Unlike a
                     // directory, such a file makes the whole load fail.
                     kqtest::writeFile(r.file("libregkeycore_broken.so"), "text");
                 },
                 6, "dlopen", 0},
        LoadCase{"NoFilterExport", [](const Registry& r) { r.link("nofilter"); }, 6,
                 "lacks __ProbeDevEnumFilter", 0},
        LoadCase{"NoCallbackExport", [](const Registry& r) { r.link("nocallback"); }, 6,
                 "lacks __SetCallBackFunction", 0},
        LoadCase{"UnterminatedFilter", [](const Registry& r) { r.link("unterminated"); },
                 6, "more than 259 characters", 0},
        LoadCase{"FilterOf259Fits", [](const Registry& r) { r.link("full259"); }, 0,
                 nullptr, 1},
        LoadCase{"MergedFilterTooLong",
                 [](const Registry& r) {
                     // Each of the two filters is 130 characters long, so either fits alone, but
                     // 130 + 1 + 130 = 261 is over the limit of 259.
                     r.link("longx");
                     r.link("longy");
                 },
                 6, "does not fit", 0},
        LoadCase{"SameItemFromTwoModules",
                 [](const Registry& r) {
                     // Both links lead to the same stub, so its item is announced twice. The merge
                     // keeps it once without an error, and each link still takes a row, hence 2.
                     r.link("vmk", "vmk1");
                     r.link("vmk", "vmk2");
                 },
                 0, nullptr, 2}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST_F(Registry, FailedLoadKeepsFilterAndRecordedModulesUntilUnload)
{
    link("longx");
    link("longy");
    ASSERT_EQ(6u, load());
    // The first module's filter stands; the refused one was closed at once.
    const std::string filter = g_szNDDevNameFilter;
    EXPECT_EQ(130u, filter.size());
    // The directory order is not fixed. The first letter of the surviving filter tells which
    // module was taken first and so which one was refused.
    const bool xFirst = filter[0] == 'X';
    EXPECT_NE(nullptr, loaded(xFirst ? "libregkeycore_longx.so" : "libregkeycore_longy.so"));
    EXPECT_EQ(nullptr, loaded(xFirst ? "libregkeycore_longy.so" : "libregkeycore_longx.so"));

    // A failed load does not clean up after itself entirely, so Reg_Unload is needed after a 6 as
    // well as after a 0.
    Reg_Unload();
    EXPECT_EQ(nullptr, loaded("libregkeycore_longx.so"));
    EXPECT_EQ(nullptr, loaded("libregkeycore_longy.so"));
}

// Differs from the refused filter above, where the module is closed at once: here the module is
// still open after the failed load, and only Reg_Unload closes it.
TEST_F(Registry, ModuleLackingCallbackStaysRecordedUntilUnload)
{
    link("nocallback");
    ASSERT_EQ(6u, load());
    EXPECT_NE(nullptr, loaded("libregkeycore_nocallback.so"));
    Reg_Unload();
    EXPECT_EQ(nullptr, loaded("libregkeycore_nocallback.so"));
}

TEST_F(Registry, DirectoryOrPathThatCannotBeUsed)
{
    char missing[] = "/nonexistent-kq-dir/";
    EXPECT_EQ(6u, Reg_Load(0, missing));
    EXPECT_TRUE(logged("opendir")) << logText();

    // Directory + module name of 260 characters: refused, nothing opened.
    const std::string name = "libregkeycore_a.so";
    // Counts the scratch path, two slashes and the module name. With a 20-character path that is
    // 20 + 2 + 18 = 40, so 220 letters bring the full name to exactly 260.
    const size_t fixed = m_dir.path().size() + 2 + name.size();
    // The subtraction is unsigned, so the scratch path has to stay shorter than 240 characters for
    // the count to be valid.
    const std::string deep = m_dir.path() + "/" + std::string(260 - fixed, 'd');
    kqtest::makeDir(deep);
    // The link leads to a working module, so the length of its path is the only reason for the
    // refusal.
    ASSERT_EQ(0, symlink(moduleFixture("a").c_str(), (deep + "/" + name).c_str()));
    std::string deepDir = deep + "/";
    EXPECT_EQ(6u, Reg_Load(0, deepDir.data()));
    EXPECT_TRUE(logged("longer than 259")) << logText();
    EXPECT_EQ(nullptr, dlopen((deep + "/" + name).c_str(), RTLD_LAZY | RTLD_NOLOAD));
}

TEST_F(Registry, UnloadClosesModulesAndEmptiesRegistry)
{
    link("a");
    ASSERT_EQ(0u, load());
    ASSERT_NE(nullptr, loaded("libregkeycore_a.so"));
    Reg_Unload();
    EXPECT_EQ(nullptr, loaded("libregkeycore_a.so"));
    EXPECT_EQ(0u, g_nDevRefRegCount);
    EXPECT_EQ(0u, g_nContainerRegCount);
    // The row itself is cleared, not just the count. A pointer left here would lead into a library
    // that is no longer loaded.
    EXPECT_EQ(nullptr, g_ExternDevRefFunction[0].ProbeDevRef);
    EXPECT_STREQ("", g_szNDDevNameFilter);
}

// --- Binding a device --------------------------------------------------------

bool nameHas(long hDev, const char* text)
{
    // The handle has to be the address of a FakeSlot with a terminated name; the search is
    // case-sensitive.
    return std::strstr(reinterpret_cast<const FakeSlot*>(hDev)->deviceName, text) != nullptr;
}
unsigned long acceptsAlpha(long hDev)
{
    return nameHas(hDev, "alpha") ? 1 : 0;
}
unsigned long acceptsBeta(long hDev)
{
    return nameHas(hDev, "beta") ? 1 : 0;
}
// Does not touch the handle, so unlike the two probes above it can be called with any value,
// including 0.
unsigned long acceptsAll(long)
{
    return 1;
}
unsigned long acceptsNone(long)
{
    return 0;
}
using Probe = unsigned long (*)(long);
// The non-null mark of an empty slot. Calling it would crash, so a case that passes shows it was
// skipped.
const Probe kAllOnes = reinterpret_cast<Probe>(UINTPTR_MAX);

// The probes to place in rows 0, 1 and so on of each table, and the rows a device of the given
// name must be bound to. The row numbers are ignored when the result is 0.
struct BindCase {
    const char* name;
    std::vector<Probe> containerProbes;
    std::vector<Probe> devRefProbes;
    const char* deviceName;
    unsigned long result;
    int containerRow; // expected rows when bound
    int devRefRow;
};

class RegistryBind : public ::testing::TestWithParam<BindCase>
{
protected:
    // The cases write to the global tables directly, so each must empty them again or its probes
    // would remain for the next one.
    void TearDown() override { Reg_Unload(); }
};

TEST_P(RegistryBind, PicksFirstAcceptingRowOfEachTable)
{
    const BindCase& c = GetParam();
    for (size_t i = 0; i < c.containerProbes.size(); ++i)
        g_ExternContainerFunction[i].ProbeContainer = c.containerProbes[i];
    for (size_t i = 0; i < c.devRefProbes.size(); ++i)
        g_ExternDevRefFunction[i].ProbeDevRef = c.devRefProbes[i];
    // No module is loaded here, so the counts that Reg_Load would set are filled in by hand to
    // match the probes.
    g_nContainerRegCount = static_cast<uint32_t>(c.containerProbes.size());
    g_nDevRefRegCount = static_cast<uint32_t>(c.devRefProbes.size());

    // Starts with both row pointers null, which the checks for an unbound device rely on.
    FakeSlot device{};
    std::snprintf(device.deviceName, sizeof device.deviceName, "%s", c.deviceName);
    EXPECT_EQ(c.result, Reg_BindDev(AsHandle(device)));
    if (c.result == 1) {
        // Compares addresses: the device gets a pointer into the global table, not a copy of the
        // row.
        EXPECT_EQ(&g_ExternContainerFunction[c.containerRow], device.containerRow);
        EXPECT_EQ(&g_ExternDevRefFunction[c.devRefRow], device.devRefRow);
    } else {
        // Binding is all or nothing. In "NoDeviceRow" a container row accepts the device, yet its
        // pointer must stay null because no device row does.
        EXPECT_EQ(nullptr, device.containerRow);
        EXPECT_EQ(nullptr, device.devRefRow);
    }
}

// In the first case "reader alpha" is refused by container row 0 and accepted by row 1, while
// device row 0 accepts it at once, giving rows 1 and 0. The two tables need not agree on an index.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryBind,
    ::testing::Values(
        BindCase{"TablesChosenIndependently", {acceptsBeta, acceptsAlpha},
                 {acceptsAlpha, acceptsBeta}, "reader alpha", 1, 1, 0},
        BindCase{"FirstAcceptingRowWins", {acceptsAll, acceptsAlpha}, {acceptsAlpha, acceptsAll},
                 "alpha", 1, 0, 0},
        BindCase{"EmptyProbesSkipped", {nullptr, kAllOnes, acceptsAll}, {kAllOnes, acceptsAll},
                 "x", 1, 2, 1},
        BindCase{"NoContainerRow", {acceptsNone}, {acceptsAll}, "x", 0, 0, 0},
        BindCase{"NoDeviceRow", {acceptsAll}, {acceptsNone, acceptsBeta}, "alpha", 0, 0, 0},
        BindCase{"NoModules", {}, {}, "alpha", 0, 0, 0}),
    [](const ::testing::TestParamInfo<BindCase>& info) { return std::string(info.param.name); });

TEST(RegistryBindHandle, ZeroIsNoDeviceHandle)
{
    // Both probes accept anything, so the 0 below can only come from the handle itself.
    g_ExternContainerFunction[0].ProbeContainer = acceptsAll;
    g_ExternDevRefFunction[0].ProbeDevRef = acceptsAll;
    g_nContainerRegCount = g_nDevRefRegCount = 1;
    EXPECT_EQ(0u, Reg_BindDev(0));
    Reg_Unload();
}

TEST_F(Registry, BindsDevicesToTheModulesThatAcceptThem)
{
    link("a");
    link("b");
    ASSERT_EQ(0u, load()) << logText();
    void* a = loaded("libregkeycore_a.so");
    void* b = loaded("libregkeycore_b.so");
    ASSERT_TRUE(a && b);

    FakeSlot deviceA{"KQTokenServerV5 <a> 00", nullptr, nullptr};
    FakeSlot deviceB{"KQTokenServerV5 <b> 01", nullptr, nullptr};
    FakeSlot other{"other reader", nullptr, nullptr};
    // ASSERT rather than EXPECT, because the checks below dereference the rows that a successful
    // bind stores.
    ASSERT_EQ(1u, Reg_BindDev(AsHandle(deviceA)));
    ASSERT_EQ(1u, Reg_BindDev(AsHandle(deviceB)));
    EXPECT_EQ(0u, Reg_BindDev(AsHandle(other)));

    // Each library has its own address for the same exported name, so comparing addresses tells
    // which module a row came from, whatever order the two were loaded in.
    auto probeOf = [](void* module, const char* name) { return dlsym(module, name); };
    EXPECT_EQ(probeOf(a, "__ProbeDevRef"), reinterpret_cast<void*>(deviceA.devRefRow->ProbeDevRef));
    EXPECT_EQ(probeOf(a, "__ProbeContainer"),
              reinterpret_cast<void*>(deviceA.containerRow->ProbeContainer));
    EXPECT_EQ(probeOf(b, "__ProbeDevRef"), reinterpret_cast<void*>(deviceB.devRefRow->ProbeDevRef));
    EXPECT_EQ(probeOf(b, "__ProbeContainer"),
              reinterpret_cast<void*>(deviceB.containerRow->ProbeContainer));
}

} // namespace
