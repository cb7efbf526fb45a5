// Start-up and shut-down of the built libkeycore.so, each run in a directory
// of its own and a process of its own (keycore_probe). The test doubles
// report their loads, unloads and log lines to the run's journal.
#include "tests/keycore/StagedDir.h"
#include "tests/support/StagedTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using kctest::ProbeRun;
using kctest::StagedDir;
using kctest::kStartupLibraries;

// Matched by index with kStartupLibraries: entry 2 is the line expected when libaux.so, library 2,
// cannot be loaded. A change in the order of one list needs the same change in the other.
const std::vector<std::string> kFailureLines = {
    "LoadLib_KQKAPI failed", "LoadLib_Alg failed", "LoadLib_Aux failed",
    "LoadLib_UI failed",     "LoadLib_KQUKToolEvent failed",
};

/// What the journal shows of each piece of a full start-up, in the order the
/// token manager releases them at unload: UI, auxiliary, tool-event, service
/// client and algorithm libraries, then the modules, then logging.
struct Piece {
    // Journal text after "event ". A module reports its opening under its short name, but its
    // release under its file name.
    const char* open;
    const char* release;
};
const Piece kPieces[] = {
    {"open libkquiapi.so", "release libkquiapi.so"},
    {"open libaux.so", "release libaux.so"},
    {"open libKQUKToolEvent.so", "release libKQUKToolEvent.so"},
    {"open libkqkapi.so", "release libkqkapi.so"},
    {"open libkqalg.so", "release libkqalg.so"},
    {"open module a", "release libregkeycore_a.so"},
    {"open log.so", "release log.so"},
};

/// The releases the token manager made while it was unloaded.
std::vector<std::string> releases(const ProbeRun& run)
{
    std::vector<std::string> out = run.events("release ");
    // The release of libkeycore.so itself is not one the token manager makes, so it is taken out;
    // the others keep their order, which the tests compare.
    out.erase(std::remove(out.begin(), out.end(), "release libkeycore.so"), out.end());
    return out;
}

/// kPieces' releases of the pieces that were opened.
std::vector<std::string> expectedReleases(const ProbeRun& run)
{
    std::vector<std::string> out;
    // Walks the table in release order, whatever the order of opening. If start-up ended after
    // libkqalg.so, with log and module present, this gives libkqkapi.so, libkqalg.so,
    // libregkeycore_a.so and log.so.
    for (const Piece& piece : kPieces)
        if (run.has(std::string("event ") + piece.open))
            out.push_back(piece.release);
    return out;
}

/// Every piece that was opened was finalised by the end of the run, and no other.
void expectAllClosed(const ProbeRun& run)
{
    std::vector<std::string> opened;
    // events() leaves the prefix in place, so "open " and, below, "close " are cut here to make
    // the names comparable.
    for (const std::string& e : run.events("open "))
        opened.push_back(e.substr(5));
    std::vector<std::string> closed;
    for (const std::string& e : run.events("close "))
        closed.push_back(e.substr(6));
    // Sorted because the order of closing is not the point here. Duplicates stay in, so a piece
    // opened twice must also be closed twice.
    std::sort(opened.begin(), opened.end());
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(opened, closed) << run.text();
}

// Repeats the option before each library name. The probe answers with the "resident" and "after"
// lines that the tests check for presence while loaded and absence afterwards.
std::vector<std::string> residentOptions()
{
    std::vector<std::string> options;
    for (const std::string& lib : kStartupLibraries) {
        options.push_back("--resident");
        options.push_back(lib);
    }
    return options;
}

/// The token manager's own log lines ("KeyCore" tag).
std::vector<std::string> keyCoreLog(const ProbeRun& run)
{
    // The results keep "log KeyCore|" at the front, so expected texts must include it.
    return run.events("log KeyCore|");
}

