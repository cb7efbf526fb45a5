// Containers of the staged libkeycore.so end to end: a fresh simulated v3.4
// key (six name slots, certificate files at 0D40 + 32 k) through pcscd, the
// token service and the v3.4 module. Containers made, found and enumerated;
// certificates made by openssl written, read back and removed, with the
// tool events the module sends to the key management tool (a double in this
// process, where the module runs); a key filled to its last name slot; free
// key ids; objects; and the key misbehaving: writes that fail on the key
// (its update fault switch), a directory and a certificate file that lie.
#include "keycore/KeyCoreTypes.h"
#include "tests/clientlibs/ToolEventDouble.h"
#include "tests/rig/support/RigEnvironment.h"
#include "tests/support/DaemonEnvironment.h"
#include "tests/support/Hex.h"
#include "tests/support/LoggingTree.h"
#include "tests/support/StagedTree.h"
#include "tests/support/TextFile.h"

#include <dlfcn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using kqtest::ReadText;

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

const std::string kDaemon = kqtest::StagedTree::pcscDir() + "KQTokenServer_kmpv";
constexpr int kKey = 1;

auto* const rigEnvironment = ::testing::AddGlobalTestEnvironment(
    new kqtest::RigEnvironment({{kKey, "", ReadText(KC_V34_KEY_SETTINGS)}}));
auto* const daemonEnvironment =
    ::testing::AddGlobalTestEnvironment(new kqtest::DaemonEnvironment(kDaemon));

constexpr unsigned long kApplicationFolder = 0x3F12;

// Result codes.
constexpr unsigned long kOk = 0;
constexpr unsigned long kNameExists = 0x90006A86;
constexpr unsigned long kNotFound = 0x90006A82;
constexpr unsigned long kNoMoreContainers = 0x80000304;
constexpr unsigned long kNoFreeSlot = 0x80000107;
constexpr unsigned long kCardDataBad = 0x80000215;

// Bind arguments: Usage (UsageOfKeyPair) and Type (KQA_AsymAID).
constexpr unsigned kExchange = 1;
constexpr unsigned kSignature = 2;
constexpr unsigned kBoth = 3;
constexpr unsigned kRsa1024 = 2;
constexpr unsigned kRsa2048 = 3;
constexpr unsigned kSm2 = 10;

// Object types.
constexpr unsigned long kSignPriKeyObj = 1;
constexpr unsigned long kSignPubKeyObj = 2;
constexpr unsigned long kSignCert = 3;
constexpr unsigned long kSignCertObj = 4;
constexpr unsigned long kExchCert = 10;
constexpr unsigned long kExchCertObj = 11;

// Tool events.
constexpr uint32_t kCertRemoved = 3;
constexpr uint32_t kCertUpdated = 4;
constexpr uint32_t kCertRemovedByPriKeyId = 6;

/// The token API functions the tests call, bound by name as callers do.
struct TokenApi {
    unsigned long (*NDEstablishContext)(unsigned long*);
    unsigned long (*NDGetSlotList)(unsigned long, unsigned long, unsigned long*, unsigned long*);
    unsigned long (*NDOpen)(unsigned long, unsigned long, long*);
    unsigned long (*NDClose)(long);
    unsigned long (*KQGetFileSize)(long, unsigned long, unsigned long*, unsigned long*);
    unsigned long (*KQWriteFile)(long, unsigned long, unsigned long, unsigned char*, unsigned long);
    unsigned long (*KQEnumContainer)(long, unsigned long, unsigned long, unsigned long*, char*);
    unsigned long (*KQOpenContainer)(long, const char*, unsigned long*);
    unsigned long (*KQNewContainer)(long, const char*, unsigned long, unsigned long*);
    unsigned long (*KQDelContainer)(long, unsigned long);
    unsigned long (*KQReadFileFromContainer)(long, unsigned long, unsigned long, unsigned char*,
                                             unsigned long*);
    unsigned long (*KQWriteFileToContainer)(long, unsigned long, unsigned long, unsigned char*,
                                            unsigned long);
    unsigned long (*KQDeleteFileInContainer)(long, unsigned long, unsigned long);
    unsigned long (*KQBindPriKeyToContainer)(long, unsigned long, unsigned long, unsigned, unsigned);
    unsigned long (*KQGetContainerName)(long, unsigned long, char*);
    unsigned long (*KQGetContainerInfo)(long, unsigned long, _KQContainerInfo*);
    unsigned long (*KQGetFreePriKeyFID)(long, unsigned, unsigned, unsigned char*);

