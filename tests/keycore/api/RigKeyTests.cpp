// Key pairs of the staged libkeycore.so end to end: a fresh simulated v3.4
// key through pcscd, the token service and the v3.4 module. RSA-1024,
// RSA-2048 and SM2 pairs generated on the key and put in containers, and an
// SM2 pair made by openssl imported; every public key, signature and cipher
// text that leaves the key is checked by the openssl command-line tool, and
// everything openssl enciphers is deciphered by the key.
//
// The token API has no signing function yet: signatures go through
// NDTransmit with the commands the module sends (80 C2 over a PKCS#1 v1.5
// block built here, 80 42 over the SM2 value e computed here).
//
// Also: a key whose model takes 2048-bit blocks as two chained commands, the
// key's refusals (no verified PIN, a key id without a key, an answer longer
// than the operation yields), and a log that holds no plain text or key.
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

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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
/// The key of every test: its model takes 2048-bit blocks in one command.
constexpr int kKey = 1;
/// A key whose model lacks the big-chunk marker: 2048-bit blocks go chained.
constexpr int kChainingKey = 2;

auto* const rigEnvironment = ::testing::AddGlobalTestEnvironment(
    new kqtest::RigEnvironment({{kKey, "", ReadText(KC_V34_KEY_SETTINGS)}}));
auto* const daemonEnvironment =
    ::testing::AddGlobalTestEnvironment(new kqtest::DaemonEnvironment(kDaemon));

constexpr unsigned long kApplicationFolder = 0x3F12;
const std::string kUserPin = "123456";
constexpr unsigned kRoleUser = 2;

// Result codes: unmapped card answers come as 0x90000000 + the status word.
constexpr unsigned long kOk = 0;
constexpr unsigned long kNeedsPin = 0x90006982;
constexpr unsigned long kNoSuchKey = 0x90006A82;
constexpr unsigned long kOtherAlgorithm = 0x90006981;
constexpr unsigned long kSwOk = 0x9000;

// KQA_AsymAID and UsageOfKeyPair.
constexpr unsigned kRsa1024 = 2;
constexpr unsigned kRsa2048 = 3;
constexpr unsigned kSm2 = 10;
constexpr unsigned kBoth = 3;

/// Plain SM2 import: the key as a DER OCTET STRING.
constexpr unsigned char kSm2OctetString = 9;

/// The largest answer NDTransmit hands back.
constexpr size_t kMaxAnswer = 8190;

/// The token API functions the tests call, bound by name as callers do.
struct TokenApi {
    unsigned long (*NDEstablishContext)(unsigned long*);
    unsigned long (*NDGetSlotList)(unsigned long, unsigned long, unsigned long*, unsigned long*);
    unsigned long (*NDOpen)(unsigned long, unsigned long, long*);
    unsigned long (*NDClose)(long);
    unsigned long (*NDTransmit)(long, unsigned char*, unsigned long, unsigned char*,
                                unsigned long*);
    unsigned long (*KQGetFileSize)(long, unsigned long, unsigned long*, unsigned long*);
    unsigned long (*KQReadFile)(long, unsigned long, unsigned long, unsigned char*,
                                unsigned long*);
    unsigned long (*KQVerifyPIN)(long, unsigned, unsigned char*, unsigned long, unsigned long*,
                                 short);
    unsigned long (*KQNewContainer)(long, const char*, unsigned long, unsigned long*);
    unsigned long (*KQBindPriKeyToContainer)(long, unsigned long, unsigned long, unsigned, unsigned);
    unsigned long (*KQAsymGenerateKeyPair)(long, unsigned, unsigned, unsigned long, unsigned char*,
                                           unsigned long*, short);
    unsigned long (*KQAsymEncrypt)(long, unsigned, unsigned long, unsigned char*, unsigned long,
                                   unsigned char*, unsigned long*);
    unsigned long (*KQAsymDecrypt)(long, unsigned, unsigned long, unsigned char*, unsigned long,
                                   unsigned char*, unsigned long*);
    unsigned long (*KQAsymImportKeyNoSymmParam)(long, unsigned, unsigned long, unsigned char,
                                                unsigned char*, unsigned long);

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
        resolve(NDTransmit, "NDTransmit");
        resolve(KQGetFileSize, "KQGetFileSize");
        resolve(KQReadFile, "KQReadFile");
        resolve(KQVerifyPIN, "KQVerifyPIN");
        resolve(KQNewContainer, "KQNewContainer");
        resolve(KQBindPriKeyToContainer, "KQBindPriKeyToContainer");
        resolve(KQAsymGenerateKeyPair, "KQAsymGenerateKeyPair");
        resolve(KQAsymEncrypt, "KQAsymEncrypt");
        resolve(KQAsymDecrypt, "KQAsymDecrypt");
        resolve(KQAsymImportKeyNoSymmParam, "KQAsymImportKeyNoSymmParam");
        return missing;
    }
};