TEST(Startup, BindsInOrderAndUnloadsInReverse)
{
    StagedDir dir;
    dir.addLog();
    dir.addStubLibraries();
    dir.addModule("a");
    const ProbeRun run = dir.run(residentOptions());

    // Ends the test when the run did not get as far as closing, since the checks below would then
    // only add noise.
    ASSERT_TRUE(run.has("closed")) << run.text();
    // Logging comes first and the module second, then the five libraries in the order of
    // kStartupLibraries.
    EXPECT_EQ((std::vector<std::string>{"open log.so", "open module a", "open libkqkapi.so",
                                        "open libkqalg.so", "open libaux.so", "open libkquiapi.so",
                                        "open libKQUKToolEvent.so"}),
              run.events("open "))
        << run.text();
    EXPECT_TRUE(run.has("event callbacks a")) << run.text();
    // The test log library is in place, so an empty list means that nothing was logged under this
    // tag, not that the lines were lost.
    EXPECT_TRUE(keyCoreLog(run).empty()) << run.text();
    for (const std::string& lib : kStartupLibraries) {
        EXPECT_TRUE(run.has("resident " + lib + " yes")) << run.text();
        EXPECT_TRUE(run.has("after " + lib + " no")) << run.text();
    }
    // Built from the whole table and not with expectedReleases(), which would quietly leave out a
    // piece that failed to open.
    std::vector<std::string> all;
    for (const Piece& piece : kPieces)
        all.push_back(piece.release);
    EXPECT_EQ(all, releases(run)) << run.text();
    expectAllClosed(run);
}

TEST(Startup, StagedLibrariesLoadAndUnloadCleanly)
{
    StagedDir dir;
    dir.addLog();
    dir.addModule("a");
    for (const std::string& lib : kStartupLibraries) {
        const std::string staged = kqtest::StagedTree::libDir() + lib;
        // The platform stand-ins, where this build has them; doubles otherwise.
        dir.link(lib, kctest::fileExists(staged) ? staged : kctest::libraryFixture("full", lib));
    }
    const ProbeRun run = dir.run(residentOptions());

    ASSERT_TRUE(run.has("closed")) << run.text();
    EXPECT_TRUE(keyCoreLog(run).empty()) << run.text();
    for (const std::string& lib : kStartupLibraries) {
        EXPECT_TRUE(run.has("resident " + lib + " yes")) << run.text();
        EXPECT_TRUE(run.has("after " + lib + " no")) << run.text();
    }
    // This compares reported events alone; a library that reports neither its opening nor its
    // closing appears in neither list.
    expectAllClosed(run);
    // Such a line is added for a non-zero exit, so this also catches a failure after the last
    // expected line was printed.
    EXPECT_FALSE(run.hasLineStartingWith("probe status ")) << run.text();
}

TEST(Startup, MissingLibraryEndsStartUpThere)
{
    // Leaves out one library per round. With libaux.so missing, libkqkapi.so and libkqalg.so must
    // open, while libaux.so and the two after it must not.
    for (size_t missing = 0; missing < kStartupLibraries.size(); ++missing) {
        SCOPED_TRACE(kStartupLibraries[missing]);
        StagedDir dir;
        dir.addLog();
        dir.addModule("a");
        for (size_t i = 0; i < kStartupLibraries.size(); ++i)
            if (i != missing)
                dir.link(kStartupLibraries[i],
                         kctest::libraryFixture("full", kStartupLibraries[i]));
        const ProbeRun run = dir.run();

        ASSERT_TRUE(run.has("closed")) << run.text();
        // Comparing the whole list demands exactly one line: the failure is logged once and no
        // later step logs another.
        EXPECT_EQ(std::vector<std::string>{"log KeyCore|" + kFailureLines[missing]},
                  keyCoreLog(run)) << run.text();
        for (size_t i = 0; i < kStartupLibraries.size(); ++i)
            EXPECT_EQ(i < missing, run.has("event open " + kStartupLibraries[i])) << run.text();
        // Only what was opened is released, in the usual order.
        EXPECT_EQ(expectedReleases(run), releases(run)) << run.text();
        expectAllClosed(run);
    }
}