    /// @return the first name that does not resolve, "" when all do
    std::string bind(void* lib)
    {
        std::string missing;
        const auto resolve = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            if (fn == nullptr && missing.empty())
                missing = name;
        };
        resolve(NDEstablishContext, "NDEstablishContext");
        resolve(NDGetSlotList, "NDGetSlotList");
        resolve(NDOpen, "NDOpen");
        resolve(NDClose, "NDClose");
        resolve(KQGetFileSize, "KQGetFileSize");
        resolve(KQWriteFile, "KQWriteFile");
        resolve(KQEnumContainer, "KQEnumContainer");
        resolve(KQOpenContainer, "KQOpenContainer");
        resolve(KQNewContainer, "KQNewContainer");
        resolve(KQDelContainer, "KQDelContainer");
        resolve(KQReadFileFromContainer, "KQReadFileFromContainer");
        resolve(KQWriteFileToContainer, "KQWriteFileToContainer");
        resolve(KQDeleteFileInContainer, "KQDeleteFileInContainer");
        resolve(KQBindPriKeyToContainer, "KQBindPriKeyToContainer");
        resolve(KQGetContainerName, "KQGetContainerName");
        resolve(KQGetContainerInfo, "KQGetContainerInfo");
        resolve(KQGetFreePriKeyFID, "KQGetFreePriKeyFID");
        return missing;
    }
};