// --- Bytes, files and openssl ------------------------------------------------------

Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Runs `openssl ARGS`; a failure carries what openssl said.
::testing::AssertionResult Openssl(const std::string& args)
{
    const std::string errors = std::filesystem::temp_directory_path() / "rigkeys-openssl.err";
    const int status = std::system(("openssl " + args + " >/dev/null 2>'" + errors + "'").c_str());
    const std::string said = ReadText(errors);
    std::filesystem::remove(errors);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "openssl " << args << ": " << said;
}

// --- DER -----------------------------------------------------------------------

/// Reads the element at @p at, which must carry @p tag; @p at moves past it.
Bytes DerRead(const Bytes& der, size_t& at, unsigned char tag)
{
    if (at + 2 > der.size() || der[at] != tag)
        throw std::runtime_error("DER: tag " + std::to_string(tag) + " expected");
    size_t n = der[at + 1];
    size_t head = 2;
    if (n & 0x80) {
        const size_t bytes = n & 0x7F;
        n = 0;
        for (size_t i = 0; i < bytes; ++i)
            n = (n << 8) | der.at(at + 2 + i);
        head += bytes;
    }
    if (at + head + n > der.size())
        throw std::runtime_error("DER: element longer than its buffer");
    Bytes content = Slice(der, at + head, n);
    at += head + n;
    return content;
}

/// An unsigned INTEGER's content as exactly @p width bytes.
Bytes Fixed(const Bytes& integer, size_t width)
{
    auto first = std::find_if(integer.begin(), integer.end(), [](unsigned char b) { return b != 0; });
    Bytes value(first, integer.end());
    if (value.size() > width)
        throw std::runtime_error("DER: integer too long");
    value.insert(value.begin(), width - value.size(), 0x00);
    return value;
}



/// The DigestInfo of SHA-256 before its 32 hash bytes.
const Bytes kSha256DigestInfo = kqtest::fromHex("3031300D060960864801650304020105000420");

/// A PKCS#1 v1.5 signature block (type 01) of @p blockLen bytes.
Bytes SignatureBlock(const Bytes& sha256, size_t blockLen)
{
    const Bytes info = Concat({kSha256DigestInfo, sha256});
    Bytes block{0x00, 0x01};
    block.insert(block.end(), blockLen - 3 - info.size(), 0xFF);
    block.push_back(0x00);
    block.insert(block.end(), info.begin(), info.end());
    return block;
}

/// One kind of key pair the key makes.
struct KeyKind {
    const char* name;
    unsigned alg;
    unsigned char keyId; // 5 is not used: its public-key file would be 0006,
                         // the data-object registry of the initialised key
    size_t publicLength;
    size_t block;        // RSA block length; 0 for SM2
};

const KeyKind kRsa1024Key{"rsa1024", kRsa1024, 1, 135, 128};
const KeyKind kRsa2048Key{"rsa2048", kRsa2048, 3, 263, 256};
const KeyKind kSm2Key{"sm2", kSm2, 7, 68, 0};

/**
 * One library, one context and one logging tree for the program; a fresh
 * key with the user PIN verified for every test. Plain texts and private
 * keys a test uses are recorded and looked for in the log afterwards.
 */
class RigKeyTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_tree = new kqtest::LoggingTree;
        // Generation runs in a UI session of the module: a UI server double
        // in this process, which the UI client finds by the server's name in
        // the tree's tools directory.
        const std::string name = "KQUIServer_rigkey" + std::to_string(getpid());
        std::ofstream(s_tree->makeToolsDir() + name).flush();
        s_ui = new kqtest::UiServerDouble(name, kqtest::PinDialogUser());
        s_lib = dlopen((s_tree->libDir() + "libkeycore.so").c_str(), RTLD_NOW);
        // The library stays loaded: unloading it would end the service
        // client under the daemon reaper's feet.
    }
    static void TearDownTestSuite()
    {
        delete s_ui;
        s_ui = nullptr;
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
        freshKey(kKey);
        verifyUserPin();
    }

    void TearDown() override
    {
        rig().fault(m_key, "fault clear");
        if (m_hDev != 0)
            m_api.NDClose(m_hDev);
        m_hDev = 0;
        if (m_key != kKey) {
            // The next test starts from the usual key being plugged.
            EXPECT_TRUE(rig().unplug(m_key));
            EXPECT_TRUE(rig().plug(kKey));
            m_key = kKey;
        }
        expectSecretsNotLogged();
    }

    static kqtest::Rig& rig() { return kqtest::RigEnvironment::rig(); }

    /// Key @p key as its settings make it, plugged in alone and opened.
    void freshKey(int key)
    {
        closeKey();
        ASSERT_TRUE(rig().unplug(m_key));
        m_key = key;
        rig().forgetKey(key);
        ASSERT_TRUE(rig().plug(key));
        openTheKey();
    }

    /// The same key pulled and plugged again: it keeps its key pairs and
    /// forgets its security state.
    void replug()
    {
        closeKey();
        ASSERT_TRUE(rig().unplug(m_key));
        ASSERT_TRUE(rig().plug(m_key));
        openTheKey();
    }

    void closeKey()
    {
        if (m_hDev != 0) {
            EXPECT_EQ(m_api.NDClose(m_hDev), kOk);
        }
        m_hDev = 0;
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

    void verifyUserPin()
    {
        Bytes pin(kUserPin.begin(), kUserPin.end());
        unsigned long remain = 0;
        ASSERT_EQ(m_api.KQVerifyPIN(m_hDev, kRoleUser, pin.data(), pin.size(), &remain, 0), kOk);
    }

    /// A plain text that reaches the key only enciphered, recorded for the
    /// log check. (What the key enciphers itself is looked for in the log by
    /// PlainTextOfTheKeysEncryptionStaysOutOfTheLog.)
    Bytes plainText(size_t n)
    {
        Bytes text = RandomBytes(n);
        m_secrets.push_back(text);
        return text;
    }

    std::string path(const std::string& name) const { return m_dir + name; }

    /// Generates a pair of @p kind through the token API. @return its result
    unsigned long generateThroughApi(const KeyKind& kind, Bytes& pub)
    {
        pub.assign(300, 0xEE);
        unsigned long len = pub.size();
        const unsigned long rc = m_api.KQAsymGenerateKeyPair(m_hDev, kind.alg, kBoth, kind.keyId,
                                                             pub.data(), &len, 0);
        pub.resize(rc == kOk ? std::min<size_t>(len, pub.size()) : 0);
        return rc;
    }

    /**
     * Generates a pair of @p kind under its key id; with @p inContainer in
     * a new container, bound once the pair is there.
     *
     * While the module and the simulated key disagree on the generation
     * command's data (see KeyPairIsGeneratedThroughTheTokenApi), a refusal
     * for its length is worked around here with the command the simulated
     * key takes, and the public key is read from its file.
     * @return the public key (empty on failure)
     */
    Bytes generate(const KeyKind& kind, bool inContainer)
    {
        unsigned long index = 0;
        if (inContainer) {
            EXPECT_EQ(m_api.KQNewContainer(m_hDev, kind.name, 1, &index), kOk);
        }
        Bytes pub;
        const unsigned long rc = generateThroughApi(kind, pub);
        EXPECT_EQ(rc, kOk) << kind.name;
        if (rc != kOk)
            return {};
        EXPECT_EQ(pub.size(), kind.publicLength);
        if (inContainer) {
            EXPECT_EQ(m_api.KQBindPriKeyToContainer(m_hDev, index, kind.keyId, kBoth, kind.alg), kOk);
        }
        // The key's public-key file holds what the generation handed back.
        Bytes file(kind.publicLength);
        unsigned long fileLen = file.size();
        EXPECT_EQ(m_api.KQReadFile(m_hDev, kind.keyId + 1UL, 0, file.data(), &fileLen), kOk);
        EXPECT_EQ(file, pub);
        return pub;
    }

    /// The PEM public key of the key's public-key file form @p form,
    /// written by openssl from the SubjectPublicKeyInfo built here.
    ::testing::AssertionResult publicPem(const KeyKind& kind, const Bytes& form,
                                         const std::string& pem)
    {
        const std::vector<Bytes> f = PublicKeyFields(form);
        if (f.size() != 2)
            return ::testing::AssertionFailure() << "not in the public-key file form";
        if (kind.alg == kSm2 && (f[0].size() != 32 || f[1].size() != 32))
            return ::testing::AssertionFailure() << "SM2 coordinates are not 32 bytes";
        if (kind.alg != kSm2 && (f[0].size() != kind.block || f[1] != Bytes{0x01, 0x00, 0x01}))
            return ::testing::AssertionFailure() << "n is not " << kind.block
                                                 << " bytes or e is not 65537";
        WriteBytes(pem + ".der", kind.alg == kSm2 ? Sm2Spki(f[0], f[1]) : RsaSpki(f[0], f[1]));
        return Openssl("pkey -pubin -inform DER -in '" + pem + ".der' -out '" + pem + "'");
    }

    /// Sends one command through NDTransmit; @return the status word.
    unsigned long transmit(const Bytes& command, Bytes& answer)
    {
        Bytes apdu = command;
        answer.assign(kMaxAnswer, 0);
        unsigned long len = answer.size();
        const unsigned long sw = m_api.NDTransmit(m_hDev, apdu.data(), apdu.size(), answer.data(), &len);
        answer.resize(std::min<size_t>(len, answer.size()));
        return sw;
    }

    /// RSA signature of @p block with key @p keyId as the module sends it:
    /// 1024 bits in one short command, 2048 bits extended when
    /// @p extended, else as a chain of 240 and 16 bytes.
    unsigned long rsaSign(unsigned char keyId, const Bytes& block, bool extended, Bytes& signature)
    {
        const Bytes head{0x80, 0xC2, 0x00, keyId};
        if (block.size() == 128)
            return transmit(Concat({head, {0x80}, block}), signature);
        if (extended)
            return transmit(Concat({head, {0x00, 0x01, 0x00}, block}), signature);
        const unsigned long sw =
            transmit(Concat({{0x90, 0xC2, 0x00, keyId, 0xF0}, Slice(block, 0, 240)}), signature);
        if (sw != kSwOk)
            return sw;
        return transmit(Concat({head, {0x10}, Slice(block, 240, 16)}), signature);
    }

    /// SM3 of @p data, by openssl.
    Bytes sm3(const Bytes& data)
    {
        WriteBytes(path("sm3.in"), data);
        EXPECT_TRUE(Openssl("dgst -sm3 -binary -out '" + path("sm3.out") + "' '" + path("sm3.in") + "'"));
        return ReadBytes(path("sm3.out"));
    }

    /// The SM2 value e = SM3(Z || M) the key signs, Z with the default
    /// identity and the public key @p x, @p y.
    Bytes sm2E(const Bytes& x, const Bytes& y, const Bytes& message)
    {
        const Bytes entl{0x00, static_cast<unsigned char>(kSm2Id.size() * 8)};
        const Bytes z =
            sm3(Concat({entl, Bytes(kSm2Id.begin(), kSm2Id.end()), kSm2A, kSm2B, kSm2Gx, kSm2Gy, x, y}));
        return sm3(Concat({z, message}));
    }

    /// Signs @p message with SM2 key @p keyId through 80 42 and has openssl
    /// verify the DER form of r | s against @p pem. openssl 3.0's pkeyutl
    /// computes Z itself from the public key and -pkeyopt distid, so the e
    /// built here is checked as well.
    void expectSm2SignatureVerifies(unsigned char keyId, const Bytes& x, const Bytes& y,
                                    const std::string& pem)
    {
        const Bytes message = RandomBytes(100);
        WriteBytes(path("sm2.msg"), message);
        Bytes rs;
        ASSERT_EQ(transmit(Concat({{0x80, 0x42, 0x00, keyId, 0x20}, sm2E(x, y, message)}), rs), kSwOk);
        ASSERT_EQ(rs.size(), 64U);
        WriteBytes(path("sm2.sig"),
                   Tlv(0x30, Concat({DerInteger(Slice(rs, 0, 32)), DerInteger(Slice(rs, 32, 32))})));
        EXPECT_TRUE(Openssl("pkeyutl -verify -pubin -inkey '" + pem + "' -rawin -digest sm3 -pkeyopt distid:" +
                            kSm2Id + " -in '" + path("sm2.msg") + "' -sigfile '" + path("sm2.sig") + "'"));
    }

    /// The whole round of a generated pair: its public key to PEM, a
    /// signature openssl verifies, openssl's cipher text deciphered by the
    /// key, and the key's own cipher text deciphered by the key.
    void exercise(const KeyKind& kind, bool inContainer, bool extended)
    {
        const Bytes form = generate(kind, inContainer);
        ASSERT_EQ(form.size(), kind.publicLength);
        const std::string pem = path(std::string(kind.name) + ".pem");
        ASSERT_TRUE(publicPem(kind, form, pem));
        const std::vector<Bytes> f = PublicKeyFields(form);
        const unsigned long pubFid = kind.keyId + 1UL;

        if (kind.alg == kSm2) {
            expectSm2SignatureVerifies(kind.keyId, f[0], f[1], pem);

            const Bytes secret = plainText(40);
            WriteBytes(path("sm2.pt"), secret);
            ASSERT_TRUE(Openssl("pkeyutl -encrypt -pubin -inkey '" + pem + "' -in '" + path("sm2.pt") +
                                "' -out '" + path("sm2.ct") + "'"));
            // openssl: SEQUENCE { x, y, C3, C2 }; the key: x | y | C3 | C2.
            const Bytes der = ReadBytes(path("sm2.ct"));
            size_t at = 0;
            Bytes seq = DerRead(der, at, 0x30);
            at = 0;
            const Bytes x = Fixed(DerRead(seq, at, 0x02), 32);
            const Bytes y = Fixed(DerRead(seq, at, 0x02), 32);
            const Bytes c3 = DerRead(seq, at, 0x04);
            const Bytes c2 = DerRead(seq, at, 0x04);
            Bytes cipher = Concat({x, y, c3, c2});
            Bytes plain(cipher.size(), 0);
            unsigned long plainLen = plain.size();
            ASSERT_EQ(m_api.KQAsymDecrypt(m_hDev, kSm2, kind.keyId, cipher.data(), cipher.size(),
                                          plain.data(), &plainLen), kOk);
            plain.resize(plainLen);
            EXPECT_EQ(plain, secret);

            // 200 bytes: enciphered in chained blocks, deciphered in one
            // extended command.
            Bytes longer = RandomBytes(200);
            Bytes keyCipher(longer.size() + 96 + 16, 0);
            unsigned long keyCipherLen = keyCipher.size();
            ASSERT_EQ(m_api.KQAsymEncrypt(m_hDev, kSm2, pubFid, longer.data(), longer.size(),
                                          keyCipher.data(), &keyCipherLen), kOk);
            ASSERT_EQ(keyCipherLen, longer.size() + 96);
            Bytes back(keyCipherLen, 0);
            unsigned long backLen = back.size();
            ASSERT_EQ(m_api.KQAsymDecrypt(m_hDev, kSm2, kind.keyId, keyCipher.data(), keyCipherLen,
                                          back.data(), &backLen), kOk);
            back.resize(backLen);
            EXPECT_EQ(back, longer);
            return;
        }

        const Bytes message = RandomBytes(77);
        WriteBytes(path("rsa.msg"), message);
        ASSERT_TRUE(Openssl("dgst -sha256 -binary -out '" + path("rsa.sha") + "' '" + path("rsa.msg") + "'"));
        Bytes signature;
        ASSERT_EQ(rsaSign(kind.keyId, SignatureBlock(ReadBytes(path("rsa.sha")), kind.block), extended,
                          signature),
                  kSwOk);
        ASSERT_EQ(signature.size(), kind.block);
        WriteBytes(path("rsa.sig"), signature);
        EXPECT_TRUE(Openssl("dgst -sha256 -verify '" + pem + "' -signature '" + path("rsa.sig") + "' '" +
                            path("rsa.msg") + "'"));

        // openssl pads with PKCS#1 v1.5 (type 02) unless told otherwise.
        const Bytes secret = plainText(kind.block - 11); // the longest it takes
        WriteBytes(path("rsa.pt"), secret);
        ASSERT_TRUE(Openssl("pkeyutl -encrypt -pubin -inkey '" + pem + "' -in '" + path("rsa.pt") +
                            "' -out '" + path("rsa.ct") + "'"));
        Bytes cipher = ReadBytes(path("rsa.ct"));
        ASSERT_EQ(cipher.size(), kind.block);
        Bytes plain(kind.block, 0);
        unsigned long plainLen = plain.size();
        ASSERT_EQ(m_api.KQAsymDecrypt(m_hDev, kind.alg, kind.keyId, cipher.data(), cipher.size(),
                                      plain.data(), &plainLen), kOk);
        plain.resize(plainLen);
        EXPECT_EQ(plain, secret);

        Bytes shortSecret = RandomBytes(48);
        Bytes keyCipher(kind.block, 0);
        unsigned long keyCipherLen = keyCipher.size();
        ASSERT_EQ(m_api.KQAsymEncrypt(m_hDev, kind.alg, pubFid, shortSecret.data(), shortSecret.size(),
                                      keyCipher.data(), &keyCipherLen), kOk);
        ASSERT_EQ(keyCipherLen, kind.block);
        Bytes back(kind.block, 0);
        unsigned long backLen = back.size();
        ASSERT_EQ(m_api.KQAsymDecrypt(m_hDev, kind.alg, kind.keyId, keyCipher.data(), keyCipherLen,
                                      back.data(), &backLen), kOk);
        back.resize(backLen);
        EXPECT_EQ(back, shortSecret);
    }

    /// The first log line holding one of @p secrets, in raw form or as a
    /// hex dump (the dump helper writes upper case); "" when none does.
    static std::string LoggedSecret(const std::vector<Bytes>& secrets)
    {
        const std::string log = s_tree->logText();
        for (const Bytes& secret : secrets) {
            const Bytes head = Slice(secret, 0, std::min<size_t>(secret.size(), 12));
            const std::string needles[] = {
                std::string(head.begin(), head.end()),
                kqtest::toHex(head),
                kqtest::toHex(head, kqtest::HexCase::Lower),
                kqtest::toHex(head, kqtest::HexCase::Upper, kqtest::HexBlanks::BetweenBytes),
            };
            for (const std::string& needle : needles) {
                const size_t at = log.find(needle);
                if (at == std::string::npos)
                    continue;
                const size_t from = log.rfind('\n', at);
                const size_t line = from == std::string::npos ? 0 : from + 1;
                return log.substr(line, log.find('\n', at) - line);
            }
        }
        return "";
    }

    void expectSecretsNotLogged()
    {
        const std::string line = LoggedSecret(m_secrets);
        EXPECT_EQ(line, "") << "a secret of this test is in the log";
    }

    static inline kqtest::LoggingTree* s_tree = nullptr;
    static inline kqtest::UiServerDouble* s_ui = nullptr;
    static inline void* s_lib = nullptr;
    static inline unsigned long s_context = 0;

    TokenApi m_api{};
    long m_hDev = 0;
    int m_key = kKey;
    std::string m_dir;
    std::vector<Bytes> m_secrets;
};

