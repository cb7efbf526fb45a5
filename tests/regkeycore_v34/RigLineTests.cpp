// Protected lines end to end: simulated keys of the three protected kinds
// on the rig, the staged token manager with this module in this process and
// in two more processes, the staged daemon and pcscd between them. What
// each key received is read from its own log.
#include "keycore/device/SlotInfo.h"
#include "tests/rig/support/Rig.h"
#include "tests/rig/support/RigEnvironment.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonEnvironment.h"
#include "tests/support/LoggingTree.h"
#include "tests/support/StagedTree.h"
#include "tests/support/TextFile.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kqtest::ReadText;

const std::string kDaemon = kqtest::StagedTree::pcscDir() + "KQTokenServer_kmpv";

/// The initialised key with another model string and extra settings lines.
std::string KeyOf(const std::string& model, const std::string& extra = "")
{
    std::string settings = ReadText(KQ_V34_KEY_SETTINGS);
    const size_t at = settings.find("model = ");
    settings.replace(at, settings.find('\n', at) - at, "model = " + model);
    return settings + extra;
}

enum Key { kG72 = 1, kF71 = 2, kD71 = 3, kForeign = 4, kH71 = 5 };
// The F71 key's line key bytes, so that the test can look for them in the log.
const char kF71LineKey[] = "8A3F0C5D7E19B2A4C6D8E0F1123456789ABCDEF00FEDCBA9876543210A1B2C3D";

auto* const rigEnvironment = ::testing::AddGlobalTestEnvironment(new kqtest::RigEnvironment({
    {kG72, "", KeyOf("KQKMPV3 G72 USB Key")},
    {kF71, "", KeyOf("KQKMPV3 F71 USB Key", std::string("line_key = ") + kF71LineKey + "\n")},
    {kD71, "", KeyOf("KQKMPV3 D71 USB Key")},
    {kH71, "", KeyOf("KQKMPV3 H71 USB Key")},
    // A key whose genuineness key is not the installation's.
    {kForeign, "", KeyOf("KQKMPV3 G72 USB Key", "genuineness_key = " KQ_FOREIGN_GENUINENESS_KEY "\n")},
}));
auto* const daemonEnvironment =
    ::testing::AddGlobalTestEnvironment(new kqtest::DaemonEnvironment(kDaemon));

/// The key's log lines of the commands it received, from line @p from on.
std::vector<std::string> ApduLines(Key key, size_t from = 0)
{
    std::vector<std::string> out;
    std::istringstream log(ReadText(kqtest::RigEnvironment::rig().keyFile(key, "log")));
    std::string line;
    for (size_t n = 0; std::getline(log, line);) {
        if (line.find("apdu ") == std::string::npos)
            continue;
        if (n++ >= from)
            out.push_back(line);
    }
    return out;
}

size_t CountOf(const std::vector<std::string>& lines, const std::string& header)
{
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find("apdu " + header) != std::string::npos && l.find("-> 9000") != std::string::npos;
    });
}

std::string ReaderOf(Key key)
{
    return kqtest::RigEnvironment::rig().readerFor(kqtest::Rig::defaultSerial(key));
}