int RunCommand(const std::string& command)
{
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// An attribute item as object records keep them: u16 type, u16 length, value.
void AppendItem(Bytes& items, uint16_t type, const Bytes& value)
{
    items.push_back(static_cast<unsigned char>(type));
    items.push_back(static_cast<unsigned char>(type >> 8));
    items.push_back(static_cast<unsigned char>(value.size()));
    items.push_back(static_cast<unsigned char>(value.size() >> 8));
    items.insert(items.end(), value.begin(), value.end());
}

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

/// A certificate object's items: the DER certificate first, then a label.
Bytes CertObject(const Bytes& der, const std::string& label)
{
    Bytes items;
    AppendItem(items, 0x0011, der);
    AppendItem(items, 0x0003, Text(label));
    return items;
}

/**
 * One library, one context and one logging tree for the program; a fresh
 * key and a tool-event double for every test. Certificates are made once
 * by openssl and shared.
 */
class RigContainerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_tree = new kqtest::LoggingTree;
        s_lib = dlopen((s_tree->libDir() + "libkeycore.so").c_str(), RTLD_NOW);
        // The library stays loaded: unloading it would end the service
        // client under the daemon reaper's feet.
    }
    static void TearDownTestSuite()
    {
        delete s_tree;
        s_tree = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(s_lib, nullptr) << dlerror();
        const std::string missing = m_api.bind(s_lib);
        ASSERT_EQ(missing, "") << "libkeycore.so does not export " << missing;
        if (s_context == 0) {
            ASSERT_EQ(m_api.NDEstablishContext(&s_context), kOk);
        }
        m_events = std::make_unique<kqtest::ToolEventDouble>();
        ASSERT_TRUE(m_events->listening());
        freshKey();
    }

    void TearDown() override
    {
        rig().fault(kKey, "fault clear");
        if (m_hDev != 0)
            m_api.NDClose(m_hDev);
        m_hDev = 0;
    }

    static kqtest::Rig& rig() { return kqtest::RigEnvironment::rig(); }

    /// The key as the settings make it, plugged in again and opened.
    void freshKey()
    {
        if (m_hDev != 0) {
            EXPECT_EQ(m_api.NDClose(m_hDev), kOk);
        }
        m_hDev = 0;
        ASSERT_TRUE(rig().unplug(kKey));
        rig().forgetKey(kKey);
        ASSERT_TRUE(rig().plug(kKey));
        openTheKey();
    }

    /// Opens the one key listed, in its application folder (as callers do).
    void openTheKey()
    {
        unsigned long ids[8] = {};
        unsigned long count = 0;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (m_api.NDGetSlotList(s_context, 8, ids, &count) == 0 && count != 1 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        ASSERT_EQ(count, 1UL);
        ASSERT_EQ(m_api.NDOpen(s_context, ids[0], &m_hDev), kOk);
        ASSERT_EQ(m_api.KQGetFileSize(m_hDev, kApplicationFolder, nullptr, nullptr), kOk);
    }

    /// A new container with a key bound at once, so that the next new one
    /// cannot take its slot. @return its index (0 on failure)
    unsigned long container(const std::string& name, unsigned char keyId, unsigned usage,
                            unsigned type)
    {
        unsigned long index = 0;
        EXPECT_EQ(m_api.KQNewContainer(m_hDev, name.c_str(), 1, &index), kOk) << name;
        EXPECT_EQ(m_api.KQBindPriKeyToContainer(m_hDev, index, keyId, usage, type), kOk) << name;
        return index;
    }

    /// Reads an object of a container whole, asking for its length first.
    unsigned long readObject(unsigned long index, unsigned long type, Bytes& out)
    {
        unsigned long len = 0;
        const unsigned long rc = m_api.KQReadFileFromContainer(m_hDev, index, type, nullptr, &len);
        if (rc != kOk)
            return rc;
        out.assign(len, 0);
        return m_api.KQReadFileFromContainer(m_hDev, index, type, out.data(), &len);
    }

    unsigned long write(unsigned long index, unsigned long type, Bytes data)
    {
        return m_api.KQWriteFileToContainer(m_hDev, index, type, data.data(), data.size());
    }

    _KQContainerInfo info(unsigned long index)
    {
        _KQContainerInfo i;
        std::memset(&i, 0x5A, sizeof i);
        EXPECT_EQ(m_api.KQGetContainerInfo(m_hDev, index, &i), kOk);
        return i;
    }

    /// The names a whole enumeration with @p mask finds, in order.
    std::vector<std::string> enumerate(unsigned long mask)
    {
        std::vector<std::string> names;
        for (unsigned long first = 1;; first = 0) {
            char name[256] = {};
            unsigned long index = 0;
            const unsigned long rc = m_api.KQEnumContainer(m_hDev, mask, first, &index, name);
            if (rc != kOk) {
                EXPECT_EQ(rc, kNoMoreContainers) << "mask " << mask;
                return names;
            }
            names.push_back(name);
            if (names.size() > 6) {
                ADD_FAILURE() << "the enumeration does not end";
                return names;
            }
        }
    }

    /// The log lines holding @p needle, for failure messages.
    static std::string LogLines(const std::string& needle)
    {
        std::istringstream log(s_tree->logText());
        std::string out;
        for (std::string line; std::getline(log, line);)
            if (line.find(needle) != std::string::npos)
                out += line + "\n";
        return out;
    }

    std::vector<kqtest::ToolEventRequest> eventsOf(uint32_t event) const
    {
        std::vector<kqtest::ToolEventRequest> out;
        for (const auto& r : m_events->requests())
            if (r.event == event)
                out.push_back(r);
        return out;
    }

    /// A self-signed DER certificate from openssl, made once per name.
    static Bytes Certificate(const std::string& cn)
    {
        static std::map<std::string, Bytes> made;
        auto it = made.find(cn);
        if (it != made.end())
            return it->second;
        const std::string der = s_tree->root() + "cert-" + cn + ".der";
        const int rc = RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout /dev/null -subj /CN=" +
                           cn + " -days 1 -outform DER -out '" + der + "'");
        EXPECT_EQ(rc, 0) << "openssl req";
        return made[cn] = ReadBytes(der);
    }

    /// Whether openssl takes @p der for a certificate.
    static bool ParsesAsCertificate(const Bytes& der)
    {
        const std::string path = s_tree->root() + "read-back.der";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
        return RunCommand("openssl x509 -inform DER -noout -in '" + path + "'") == 0;
    }

    /// Rewrites the key's image while it is unplugged: @p edit gets the
    /// hex data of one EF (path as the image names it, e.g. 3F00/3F12/0060).
    void editImage(const std::string& efPath, const std::function<void(std::string&)>& edit)
    {
        ASSERT_EQ(m_api.NDClose(m_hDev), kOk);
        m_hDev = 0;
        ASSERT_TRUE(rig().unplug(kKey));
        const std::string image = rig().keyFile(kKey, "img");
        std::istringstream in(ReadText(image));
        std::string out;
        bool found = false;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("ef = " + efPath + " ", 0) == 0) {
                const size_t at = line.find(" data=");
                ASSERT_NE(at, std::string::npos) << line;
                size_t end = line.find(' ', at + 6);
                end = end == std::string::npos ? line.size() : end;
                std::string hex = line.substr(at + 6, end - at - 6);
                edit(hex);
                line = line.substr(0, at + 6) + hex + line.substr(end);
                found = true;
            }
            out += line + "\n";
        }
        ASSERT_TRUE(found) << efPath << " not in " << image;
        std::ofstream(image, std::ios::trunc) << out;
        ASSERT_TRUE(rig().plug(kKey));
        openTheKey();
    }

    static inline kqtest::LoggingTree* s_tree = nullptr;
    static inline void* s_lib = nullptr;
    static inline unsigned long s_context = 0;

    TokenApi m_api{};
    long m_hDev = 0;
    std::unique_ptr<kqtest::ToolEventDouble> m_events;
};

