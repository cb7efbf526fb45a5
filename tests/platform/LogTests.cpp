// log.so: every conversion, the line layout and the settings of log.ini.
// Each test loads its own copy of the library from a scratch directory, so
// that each reads its own log.ini.
#include "common/loglibfun.h"

#include "tests/platform/PlatformTestSupport.h"

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cwchar>
#include <functional>
#include <sstream>

using namespace pftest;

namespace {

// File names are appended to this directly, so it has to end in a slash.
const std::string kStageLib = StagedTree::libDir();

// The token records as the token API lays them out.
struct FileInfo {
    unsigned long dwFID;
    uint32_t dwFileType;
    unsigned long dwFileSize;
    unsigned long dwReadRight;
    unsigned long dwWriteRight;
};
// Its size, padding included, is the stride at which %.2q steps from one record to the next.
struct ObjectIndex {
    unsigned long dwFID;
    uint8_t bType;
};
// The ConversionsAndExtensions case shows how the first slots print: sign[0], sign[1] and sign[2]
// appear as PriKey, PubKey and CertFile.
struct ContainerInfo {
    uint64_t index;
    uint32_t state, signAlg, exchangeAlg;
    uint16_t present[6];
    uint64_t sign[6];
    uint64_t exchange[6];
    uint16_t type;
};

// A test calls load() once, logs through the bound pointers and reads the file back while the
// library is still loaded. Each line must therefore have reached the file by the time the logging
// call returns.
class LogLibrary : public ::testing::Test
{
protected:
    void TearDown() override
    {
        if (m_handle)
            dlclose(m_handle);
    }

