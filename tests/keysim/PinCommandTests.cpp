// The simulated key's PIN commands and initialisation, driven by a small host
// built here from OpenSSL (SM3, SM4-ECB, two-key triple DES), so the key's
// side is checked against an independent computation of every block.
#include "common/KeyDerivation.h"
#include "keysim/AlgorithmStandIn.h"
#include "keysim/SettingsParser.h"
#include "tests/keysim/KeyTestSupport.h"

#include <openssl/evp.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

namespace {

using keytest::Answer;
using kqtest::Bytes;
using kqtest::fromHex;

// Plays the host against a simulated key and checks the status words of VERIFY, CHANGE, external
// authentication and initialisation, along with their effect on tries, file rights and the saved
// image. The free functions compute digests, ciphers and MACs with OpenSSL; Host turns them into
// command bytes, and the fixtures provide a powered card with 3F12 selected. Host and card share
// one pending challenge: building a proof asks for it and sending the command answers it, so
// another challenge asked in between makes the built command worthless. The two role values here
// travel as P2.
constexpr uint8_t kSo = 1;
constexpr uint8_t kUser = 2;
// The PINs of keysim/keys/v34-initialised.conf.
const std::string kUserPin = "123456";
const std::string kSoPin = "12345678";

// --- The host's computations, from OpenSSL alone ------------------------------

Bytes sm3(const Bytes& in)
{
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SM3", nullptr),
                                                       EVP_MD_free);
    Bytes out(32);
    unsigned len = 0;
    // EXPECT and not ASSERT, as ASSERT only works in functions returning void. The test on md
    // keeps a failed fetch from reaching EVP_Digest; the result is then 32 zero bytes and a
    // reported failure.
    EXPECT_TRUE(md && EVP_Digest(in.data(), in.size(), out.data(), &len, md.get(), nullptr) == 1);
    return out;
}

Bytes digestOf(const std::string& pin)
{
    return sm3(Bytes(pin.begin(), pin.end()));
}

