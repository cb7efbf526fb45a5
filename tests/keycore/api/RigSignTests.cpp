// Signatures of the staged libkeycore.so end to end: a fresh simulated v3.4
// display key through pcscd, the token service and the v3.4 module, the UI
// server double in this process answering the dialogs as a scripted user.
//
// Every signature that leaves the key is checked by the openssl
// command-line tool against the public key read back from the key: RSA-1024
// and RSA-2048 with SHA-1 to SHA-512 and SM2 with SM3 over data, a given
// hash and a ready block; KQAsymVerify on the key, good and bad; trades shown
// on the key's display and confirmed, cancelled or left to time out through
// the key's control socket (1984- and 128-byte blocks, a busy key, the
// sending and the waiting dialogs); the trade-sign PIN counter; the device
// key's signature; the language command before a signature; and a log that
// holds no PIN.
#include "keycore/KeyCoreTypes.h"
#include "keycore/keycore.h"
#include "tests/clientlibs/UiServerDouble.h"
#include "tests/keycore/api/RigCrypto.h"
#include "tests/rig/support/RigEnvironment.h"
#include "tests/support/DaemonEnvironment.h"
#include "tests/support/Hex.h"
#include "tests/support/LoggingTree.h"
#include "tests/support/StagedTree.h"
#include "tests/support/TextFile.h"

#include <dlfcn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using kqtest::ReadText;

using namespace std::chrono_literals;
using kqtest::Bytes;
using namespace kqtest::rigcrypto;

const std::string kDaemon = kqtest::StagedTree::pcscDir() + "KQTokenServer_kmpv";
/// The key of every test: a display key that takes trades in 1984-byte blocks.
constexpr int kKey = 1;
/// A display key whose model lacks the big-chunk marker: 128-byte blocks.
constexpr int kSmallBlockKey = 2;

auto* const rigEnvironment = ::testing::AddGlobalTestEnvironment(
    new kqtest::RigEnvironment({{kKey, "", ReadText(KC_V34_DISPLAY_KEY_SETTINGS)}}));
auto* const daemonEnvironment =
    ::testing::AddGlobalTestEnvironment(new kqtest::DaemonEnvironment(kDaemon));

constexpr unsigned long kApplicationFolder = 0x3F12;
/// The user PIN of the key's settings.
const std::string kUserPin = "123456";

constexpr unsigned long kOk = 0;
constexpr unsigned long kCancelled = 1;
constexpr unsigned long kBufferTooSmall = 0x150;
constexpr unsigned long kKeyTimedOut = 0x80000A01;

// KQA_HashAID, KQA_AsymAID, UsageOfKeyPair, TypeOfSignInputData.
constexpr unsigned kSha1 = 4;
constexpr unsigned kSha256 = 5;
constexpr unsigned kSha384 = 6;
constexpr unsigned kSha512 = 7;
constexpr unsigned kSm3 = 8;
constexpr unsigned kRsa1024 = 2;
constexpr unsigned kRsa2048 = 3;
constexpr unsigned kSm2 = 10;
constexpr unsigned kBoth = 3;
constexpr unsigned kInputBlock = 0;
constexpr unsigned kInputHash = 1;
constexpr unsigned kInputData = 2;
/// The certificate usage that signs with the key's device key.
constexpr unsigned kDeviceKeyUsage = 4;
/// The device object of the key's SM2 public key.
constexpr unsigned long kDeviceSm2PublicKey = 25;
constexpr KeyLanguage kEnglish = static_cast<KeyLanguage>(2);
constexpr unsigned kUtf8 = 1;

/// Waiting dialogs of a trade: the blocks going to the key, the key waiting
/// for its owner.
const char kSendingDialog[] = "waiting 1 ";
const char kConfirmDialog[] = "waiting 5 ";

/// The token API functions the tests call, bound by name as callers do.
struct TokenApi {
    decltype(&::NDEstablishContext) NDEstablishContext;
    decltype(&::NDGetSlotList) NDGetSlotList;
    decltype(&::NDOpen) NDOpen;
    decltype(&::NDClose) NDClose;
    decltype(&::KQGetFileSize) KQGetFileSize;
    decltype(&::KQReadFile) KQReadFile;
    decltype(&::KQVerifyPIN) KQVerifyPIN;
    decltype(&::KQAsymGenerateKeyPair) KQAsymGenerateKeyPair;
    decltype(&::KQAsymSign) KQAsymSign;
    decltype(&::KQAsymVerify) KQAsymVerify;
    decltype(&::KQReadFileFromContainer) KQReadFileFromContainer;
    decltype(&::KQSetCachePinFlag) KQSetCachePinFlag;
    decltype(&::KQClearPINCache) KQClearPINCache;