TEST_F(RigKeyTest, GeneratedPairsSignAndDecipherAsOpensslSees)
{
    for (const KeyKind& kind : {kRsa1024Key, kRsa2048Key, kSm2Key}) {
        SCOPED_TRACE(kind.name);
        exercise(kind, true, true);
    }
    const std::string log = s_tree->logText();
    for (const char* call : {"KQAsymGenerateKeyPair", "KQAsymEncrypt", "KQAsymDecrypt"}) {
        EXPECT_NE(log.find(std::string("Enter ") + call), std::string::npos) << call;
        EXPECT_NE(log.find(std::string("Exit  ") + call), std::string::npos) << call;
    }
    // The module deciphered the 2048-bit block in one extended command (the
    // trace shows a deciphering command's header and length only).
    EXPECT_NE(log.find("APDU -> 80C80003 (263 bytes)"), std::string::npos);
}

TEST_F(RigKeyTest, KeyPairIsGeneratedThroughTheTokenApi)
{
    for (const KeyKind& kind : {kRsa1024Key, kSm2Key}) {
        SCOPED_TRACE(kind.name);
        Bytes pub;
        const unsigned long rc = generateThroughApi(kind, pub);
        ASSERT_EQ(rc, kOk);
        EXPECT_EQ(pub.size(), kind.publicLength);
        Bytes file(kind.publicLength);
        unsigned long fileLen = file.size();
        ASSERT_EQ(m_api.KQReadFile(m_hDev, kind.keyId + 1UL, 0, file.data(), &fileLen), kOk);
        EXPECT_EQ(file, pub);
    }
}