/// The staged token manager in this process, logging to a tree of its own.
class LineRig : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_tree = new kqtest::LoggingTree;
        s_lib = dlopen((s_tree->libDir() + "libkeycore.so").c_str(), RTLD_NOW);
        ASSERT_NE(s_lib, nullptr) << dlerror();
        // The library stays loaded: unloading it would end the service client
        // under the daemon reaper's feet.
    }

    void SetUp() override
    {
        ASSERT_NE(s_lib, nullptr);
        bind(establish, "NDEstablishContext");
        bind(openByName, "NDOpenByName");
        bind(close, "NDClose");
        bind(fileSize, "KQGetFileSize");
        bind(writeFile, "KQWriteFile");
        bind(readFile, "KQReadFile");
        ASSERT_EQ(establish(&context), 0UL);
    }

    long Open(Key key)
    {
        long hDev = 0;
        EXPECT_EQ(openByName(context, ReaderOf(key).c_str(), &hDev), 0UL) << "key " << key;
        return hDev;
    }

    /// Writes 8 bytes to file 0C80 at @p offset and reads them back.
    void WriteAndReadBack(long hDev, unsigned long offset)
    {
        ASSERT_EQ(fileSize(hDev, 0x3F12, nullptr, nullptr), 0UL);
        unsigned char written[8];
        for (unsigned i = 0; i < sizeof written; ++i)
            written[i] = static_cast<unsigned char>(0xA0 + offset + i);
        ASSERT_EQ(writeFile(hDev, 0x0C80, offset, written, sizeof written), 0UL);
        unsigned char read[8] = {};
        unsigned long len = sizeof read;
        ASSERT_EQ(readFile(hDev, 0x0C80, offset, read, &len), 0UL);
        EXPECT_EQ(std::string(read, read + len), std::string(written, written + sizeof written));
    }

    template <typename Fn>
    void bind(Fn& fn, const char* name)
    {
        fn = reinterpret_cast<Fn>(dlsym(s_lib, name));
        ASSERT_NE(fn, nullptr) << name;
    }

    static kqtest::LoggingTree* s_tree;
    static void* s_lib;
    unsigned long context = 0;
    unsigned long (*establish)(unsigned long*) = nullptr;
    unsigned long (*openByName)(unsigned long, const char*, long*) = nullptr;
    unsigned long (*close)(long) = nullptr;
    unsigned long (*fileSize)(long, unsigned long, unsigned long*, unsigned long*) = nullptr;
    unsigned long (*writeFile)(long, unsigned long, unsigned long, unsigned char*, unsigned long) =
        nullptr;
    unsigned long (*readFile)(long, unsigned long, unsigned long, unsigned char*, unsigned long*) =
        nullptr;
};
kqtest::LoggingTree* LineRig::s_tree = nullptr;
void* LineRig::s_lib = nullptr;

/// One more process on a key (line_rig_client).
struct Client {
    explicit Client(Key key, unsigned long offset)
        : process({KQ_LINE_RIG_CLIENT, kqtest::StagedTree::libDir(), ReaderOf(key),
                   std::to_string(offset)},
                  kqtest::ChildOptions::piped())
    {
    }
    /// Its next report; what the libraries print while they load is skipped.
    std::string next()
    {
        std::string line;
        while (process.readLine(line) && line.rfind("dlopen ", 0) == 0) {
        }
        return line;
    }
    kqtest::ChildProcess process;
};

TEST_F(LineRig, AG72KeyServesTwoProcessesOnLinesOfTheirOwn)
{
    const size_t before = ApduLines(kG72).size();
    Client first(kG72, 0);
    Client second(kG72, 8);
    const std::string firstLine = first.next();
    const std::string secondLine = second.next();
    ASSERT_EQ(firstLine.rfind("line ", 0), 0u) << firstLine;
    ASSERT_EQ(secondLine.rfind("line ", 0), 0u) << secondLine;
    EXPECT_NE(firstLine, "line 0");
    EXPECT_NE(firstLine, secondLine) << "each process has a line of its own";
    EXPECT_EQ(first.next(), "io ok");
    EXPECT_EQ(second.next(), "io ok");
    EXPECT_EQ(CountOf(ApduLines(kG72, before), "80EF0201"), 2u) << "two negotiations";

    // Both lines are open together; each process releases its own.
    first.process.writeLine("close");
    second.process.writeLine("close");
    EXPECT_EQ(first.next(), "closed 0x0");
    EXPECT_EQ(second.next(), "closed 0x0");
    EXPECT_TRUE(first.process.wait());
    EXPECT_TRUE(second.process.wait());
    EXPECT_EQ(CountOf(ApduLines(kG72, before), "80EF0300"), 2u) << "two releases";
}

