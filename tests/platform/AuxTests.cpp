// The auxiliary library: the configuration record read from VoraxSafe.ini,
// container names, the certificate store and the log line.
#include "common/auxlibfun.h"
#include "tests/platform/PlatformTestSupport.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

using namespace pftest;

namespace {

// File names are appended to this directly, so it has to end in a slash.
const std::string kStageLib = StagedTree::libDir();

// Reads by byte offset instead of by member name, so a member moved in KQConfig fails the test
// even where code compiled against the changed header would still agree with itself. memcpy avoids
// any alignment or aliasing assumption.
uint32_t wordAt(const KQConfig* record, size_t offset)
{
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(record) + offset, sizeof v);
    return v;
}

// The library stays bound for the whole suite, so records already read and the configuration
// loaded last carry over from one test to the next. A test that needs a fresh read uses a
// directory of its own, and one that needs a certificate store loads its configuration first.
class Aux : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(1u, LoadLib_Aux(0, kStageLib.c_str())); }
    static void TearDownTestSuite() { FreeLib_Aux(); }

    /// A directory holding VoraxSafe.ini with @p text.
    std::string configDir(const std::string& text)
    {
        // The directory is owned by the fixture and so exists until the test ends, not just until
        // this method returns. The returned path ends in a slash; one test removes it on purpose.
        m_dirs.push_back(std::make_unique<ScratchDir>());
        writeFile(*m_dirs.back() / "VoraxSafe.ini", text);
        return m_dirs.back()->path() + "/";
    }

    // Held through pointers so that a growing vector moves only the pointers and leaves the
    // directories themselves in place.
    std::vector<std::unique_ptr<ScratchDir>> m_dirs;
};

TEST_F(Aux, RecordCarriesEveryFieldAtItsOffset)
{
    // The text also exercises the syntax: a comment line, a comment after a value, a key in lower
    // case, and spaces around keys and values. The name must come out as "Test Provider", without
    // the blanks that precede the semicolon.
    const std::string dir = configDir("; test configuration\n"
                                      "[VoraxSafe]\n"
                                      "Name = Test Provider  ; trailing comment\n"
                                      "MinPinLen=4\n"
                                      "  maxpinlen  =  12  \n"
                                      "PinCacheMode = 2\n"
                                      "ContainerCount = 5\n"
                                      "DataObjectCount = 10\n"
                                      "UIFlag = 1\n");
    const KQConfig* c = AuxLoadVoraxSafeIni(dir.c_str());
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ("Test Provider", reinterpret_cast<const char*>(c));
    EXPECT_EQ(4u, wordAt(c, 260));
    EXPECT_EQ(12u, wordAt(c, 264));
    EXPECT_EQ(2u, wordAt(c, 272));
    EXPECT_EQ(5u, wordAt(c, 284));
    EXPECT_EQ(10u, wordAt(c, 288));
    EXPECT_EQ(1u, wordAt(c, 584));
    // Every other byte is zero.
    const auto* bytes = reinterpret_cast<const unsigned char*>(c);
    // Starts at the name's terminating NUL, so stale bytes in the rest of the name field count as
    // well. The excluded ranges are the six 4-byte words checked above; 268 to 271, for example,
    // lies between two of them and must be zero.
    for (size_t i = std::strlen("Test Provider"); i < sizeof(KQConfig); ++i) {
        const bool field = (i >= 260 && i < 268) || (i >= 272 && i < 276) || (i >= 284 && i < 292)
                           || (i >= 584 && i < 588);
        if (!field) {
            ASSERT_EQ(0, bytes[i]) << "byte " << i;
        }
    }
}

// Only MaxPinLen is given, with 20 instead of the installed 16, so the remaining values can come
// only from the built-in defaults.
TEST_F(Aux, MissingKeysTakeDefaultsAndDirectoryWithoutSlashWorks)
{
    std::string dir = configDir("[VoraxSafe]\nMaxPinLen = 20\n");
    // Drops the trailing slash, so the library has to put the separator before the file name
    // itself.
    dir.pop_back();
    const KQConfig* c = AuxLoadVoraxSafeIni(dir.c_str());
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ("KQ USBKey Provider", c->szName);
    EXPECT_EQ(6u, c->dwMinPinLen);
    EXPECT_EQ(20u, c->dwMaxPinLen);
    EXPECT_EQ(1u, c->dwPinCacheMode);
    EXPECT_EQ(6u, c->dwContainerCount);
    EXPECT_EQ(8u, c->dwDataObjectCount);
    EXPECT_EQ(0u, c->dwUIFlag);
}

TEST_F(Aux, InstalledFileIsReadForNullDirectory)
{
    // Null selects the directory of the staged library. Naming that directory outright must return
    // the same pointer, not merely an equal record.
    const KQConfig* c = AuxLoadVoraxSafeIni(nullptr);
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ("KQ USBKey Provider", c->szName);
    EXPECT_EQ(6u, c->dwMinPinLen);
    EXPECT_EQ(16u, c->dwMaxPinLen);
    EXPECT_EQ(c, AuxLoadVoraxSafeIni(kStageLib.c_str())) << "the same directory, the same record";
}