/// ECB encryption without padding ("SM4-ECB", "DES-EDE-ECB").
Bytes ecb(const char* cipher, const Bytes& key, const Bytes& in)
{
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> c(EVP_CIPHER_fetch(nullptr, cipher, nullptr),
                                                              EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    // The spare 32 bytes leave room for more than one block of either cipher beyond the input; the
    // resize below cuts the buffer to what was really written.
    Bytes out(in.size() + 32);
    int n = 0, tail = 0;
    // With padding off the input must be whole blocks, 16 bytes for SM4 and 8 for DES, or
    // EVP_EncryptFinal_ex fails. The key length is not checked: OpenSSL reads 16 bytes for both
    // ciphers, so a shorter key would be read past its end.
    EXPECT_TRUE(c && ctx && EVP_EncryptInit_ex2(ctx.get(), c.get(), key.data(), nullptr, nullptr) == 1 &&
                EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) == 1)
        << cipher;
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

/// ISO/IEC 9797-1 MAC algorithm 3, padding method 2: single DES CBC under
/// K1 (two-key triple DES under K1 || K1), the last block under K1 || K2.
Bytes retailMac(const Bytes& key, const Bytes& iv, Bytes data)
{
    // The 80 byte is added even when the data already fills its last block, which then gains a
    // whole block. The 77 bytes of an initialisation command become 78 and are filled with zeros
    // to 80, ten blocks.
    data.push_back(0x80);
    while (data.size() % 8 != 0)
        data.push_back(0);
    // Triple DES encrypts, decrypts and encrypts again. With both halves equal the first two steps
    // cancel out, which leaves single DES under K1 without needing that cipher from OpenSSL.
    const Bytes k1k1 = [&] {
        Bytes k(key.begin(), key.begin() + 8);
        k.insert(k.end(), key.begin(), key.begin() + 8);
        return k;
    }();
    Bytes chain = iv;
    for (size_t at = 0; at < data.size(); at += 8) {
        for (size_t i = 0; i < 8; ++i)
            chain[i] ^= data[at + i];
        // Each block is mixed into the previous result before encryption. Only the last one uses
        // the full key, so the test for it must compare with the padded size.
        chain = ecb("DES-EDE-ECB", at + 8 == data.size() ? key : k1k1, chain);
    }
    return chain;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The host's clock for CHANGE: 2024-05-17 10:20:30, as T and as S.
constexpr uint64_t kTime = 1715941230;
// Two decimal digits per byte, seven bytes in all. It is the same moment as kTime read as UTC:
// 1715941230 seconds are 19860 days and 37230 seconds, which is 10:20:30.
const Bytes kStamp = fromHex("20240517102030");

// Lowest byte first, padded to 8 bytes: kTime is 66472F6E in hex and comes out as 6E 2F 47 66 00
// 00 00 00.
Bytes littleEndian(uint64_t v)
{
    Bytes out(8);
    for (auto& b : out) {
        b = static_cast<uint8_t>(v);
        v >>= 8;
    }
    return out;
}

// The card and the host both derive their keys from the object returned here, so they agree on
// them. It is const and shared, as the fixture keeps it and also hands it to the card.
std::shared_ptr<const kq::KeyDerivation> installedDerivation()
{
    auto kd = std::make_shared<kq::KeyDerivation>(keysim::standInEncrypt, keysim::standInHash);
    std::string error;
    EXPECT_TRUE(kd->loadFile(KQ_DERIVATION_INI, error)) << error;
    return kd;
}

keysim::CardState stateFrom(const std::string& text)
{
    keysim::CardState state;
    std::string error;
    EXPECT_TRUE(keysim::SettingsParser::parse(text, state, error)) << error;
    return state;
}

std::string initialisedText()
{
    std::ifstream in(KQ_V34_INITIALISED);
    EXPECT_TRUE(in.good()) << KQ_V34_INITIALISED;
    return {std::istreambuf_iterator<char>(in), {}};
}

/// The host's side of the PIN commands and of initialisation.
class Host
{
public:
    // Keeps a reference only, so the card must outlive the Host.
    explicit Host(keysim::Card& card) : m_card(card) {}

    Answer send(const Bytes& cmd) { return keytest::send(m_card, cmd); }
    Answer send(const std::string& hex) { return keytest::send(m_card, hex); }

    // Each call replaces the challenge pending in the card, along with its length. The length
    // decides what it can be used for: 16 bytes for a PIN proof, 8 for external authentication, 4
    // for initialisation.
    Bytes challenge(uint8_t len)
    {
        const Answer a = send(Bytes{0x00, 0x84, 0x00, 0x00, len});
        EXPECT_EQ(a.sw, 0x9000);
        return a.data;
    }

    // Folds the 32-byte digest into an SM4 key by XOR of its halves: byte 0 of the key is byte 0
    // of the digest with byte 16.
    static Bytes proofKey(const std::string& pin)
    {
        const Bytes d = digestOf(pin);
        Bytes k(16);
        for (size_t i = 0; i < 16; ++i)
            k[i] = d[i] ^ d[i + 16];
        return k;
    }

    // Asks for its own challenge, so the command has to be sent before anything else asks for one.
    // The proof encrypts 16 challenge bytes and 16 zeros, which gives the 32 bytes announced by
    // the 20 in the header.
    Bytes verifyCommand(uint8_t role, const std::string& pin)
    {
        const Bytes proof = ecb("SM4-ECB", proofKey(pin), concat({challenge(16), Bytes(16, 0)}));
        return concat({{0x04, 0x20, 0x00, role, 0x20}, proof});
    }
    uint16_t verify(uint8_t role, const std::string& pin) { return send(verifyCommand(role, pin)).sw; }

    /// CHANGE; @p newBlockTime keys B (the host's own T unless a test breaks it).
    uint16_t change(uint8_t role, const std::string& oldPin, const std::string& newPin,
                    uint64_t newBlockTime = kTime)
    {
        // A proves the old PIN and carries the time: 16 bytes of challenge, 8 of time and 8 zeros
        // under the old PIN's key.
        const Bytes a = ecb("SM4-ECB", proofKey(oldPin),
                            concat({challenge(16), littleEndian(kTime), Bytes(8, 0)}));
        const Bytes n = digestOf(newPin);
        // B is keyed by the time alone, which the card learns from A. The digest of the new digest
        // lets the card notice a wrong key: under another time the two halves no longer fit
        // together.
        const Bytes b = ecb("SM4-ECB", concat({littleEndian(newBlockTime), Bytes(8, 0)}),
                            concat({n, sm3(n)}));
        // Each part is preceded by its length, and together they make up the 6A in the header: 1 +
        // 32 + 1 + 64 + 1 + 7 = 106.
        return send(concat({{0x84, 0x24, 0x00, role, 0x6A, 0x20}, a, {0x40}, b, {0x07}, kStamp})).sw;
    }

    // Asks for the tries without using one; the answer is 63Cx with x tries left, or 6A88 when the
    // role has no PIN.
    uint16_t tries(uint8_t role) { return send(Bytes{0x00, 0x20, 0x80, role, 0x00}).sw; }
    uint16_t defaultPinStatus() { return send("0020820200").sw; }

    /// EXTERNAL AUTHENTICATE in the current DF with the key of @p keyId.
    uint16_t authenticate(const kq::KeyDerivation& kd, unsigned long keyId)
    {
        // The key is worked out first because keyValue sends a command of its own; this way
        // nothing comes between the challenge and its answer.
        const Bytes key = keyValue(kd, keyId);
        return send(concat({fromHex("0082000008"), ecb("DES-EDE-ECB", key, challenge(8))})).sw;
    }
    /// Authenticates 3F00 and 3F12 as the host does before initialising.
    void authenticateForInit(const kq::KeyDerivation& kd)
    {
        // The order matters: each key counts for the directory selected at the time, and 3F12 has
        // to be the current one at the end, as initialisation is checked there. A failing ASSERT
        // leaves only this helper, not the calling test.
        ASSERT_EQ(send("00A40000023F00").sw, 0x9000);
        ASSERT_EQ(authenticate(kd, 1), 0x9000);
        ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
        ASSERT_EQ(authenticate(kd, 2), 0x9000);
    }

    Bytes initialiseCommand(const kq::KeyDerivation& kd, const std::string& userPin,
                            const std::string& soPin, uint8_t tag = 0x47)
    {
        const Bytes key = keyValue(kd, 2);
        // The MAC starts from the challenge, 4 bytes filled up with zeros to one DES block. That
        // ties the command to this challenge, so it can't be sent a second time.
        const Bytes iv = concat({challenge(4), Bytes(4, 0)});
        // Tag, two digests and the time stamp give 1 + 32 + 32 + 7 = 72 bytes, exactly nine DES
        // blocks. The MAC is computed over the result, so a command built with another tag still
        // carries a right MAC.
        const Bytes e = ecb("DES-EDE-ECB", key,
                            concat({{tag}, digestOf(userPin), digestOf(soPin), kStamp}));
        // The length 4C, 76, already includes the 4 MAC bytes that are appended last. The MAC
        // covers this header, so the length must be final before it is computed.
        Bytes cmd = concat({fromHex("84E500004C"), e});
        const Bytes mac = retailMac(key, iv, cmd);
        cmd.insert(cmd.end(), mac.begin(), mac.begin() + 4);
        return cmd;
    }

private:
    Bytes keyValue(const kq::KeyDerivation& kd, unsigned long keyId)
    {
        // The key value depends on what the card answers here, so it belongs to this card and
        // can't be a constant.
        const Answer atr = send("0012000000");
        Bytes key(16);
        EXPECT_TRUE(kd.keyValue(keyId, atr.data.data(), atr.data.size(), key.data()));
        return key;
    }

    keysim::Card& m_card;
};

Bytes flipped(Bytes b, size_t at)
{
    // Works on a copy, so the caller's command stays usable. Only the lowest bit changes, turning
    // a P1 of 00 into 01, and at() throws on a bad index instead of writing outside the buffer.
    b.at(at) ^= 0x01;
    return b;
}

/// A powered key in 3F12 with its derivation settings.
class PinCommandTest : public ::testing::Test
{
protected:
    explicit PinCommandTest(const std::string& settings = initialisedText()) : m_card(stateFrom(settings))
    {
        // External authentication needs the derivation on the card's side; the tests further down
        // that open cards themselves do without it, as they only use PINs.
        m_card.setDerivation(m_kd);
        m_card.powerOn();
        EXPECT_EQ(m_host.send("00A40000023F12").sw, 0x9000);
    }

    // Members are built in the order they are declared: the derivation and the card must be ready
    // before the constructor body uses them, and m_host refers to m_card.
    std::shared_ptr<const kq::KeyDerivation> m_kd = installedDerivation();
    keysim::Card m_card;
    Host m_host{m_card};
};

// --- VERIFY and the tries --------------------------------------------------------

TEST_F(PinCommandTest, EachRoleCountsDownToItsOwnLimitAndLocks)
{
    const struct
    {
        uint8_t role, other;
        const std::string& pin;
        uint8_t limit;
    } roles[] = {{kUser, kSo, kUserPin, 6}, {kSo, kUser, kSoPin, 8}};
    // The user PIN is locked for good by the time the security officer's row runs, so that row
    // also shows that the two counters are separate.
    for (const auto& r : roles) {
        SCOPED_TRACE(r.role == kUser ? "user" : "security officer");
        EXPECT_EQ(m_host.tries(r.role), 0x63C0 | r.limit);
        EXPECT_EQ(m_host.verify(r.role, "999999"), 0x63C0 | (r.limit - 1));
        EXPECT_EQ(m_host.verify(r.role, "999999"), 0x63C0 | (r.limit - 2));
        // Asking is free: after two wrong PINs the user has 4 of 6 tries left, and the queries
        // before and after do not change that.
        EXPECT_EQ(m_host.tries(r.role), 0x63C0 | (r.limit - 2));
        // A right PIN restores the limit.
        EXPECT_EQ(m_host.verify(r.role, r.pin), 0x9000);
        EXPECT_EQ(m_host.tries(r.role), 0x63C0 | r.limit);

        // The counter is full again here, so it takes all 6 or 8 wrong PINs to lock the role; the
        // last of them answers 63C0, and only the next command gets 6983.
        for (int left = r.limit - 1; left >= 0; --left)
            EXPECT_EQ(m_host.verify(r.role, r.pin + "0"), 0x63C0 | left);
        EXPECT_EQ(m_host.tries(r.role), 0x63C0);
        // Locked for good: the right PIN, and a CHANGE, are refused unchecked.
        EXPECT_EQ(m_host.verify(r.role, r.pin), 0x6983);
        EXPECT_EQ(m_host.change(r.role, r.pin, "24681357"), 0x6983);
        EXPECT_EQ(m_host.tries(r.role), 0x63C0);
    }
}

TEST_F(PinCommandTest, AChallengeProvesOnceAndMalformedCommandsKeepIt)
{
    // No challenge, and one of the wrong length: nothing is counted.
    EXPECT_EQ(m_host.send(concat({fromHex("0420000220"), Bytes(32, 0)})).sw, 0x6985);
    const Bytes cmd = m_host.verifyCommand(kUser, kUserPin);
    m_host.challenge(8);
    // The command was built on a 16-byte challenge that the 8-byte one has since replaced. The
    // full counter on the next line shows that this is not taken for a wrong PIN.
    EXPECT_EQ(m_host.send(cmd).sw, 0x6985);
    EXPECT_EQ(m_host.tries(kUser), 0x63C6);

    // A right proof answered once cannot be replayed.
    const Bytes right = m_host.verifyCommand(kUser, kUserPin);
    EXPECT_EQ(m_host.send(right).sw, 0x9000);
    EXPECT_EQ(m_host.send(right).sw, 0x6985);

    // Built before the malformed commands and sent after them. It succeeds only if none of them
    // used up or replaced the challenge.
    const Bytes proof = m_host.verifyCommand(kUser, kUserPin);
    const struct
    {
        const char* name;
        Bytes cmd;
        uint16_t sw;
    } malformed[] = {
        {"P1 not 00", flipped(proof, 2), 0x6A86},
        {"unknown role", concat({fromHex("04200003"), Bytes(proof.begin() + 4, proof.end())}), 0x6A86},
        {"short proof", concat({fromHex("042000021F"), Bytes(proof.begin() + 5, proof.end() - 1)}), 0x6700},
        {"status of role 3", fromHex("0020800300"), 0x6A86},
        {"default status of the SO", fromHex("0020820100"), 0x6A86},
        {"status query with data", fromHex("00208002 01 00"), 0x6700},
    };
    for (const auto& m : malformed) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(m_host.send(m.cmd).sw, m.sw);
    }
    EXPECT_EQ(m_host.send(proof).sw, 0x9000);
}

// The F2 directory table and files behind the PIN rights.
const char kRightsLayout[] =
    "user_pin = 123456\n"
    "so_pin = 12345678\n"
    "df = 3F00/3F12\n"
    "ef = 3F00/3F12/0060 size=2 read=F2 write=F2\n"
    "ef = 3F00/3F12/0061 size=2 read=F3 write=F3\n"
    "ef = 3F00/3F12/0062 size=2 read=F4 write=F4\n";

class PinRightsTest : public PinCommandTest
{
protected:
    PinRightsTest() : PinCommandTest(kRightsLayout) {}

    /// The status of reading each file: 0060, 0061, 0062.
    std::vector<uint16_t> reads()
    {
        std::vector<uint16_t> out;
        // Selects by file id, so 3F12 must be the current directory, and 0062 is left selected at
        // the end. The statuses are collected and not checked here, because refusals are among the
        // expected results.
        for (const char* fid : {"0060", "0061", "0062"}) {
            EXPECT_EQ(m_host.send(std::string("00A4000002") + fid).sw, 0x9000);
            out.push_back(m_host.send("00B0000002").sw);
        }
        return out;
    }
};

TEST_F(PinRightsTest, VerifiedPinsOpenTheirFilesAndAWrongPinClosesEverything)
{
    using V = std::vector<uint16_t>;
    EXPECT_EQ(reads(), V({0x6982, 0x6982, 0x6982}));
    ASSERT_EQ(m_host.authenticate(*m_kd, 2), 0x9000);
    ASSERT_EQ(m_host.verify(kUser, kUserPin), 0x9000);
    EXPECT_EQ(reads(), V({0x9000, 0x9000, 0x6982}));
    ASSERT_EQ(m_host.verify(kSo, kSoPin), 0x9000);
    EXPECT_EQ(reads(), V({0x9000, 0x9000, 0x9000}));
    // reads() left 0062 selected, so this writes to the file that needs F4 and shows that the
    // right covers writing as well as reading.
    EXPECT_EQ(m_host.send("00D6000002AABB").sw, 0x9000);

    // A wrong proof of either role, by VERIFY or by CHANGE, drops the PIN
    // states and external authentication alike.
    for (bool byChange : {false, true}) {
        SCOPED_TRACE(byChange ? "CHANGE" : "VERIFY");
        // All three states are set up again in each round, as the wrong proof of the round before
        // has dropped them. The right PINs also refill the counters, so the answers below are
        // always one less than the limit: 5 and 7.
        ASSERT_EQ(m_host.authenticate(*m_kd, 2), 0x9000);
        ASSERT_EQ(m_host.verify(kUser, kUserPin), 0x9000);
        ASSERT_EQ(m_host.verify(kSo, kSoPin), 0x9000);
        if (byChange)
            EXPECT_EQ(m_host.change(kUser, "654321", "24681357"), 0x63C5);
        else
            EXPECT_EQ(m_host.verify(kSo, "87654321"), 0x63C7);
        EXPECT_EQ(reads(), V({0x6982, 0x6982, 0x6982}));
    }

    // Power drops the PIN states too.
    ASSERT_EQ(m_host.verify(kUser, kUserPin), 0x9000);
    m_card.powerOff();
    m_card.powerOn();
    // The power cycle also loses the selected directory, and without selecting it again the files
    // would not be found by their short ids.
    ASSERT_EQ(m_host.send("00A40000023F12").sw, 0x9000);
    EXPECT_EQ(reads(), V({0x6982, 0x6982, 0x6982}));
}

// --- CHANGE and the default PIN ------------------------------------------------------

TEST_F(PinCommandTest, ChangeReplacesThePinAndEndsTheDefaultPinState)
{
    // 6985 says that the user PIN is still the initial one and 9000 that it has been changed; the
    // wrong PIN that follows is there so that the refilled counter can be seen.
    EXPECT_EQ(m_host.defaultPinStatus(), 0x6985);
    ASSERT_EQ(m_host.verify(kUser, "000000"), 0x63C5);
    EXPECT_EQ(m_host.change(kUser, kUserPin, "24681357"), 0x9000);
    // The right old PIN restored the tries; the new one is the PIN now.
    EXPECT_EQ(m_host.tries(kUser), 0x63C6);
    EXPECT_EQ(m_host.defaultPinStatus(), 0x9000);
    EXPECT_EQ(m_host.verify(kUser, kUserPin), 0x63C5);
    EXPECT_EQ(m_host.verify(kUser, "24681357"), 0x9000);

    // The SO PIN changes on its own; the user's default state is the user PIN's.
    EXPECT_EQ(m_host.change(kSo, kSoPin, "SO-PIN-2"), 0x9000);
    EXPECT_EQ(m_host.verify(kSo, "SO-PIN-2"), 0x9000);
    EXPECT_EQ(m_host.verify(kUser, "24681357"), 0x9000);
}

TEST_F(PinCommandTest, ChangeRefusals)
{
    const struct
    {
        const char* name;
        std::string oldPin, newPin;
        uint64_t newBlockTime;
        uint16_t sw;
        // Tells a wrong old PIN, which costs a try, from the other refusals, which cost none since
        // the old PIN was proved.
        uint8_t triesAfter;
    } cases[] = {
        // The set-PIN flow must leave the default PIN behind.
        {"new PIN is the current (default) one", kUserPin, kUserPin, kTime, 0x6884, 6},
        {"wrong old PIN counts as a wrong VERIFY", "654321", "24681357", kTime, 0x63C5, 5},
        {"B under another time than A's", kUserPin, "24681357", kTime + 1, 0x6A80, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(m_host.change(kUser, c.oldPin, c.newPin, c.newBlockTime), c.sw);
        EXPECT_EQ(m_host.tries(kUser), 0x63C0 | c.triesAfter);
        // Shows that the old PIN is still in force and refills the counter for the next row, so
        // the tries must be read before it.
        EXPECT_EQ(m_host.verify(kUser, kUserPin), 0x9000);
        EXPECT_EQ(m_host.defaultPinStatus(), 0x6985);
    }

    // Once changed, going back to the initial PIN is refused as well.
    ASSERT_EQ(m_host.change(kUser, kUserPin, "24681357"), 0x9000);
    // The initial PIN is kept apart from the current one, so it is recognised even when it is no
    // longer in use.
    EXPECT_EQ(m_host.change(kUser, "24681357", kUserPin), 0x6884);
    EXPECT_EQ(m_host.verify(kUser, "24681357"), 0x9000);

    // A body out of form is refused before any challenge is used.
    m_host.challenge(16);
    // One challenge serves the three commands below. Index 33 is the length byte 40 of the second
    // part, behind 1 + 32 bytes. Only the well-formed body gets as far as the PIN check, where its
    // zeros count as a wrong proof and cost the first try.
    const Bytes body = concat({{0x20}, Bytes(32, 0), {0x40}, Bytes(64, 0), {0x07}, kStamp});
    EXPECT_EQ(m_host.send(concat({fromHex("842400026A"), flipped(body, 33)})).sw, 0x6A80);
    EXPECT_EQ(m_host.send(concat({fromHex("8424000269"), Bytes(body.begin(), body.end() - 1)})).sw, 0x6700);
    EXPECT_EQ(m_host.send(concat({fromHex("842400026A"), body})).sw, 0x63C5);
}

// --- Initialisation ----------------------------------------------------------------------

class FreshKeyTest : public PinCommandTest
{
protected:
    // Only a directory and no PIN lines, so both roles start without a PIN and every PIN query
    // answers 6A88.
    FreshKeyTest() : PinCommandTest("df = 3F00/3F12\n") {}
};

TEST_F(FreshKeyTest, InitialisationMakesTheKeyUsable)
{
    EXPECT_EQ(m_host.verify(kUser, kUserPin), 0x6A88);
    EXPECT_EQ(m_host.tries(kUser), 0x6A88);
    EXPECT_EQ(m_host.tries(kSo), 0x6A88);
    EXPECT_EQ(m_host.defaultPinStatus(), 0x6A88);

    m_host.authenticateForInit(*m_kd);
    EXPECT_EQ(m_host.send(m_host.initialiseCommand(*m_kd, "112233", "SO-PIN-1")).sw, 0x9000);
    EXPECT_EQ(m_host.tries(kUser), 0x63C6);
    EXPECT_EQ(m_host.tries(kSo), 0x63C8);
    // The PIN set by initialisation counts as the default PIN, so the user still has to change it.
    EXPECT_EQ(m_host.defaultPinStatus(), 0x6985);
    EXPECT_EQ(m_host.verify(kUser, "112233"), 0x9000);
    EXPECT_EQ(m_host.verify(kSo, "SO-PIN-1"), 0x9000);
    EXPECT_EQ(m_host.change(kUser, "112233", "445566"), 0x9000);
    EXPECT_EQ(m_host.defaultPinStatus(), 0x9000);
}

TEST_F(PinCommandTest, InitialisationRefusalsLeaveThePinsAlone)
{
    // A locked user PIN shows that no refusal below touched the PINs.
    for (int left = 5; left >= 0; --left)
        ASSERT_EQ(m_host.verify(kUser, "000000"), 0x63C0 | left);

    // Without external authentication of the current DF.
    EXPECT_EQ(m_host.send(m_host.initialiseCommand(*m_kd, "112233", "SO-PIN-1")).sw, 0x6982);

    m_host.authenticateForInit(*m_kd);
    const struct
    {
        const char* name;
        // Gets a complete, valid command and changes it just before it is sent. Some rows ask for
        // another challenge instead and return the command untouched, which only works because it
        // has been built by then.
        std::function<Bytes(Bytes)> spoil;
        uint16_t sw;
    } refused[] = {
        {"MAC changed", [](Bytes c) { return flipped(c, c.size() - 1); }, 0x6988},
        {"E changed (the MAC covers it)", [](Bytes c) { return flipped(c, 10); }, 0x6988},
        {"MAC over a challenge asked before the last",
         [this](Bytes c) {
             m_host.challenge(4);
             return c;
         },
         0x6988},
        {"a pending challenge of 8 bytes",
         [this](Bytes c) {
             m_host.challenge(8);
             return c;
         },
         0x6985},
        {"P2 not 00", [](Bytes c) { return flipped(c, 3); }, 0x6A86},
        {"no MAC",
         [](Bytes c) {
             // 48 is 72, the length of the encrypted part alone; header and body agree, so it is
             // the missing MAC that is refused.
             c[4] = 0x48;
             c.resize(c.size() - 4);
             return c;
         },
         0x6700},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        // Every row builds its own command on a new challenge, so a row can't fail because of the
        // one before. External authentication was done once above and has to survive all these
        // refusals for the good command at the end to pass.
        EXPECT_EQ(m_host.send(r.spoil(m_host.initialiseCommand(*m_kd, "112233", "SO-PIN-1"))).sw, r.sw);
        EXPECT_EQ(m_host.tries(kUser), 0x63C0);
    }
    // A block without its 47 tag deciphers to nothing the key takes.
    EXPECT_EQ(m_host.send(m_host.initialiseCommand(*m_kd, "112233", "SO-PIN-1", 0x48)).sw, 0x6A80);
    // The wrong tag was covered by a right MAC, so this refusal came from the decrypted content,
    // and it too left the locked PIN alone.
    EXPECT_EQ(m_host.tries(kUser), 0x63C0);

    // Initialising again sets new PINs with full counters, even over a
    // locked one; the command answers once, as its challenge is spent.
    const Bytes good = m_host.initialiseCommand(*m_kd, "112233", "SO-PIN-1");
    EXPECT_EQ(m_host.send(good).sw, 0x9000);
    EXPECT_EQ(m_host.send(good).sw, 0x6985);
    EXPECT_EQ(m_host.verify(kUser, "112233"), 0x9000);
    // The old SO PIN is now a wrong one and takes the first of 8 tries, so initialisation has
    // replaced both PINs.
    EXPECT_EQ(m_host.verify(kSo, kSoPin), 0x63C7);
}

// --- Persistence and settings ------------------------------------------------------------

TEST(PinPersistence, DigestsAndCountersSurviveAReload)
{
    keytest::ScratchDir dir;
    const std::string image = dir.file("key.img");
    std::string error;
    {
        auto card = keysim::Card::open(image, stateFrom(initialisedText()), error);
        ASSERT_TRUE(card) << error;
        card->powerOn();
        Host host(*card);
        // The counters are left at values that no fresh key has, 4 of 6 for the user and 7 of 8
        // for the SO, so a reload that reset them would show.
        ASSERT_EQ(host.verify(kUser, "000000"), 0x63C5);
        ASSERT_EQ(host.verify(kUser, "000000"), 0x63C4);
        ASSERT_EQ(host.change(kSo, kSoPin, "SO-PIN-2"), 0x9000);
        ASSERT_EQ(host.verify(kSo, "00000000"), 0x63C7);
        // The image holds digests, never a PIN.
        const std::string text = card->stateText();
        // The search text also occurs inside "initial_user_pin =", so it rules out both PINs as
        // plain text; the digest lines do not match it.
        EXPECT_EQ(text.find("user_pin ="), std::string::npos) << text;
        EXPECT_NE(text.find("user_pin_digest = " + kqtest::toHex(digestOf(kUserPin))), std::string::npos);
        EXPECT_NE(text.find("initial_user_pin_digest = " + kqtest::toHex(digestOf(kUserPin))),
                  std::string::npos);
    }
    // The defaults are passed in this time, so the PINs and counters checked below can only come
    // from the image.
    auto card = keysim::Card::open(image, keysim::CardState::defaults(), error);
    ASSERT_TRUE(card) << error;
    card->powerOn();
    Host host(*card);
    EXPECT_EQ(host.tries(kUser), 0x63C4);
    EXPECT_EQ(host.tries(kSo), 0x63C7);
    EXPECT_EQ(host.defaultPinStatus(), 0x6985);
    EXPECT_EQ(host.verify(kSo, "SO-PIN-2"), 0x9000);
    EXPECT_EQ(host.verify(kUser, kUserPin), 0x9000);
}

TEST(PinSettings, LinesAndTheirErrors)
{
    // A changed user PIN given by digest, beside its initial PIN.
    {
        // A PIN may be given by digest and its initial PIN as text in the same settings. As the
        // two differ, the key counts as changed and answers 9000 to the default query.
        keysim::Card card(stateFrom("user_pin_digest = " + kqtest::toHex(digestOf("24681357")) +
                                    "\ninitial_user_pin = 123456\nuser_pin_tries = 2\n"));
        card.powerOn();
        Host host(card);
        EXPECT_EQ(host.defaultPinStatus(), 0x9000);
        EXPECT_EQ(host.tries(kUser), 0x63C2);
        EXPECT_EQ(host.tries(kSo), 0x6A88);
        EXPECT_EQ(host.verify(kUser, "24681357"), 0x9000);
    }
    const struct
    {
        std::string text;
        const char* error;
    } bad[] = {
        {"user_pin = 123456\nuser_pin_tries = 7\n", "user_pin_tries must be a decimal number up to 6"},
        {"so_pin = 12345678\nso_pin_tries = 9\n", "so_pin_tries must be a decimal number up to 8"},
        {"so_pin_tries = 3\n", "so_pin_tries needs a so_pin"},
        {"user_pin_digest = 00\n", "user_pin_digest must be hex of 32 bytes"},
        {"user_pin = 123456\nuser_pin_digest = " + std::string(64, '0') + "\n", "not both"},
        {"initial_user_pin = 123456\n", "initial_user_pin needs a user_pin"},
        {"so_pin = \"\"\n", "so_pin must be text of 1..64 bytes"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        keysim::CardState state;
        std::string error;
        EXPECT_FALSE(keysim::SettingsParser::parse(b.text, state, error));
        // Searches the whole message, as the rows give only the part that names the cause and
        // leave out the line number.
        EXPECT_NE(error.find(b.error), std::string::npos) << error;
    }
}

} // namespace