    /// @return the first name that does not resolve, "" when all do
    std::string bind(void* lib)
    {
        std::string missing;
        const auto resolve = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            if (fn == nullptr && missing.empty())
                missing = name;
        };
#define KQ_RESOLVE(name) resolve(name, #name)
        KQ_RESOLVE(NDEstablishContext);
        KQ_RESOLVE(NDGetSlotList);
        KQ_RESOLVE(NDOpen);
        KQ_RESOLVE(NDClose);
        KQ_RESOLVE(KQGetFileSize);
        KQ_RESOLVE(KQReadFile);
        KQ_RESOLVE(KQVerifyPIN);
        KQ_RESOLVE(KQAsymGenerateKeyPair);
        KQ_RESOLVE(KQAsymSign);
        KQ_RESOLVE(KQAsymVerify);
        KQ_RESOLVE(KQReadFileFromContainer);
        KQ_RESOLVE(KQSetCachePinFlag);
        KQ_RESOLVE(KQClearPINCache);
#undef KQ_RESOLVE
        return missing;
    }
};

// --- Bytes, files and openssl ------------------------------------------------------

Bytes FromText(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

/// Runs `openssl ARGS`; a failure carries what openssl said.
::testing::AssertionResult Openssl(const std::string& args)
{
    const std::string errors = std::filesystem::temp_directory_path() /
                               ("rigsign-openssl-" + std::to_string(getpid()) + ".err");
    const int status = std::system(("openssl " + args + " >/dev/null 2>'" + errors + "'").c_str());
    const std::string said = ReadText(errors);
    std::filesystem::remove(errors);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "openssl " << args << ": " << said;
}

/// The openssl name of a hash id.
const char* HashName(unsigned hash)
{
    switch (hash) {
    case kSha1: return "sha1";
    case kSha256: return "sha256";
    case kSha384: return "sha384";
    case kSha512: return "sha512";
    case kSm3: return "sm3";
    default: return "?";
    }
}

/// The digest of @p data with hash @p hash, by openssl's library.
Bytes Digest(unsigned hash, const Bytes& data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_get_digestbyname(HashName(hash)),
                nullptr);
    out.resize(len);
    return out;
}

// --- DER -----------------------------------------------------------------------



/// SM3(Z || @p message), Z of public key (@p x, @p y) with the default identity.
Bytes Sm2E(const Bytes& x, const Bytes& y, const Bytes& message)
{
    const Bytes entl{0x00, static_cast<unsigned char>(kSm2Id.size() * 8)};
    const Bytes z = Digest(kSm3, Concat({entl, FromText(kSm2Id), kSm2A, kSm2B, kSm2Gx, kSm2Gy, x, y}));
    return Digest(kSm3, Concat({z, message}));
}

/// A PKCS#1 v1.5 signature block (type 01) of @p blockLen bytes over a
/// SHA-256 digest.
Bytes Sha256SignatureBlock(const Bytes& sha256, size_t blockLen)
{
    const Bytes info = Concat({kqtest::fromHex("3031300D060960864801650304020105000420"), sha256});
    Bytes block{0x00, 0x01};
    block.insert(block.end(), blockLen - 3 - info.size(), 0xFF);
    block.push_back(0x00);
    block.insert(block.end(), info.begin(), info.end());
    return block;
}

/// The key's display as the control line quotes it.
std::string Quoted(const Bytes& text)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kDigits[c >> 4];
            out += kDigits[c & 0x0F];
        }
    }
    return out + "\"";
}

/// A trade of @p length bytes (at least its frame): an XML transaction
/// whose first element is a stream, filled with a remark.
Bytes Trade(size_t length, const std::string& tag = "")
{
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><stream><payee>Rig " + tag +
                             "</payee><amount>100.00</amount><remark>";
    const std::string tail = "</remark></stream>";
    const size_t frame = head.size() + tail.size();
    std::string filler;
    for (size_t i = 0; frame + filler.size() < length; ++i)
        filler += static_cast<char>('a' + i % 26);
    return FromText(head + filler + tail);
}

/// One kind of key pair the key makes.
struct KeyKind {
    const char* name;
    unsigned alg;
    unsigned char keyId;
    size_t publicLength;
    size_t signatureLength;
};