// A caller may keep the pointer: the second load returns the same record, still holding 7,
// although the file now says 9. An edited file is therefore not picked up by loading its directory
// again. The text also shows that the section header may be left out.
TEST_F(Aux, RecordIsReadOnceAndStaysValid)
{
    ScratchDir dir;
    writeFile(dir / "VoraxSafe.ini", "MinPinLen = 7\n");
    const KQConfig* first = AuxLoadVoraxSafeIni(dir.path().c_str());
    ASSERT_NE(nullptr, first);
    writeFile(dir / "VoraxSafe.ini", "MinPinLen = 9\n");
    const KQConfig* second = AuxLoadVoraxSafeIni(dir.path().c_str());
    EXPECT_EQ(first, second);
    EXPECT_EQ(7u, second->dwMinPinLen);
}

TEST_F(Aux, MissingOrMalformedFilesGiveNull)
{
    ScratchDir empty;
    EXPECT_EQ(nullptr, AuxLoadVoraxSafeIni(empty.path().c_str())) << "no file";
    EXPECT_EQ(nullptr, AuxLoadVoraxSafeIni("/nonexistent-kq-dir/"));
    // Puts a directory where the file is expected, so the name exists but cannot be read as text.
    mkdir((empty / "VoraxSafe.ini").c_str(), 0700);
    EXPECT_EQ(nullptr, AuxLoadVoraxSafeIni(empty.path().c_str())) << "a directory, not a file";

    // Each text breaks one rule, and the keys it omits take valid defaults, so nothing else
    // explains the null. In the min above max row, 10 and 8 are each within range and only the
    // pair is wrong. 4294967296 is 2^32, which would become 0 if cut to 32 bits.
    const char* malformed[] = {
        "MinPinLen = 6\nMinPinLen = 7\n",       // duplicate key
        "MinPinLength = 6\n",                   // unknown key
        "[Other]\nMinPinLen = 6\n",             // another section
        "MinPinLen 6\n",                        // no "="
        "MinPinLen = six\n",                    // not a number
        "MinPinLen = -1\n",                     // not a number either
        "MinPinLen = 0\n",                      // below range
        "MaxPinLen = 65\n",                     // above range
        "MinPinLen = 10\nMaxPinLen = 8\n",      // min above max
        "ContainerCount = 0\n",
        "DataObjectCount = 256\n",
        "PinCacheMode = 4294967296\n",          // above 32 bits
        "Name = \n",                            // empty name
        "Name = 0123456789012345678901234567890123456789012345678901234567890123\n", // 64
        "CertStore = relative/dir\n",
    };
    for (const char* text : malformed) {
        SCOPED_TRACE(text);
        EXPECT_EQ(nullptr, AuxLoadVoraxSafeIni(configDir(text).c_str()));
    }
    // The explicit length of 16 is needed: 14 characters of a valid line, the NUL and a newline.
    // Built from the literal alone, the string would end at the NUL and the file would be valid.
    const std::string nul("MinPinLen = 6\n\0\n", 16);
    EXPECT_EQ(nullptr, AuxLoadVoraxSafeIni(configDir(nul).c_str())) << "NUL in the text";
}

TEST_F(Aux, ContainerNamesAreFreshGuids)
{
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        char name[260];
        // Filling the buffer with non-zero bytes makes the length check below prove that the
        // function writes the terminator itself.
        std::memset(name, 'x', sizeof name);
        ASSERT_EQ(1, AuxGenContainerName(name));
        ASSERT_EQ(kContainerNameLength, std::strlen(name));
        EXPECT_TRUE(hasShape(name, "{XXXXXXXX-XXXX-4XXX-XXXX-XXXXXXXXXXXX}")) << name;
        // Index 20 is the first digit after the third hyphen, counting the opening brace as 0. Its
        // top two bits are binary 10 in variant 1, which leaves 8, 9, A and B.
        EXPECT_NE(std::string::npos, std::string("89AB").find(name[20])) << "variant 1: " << name;
        names.insert(name);
    }
    EXPECT_EQ(20u, names.size());
    EXPECT_EQ(0, AuxGenContainerName(nullptr));
}