TEST_F(RigContainerTest, ContainersAreMadeFoundEnumeratedAndDeleted)
{
    const unsigned long a = container("Alpha", 1, kSignature, kSm2);     // type 0x88
    const unsigned long b = container("Bravo", 3, kSignature, kRsa2048); // type 0x90, exchange pair
    const unsigned long c = container("Charlie", 5, kBoth, kSm2);        // type 0x48
    EXPECT_EQ(a, 1UL);
    EXPECT_EQ(b, 2UL);
    EXPECT_EQ(c, 3UL);

    unsigned long index = 0;
    EXPECT_EQ(m_api.KQNewContainer(m_hDev, "bRAVO", 1, &index), kNameExists);
    EXPECT_EQ(index, b);
    index = 0;
    EXPECT_EQ(m_api.KQOpenContainer(m_hDev, "charlie", &index), kOk);
    EXPECT_EQ(index, c);
    EXPECT_EQ(m_api.KQOpenContainer(m_hDev, "Delta", &index), kNotFound);
    char name[256] = {};
    EXPECT_EQ(m_api.KQGetContainerName(m_hDev, b, name), kOk);
    EXPECT_STREQ(name, "Bravo");

    const struct {
        unsigned long mask;
        std::vector<std::string> names;
    } masks[] = {
        {0xF8, {"Alpha", "Bravo", "Charlie"}},
        {0x00, {"Alpha", "Bravo", "Charlie"}},
        {0x10, {"Bravo"}},
        {0x08, {"Alpha", "Charlie"}},
        {0x80, {"Alpha", "Bravo"}},
        {0x40, {"Charlie"}},
        {0x02, {}},
    };
    for (const auto& m : masks) {
        SCOPED_TRACE("mask " + std::to_string(m.mask));
        EXPECT_EQ(enumerate(m.mask), m.names);
    }
    // first, next, end: the position lives in the handle
    unsigned long found = 0;
    ASSERT_EQ(m_api.KQEnumContainer(m_hDev, 0xF8, 1, &found, name), kOk);
    EXPECT_EQ(found, a);
    ASSERT_EQ(m_api.KQEnumContainer(m_hDev, 0xF8, 0, &found, name), kOk);
    EXPECT_EQ(found, b);
    ASSERT_EQ(m_api.KQEnumContainer(m_hDev, 0xF8, 0, &found, name), kOk);
    EXPECT_EQ(found, c);
    EXPECT_EQ(m_api.KQEnumContainer(m_hDev, 0xF8, 0, &found, name), kNoMoreContainers);

    // Deleting a container tells the tool its key ids and frees its slot.
    EXPECT_EQ(m_api.KQDelContainer(m_hDev, a), kOk);
    EXPECT_EQ(enumerate(0xF8), (std::vector<std::string>{"Bravo", "Charlie"}));
    const auto removed = eventsOf(kCertRemovedByPriKeyId);
    ASSERT_FALSE(removed.empty()) << LogLines("KQUKTOOL");
    for (const auto& r : removed)
        EXPECT_EQ(r.data, Bytes{1}) << "the private key id of Alpha";
    EXPECT_EQ(m_api.KQOpenContainer(m_hDev, "Alpha", &index), kNotFound);
    EXPECT_EQ(container("Echo", 1, kSignature, kSm2), a) << "the freed slot is taken again";

    const std::string log = s_tree->logText();
    for (const char* call : {"KQNewContainer", "KQBindPriKeyToContainer", "KQEnumContainer",
                             "KQOpenContainer", "KQGetContainerName", "KQDelContainer"}) {
        EXPECT_NE(log.find(std::string("Enter ") + call), std::string::npos) << call;
        EXPECT_NE(log.find(std::string("Exit  ") + call), std::string::npos) << call;
    }
}