TEST_F(LineRig, HandlesOfOneProcessShareItsLineUntilTheLastClose)
{
    const size_t before = ApduLines(kG72).size();
    const long first = Open(kG72);
    ASSERT_NE(first, 0);
    const long second = Open(kG72);
    ASSERT_NE(second, 0);
    EXPECT_EQ(reinterpret_cast<_SlotInfo*>(first)->bLineID,
              reinterpret_cast<_SlotInfo*>(second)->bLineID);
    WriteAndReadBack(second, 16);
    auto lines = ApduLines(kG72, before);
    EXPECT_EQ(CountOf(lines, "80EF0201"), 1u) << "one negotiation";

    EXPECT_EQ(close(first), 0UL);
    EXPECT_EQ(CountOf(ApduLines(kG72, before), "80EF0300"), 0u) << "released with a handle left";
    WriteAndReadBack(second, 24);
    EXPECT_EQ(close(second), 0UL);
    EXPECT_EQ(CountOf(ApduLines(kG72, before), "80EF0300"), 1u) << "the last close releases";
}

TEST_F(LineRig, ScrambledKeysServeFiles)
{
    for (Key key : {kF71, kD71, kH71}) {
        SCOPED_TRACE(key);
        const size_t before = ApduLines(key).size();
        const long hDev = Open(key);
        ASSERT_NE(hDev, 0);
        EXPECT_NE(reinterpret_cast<_SlotInfo*>(hDev)->ullLineProtectMode, 0U);
        WriteAndReadBack(hDev, 32);
        EXPECT_EQ(close(hDev), 0UL);
        const auto lines = ApduLines(key, before);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("apdu 00B0") != std::string::npos && l.find("protected") != std::string::npos;
        })) << "the reads went protected";
    }
}

TEST_F(LineRig, AKeyThatIsNotGenuineIsRefusedAfterItsSignature)
{
    const size_t before = ApduLines(kForeign).size();
    long hDev = 0;
    EXPECT_EQ(openByName(context, ReaderOf(kForeign).c_str(), &hDev), 0x30UL);
    EXPECT_EQ(hDev, 0);
    const auto lines = ApduLines(kForeign, before);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("apdu 80EF0101"), std::string::npos)
        << "nothing after the signature was sent: " << lines.back();
}

// Runs last in this program: the log holds every protected session above.
TEST_F(LineRig, TheLogHoldsNoKeyMaterial)
{
    const long hDev = Open(kF71);
    ASSERT_NE(hDev, 0);
    WriteAndReadBack(hDev, 40);
    EXPECT_EQ(close(hDev), 0UL);

    std::string log = s_tree->logText();
    ASSERT_NE(log.find("NDTransmit"), std::string::npos) << "the log was written";
    std::transform(log.begin(), log.end(), log.begin(), [](unsigned char c) { return std::toupper(c); });
    // The F71 key's line key bytes, and the installation's scrambler values.
    std::vector<std::string> secrets = {std::string(kF71LineKey).substr(0, 16),
                                        std::string(kF71LineKey).substr(32, 16)};
    std::istringstream ini(ReadText(kqtest::StagedTree::libDir() + "LineProtect.ini"));
    for (std::string line; std::getline(ini, line);) {
        if (line.rfind("rc4_key_array", 0) == 0 || line.rfind("des3_mk", 0) == 0) {
            std::string hex;
            for (char c : line.substr(line.find('=') + 1))
                if (std::isxdigit(static_cast<unsigned char>(c)))
                    hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            secrets.push_back(hex.substr(0, 16));
        }
    }
    for (const std::string& secret : secrets)
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " is in the log";
    // The data written under protection stays out of the APDU log.
    EXPECT_EQ(log.find("C8C9CACBCCCDCECF"), std::string::npos);
}

} // namespace