const KeyKind kRsa1024Key{"rsa1024", kRsa1024, 1, 135, 128};
const KeyKind kRsa2048Key{"rsa2048", kRsa2048, 3, 263, 256};
const KeyKind kSm2Key{"sm2", kSm2, 7, 68, 64};

/**
 * One library, one context, one logging tree and one UI server double with
 * its scripted user for the program; a fresh key with the user PIN verified
 * for every test.
 */
class RigSignTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_tree = new kqtest::LoggingTree;
        // The UI client finds the double by the server's name in the tree's
        // tools directory.
        const std::string name = "KQUIServer_rigsign" + std::to_string(getpid());
        std::ofstream(s_tree->makeToolsDir() + name).flush();
        s_user = new kqtest::PinDialogUser;
        s_ui = new kqtest::UiServerDouble(name, *s_user);
        s_lib = dlopen((s_tree->libDir() + "libkeycore.so").c_str(), RTLD_NOW);
        // The library stays loaded: unloading it would end the service
        // client under the daemon reaper's feet.
    }
    static void TearDownTestSuite()
    {
        delete s_ui;
        s_ui = nullptr;
        delete s_user;
        s_user = nullptr;
        delete s_tree;
        s_tree = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(s_lib, nullptr) << dlerror();
        ASSERT_TRUE(s_ui->listening());
        const std::string missing = m_api.bind(s_lib);
        ASSERT_EQ(missing, "") << "libkeycore.so does not export " << missing;
        if (s_context == 0) {
            ASSERT_EQ(m_api.NDEstablishContext(&s_context), kOk);
        }
        m_dir = s_tree->root() + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
        std::filesystem::create_directories(m_dir);
        m_shownFrom = s_user->shown().size();
        m_violationsFrom = s_user->violations().size();
        freshKey(kKey);
        verifyUserPin();
    }

    void TearDown() override
    {
        if (m_hDev != 0)
            m_api.NDClose(m_hDev);
        m_hDev = 0;
        if (m_key != kKey) {
            EXPECT_TRUE(rig().unplug(m_key));
            EXPECT_TRUE(rig().plug(kKey));
            m_key = kKey;
        }
        const std::vector<std::string> violations = s_user->violations();
        EXPECT_EQ(std::vector<std::string>(violations.begin() + static_cast<long>(m_violationsFrom),
                                           violations.end()),
                  std::vector<std::string>{})
            << "the UI double refused requests in their state";
        EXPECT_EQ(s_user->answersLeft(), 0U) << "a scripted PIN dialog never came";
        expectNoPinInLog();
    }

    static kqtest::Rig& rig() { return kqtest::RigEnvironment::rig(); }

    /// Key @p key as its settings make it, plugged in alone and opened.
    void freshKey(int key)
    {
        if (m_hDev != 0) {
            EXPECT_EQ(m_api.NDClose(m_hDev), kOk);
        }
        m_hDev = 0;
        ASSERT_TRUE(rig().unplug(m_key));
        m_key = key;
        rig().forgetKey(key);
        ASSERT_TRUE(rig().plug(key));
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

    /// The display key with @p model in place of its model string, fresh.
    void freshKeyWithModel(int key, const std::string& model)
    {
        std::string settings = ReadText(KC_V34_DISPLAY_KEY_SETTINGS);
        const size_t at = settings.find("model = ");
        ASSERT_NE(at, std::string::npos);
        settings.replace(at, settings.find('\n', at) - at, "model = " + model);
        ASSERT_TRUE(rig().setKeySettings(key, settings));
        freshKey(key);
        verifyUserPin();
    }

    void verifyUserPin()
    {
        Bytes pin = FromText(kUserPin);
        unsigned long remain = 0;
        ASSERT_EQ(m_api.KQVerifyPIN(m_hDev, ROLE_USER, pin.data(), pin.size(), &remain, 0), kOk);
    }

    std::string path(const std::string& name) const { return m_dir + name; }

    /// What the dialogs were asked to show since the test began.
    std::vector<std::string> shown() const
    {
        const std::vector<std::string> all = s_user->shown();
        return std::vector<std::string>(all.begin() + static_cast<long>(m_shownFrom), all.end());
    }

    /// How many of shown() begin with @p prefix.
    size_t shownCount(const std::string& prefix) const
    {
        const std::vector<std::string> events = shown();
        return std::count_if(events.begin(), events.end(),
                             [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    }

    /// Generates a pair of @p kind and writes its public key as PEM to
    /// @p pem, from the key's public-key file. @return the file's fields.
    std::vector<Bytes> generate(const KeyKind& kind, const std::string& pem)
    {
        Bytes pub(300, 0);
        unsigned long len = pub.size();
        EXPECT_EQ(m_api.KQAsymGenerateKeyPair(m_hDev, kind.alg, kBoth, kind.keyId, pub.data(), &len, 0),
                  kOk)
            << kind.name;
        Bytes file(kind.publicLength);
        unsigned long fileLen = file.size();
        EXPECT_EQ(m_api.KQReadFile(m_hDev, kind.keyId + 1UL, 0, file.data(), &fileLen), kOk);
        file.resize(std::min<size_t>(fileLen, file.size()));
        const std::vector<Bytes> f = PublicKeyFields(file);
        EXPECT_TRUE(writePem(kind.alg, f, pem)) << kind.name;
        return f;
    }

    /// The PEM of public-key fields @p f (RSA n, e; SM2 X, Y) by openssl.
    ::testing::AssertionResult writePem(unsigned alg, const std::vector<Bytes>& f,
                                        const std::string& pem)
    {
        if (f.size() != 2)
            return ::testing::AssertionFailure() << "not in the public-key file form";
        WriteBytes(pem + ".der", alg == kSm2 ? Sm2Spki(f[0], f[1]) : RsaSpki(f[0], f[1]));
        return Openssl("pkey -pubin -inform DER -in '" + pem + ".der' -out '" + pem + "'");
    }

    /// KQAsymSign with the key pair of @p kind; @p sig gets the signature.
    unsigned long sign(const KeyKind& kind, unsigned hash, unsigned dataType, const Bytes& data,
                       Bytes& sig, unsigned certUsage = 0, KeyLanguage language = kEnglish)
    {
        Bytes in = data;
        sig.assign(512, 0);
        unsigned long len = sig.size();
        const unsigned long rc = m_api.KQAsymSign(m_hDev, hash, kind.alg, kUtf8, language, certUsage,
                                                  kind.keyId, dataType, nullptr, 0, in.data(),
                                                  in.size(), nullptr, 0, sig.data(), &len);
        sig.resize(rc == kOk ? std::min<size_t>(len, sig.size()) : 0);
        return rc;
    }

    /// openssl verifies @p sig over @p message with the public key @p pem:
    /// PKCS#1 v1.5 with @p hash for RSA, r || s with SM3 and the default
    /// identity for SM2.
    ::testing::AssertionResult opensslVerifies(unsigned alg, unsigned hash, const std::string& pem,
                                               const Bytes& message, const Bytes& sig)
    {
        const std::string msgFile = path("verify.msg");
        const std::string sigFile = path("verify.sig");
        WriteBytes(msgFile, message);
        if (alg != kSm2) {
            WriteBytes(sigFile, sig);
            return Openssl(std::string("dgst -") + HashName(hash) + " -verify '" + pem +
                           "' -signature '" + sigFile + "' '" + msgFile + "'");
        }
        if (sig.size() != 64)
            return ::testing::AssertionFailure() << "an SM2 signature of " << sig.size() << " bytes";
        WriteBytes(sigFile, Tlv(0x30, Concat({DerInteger(Slice(sig, 0, 32)), DerInteger(Slice(sig, 32, 32))})));
        return Openssl("pkeyutl -verify -pubin -inkey '" + pem + "' -rawin -digest sm3 -pkeyopt distid:" +
                       kSm2Id + " -in '" + msgFile + "' -sigfile '" + sigFile + "'");
    }

    /**
     * The key's owner, on another thread: waits until the key shows a
     * trade, notes what it shows, then presses @p button.
     */
    class Owner
    {
    public:
        Owner(int key, std::string button)
            : m_thread([this, key, button] {
                  const auto deadline = std::chrono::steady_clock::now() + 30s;
                  const std::string waiting = "ok waiting ";
                  while (std::chrono::steady_clock::now() < deadline) {
                      const kqtest::Rig::CommandResult shown =
                          rig().run("fault", {std::to_string(key), "display"});
                      const size_t at = shown.output.find(waiting);
                      if (at != std::string::npos) {
                          const size_t end = shown.output.find('\n', at);
                          m_displayed = shown.output.substr(
                              at + waiting.size(),
                              end == std::string::npos ? std::string::npos : end - at - waiting.size());
                          m_pressed = rig().run("fault", {std::to_string(key), "button", button}).status == 0;
                          return;
                      }
                      std::this_thread::sleep_for(50ms);
                  }
              })
        {
        }
        ~Owner() { join(); }
        void join()
        {
            if (m_thread.joinable())
                m_thread.join();
        }
        /// The display's text, quoted as the control line quotes it.
        std::string displayed()
        {
            join();
            return m_displayed;
        }
        bool pressed()
        {
            join();
            return m_pressed;
        }

    private:
        std::string m_displayed;
        bool m_pressed = false;
        std::thread m_thread;
    };

    /// The log has no trace of the user PIN: its text standing alone, its
    /// hex, and no 8 bytes of its SM3 digest.
    void expectNoPinInLog()
    {
        std::string log = s_tree->logText();
        for (size_t at = log.find(kUserPin); at != std::string::npos; at = log.find(kUserPin, at + 1)) {
            // Inside a hex dump the digits may come by chance.
            const auto hex = [&](size_t i) { return i < log.size() && std::isxdigit(static_cast<unsigned char>(log[i])); };
            const bool alone = (at == 0 || !hex(at - 1)) && !hex(at + kUserPin.size());
            if (alone) {
                const size_t from = log.rfind('\n', at);
                ADD_FAILURE() << "the PIN in the log: "
                              << log.substr(from == std::string::npos ? 0 : from + 1,
                                            log.find('\n', at) - (from == std::string::npos ? 0 : from + 1));
                break;
            }
        }
        std::transform(log.begin(), log.end(), log.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        EXPECT_EQ(log.find(kqtest::toHex(FromText(kUserPin))), std::string::npos) << "the PIN in hex";
        const Bytes digest = Digest(kSm3, FromText(kUserPin));
        for (size_t at = 0; at + 8 <= digest.size(); at += 4)
            EXPECT_EQ(log.find(kqtest::toHex(Slice(digest, at, 8))), std::string::npos)
                << "the PIN's digest in the log";
    }

    /// Lines of the log written since @p from (a size of logText()).
    static std::string logSince(size_t from)
    {
        const std::string log = s_tree->logText();
        return from < log.size() ? log.substr(from) : std::string();
    }

    /// Commands of @p bytes bytes beginning with @p header (hex) in the
    /// APDU log lines of @p text.
    static size_t CountCommands(const std::string& text, const std::string& header, size_t bytes)
    {
        const std::string mark = "APDU -> " + header;
        size_t n = 0;
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
            const size_t start = at + 8;
            const size_t end = text.find_first_not_of("0123456789ABCDEF", start);
            if ((end == std::string::npos ? text.size() : end) - start == 2 * bytes)
                ++n;
        }
        return n;
    }

    static size_t Count(const std::string& text, const std::string& needle)
    {
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }

    static inline kqtest::LoggingTree* s_tree = nullptr;
    static inline kqtest::PinDialogUser* s_user = nullptr;
    static inline kqtest::UiServerDouble* s_ui = nullptr;
    static inline void* s_lib = nullptr;
    static inline unsigned long s_context = 0;

    TokenApi m_api{};
    long m_hDev = 0;
    int m_key = kKey;
    std::string m_dir;
    size_t m_shownFrom = 0;
    size_t m_violationsFrom = 0;
};

// --- Ordinary signatures --------------------------------------------------------------

TEST_F(RigSignTest, SignaturesOfGeneratedPairsVerifyWithOpenssl)
{
    const std::vector<Bytes> rsa1024 = generate(kRsa1024Key, path("rsa1024.pem"));
    const std::vector<Bytes> rsa2048 = generate(kRsa2048Key, path("rsa2048.pem"));
    const std::vector<Bytes> sm2 = generate(kSm2Key, path("sm2.pem"));
    ASSERT_EQ(sm2.size(), 2U);

    const struct {
        const KeyKind& kind;
        unsigned hash;
        unsigned dataType; // 0: a PKCS#1 block or SM2 e built here; 1: the digest; 2: the data
    } rows[] = {
        {kRsa1024Key, kSha1, kInputData},    {kRsa1024Key, kSha256, kInputData},
        {kRsa1024Key, kSha384, kInputData},  {kRsa1024Key, kSha512, kInputData},
        {kRsa2048Key, kSha1, kInputData},    {kRsa2048Key, kSha256, kInputData},
        {kRsa2048Key, kSha384, kInputData},  {kRsa2048Key, kSha512, kInputData},
        {kSm2Key, kSm3, kInputData},         {kRsa2048Key, kSha256, kInputHash},
        {kRsa1024Key, kSha256, kInputBlock},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.kind.name) + " " + HashName(row.hash) + " type " +
                     std::to_string(row.dataType));
        const Bytes message = RandomBytes(100);
        Bytes input = message;
        if (row.dataType == kInputHash)
            input = Digest(row.hash, message);
        else if (row.dataType == kInputBlock)
            input = Sha256SignatureBlock(Digest(kSha256, message), row.kind.signatureLength);
        Bytes sig;
        ASSERT_EQ(sign(row.kind, row.hash, row.dataType, input, sig), kOk);
        ASSERT_EQ(sig.size(), row.kind.signatureLength);
        const std::string pem = path(std::string(row.kind.name) + ".pem");
        EXPECT_TRUE(opensslVerifies(row.kind.alg, row.hash, pem, message, sig));

        // The key accepts the signature and refuses it with one bit changed.
        const unsigned long pubFid = row.kind.keyId + 1UL;
        if (row.dataType == kInputData) {
            EXPECT_EQ(m_api.KQAsymVerify(m_hDev, row.hash, row.kind.alg, pubFid, kInputData,
                                         input.data(), input.size(), sig.data()), kOk);
            sig[sig.size() / 2] ^= 0x01;
            EXPECT_NE(m_api.KQAsymVerify(m_hDev, row.hash, row.kind.alg, pubFid, kInputData,
                                         input.data(), input.size(), sig.data()), kOk);
        }
    }

    // SM2 with the digest e given, and verified as such.
    const Bytes message = RandomBytes(64);
    const Bytes e = Sm2E(sm2[0], sm2[1], message);
    Bytes sig;
    ASSERT_EQ(sign(kSm2Key, kSm3, kInputHash, e, sig), kOk);
    EXPECT_TRUE(opensslVerifies(kSm2, kSm3, path("sm2.pem"), message, sig));
    Bytes digest = e;
    EXPECT_EQ(m_api.KQAsymVerify(m_hDev, kSm3, kSm2, kSm2Key.keyId + 1UL, kInputBlock, digest.data(),
                                 digest.size(), sig.data()), kOk);
    digest[0] ^= 0x80;
    EXPECT_NE(m_api.KQAsymVerify(m_hDev, kSm3, kSm2, kSm2Key.keyId + 1UL, kInputBlock, digest.data(),
                                 digest.size(), sig.data()), kOk);

    // SM2 data with the caller's cached public key (04 X Y) in place of the
    // key's file: Z comes from the key given, so a wrong one spoils it.
    for (const bool right : {true, false}) {
        SCOPED_TRACE(right ? "the key's public key cached" : "another public key cached");
        Bytes cached = Concat({{0x04}, sm2[0], sm2[1]});
        if (!right)
            cached[1] ^= 0x01;
        Bytes data = RandomBytes(80);
        Bytes cachedSig(64, 0);
        unsigned long len = cachedSig.size();
        ASSERT_EQ(m_api.KQAsymSign(m_hDev, kSm3, kSm2, kUtf8, kEnglish, 0, kSm2Key.keyId, kInputData,
                                   cached.data(), cached.size(), data.data(), data.size(), nullptr, 0,
                                   cachedSig.data(), &len),
                  kOk);
        ASSERT_EQ(len, 64UL);
        EXPECT_EQ(opensslVerifies(kSm2, kSm3, path("sm2.pem"), data, cachedSig), right);
    }

    // The user PIN verified before served every signature: no dialog.
    EXPECT_EQ(shownCount("pin "), 0U);
}