TEST_F(RigContainerTest, EmptyContainerIsReplacedByTheNextNewOne)
{
    unsigned long first = 0;
    unsigned long second = 0;
    ASSERT_EQ(m_api.KQNewContainer(m_hDev, "Unbound", 1, &first), kOk);
    ASSERT_EQ(m_api.KQNewContainer(m_hDev, "Takeover", 1, &second), kOk);
    EXPECT_EQ(second, first);
    EXPECT_EQ(enumerate(0xF8), std::vector<std::string>{"Takeover"});
}

TEST_F(RigContainerTest, CertificateIsWrittenReadBackAndRemoved)
{
    const Bytes cert = Certificate("rig-exchange");
    ASSERT_FALSE(cert.empty());
    const unsigned long b = container("Bravo", 3, kSignature, kRsa2048);
    EXPECT_EQ(info(b).dwState, 1U);

    // An RSA pair is the exchange pair on this key: its certificate is type 10.
    ASSERT_EQ(write(b, kExchCert, cert), kOk);
    Bytes back;
    ASSERT_EQ(readObject(b, kExchCert, back), kOk);
    EXPECT_EQ(back, cert);
    EXPECT_TRUE(ParsesAsCertificate(back));
    _KQContainerInfo i = info(b);
    EXPECT_EQ(i.ullContainerIndex, b);
    EXPECT_EQ(i.dwState, 2U);
    EXPECT_EQ(i.wExchCertExists, 1);
    EXPECT_EQ(i.wExchKeyExists, 1);
    EXPECT_EQ(i.wExchKeyExists2, 1);
    EXPECT_EQ(i.dwExchKeyAlgID, kRsa2048);
    EXPECT_EQ(i.ullExchPriKeyID, 3U);
    EXPECT_EQ(i.ullExchPubKeyID, 4U);
    EXPECT_EQ(i.ullExchCertFID, 0x0D40U) << "key record 0's default place";
    EXPECT_EQ(i.wSignKeyExists, 0);
    EXPECT_EQ(i.wContaienrType, 0x90);
    // Without an object the certificate file answers for the object as
    // one item 0x0011.
    Bytes asObject;
    ASSERT_EQ(readObject(b, kExchCertObj, asObject), kOk);
    Bytes expected;
    AppendItem(expected, 0x0011, cert);
    EXPECT_EQ(asObject, expected);

    const auto updated = eventsOf(kCertUpdated);
    ASSERT_EQ(updated.size(), 1U) << LogLines("KQUKTOOL");
    ASSERT_GE(updated[0].data.size(), 9U);
    EXPECT_EQ(Bytes(updated[0].data.begin() + 9, updated[0].data.end()), cert);

    ASSERT_EQ(m_api.KQDeleteFileInContainer(m_hDev, b, kExchCert), kOk);
    i = info(b);
    EXPECT_EQ(i.dwState, 1U);
    EXPECT_EQ(i.wExchCertExists, 0);
    EXPECT_EQ(i.wExchKeyExists, 1) << "the key pair stays";
    EXPECT_EQ(readObject(b, kExchCert, back), kNotFound);
    const auto removed = eventsOf(kCertRemoved);
    ASSERT_EQ(removed.size(), 1U);
    // u32 container index, u32 container type OR usage (1: exchange)
    EXPECT_EQ(removed[0].data, (Bytes{static_cast<unsigned char>(b), 0, 0, 0, 0x91, 0, 0, 0}));

    const std::string log = s_tree->logText();
    for (const char* call : {"KQWriteFileToContainer", "KQReadFileFromContainer",
                             "KQGetContainerInfo", "KQDeleteFileInContainer"}) {
        EXPECT_NE(log.find(std::string("Enter ") + call), std::string::npos) << call;
        EXPECT_NE(log.find(std::string("Exit  ") + call), std::string::npos) << call;
    }
    EXPECT_EQ(log.find("313233343536"), std::string::npos) << "the default PIN's bytes";
}