    /// Copies log.so into the scratch directory with @p settings as log.ini
    /// (none when null) and binds it.
    void load(const char* settings)
    {
        copyFile(kStageLib + "log.so", m_dir / "log.so");
        // The settings are written before the library is opened, so they are in place whenever it
        // reads them.
        if (settings)
            writeFile(m_dir / "log.ini", settings);
        m_handle = dlopen((m_dir / "log.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, m_handle) << dlerror();
        m_logA = reinterpret_cast<PFN_LogA>(dlsym(m_handle, "LogA"));
        m_logW = reinterpret_cast<PFN_LogW>(dlsym(m_handle, "LogW"));
        ASSERT_NE(nullptr, m_logA);
        ASSERT_NE(nullptr, m_logW);
    }

    // Only the expected place of the log: the settings given to load() have to name it.
    std::string logPath() const { return m_dir / "out.log"; }

    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        std::istringstream in(readText(logPath()));
        std::string line;
        while (std::getline(in, line))
            out.push_back(line);
        return out;
    }

    /// The text of the last line, after "tag: ".
    std::string lastText() const
    {
        // Reads the whole file again on each call, so it sees the line just logged. The "<no
        // line>" text keeps an empty log apart from a line whose text is empty, as the null format
        // case produces.
        const std::vector<std::string> all = lines();
        if (all.empty())
            return "<no line>";
        const std::string& line = all.back();
        // The search starts at the bracket that closes the pid and tid and takes the first ": "
        // after it, which ends the tag. "[12:12] T: 100%" gives "100%", and a later ": " inside
        // the text does no harm.
        const auto colon = line.find(": ", line.find(']'));
        return colon == std::string::npos ? line : line.substr(colon + 2);
    }

    ScratchDir m_dir;
    void* m_handle = nullptr;
    PFN_LogA m_logA = nullptr;
    PFN_LogW m_logW = nullptr;
};

TEST_F(LogLibrary, ConversionsAndExtensions)
{
    load(("file = " + logPath() + "\n").c_str());
    const unsigned char bytes[] = {0x00, 0x1F, 0xA0, 0xFF};
    const unsigned long values[] = {1, 0x2A, 0x90000000UL};
    // The members hold different values so that two fields printed in each other's place would be
    // noticed.
    const FileInfo file{0x2001, 0x11, 256, 0xF0, 0x0F};
    const ObjectIndex objects[2] = {{0x2001, 3}, {0x2005, 0x7F}};
    ContainerInfo container{};
    container.index = 1;
    container.state = 2;
    container.signAlg = 10;
    container.present[0] = container.present[1] = container.present[2] = 1;
    container.sign[0] = 1;
    container.sign[1] = 2;
    container.sign[2] = 0xD40;
    container.type = 0x20;

    // The call is stored as a function because each row passes its own number and types of
    // variable arguments, which a table of plain values could not hold.
    struct Case {
        const char* what;
        std::function<void(PFN_LogA)> call;
        std::string expected;
    };
    // Some expected values come from narrowing: 70000 as %hd is 70000 - 65536 = 4464, and 300 as
    // %hhu is 300 - 256 = 44. 1.005 prints as 1.00 because the nearest double lies just below it.
    // %B and %v take a pointer and a count, and use up both even when they print nothing. %q
    // prints one record unless a precision gives the number. After an unknown conversion the
    // argument sizes are unknown, so the rest is copied literally.
    const Case cases[] = {
        {"integers", [](PFN_LogA f) { f("T", 0, 0, "%d %i %u %x %X %o", -5, 7, 4000000000u, 0xbeef, 0xbeef, 8); },
         "-5 7 4000000000 beef BEEF 10"},
        {"lengths", [](PFN_LogA f) { f("T", 0, 0, "%ld %lu %lld %llx %hd %hhu %zu", -1L, 0xFFFFFFFFFFUL, -2LL, 0x1234567890ULL, 70000, 300, size_t(9)); },
         "-1 1099511627775 -2 1234567890 4464 44 9"},
        {"width, precision and flags", [](PFN_LogA f) { f("T", 0, 0, "[%5d|%-5d|%05.1f|%+d|%#x|%*d|%.*s]", 42, 42, 3.14159, 3, 255, 4, 7, 2, "abc"); },
         "[   42|42   |003.1|+3|0xff|   7|ab]"},
        {"strings and characters", [](PFN_LogA f) { f("T", 0, 0, "%s %s %c %%", "text", static_cast<const char*>(nullptr), 'Z'); },
         "text (null) Z %"},
        {"wide text", [](PFN_LogA f) { f("T", 0, 0, "%ls|%lc", L"caf\u00e9", static_cast<wint_t>(L'\u4e2d')); },
         "caf\xc3\xa9|\xe4\xb8\xad"},
        {"floating point", [](PFN_LogA f) { f("T", 0, 0, "%.2f %e %g %Lf", 1.005, 12345.0, 0.5, 2.5L); },
         "1.00 1.234500e+04 0.5 2.500000"},
        {"bytes", [&](PFN_LogA f) { f("T", 0, 0, "apdu=%B sw=%04X", bytes, 4, 0x9000); },
         "apdu=001FA0FF sw=9000"},
        {"no bytes", [&](PFN_LogA f) { f("T", 0, 0, "[%B][%B][%B] after", static_cast<const unsigned char*>(nullptr), 4, bytes, 0, bytes, -3); },
         "[][][] after"},
        {"values", [&](PFN_LogA f) { f("T", 0, 0, "%v %v", values, 3, static_cast<const unsigned long*>(nullptr), 2); },
         "[0x1,0x2A,0x90000000] "},
        {"file information", [&](PFN_LogA f) { f("T", 0, 0, "%r", &file); },
         "{FID=0x2001,Type=0x11,Size=256,Read=0xF0,Write=0xF}"},
        {"object index list", [&](PFN_LogA f) { f("T", 0, 0, "%q %.2q %q", objects, objects, static_cast<const ObjectIndex*>(nullptr)); },
         "[{FID=0x2001,Type=3}] [{FID=0x2001,Type=3},{FID=0x2005,Type=127}] (null)"},
        {"container information", [&](PFN_LogA f) { f("T", 0, 0, "%p", &container); },
         "{Index=1,State=2,Type=0x20,Sign={Alg=10,Key=1,Cert=1,PriKey=0x1,PubKey=0x2,CertFile=0xD40,"
         "PriObj=0x0,PubObj=0x0,CertObj=0x0},Exch={Alg=0,Key=0,Cert=0,PriKey=0x0,PubKey=0x0,"
         "CertFile=0x0,PriObj=0x0,PubObj=0x0,CertObj=0x0}}"},
        {"%n writes nothing", [](PFN_LogA f) { int n = 77; f("T", 0, 0, "a%nb", &n); EXPECT_EQ(77, n); },
         "ab"},
        {"unknown conversion stops reading arguments", [](PFN_LogA f) { f("T", 0, 0, "%d %k %s", 1, "never read"); },
         "1 %k %s"},
        {"format ending in %", [](PFN_LogA f) { f("T", 0, 0, "100%", 1); }, "100%"},
        {"null format", [](PFN_LogA f) { f("T", 0, 0, nullptr); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one growing file. A call that wrote no line would leave the previous
        // case's text as the last one, and the comparison would show it.
        c.call(m_logA);
        EXPECT_EQ(c.expected, lastText());
    }
}

// Logs one line through each entry point and expects the same layout and narrow text in the file
// from both.
TEST_F(LogLibrary, LineLayoutAndWideTwin)
{
    load(("file = " + logPath() + "\n").c_str());
    m_logA("KeyCore", 0, 0, "Enter NDOpen hContext=0x%x", 0x10);
    // In a wide format %ls takes wide text while a plain %s still takes narrow text, as in
    // wprintf.
    m_logW(L"UI", 0, 0, L"%ls=%d %s", L"tries", 3, "narrow");
    const std::vector<std::string> all = lines();
    ASSERT_EQ(2u, all.size());
    // "YYYY-MM-DD HH:MM:SS.mmm [pid:tid] tag: text"
    const std::string pid = "[" + std::to_string(getpid()) + ":";
    for (const std::string& line : all) {
        SCOPED_TRACE(line);
        ASSERT_GT(line.size(), 24u);
        // The timestamp is 23 characters and a space. The pid is compared right after it; the tid
        // is left unchecked.
        EXPECT_TRUE(hasShape(line.substr(0, 24), "9999-99-99 99:99:99.999 "));
        EXPECT_EQ(pid, line.substr(24, pid.size()));
    }
    const auto body = [](const std::string& line) { return line.substr(line.find("] ") + 2); };
    EXPECT_EQ("KeyCore: Enter NDOpen hContext=0x10", body(all[0]));
    EXPECT_EQ("UI: tries=3 narrow", body(all[1]));
}

// 70000 bytes exceed the limit of 65536. The text is then two hex digits for each of the 65536
// bytes plus three dots, 131075 characters in all.
TEST_F(LogLibrary, LongDumpIsCut)
{
    load(("file = " + logPath() + "\n").c_str());
    std::vector<unsigned char> big(70000, 0xAB);
    m_logA("T", 0, 0, "%B", big.data(), static_cast<int>(big.size()));
    const std::string text = lastText();
    EXPECT_EQ(2u * 65536 + 3, text.size());
    EXPECT_EQ("...", text.substr(text.size() - 3));
}

// Opens its own copy for each setting instead of using load(), because each case needs a fresh
// directory with its own log.ini, or none.
TEST_F(LogLibrary, SilentWithoutSettingsOrWhenOff)
{
    const char* silent[] = {nullptr, "file = off\n", "# only a comment\n", "file =\n"};
    for (const char* settings : silent) {
        SCOPED_TRACE(settings ? settings : "no log.ini");
        ScratchDir dir;
        copyFile(kStageLib + "log.so", dir / "log.so");
        if (settings)
            writeFile(dir / "log.ini", settings);
        void* h = dlopen((dir / "log.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, h);
        auto logA = reinterpret_cast<PFN_LogA>(dlsym(h, "LogA"));
        logA("T", 0, 0, "dropped %d", 1);
        dlclose(h);
        // grep removes the two files the test put there, so a lone newline means that nothing else
        // was created. The closing echo supplies that newline and also makes the command succeed,
        // since grep reports failure when it prints no line. The library is closed first, so
        // anything written on closing would count too.
        EXPECT_EQ("\n", run("ls -A " + dir.path() + " | grep -v -e log.so -e log.ini; echo"));
    }
}

// The later key replaces the earlier "off", unlike VoraxSafe.ini, where a repeated key makes the
// file invalid. The relative name is resolved against the library's directory, not the working
// directory of the test run.
TEST_F(LogLibrary, RelativePathIsBesideTheLibraryAndLaterKeyWins)
{
    load("file = off\nfile = relative.log\n");
    m_logA("T", 0, 0, "here");
    EXPECT_NE(std::string::npos, readText(m_dir / "relative.log").find("T: here"));
}

// The link stands at the log path before the library is loaded, so opening that path in the
// ordinary way would follow it and change the target.
TEST_F(LogLibrary, NeverWritesThroughALink)
{
    ScratchDir other;
    const std::string target = other / "victim";
    writeFile(target, "unchanged");
    ASSERT_EQ(0, symlink(target.c_str(), logPath().c_str()));
    load(("file = " + logPath() + "\n").c_str());
    m_logA("T", 0, 0, "must not land");
    EXPECT_EQ("unchanged", readText(target));
}

// Passes if both calls return: the parent directory does not exist, so there is no file to
// inspect.
TEST_F(LogLibrary, UnwritablePlaceDropsLines)
{
    load("file = /nonexistent-kq-dir/x.log\n");
    m_logA("T", 0, 0, "dropped");
    m_logW(L"T", 0, 0, L"dropped");
}

} // namespace
