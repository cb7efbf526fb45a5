// Start-up of the built module in directories assembled per test, each run in
// a process of its own (v34_probe); the staged logging library writes the
// module's lines to standard error through a log.ini beside it.
#include "tests/clientlibs/TestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/StagedTree.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// link() joins this directly to a file name, so it has to end with a path separator.
const std::string kStage = kqtest::StagedTree::libDir();

/// The libraries the module binds at start-up, in that order, and the
/// configuration file the auxiliary library reads for it.
const std::vector<std::string> kPieces = {
    "libkqalg.so", "libaux.so", "VoraxSafe.ini", "libkquiapi.so", "libKQUKToolEvent.so",
};

// What one probe process printed, split into lines; run() fills it and the tests only search it.
struct ProbeRun {
    std::vector<std::string> lines;

    // Compares whole lines, trailing blanks included: "cos " matches only a line with nothing
    // after the blank, not "cos V3".
    bool has(const std::string& line) const
    {
        for (const std::string& l : lines)
            if (l == line)
                return true;
        return false;
    }
    /// The texts of the module's log lines, in order.
    std::vector<std::string> moduleLog() const
    {
        // Everything up to and including the tag is cut off, so whatever the logging library puts
        // before it does not matter: "x Keycore_Reg: LoadLib_Alg failed" yields "LoadLib_Alg
        // failed". Lines without the tag are the probe's own and are left out.
        const std::string tag = " Keycore_Reg: ";
        std::vector<std::string> out;
        for (const std::string& l : lines) {
            const size_t at = l.find(tag);
            if (at != std::string::npos)
                out.push_back(l.substr(at + tag.size()));
        }
        return out;
    }
    std::string text() const
    {
        std::string out;
        for (const std::string& l : lines)
            out += "  " + l + "\n";
        return out;
    }
};

// A scratch directory holding the module and what every test needs beside it. The start-up
// libraries are left to each test, so that one can be withheld.
class ModuleDir
{
public:
    ModuleDir() : m_dir("kqv34")
    {
        link("libregkeycore_v34.so");
        link("LineProtect.ini");
        link("log.so");
        // moduleLog() depends on this setting: the module's lines reach the probe's captured
        // output through standard error.
        kqtest::writeFile(m_dir / "log.ini", "file = stderr\n");
    }

    void link(const std::string& name) const
    {
        // symlink() refuses a name that already exists, so linking a piece twice throws. It does
        // not check the target: a file missing from the stage leaves a dangling link that shows
        // only when the probe runs.
        if (symlink((kStage + name).c_str(), (m_dir / name).c_str()) != 0)
            throw std::runtime_error("symlink " + name);
    }
    void write(const std::string& name, const std::string& text) const
    {
        kqtest::writeFile(m_dir / name, text);
    }
    // Takes away the link itself, never the staged file behind it.
    void remove(const std::string& name) const { unlink((m_dir / name).c_str()); }

    ProbeRun run() const
    {
        const kqtest::ProgramRun probe = kqtest::runProgram({V34_PROBE, m_dir.path()});
        // Only a probe that could not be run throws; other failures are kept as output for the
        // test to judge.
        if (probe.status == -1)
            throw std::runtime_error(std::string("cannot run ") + V34_PROBE);
        ProbeRun result;
        std::istringstream output(probe.output);
        std::string line;
        while (std::getline(output, line)) {
            // Lines may end in CR LF; without this the exact comparison in has() would miss them.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            result.lines.push_back(line);
        }
        // Added last, so that text() shows it below the output in a failure message.
        if (probe.status != 0)
            result.lines.push_back("probe failed");
        return result;
    }

private:
    kqtest::ScratchDir m_dir;
};

// Nothing follows the blank: the log shows an empty filter. The blank must stay, as the log is
// compared exactly.
const std::string kFilterLine = "__ProbeDevEnumFilter: pszFilter = ";
const std::string kProbeLine = "__ProbeDevRef: szDevName = KQTOKENSERVERV5 USB CD-ROM 00 00";

TEST(Startup, BindsItsLibrariesAndServesDevices)
{
    ModuleDir dir;
    for (const std::string& piece : kPieces)
        dir.link(piece);
    const ProbeRun run = dir.run();

    ASSERT_TRUE(run.has("closed")) << run.text();
    // The whole log is compared, so an extra, missing or reordered line fails too.
    EXPECT_EQ((std::vector<std::string>{"Reg KeyCoreInit successed", kFilterLine, kProbeLine}),
              run.moduleLog())
        << run.text();
    EXPECT_TRUE(run.has("filter KQK_VMK:USB CD-ROM")) << run.text();
    EXPECT_TRUE(run.has("probe 1")) << run.text();
    EXPECT_TRUE(run.has("cos V3")) << run.text();
    EXPECT_TRUE(run.has("provider KQ USBKey Provider")) << run.text();
    EXPECT_TRUE(run.has("pin 123456")) << run.text();
    EXPECT_TRUE(run.has("showinfo 0=DisplayKeyR61.gif|1=300|2=300|")) << run.text();
}