TEST_F(RigContainerTest, FullKeyHoldsSixContainersWithCertificates)
{
    // Six name slots. Types and key sizes differ where the replacement rule
    // would otherwise let a certificate delete an earlier container; SM2
    // signature containers with one certificate replace nothing.
    const struct {
        const char* name;
        unsigned usage;
        unsigned type;
        unsigned long certType;
    } rows[] = {
        {"Sm2-one", kSignature, kSm2, kSignCert},
        {"Rsa-sign-2048", kSignature, kRsa2048, kExchCert},
        {"Rsa-sign-1024", kSignature, kRsa1024, kExchCert},
        {"Rsa-both-2048", kBoth, kRsa2048, kExchCert},
        {"Sm2-two", kSignature, kSm2, kSignCert},
        {"Sm2-three", kBoth, kSm2, kSignCert},
    };
    std::vector<unsigned long> indexes;
    std::vector<unsigned char> keyIds;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        unsigned char keyId = 0;
        ASSERT_EQ(m_api.KQGetFreePriKeyFID(m_hDev, row.type, row.usage, &keyId), kOk);
        EXPECT_EQ(std::count(keyIds.begin(), keyIds.end(), keyId), 0) << "key id " << int(keyId);
        keyIds.push_back(keyId);
        const unsigned long index = container(row.name, keyId, row.usage, row.type);
        ASSERT_NE(index, 0UL);
        indexes.push_back(index);
        ASSERT_EQ(write(index, row.certType, Certificate(row.name)), kOk);
    }
    unsigned long index = 0;
    EXPECT_EQ(m_api.KQNewContainer(m_hDev, "Seventh", 1, &index), kNoFreeSlot);

    std::vector<std::string> names;
    for (const auto& row : rows)
        names.push_back(row.name);
    EXPECT_EQ(enumerate(0xF8), names);
    for (size_t n = 0; n < indexes.size(); ++n) {
        SCOPED_TRACE(rows[n].name);
        EXPECT_EQ(indexes[n], n + 1);
        Bytes back;
        ASSERT_EQ(readObject(indexes[n], rows[n].certType, back), kOk);
        EXPECT_EQ(back, Certificate(rows[n].name));
        EXPECT_EQ(info(indexes[n]).dwState, 2U);
    }
    EXPECT_TRUE(eventsOf(kCertRemovedByPriKeyId).empty()) << "no container was replaced";
}