// A model without the big-chunk marker: the module sends 2048-bit blocks as
// two chained commands (the short encryption input in one short command).
TEST_F(RigKeyTest, Rsa2048OnAKeyThatChainsItsBlocks)
{
    std::string settings = ReadText(KC_V34_KEY_SETTINGS);
    const size_t at = settings.find("model = ");
    ASSERT_NE(at, std::string::npos);
    settings.replace(at, settings.find('\n', at) - at, "model = KQORVV3 V3.4 USB Key");
    ASSERT_TRUE(rig().setKeySettings(kChainingKey, settings));
    freshKey(kChainingKey);
    verifyUserPin();
    exercise(kRsa2048Key, false, false);
    const std::string log = s_tree->logText();
    EXPECT_NE(log.find("APDU -> 90C80003 (245 bytes)"), std::string::npos);
    EXPECT_NE(log.find("APDU -> 80C80003 (21 bytes)"), std::string::npos);
}

TEST_F(RigKeyTest, ImportedSm2PairWorksWithOpensslsHalves)
{
    const std::string keyPem = path("import.pem");
    ASSERT_TRUE(Openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out '" + keyPem + "'"));
    ASSERT_TRUE(Openssl("pkey -in '" + keyPem + "' -pubout -out '" + path("import-pub.pem") + "'"));
    ASSERT_TRUE(Openssl("ec -in '" + keyPem + "' -outform DER -out '" + path("import.der") + "'"));
    // SEC1: SEQUENCE { 1, OCTET STRING d, [0] curve, [1] BIT STRING 04 X Y }
    const Bytes sec1 = ReadBytes(path("import.der"));
    size_t at = 0;
    const Bytes seq = DerRead(sec1, at, 0x30);
    at = 0;
    ASSERT_EQ(DerRead(seq, at, 0x02), Bytes{0x01});
    const Bytes d = DerRead(seq, at, 0x04);
    ASSERT_EQ(d.size(), 32U);
    m_secrets.push_back(d);
    DerRead(seq, at, 0xA0);
    const Bytes tagged = DerRead(seq, at, 0xA1);
    size_t in = 0;
    const Bytes point = DerRead(tagged, in, 0x03);
    ASSERT_EQ(point.size(), 66U);
    ASSERT_EQ(point[1], 0x04);
    const Bytes x = Slice(point, 2, 32);
    const Bytes y = Slice(point, 34, 32);

    constexpr unsigned char keyId = 9;
    Bytes data = Concat({{0x04, 0x81, 0x60}, x, y, d});
    ASSERT_EQ(m_api.KQAsymImportKeyNoSymmParam(m_hDev, kSm2, keyId, kSm2OctetString, data.data(),
                                               data.size()), kOk);
    Bytes file(68);
    unsigned long fileLen = file.size();
    ASSERT_EQ(m_api.KQReadFile(m_hDev, keyId + 1UL, 0, file.data(), &fileLen), kOk);
    EXPECT_EQ(file, Concat({{0x00, 0x20}, x, {0x00, 0x20}, y}));

    expectSm2SignatureVerifies(keyId, x, y, path("import-pub.pem"));

    Bytes secret = RandomBytes(60);
    Bytes cipher(secret.size() + 96, 0);
    unsigned long cipherLen = cipher.size();
    ASSERT_EQ(m_api.KQAsymEncrypt(m_hDev, kSm2, keyId + 1UL, secret.data(), secret.size(), cipher.data(),
                                  &cipherLen), kOk);
    ASSERT_EQ(cipherLen, cipher.size());
    WriteBytes(path("import.ct"),
               Tlv(0x30, Concat({DerInteger(Slice(cipher, 0, 32)), DerInteger(Slice(cipher, 32, 32)),
                                 Tlv(0x04, Slice(cipher, 64, 32)), Tlv(0x04, Slice(cipher, 96, 60))})));
    ASSERT_TRUE(Openssl("pkeyutl -decrypt -inkey '" + keyPem + "' -in '" + path("import.ct") + "' -out '" +
                        path("import.pt") + "'"));
    EXPECT_EQ(ReadBytes(path("import.pt")), secret);
    std::filesystem::remove(path("import.pt"));
}

TEST_F(RigKeyTest, PrivateKeyUseNeedsTheVerifiedUserPin)
{
    ASSERT_EQ(generate(kRsa1024Key, false).size(), kRsa1024Key.publicLength);
    ASSERT_EQ(generate(kSm2Key, false).size(), kSm2Key.publicLength);
    replug(); // the pairs stay, the verification goes

    Bytes pub(300);
    unsigned long pubLen = pub.size();
    EXPECT_EQ(m_api.KQAsymGenerateKeyPair(m_hDev, kSm2, kBoth, 11, pub.data(), &pubLen, 0), kNeedsPin);
    for (const KeyKind& kind : {kRsa1024Key, kSm2Key}) {
        SCOPED_TRACE(kind.name);
        // The public key needs no PIN.
        Bytes secret = RandomBytes(32);
        Bytes cipher(256, 0);
        unsigned long cipherLen = cipher.size();
        ASSERT_EQ(m_api.KQAsymEncrypt(m_hDev, kind.alg, kind.keyId + 1UL, secret.data(), secret.size(),
                                      cipher.data(), &cipherLen), kOk);
        Bytes plain(256, 0);
        unsigned long plainLen = plain.size();
        EXPECT_EQ(m_api.KQAsymDecrypt(m_hDev, kind.alg, kind.keyId, cipher.data(), cipherLen,
                                      plain.data(), &plainLen), kNeedsPin);
    }
    Bytes answer;
    EXPECT_EQ(rsaSign(kRsa1024Key.keyId, SignatureBlock(Bytes(32, 0x11), 128), true, answer), 0x6982UL);
    EXPECT_EQ(transmit(Concat({{0x80, 0x42, 0x00, kSm2Key.keyId, 0x20}, Bytes(32, 0x22)}), answer),
              0x6982UL);
}

TEST_F(RigKeyTest, BadRequestsAreRefusedCleanly)
{
    ASSERT_EQ(generate(kRsa1024Key, false).size(), kRsa1024Key.publicLength);
    ASSERT_EQ(generate(kSm2Key, false).size(), kSm2Key.publicLength);
    constexpr unsigned char kEmptyId = 20;

    // Each call gets a full block in and an output buffer followed by a
    // guard that must stay untouched.
    const struct {
        const char* name;
        const char* fault;
        unsigned alg;
        bool decrypt;
        unsigned long fid;
        size_t inLen;
        unsigned long expected; // 0: any refusal
    } rows[] = {
        {"RSA decryption, no key there", "", kRsa1024, true, kEmptyId, 128, kNoSuchKey},
        {"SM2 decryption, no key there", "", kSm2, true, kEmptyId, 140, kNoSuchKey},
        {"RSA encryption with the SM2 key", "", kRsa1024, false, kSm2Key.keyId + 1UL, 32, kOtherAlgorithm},
        {"RSA decryption, oversize answer", "fault oversize", kRsa1024, true, kRsa1024Key.keyId, 128, 0},
        {"RSA encryption, oversize answer", "fault oversize", kRsa1024, false, kRsa1024Key.keyId + 1UL, 32, 0},
        {"SM2 decryption, oversize answer", "fault oversize", kSm2, true, kSm2Key.keyId, 140, 0},
        {"SM2 encryption, oversize answer", "fault oversize", kSm2, false, kSm2Key.keyId + 1UL, 32, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes input = RandomBytes(row.inLen);
        if (row.alg == kRsa1024 && row.decrypt)
            input[0] = 0x00; // below any modulus
        if (*row.fault != '\0') {
            ASSERT_TRUE(rig().fault(m_key, row.fault));
        }
        constexpr size_t kRoom = 256;
        Bytes out(kRoom + 64, 0xA5);
        unsigned long outLen = kRoom;
        const unsigned long rc =
            row.decrypt ? m_api.KQAsymDecrypt(m_hDev, row.alg, row.fid, input.data(), input.size(),
                                              out.data(), &outLen)
                        : m_api.KQAsymEncrypt(m_hDev, row.alg, row.fid, input.data(), input.size(),
                                              out.data(), &outLen);
        ASSERT_TRUE(rig().fault(m_key, "fault clear"));
        if (row.expected != 0) {
            EXPECT_EQ(rc, row.expected);
        } else {
            EXPECT_NE(rc, kOk);
            EXPECT_NE(rc, kSwOk);
        }
        EXPECT_EQ(Slice(out, kRoom, 64), Bytes(64, 0xA5)) << "written past the output buffer";
    }

    // A public key that comes back too long after a generation.
    ASSERT_TRUE(rig().fault(m_key, "fault oversize 0"));
    Bytes pub(300, 0xA5);
    unsigned long pubLen = 68;
    EXPECT_NE(m_api.KQAsymGenerateKeyPair(m_hDev, kSm2, kBoth, 11, pub.data(), &pubLen, 0), kOk);
    ASSERT_TRUE(rig().fault(m_key, "fault clear"));
    EXPECT_EQ(Slice(pub, 68, 232), Bytes(232, 0xA5)) << "written past the public key";

    Bytes answer;
    EXPECT_EQ(rsaSign(kEmptyId, SignatureBlock(Bytes(32, 0x11), 128), true, answer), 0x6A82UL);

    // The handle and the key still serve.
    Bytes secret = RandomBytes(16);
    Bytes cipher(128, 0);
    unsigned long cipherLen = cipher.size();
    ASSERT_EQ(m_api.KQAsymEncrypt(m_hDev, kRsa1024, kRsa1024Key.keyId + 1UL, secret.data(), secret.size(),
                                  cipher.data(), &cipherLen), kOk);
    Bytes plain(128, 0);
    unsigned long plainLen = plain.size();
    ASSERT_EQ(m_api.KQAsymDecrypt(m_hDev, kRsa1024, kRsa1024Key.keyId, cipher.data(), cipherLen,
                                  plain.data(), &plainLen), kOk);
    plain.resize(plainLen);
    EXPECT_EQ(plain, secret);
}

TEST_F(RigKeyTest, PlainTextOfTheKeysEncryptionStaysOutOfTheLog)
{
    std::vector<Bytes> secrets;
    for (const KeyKind& kind : {kRsa1024Key, kSm2Key}) {
        SCOPED_TRACE(kind.name);
        ASSERT_EQ(generate(kind, false).size(), kind.publicLength);
        secrets.push_back(RandomBytes(48));
        Bytes cipher(256, 0);
        unsigned long cipherLen = cipher.size();
        ASSERT_EQ(m_api.KQAsymEncrypt(m_hDev, kind.alg, kind.keyId + 1UL, secrets.back().data(),
                                      secrets.back().size(), cipher.data(), &cipherLen), kOk);
    }
    EXPECT_EQ(LoggedSecret(secrets), "");
}

} // namespace