TEST_F(RigSignTest, SizeQueryAndShortRoomAnswerWithTheSignaturesLength)
{
    for (const KeyKind& kind : {kRsa1024Key, kRsa2048Key, kSm2Key}) {
        SCOPED_TRACE(kind.name);
        Bytes data = RandomBytes(40);
        unsigned long len = 0;
        EXPECT_EQ(m_api.KQAsymSign(m_hDev, kind.alg == kSm2 ? kSm3 : kSha256, kind.alg, kUtf8, kEnglish, 0,
                                   kind.keyId, kInputData, nullptr, 0, data.data(), data.size(), nullptr,
                                   0, nullptr, &len),
                  kOk);
        EXPECT_EQ(len, kind.signatureLength);

        Bytes out(kind.signatureLength + 16, 0xA5);
        len = kind.signatureLength - 1;
        EXPECT_EQ(m_api.KQAsymSign(m_hDev, kind.alg == kSm2 ? kSm3 : kSha256, kind.alg, kUtf8, kEnglish, 0,
                                   kind.keyId, kInputData, nullptr, 0, data.data(), data.size(), nullptr,
                                   0, out.data(), &len),
                  kBufferTooSmall);
        EXPECT_EQ(len, kind.signatureLength);
        EXPECT_EQ(out, Bytes(out.size(), 0xA5)) << "written into a room too small";
    }
    EXPECT_EQ(shownCount("pin "), 0U) << "no PIN asked for a length";
}