TEST_F(RigContainerTest, FreeKeyIdsSkipTheBoundOnes)
{
    container("One", 1, kSignature, kSm2);
    container("Five", 5, kSignature, kSm2);
    unsigned char keyId = 0;
    ASSERT_EQ(m_api.KQGetFreePriKeyFID(m_hDev, kSm2, kSignature, &keyId), kOk);
    EXPECT_EQ(keyId, 9);
    ASSERT_EQ(m_api.KQGetFreePriKeyFID(m_hDev, kSm2, kExchange, &keyId), kOk);
    EXPECT_EQ(keyId, 3);
}

TEST_F(RigContainerTest, ObjectsAreWrittenAndReadBack)
{
    const unsigned long index = container("Objects", 1, kSignature, kSm2);
    ASSERT_EQ(m_api.KQBindPriKeyToContainer(m_hDev, index, 3, kExchange, kSm2), kOk);

    Bytes keyObject;
    AppendItem(keyObject, 0x0003, Text("signing key"));
    AppendItem(keyObject, 0x0102, Bytes{0x01, 0x02, 0x03, 0x04});
    AppendItem(keyObject, 0x0108, Bytes{});
    const Bytes signCert = Certificate("rig-sign-object");
    const Bytes exchCert = Certificate("rig-exchange-object");
    const struct {
        unsigned long type;
        Bytes items;
    } objects[] = {
        {kSignPriKeyObj, keyObject},
        {kSignCertObj, CertObject(signCert, "signing certificate")},
        {kExchCertObj, CertObject(exchCert, "exchange certificate")},
    };
    for (const auto& o : objects)
        ASSERT_EQ(write(index, o.type, o.items), kOk) << "type " << o.type;
    for (const auto& o : objects) {
        SCOPED_TRACE("type " + std::to_string(o.type));
        Bytes back;
        ASSERT_EQ(readObject(index, o.type, back), kOk);
        EXPECT_EQ(back, o.items);
    }
    // A certificate object also fills the certificate file of its pair.
    Bytes back;
    ASSERT_EQ(readObject(index, kSignCert, back), kOk);
    EXPECT_EQ(back, signCert);
    ASSERT_EQ(readObject(index, kExchCert, back), kOk);
    EXPECT_EQ(back, exchCert);
    EXPECT_EQ(readObject(index, kSignPubKeyObj, back), kNotFound);
    const _KQContainerInfo i = info(index);
    EXPECT_EQ(i.dwState, 2U);
    EXPECT_NE(i.ullSignPriKeyObjFID, 0U);
    EXPECT_NE(i.ullSignCertObjFID, 0U);
    EXPECT_NE(i.ullSignCertObjFID, i.ullSignCertFID);
    EXPECT_EQ(eventsOf(kCertUpdated).size(), 2U);
}

// The next-file-id file (0020) is written twice in an allocation: the id is
// marked handed out, then the next one is stored (the commit). Either write
// failing fails the new object's write, leaves no trace of it, and the next
// allocation loses nothing that was written before.
TEST_F(RigContainerTest, FailedFileIdAllocationLosesNothing)
{
    const Bytes certItems = CertObject(Certificate("rig-after-fault"), "after");
    Bytes keyObject;
    AppendItem(keyObject, 0x0003, Text("kept"));
    for (const char* fault : {"fault update 0020 1 0", "fault update 0020 1 1"}) {
        SCOPED_TRACE(fault);
        freshKey();
        const unsigned long index = container("Alloc", 1, kSignature, kSm2);
        ASSERT_EQ(write(index, kSignPriKeyObj, keyObject), kOk);

        ASSERT_TRUE(rig().fault(kKey, fault));
        Bytes publicKey;
        AppendItem(publicKey, 0x0003, Text("lost"));
        EXPECT_NE(write(index, kSignPubKeyObj, publicKey), kOk);
        ASSERT_TRUE(rig().fault(kKey, "fault clear"));
        Bytes back;
        EXPECT_EQ(readObject(index, kSignPubKeyObj, back), kNotFound);

        ASSERT_EQ(write(index, kSignCertObj, certItems), kOk);
        ASSERT_EQ(readObject(index, kSignPriKeyObj, back), kOk);
        EXPECT_EQ(back, keyObject);
        ASSERT_EQ(readObject(index, kSignCertObj, back), kOk);
        EXPECT_EQ(back, certItems);
        // and the allocation after that one as well
        ASSERT_EQ(write(index, kSignPubKeyObj, publicKey), kOk);
        ASSERT_EQ(readObject(index, kSignCertObj, back), kOk);
        EXPECT_EQ(back, certItems);
        ASSERT_EQ(readObject(index, kSignPubKeyObj, back), kOk);
        EXPECT_EQ(back, publicKey);
    }
}