TEST(Startup, LibraryLackingANameEndsStartUpThere)
{
    struct Case {
        const char* set;
        const char* file;
        const char* failure;
        // The library next in start-up order, whose absence from the journal shows that start-up
        // went no further.
        const char* notLoaded;
        const char* printed; // start of a line the binder prints, or null
    };
    const Case cases[] = {
        {"alg_no_sm4mac", "libkqalg.so", "LoadLib_Alg failed", "libaux.so", nullptr},
        {"ui_no_messagebox", "libkquiapi.so", "LoadLib_UI failed", "libKQUKToolEvent.so",
         "load UI_MessageBox failed, error="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        StagedDir dir;
        dir.addLog();
        dir.addModule("a");
        // Only the library under test comes from the deficient set, so the failure can have no
        // other source.
        for (const std::string& lib : kStartupLibraries)
            dir.link(lib, kctest::libraryFixture(lib == c.file ? c.set : "full", lib));
        const ProbeRun run = dir.run();

        ASSERT_TRUE(run.has("closed")) << run.text();
        EXPECT_EQ(std::vector<std::string>{std::string("log KeyCore|") + c.failure},
                  keyCoreLog(run)) << run.text();
        // The library lacking the name was opened, and stays so until unload.
        EXPECT_TRUE(run.has(std::string("event open ") + c.file)) << run.text();
        EXPECT_FALSE(run.has(std::string("event open ") + c.notLoaded)) << run.text();
        EXPECT_EQ(expectedReleases(run), releases(run)) << run.text();
        expectAllClosed(run);
        if (c.printed) {
            // Compares the start only, because the error text after it is not fixed by the test.
            const bool printed = std::any_of(run.lines.begin(), run.lines.end(), [&](auto& l) {
                return l.rfind(c.printed, 0) == 0;
            });
            EXPECT_TRUE(printed) << run.text();
        }
    }
}

TEST(Startup, WithoutLogLibraryNothingFails)
{
    StagedDir dir;
    dir.addStubLibraries();
    dir.addModule("a");
    const ProbeRun run = dir.run();

    ASSERT_TRUE(run.has("closed")) << run.text();
    // Log lines reach the journal through log.so, so without it there can be none, and a failure
    // would not show here.
    EXPECT_TRUE(run.events("log ").empty()) << run.text();
    // The last of the five libraries stands in for the missing log as evidence: it opens only if
    // the four before it did not end start-up.
    EXPECT_TRUE(run.has("event open libKQUKToolEvent.so")) << run.text();
    // log.so was not opened, so its release drops out of the expected list and six remain.
    EXPECT_EQ(expectedReleases(run), releases(run)) << run.text();
}

TEST(Startup, NoModuleIsNoFailure)
{
    StagedDir dir;
    dir.addLog();
    dir.addStubLibraries();
    kqtest::makeDir(dir.file("libregkeycore_dir.so")); // a directory, not a module
    const ProbeRun run = dir.run();

    ASSERT_TRUE(run.has("closed")) << run.text();
    EXPECT_TRUE(keyCoreLog(run).empty()) << run.text();
    // Opening the last library shows that start-up ran to its end with no module found.
    EXPECT_TRUE(run.has("event open libKQUKToolEvent.so")) << run.text();
}

TEST(Startup, UnusableModuleStopsStartUpBeforeTheLibraries)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*fill)(const StagedDir&);
        const char* reason; // start of the registry's own log line
    };
    const Case cases[] = {
        {"no __SetCallBackFunction", [](const StagedDir& d) { d.addModule("nocallback"); },
         "log KeyCore|Reg_Load libregkeycore_nocallback.so lacks __SetCallBackFunction"},
        {"no __ProbeDevEnumFilter", [](const StagedDir& d) { d.addModule("nofilter"); },
         "log KeyCore|Reg_Load libregkeycore_nofilter.so lacks __ProbeDevEnumFilter"},
        {"nine modules",
         [](const StagedDir& d) {
             // Copies are needed here: the loader recognises one file behind several links and
             // would load it once, whereas nine files make nine modules. The expected text stops
             // at "libregkeycore_a", so it does not matter which of them is refused.
             for (int i = 0; i < 9; ++i)
                 d.copy("libregkeycore_a" + std::to_string(i) + ".so", kctest::moduleFixture("a"));
         },
         "log KeyCore|Reg_Load libregkeycore_a"},
        {"filters over 259 characters",
         [](const StagedDir& d) {
             // The two modules exceed the length together, and the expected text stops before x or
             // y so that either may be the one named.
             d.addModule("longx");
             d.addModule("longy");
         },
         "log KeyCore|Reg_Load libregkeycore_long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StagedDir dir;
        dir.addLog();
        dir.addStubLibraries();
        c.fill(dir);
        const ProbeRun run = dir.run();

        ASSERT_TRUE(run.has("closed")) << run.text();
        const std::vector<std::string> log = keyCoreLog(run);
        // Exactly two lines: the registry's reason, then the general failure. The size is asserted
        // first because both entries are indexed below.
        ASSERT_EQ(2u, log.size()) << run.text();
        EXPECT_EQ(0u, log[0].rfind(c.reason, 0)) << run.text();
        EXPECT_EQ("log KeyCore|Reg_Load failed", log[1]) << run.text();
        // Modules are loaded ahead of the libraries, so after this failure not one of the five may
        // have been opened.
        for (const std::string& lib : kStartupLibraries)
            EXPECT_FALSE(run.has("event open " + lib)) << run.text();
        // Modules opened before the failure, and log.so, must still be closed by the end.
        expectAllClosed(run);
    }
}

} // namespace