TEST(Startup, FirstMissingPieceEndsStartUp)
{
    // Runs parallel to kPieces: entry 2 belongs to VoraxSafe.ini. A change to the order there has
    // to be made here as well.
    const char* const failures[] = {
        "LoadLib_Alg failed", "LoadLib_Aux failed", "AuxLoadVoraxSafeIni failed",
        "LoadLib_UI failed", "LoadLib_KQUKToolEvent failed",
    };
    for (size_t missing = 0; missing < kPieces.size(); ++missing) {
        SCOPED_TRACE(kPieces[missing]);
        ModuleDir dir;
        // All later pieces are present, yet the log must hold a single failure in place of the
        // success line.
        for (size_t i = 0; i < kPieces.size(); ++i)
            if (i != missing)
                dir.link(kPieces[i]);
        const ProbeRun run = dir.run();

        ASSERT_TRUE(run.has("closed")) << run.text();
        EXPECT_EQ((std::vector<std::string>{failures[missing], kFilterLine, kProbeLine}),
                  run.moduleLog())
            << run.text();
        // The device is served all the same; without the configuration record
        // the handle gets no COS version and no provider name.
        EXPECT_TRUE(run.has("probe 1")) << run.text();
        // VoraxSafe.ini is piece 2. With piece 0, 1 or 2 missing, start-up ends before the
        // configuration is loaded; with 3 or 4 missing it is already there.
        const bool configured = missing > 2;
        EXPECT_TRUE(run.has(configured ? "cos V3" : "cos ")) << run.text();
        EXPECT_TRUE(run.has(configured ? "provider KQ USBKey Provider" : "provider "))
            << run.text();
        EXPECT_TRUE(run.has("pin 123456")) << run.text();
    }
}

TEST(Startup, DefaultUserPinFromTheModuleSettings)
{
    struct Case {
        const char* text;
        const char* pinLine;
        std::vector<std::string> log;
    };
    // The second value has two digits, so 123456 stays and the complaint precedes the success
    // line. That complaint also shows the key is found without a section header.
    const Case cases[] = {
        {"[regkeycore_v34]\nDefaultUserPIN = 654321\n", "pin 654321",
         {"Reg KeyCoreInit successed", kFilterLine, kProbeLine}},
        {"DefaultUserPIN = 12\n", "pin 123456",
         {"regkeycore_v34.ini: DefaultUserPIN is not 6 digits, default kept",
          "Reg KeyCoreInit successed", kFilterLine, kProbeLine}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ModuleDir dir;
        for (const std::string& piece : kPieces)
            dir.link(piece);
        // ModuleDir does not link this file by itself, so tests that neither write nor link it see
        // the built-in PIN.
        dir.write("regkeycore_v34.ini", c.text);
        const ProbeRun run = dir.run();
        ASSERT_TRUE(run.has("closed")) << run.text();
        EXPECT_TRUE(run.has(c.pinLine)) << run.text();
        EXPECT_EQ(c.log, run.moduleLog()) << run.text();
    }
}

TEST(Startup, InstalledSettingsHoldTheBuiltInDefault)
{
    ModuleDir dir;
    for (const std::string& piece : kPieces)
        dir.link(piece);
    dir.link("regkeycore_v34.ini");
    const ProbeRun run = dir.run();
    ASSERT_TRUE(run.has("closed")) << run.text();
    EXPECT_TRUE(run.has("pin 123456")) << run.text();
    // Three lines are the start-up result, the filter and the probe; a complaint about the
    // settings would make a fourth.
    EXPECT_EQ(3u, run.moduleLog().size()) << run.text();
}

TEST(Startup, LineProtectionNeedsTheInstalledSettings)
{
    struct Case {
        const char* name;
        const char* text; // null: the installed file; "": no file
        const char* lineResult;
        const char* logged; // the start-up's complaint, null for none
    };
    const Case cases[] = {
        {"installed", nullptr, "line 0 mode 1", nullptr},
        {"missing", "", "line 5 mode 0", "LineProtect.ini: cannot read"},
        {"malformed", "[scrambler]\ndes3_mk = 00\n", "line 5 mode 0", "LineProtect.ini: line 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleDir dir;
        for (const std::string& piece : kPieces)
            dir.link(piece);
        if (c.text != nullptr) {
            // The constructor's link has to go first, or writing under that name could reach
            // through it to the staged file.
            dir.remove("LineProtect.ini");
            if (*c.text != '\0')
                dir.write("LineProtect.ini", c.text);
        }
        const ProbeRun run = dir.run();
        ASSERT_TRUE(run.has("closed")) << run.text();
        EXPECT_TRUE(run.has(c.lineResult)) << run.text();
        // Keys without line protection are served all the same.
        EXPECT_TRUE(run.has("probe 1")) << run.text();
        const std::vector<std::string> log = run.moduleLog();
        if (c.logged == nullptr) {
            EXPECT_EQ(3u, log.size()) << run.text();
        } else {
            // Five lines are the complaint, the usual three and the refusal at the end. This must
            // be an ASSERT, because entries 0 and 4 are indexed below.
            ASSERT_EQ(5u, log.size()) << run.text();
            EXPECT_NE(std::string::npos, log[0].find(c.logged)) << run.text();
            EXPECT_NE(std::string::npos, log[0].find("keys with line protection are refused"))
                << run.text();
            EXPECT_EQ("__LineProtect_Init: line protection mode 1 without its settings "
                      "(LineProtect.ini)",
                      log[4]);
        }
    }
}

} // namespace