TEST_F(RigContainerTest, OversizeNameLengthInTheDirectoryIsBadCardData)
{
    const unsigned long index = container("Alpha", 1, kSignature, kSm2);
    ASSERT_EQ(index, 1UL);
    // File-attribute record 0 (the name file 0C80): its length, bytes 4-5
    // little-endian, from 130 to 512.
    editImage("3F00/3F12/0060", [](std::string& hex) {
        ASSERT_GE(hex.size(), 16U);
        ASSERT_EQ(hex.substr(0, 12), "0000800C8200");
        hex.replace(8, 4, "0002");
    });
    char name[600] = {};
    EXPECT_EQ(m_api.KQGetContainerName(m_hDev, index, name), kCardDataBad);
    EXPECT_LE(strnlen(name, sizeof name), 130U);
}

TEST_F(RigContainerTest, CorruptCertificateHeaderIsBadCardData)
{
    const Bytes cert = Certificate("rig-corrupt");
    const unsigned long index = container("Corrupt", 3, kSignature, kRsa2048);
    ASSERT_EQ(write(index, kExchCert, cert), kOk);
    const unsigned long fid = info(index).ullExchCertFID;
    ASSERT_NE(fid, 0UL);

    const Bytes headers[] = {
        {0x31, 0x82, cert[2], cert[3]},   // not a SEQUENCE
        {0x30, 0x82, 0xFF, 0xF0},         // longer than the file
    };
    for (const Bytes& header : headers) {
        SCOPED_TRACE(kqtest::toHex(std::vector<uint8_t>(header.begin(), header.end())));
        Bytes h = header;
        ASSERT_EQ(m_api.KQWriteFile(m_hDev, fid, 0, h.data(), h.size()), kOk);
        Bytes back;
        EXPECT_EQ(readObject(index, kExchCert, back), kCardDataBad);

        Bytes original(cert.begin(), cert.begin() + 4);
        ASSERT_EQ(m_api.KQWriteFile(m_hDev, fid, 0, original.data(), original.size()), kOk);
        ASSERT_EQ(readObject(index, kExchCert, back), kOk);
        EXPECT_EQ(back, cert);
    }
}

// The deletions end by writing the directory back; the object table (00A0)
// is written last, and its failure reaches the caller.
TEST_F(RigContainerTest, FailedDirectoryWriteAtADeleteIsReported)
{
    const unsigned long index = container("Doomed", 3, kSignature, kRsa2048);
    ASSERT_EQ(write(index, kExchCert, Certificate("rig-doomed")), kOk);

    ASSERT_TRUE(rig().fault(kKey, "fault update 00A0 1"));
    EXPECT_NE(m_api.KQDeleteFileInContainer(m_hDev, index, kExchCert), kOk);
    ASSERT_TRUE(rig().fault(kKey, "fault update 00A0 1"));
    EXPECT_NE(m_api.KQDelContainer(m_hDev, index), kOk);
    ASSERT_TRUE(rig().fault(kKey, "fault clear"));
}

} // namespace