// --- Device key and language -----------------------------------------------------------

TEST_F(RigSignTest, DeviceKeySignatureVerifiesWithDeviceObject25)
{
    Bytes pub(68, 0);
    unsigned long pubLen = pub.size();
    ASSERT_EQ(m_api.KQReadFileFromContainer(m_hDev, 0, kDeviceSm2PublicKey, pub.data(), &pubLen), kOk);
    ASSERT_EQ(pubLen, 68UL);
    ASSERT_TRUE(writePem(kSm2, PublicKeyFields(pub), path("device.pem")));

    const Bytes message = RandomBytes(50);
    Bytes sig;
    const KeyKind device{"device", kSm2, 0, 68, 64};
    ASSERT_EQ(sign(device, kSm3, kInputData, message, sig, kDeviceKeyUsage), kOk);
    ASSERT_EQ(sig.size(), 64U);
    EXPECT_TRUE(opensslVerifies(kSm2, kSm3, path("device.pem"), message, sig));
    EXPECT_NE(s_tree->logText().find("APDU -> 809D0B80"), std::string::npos);
}

TEST_F(RigSignTest, KeyHearsTheLanguageBeforeTheSignature)
{
    generate(kSm2Key, path("sm2.pem"));
    const size_t from = s_tree->logText().size();
    Bytes sig;
    ASSERT_EQ(sign(kSm2Key, kSm3, kInputData, RandomBytes(20), sig, 0, kEnglish), kOk);
    const std::string log = logSince(from);
    const size_t signing = log.find("APDU -> 80420007");
    ASSERT_NE(signing, std::string::npos) << log;
    EXPECT_NE(shownCount("language 2"), 0U) << "the dialogs were told the language";
    const size_t language = log.find("APDU -> 802A9EEE");
    ASSERT_LT(language, signing) << "no language command before the signature";
    EXPECT_EQ(log.compare(language, 24, "APDU -> 802A9EEE030A0102"), 0)
        << log.substr(language, log.find('\n', language) - language);
}