// Registers, repeats and removes entries in the store named by the configuration loaded last, and
// looks at the directory itself to see what was kept.
TEST_F(Aux, CertificateStoreOfLastLoadedConfiguration)
{
    ScratchDir store;
    const std::string dir = configDir("CertStore = " + store.path() + "\n");
    ASSERT_NE(nullptr, AuxLoadVoraxSafeIni(dir.c_str()));

    // Not real certificates, only the smallest framing that is accepted: tag 0x30, length 3 and an
    // INTEGER. The two differ in the last byte alone, so the store has to tell entries apart by
    // their whole content.
    const Bytes cert = {0x30, 0x03, 0x02, 0x01, 0x05};
    const Bytes other = {0x30, 0x03, 0x02, 0x01, 0x06};
    EXPECT_EQ(0, AuxUnRegUserCert(cert.data(), cert.size())) << "not there yet";
    ASSERT_EQ(1, AuxRegUserCert(cert.data(), cert.size()));
    EXPECT_EQ(1, AuxRegUserCert(cert.data(), cert.size())) << "already there";
    ASSERT_EQ(1, AuxRegUserCert(other.data(), other.size()));
    // ls prints one name per line when its output is not a terminal, so counting newlines counts
    // files. Three registrations leave two files, because the repeated one reports success without
    // adding another.
    const std::string listing = run("ls " + store.path());
    EXPECT_EQ(2, std::count(listing.begin(), listing.end(), '\n'));
    struct stat st {};
    ASSERT_EQ(0, stat((store.path() + "/" + listing.substr(0, listing.find('\n'))).c_str(), &st));
    // 0600 lets only the owner read and write the stored file.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    EXPECT_EQ(1, AuxUnRegUserCert(cert.data(), cert.size()));
    EXPECT_EQ(0, AuxUnRegUserCert(cert.data(), cert.size()));
    EXPECT_EQ(1, AuxUnRegUserCert(other.data(), other.size()));
    EXPECT_EQ("", run("ls " + store.path()));

    // The first has the tag of a SET instead of a SEQUENCE. The second announces 5 content bytes
    // but carries 2.
    const Bytes notDer = {0x31, 0x00};
    const Bytes truncated = {0x30, 0x05, 0x02, 0x01};
    EXPECT_EQ(0, AuxRegUserCert(notDer.data(), notDer.size()));
    EXPECT_EQ(0, AuxRegUserCert(truncated.data(), truncated.size()));
    EXPECT_EQ(0, AuxRegUserCert(nullptr, 5));

    // A configuration without a store: nothing is stored.
    ASSERT_NE(nullptr, AuxLoadVoraxSafeIni(configDir("UIFlag = 0\n").c_str()));
    EXPECT_EQ(0, AuxRegUserCert(cert.data(), cert.size()));
}

/// A copy of the library in a directory of its own, with log.so beside it,
/// so that what it finds "in its own directory" is under the test's control.
class AuxCopy : public ::testing::Test
{
protected:
    // Only the copies are made here. Each test still adds or removes files beside them before its
    // first call to open().
    void SetUp() override
    {
        copyFile(kStageLib + "libaux.so", m_dir / "libaux.so");
        copyFile(kStageLib + "log.so", m_dir / "log.so");
    }

    // Runs before the members are destroyed, so the library is closed while its directory still
    // exists.
    void TearDown() override
    {
        if (m_handle)
            dlclose(m_handle);
    }

    // Loads the copy on first use and looks names up in it afterwards. Whatever the library should
    // find beside it must be in place before the first call.
    template <typename T>
    T open(const char* name)
    {
        if (!m_handle)
            m_handle = dlopen((m_dir / "libaux.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        // EXPECT is used because ASSERT needs a function returning void. Null is returned instead,
        // and the tests stop on it.
        EXPECT_NE(nullptr, m_handle) << dlerror();
        return m_handle ? reinterpret_cast<T>(dlsym(m_handle, name)) : nullptr;
    }

    ScratchDir m_dir;
    void* m_handle = nullptr;
};

TEST_F(AuxCopy, WriteLogGoesThroughLogLibraryBeside)
{
    writeFile(m_dir / "log.ini", "file = " + (m_dir / "out.log") + "\n");
    auto writeLog = open<PFN_AuxWriteLog>("AuxWriteLog");
    ASSERT_NE(nullptr, writeLog);
    writeLog(256, "Exit %s ret=0x%x", "__DelContainer", 0x9000);
    // The first argument is the size of the text buffer, terminator included: 8 leaves seven
    // characters, "cut to " with its trailing space.
    writeLog(8, "%s", "cut to seven bytes");
    const std::string text = readText(m_dir / "out.log");
    EXPECT_NE(std::string::npos, text.find("Aux: Exit __DelContainer ret=0x9000\n")) << text;
    EXPECT_NE(std::string::npos, text.find("Aux: cut to \n")) << text;
}

// Passes if the call returns: without the library beside it there is no output to compare.
TEST_F(AuxCopy, WriteLogWithoutLogLibraryDoesNothing)
{
    ASSERT_EQ(0, unlink((m_dir / "log.so").c_str()));
    auto writeLog = open<PFN_AuxWriteLog>("AuxWriteLog");
    ASSERT_NE(nullptr, writeLog);
    writeLog(256, "nobody hears this %d", 1);
}

// Registers without any AuxLoadVoraxSafeIni call, so the store can come only from the file beside
// the library. That file must be written before open() loads the copy. The two bytes are an empty
// SEQUENCE, the shortest accepted input.
TEST_F(AuxCopy, StoreOfOwnConfigurationBeforeAnyLoad)
{
    ScratchDir store;
    writeFile(m_dir / "VoraxSafe.ini", "CertStore = " + store.path() + "\n");
    auto reg = open<PFN_AuxRegUserCert>("AuxRegUserCert");
    ASSERT_NE(nullptr, reg);
    const Bytes cert = {0x30, 0x00};
    EXPECT_EQ(1, reg(cert.data(), cert.size()));
    EXPECT_NE("", run("ls " + store.path()));
}

} // namespace