// --- Trades ----------------------------------------------------------------------------

TEST_F(RigSignTest, TradeIsShownAndSignedWhenTheOwnerConfirms)
{
    const std::vector<Bytes> sm2 = generate(kSm2Key, path("sm2.pem"));
    generate(kRsa2048Key, path("rsa2048.pem"));
    const struct {
        const KeyKind& kind;
        unsigned hash;
        size_t length;
        size_t blockCommands; // 1984-byte blocks, each 1996 bytes with its header
    } rows[] = {
        {kRsa2048Key, kSha256, 2500, 1}, // two blocks, the first full
        {kSm2Key, kSm3, 300, 0},         // one block: Z and the text
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind.name);
        const Bytes trade = Trade(row.length, row.kind.name);
        s_user->enter(kUserPin); // a trade takes no cached PIN while the counter is off
        const size_t from = s_tree->logText().size();
        const size_t waitingBefore = shownCount(kConfirmDialog);
        Owner owner(m_key, "confirm");
        Bytes sig;
        ASSERT_EQ(sign(row.kind, row.hash, kInputData, trade, sig), kOk);
        EXPECT_TRUE(owner.pressed());
        EXPECT_EQ(owner.displayed(), Quoted(trade));
        ASSERT_EQ(sig.size(), row.kind.signatureLength);
        EXPECT_TRUE(opensslVerifies(row.kind.alg, row.hash, path(std::string(row.kind.name) + ".pem"),
                                    trade, sig));
        EXPECT_EQ(shownCount(kConfirmDialog), waitingBefore + 1);
        EXPECT_EQ(CountCommands(logSince(from), "802A9EEE", 1996), row.blockCommands);
    }
    EXPECT_EQ(shownCount(kSendingDialog), 0U) << "no trade had more than 16 blocks";
    EXPECT_EQ(shownCount("pin "), 2U);
    EXPECT_NE(rig().run("fault", {std::to_string(m_key), "display"}).output.find("ok idle"),
              std::string::npos)
        << "a signed trade leaves the display";
}

TEST_F(RigSignTest, TradeEndsAsTheOwnerAnswers)
{
    generate(kRsa1024Key, path("rsa1024.pem"));
    const struct {
        const char* name;
        const char* busy; // "" or a trade busy line
        const char* button;
        unsigned long expected;
    } rows[] = {
        {"cancelled", "", "cancel", kCancelled},
        {"timed out", "", "timeout", kKeyTimedOut},
        {"busy, then confirmed", "trade busy 1", "confirm", kOk},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (*row.busy != '\0') {
            ASSERT_TRUE(rig().fault(m_key, row.busy));
        }
        // A press made before the trade waits for it.
        ASSERT_TRUE(rig().fault(m_key, std::string("button ") + row.button));
        s_user->enter(kUserPin);
        const size_t from = s_tree->logText().size();
        const Bytes trade = Trade(200, row.name);
        Bytes sig;
        EXPECT_EQ(sign(kRsa1024Key, kSha1, kInputData, trade, sig), row.expected);
        if (row.expected == kOk) {
            EXPECT_EQ(Count(logSince(from), "D105\n"), 1U) << "one busy answer before the signature";
            EXPECT_TRUE(opensslVerifies(kRsa1024, kSha1, path("rsa1024.pem"), trade, sig));
        }
    }
    EXPECT_EQ(shownCount(kConfirmDialog), 3U);
    EXPECT_EQ(shownCount("waiting-finish"), 3U);
}

TEST_F(RigSignTest, LongTradeOnA128ByteBlockKeyShowsTheSendingDialog)
{
    freshKeyWithModel(kSmallBlockKey, "KQORVV3 Q09N09 V3.4 USB Key");
    generate(kRsa1024Key, path("rsa1024.pem"));
    const Bytes trade = Trade(16 * 128 + 1);
    ASSERT_EQ(trade.size(), 16U * 128 + 1) << "17 blocks";
    ASSERT_TRUE(rig().fault(m_key, "button confirm"));
    s_user->enter(kUserPin);
    const size_t from = s_tree->logText().size();
    Bytes sig;
    ASSERT_EQ(sign(kRsa1024Key, kSha256, kInputData, trade, sig), kOk);
    EXPECT_TRUE(opensslVerifies(kRsa1024, kSha256, path("rsa1024.pem"), trade, sig));
    // 16 full blocks: 80 2A 9E EE 84 08 82 NN NN and 128 bytes.
    EXPECT_EQ(CountCommands(logSince(from), "802A9EEE", 137), 16U);
    EXPECT_EQ(shownCount(kSendingDialog), 1U);
    EXPECT_EQ(shownCount(kConfirmDialog), 1U);
}

TEST_F(RigSignTest, TradeSignPinCounterLetsTheCachedPinServeLaterTrades)
{
    generate(kRsa1024Key, path("rsa1024.pem"));
    ASSERT_EQ(m_api.KQSetCachePinFlag(m_hDev, 1), kOk);
    const struct {
        const char* name;
        bool clearCache;
        bool dialog;
    } rows[] = {
        {"first trade since the counter began", false, true},
        {"second trade", false, false},
        {"third trade", false, false},
        {"after the cache was cleared", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.clearCache) {
            ASSERT_EQ(m_api.KQClearPINCache(m_hDev), kOk);
        }
        if (row.dialog)
            s_user->enter(kUserPin);
        const size_t dialogs = shownCount("pin ");
        ASSERT_TRUE(rig().fault(m_key, "button confirm"));
        const Bytes trade = Trade(150, row.name);
        Bytes sig;
        ASSERT_EQ(sign(kRsa1024Key, kSha256, kInputData, trade, sig), kOk);
        EXPECT_TRUE(opensslVerifies(kRsa1024, kSha256, path("rsa1024.pem"), trade, sig));
        EXPECT_EQ(shownCount("pin ") - dialogs, row.dialog ? 1U : 0U);
    }
    ASSERT_EQ(m_api.KQSetCachePinFlag(m_hDev, 0), kOk);
}

} // namespace
