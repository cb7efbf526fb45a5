// Line protection of the module: the negotiation of a line with a scripted
// key, the line-key store shared by the handles of one key, and the
// protection of commands and answers, with the staged algorithm library (its
// key generation makes the genuineness key pair and the key's session key
// pair for each test program).
#include "common/algfun.h"
#include "keycore/device/ApduLimits.h"
#include "regkeycore_v34/ModuleExports.h"
#include "regkeycore_v34/ModuleState.h"
#include "regkeycore_v34/line/LineCipher.h"
#include "regkeycore_v34/line/LineNegotiation.h"
#include "tests/regkeycore_v34/FakeKeyCore.h"
#include "tests/support/Hex.h"
#include "tests/support/StagedTree.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using v34test::Answer;
using v34test::Bytes;
using v34test::FakeKeyCore;
using v34test::FakeSlot;
using kqtest::fromHex;
using kqtest::toHex;
using namespace kq::v34;

constexpr char kReader[] = "KQTokenServerV5 USB CD-ROM 00 00";
const Bytes kAtr = fromHex("3B9F958131FE9F0065465305300671DF");
// The fake hands this out as key value 2. It has the 16 bytes of a two-key triple DES key, under
// which the store keeps the session key.
const Bytes kKeyValue = fromHex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");

// Independent references ---------------------------------------------------------

uint16_t crc16Xmodem(const Bytes& data)
{
    // The register starts at 0 and there is no final XOR. A single byte 01 shows the polynomial
    // itself: 0x0100 shifts seven times to 0x8000, and the eighth shift drops the top bit and
    // leaves 0x1021.
    uint16_t crc = 0;
    for (uint8_t b : data) {
        // The byte enters at the top of the register because the bits are taken most significant
        // first.
        crc ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

/// The first @p n bytes of the RC4 keystream under @p key.
Bytes rc4Keystream(const Bytes& key, size_t n)
{
    // Keying permutes the 256 state bytes, then generation walks the same state. A new call starts
    // from the first keystream byte again, which the line format relies on for each part it
    // enciphers.
    uint8_t s[256];
    for (int i = 0; i < 256; ++i)
        s[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
        // The key repeats when shorter than 256 bytes; it must not be empty, since its size is the
        // divisor. The cast keeps the sum modulo 256.
        j = static_cast<uint8_t>(j + s[i] + key[i % key.size()]);
        std::swap(s[i], s[j]);
    }
    Bytes out;
    uint8_t x = 0;
    // Generation needs j back at 0; carrying over the value from the keying loop would give
    // another keystream.
    j = 0;
    while (out.size() < n) {
        x = static_cast<uint8_t>(x + 1);
        j = static_cast<uint8_t>(j + s[x]);
        std::swap(s[x], s[j]);
        out.push_back(s[static_cast<uint8_t>(s[x] + s[j])]);
    }
    return out;
}

/// Two-key triple DES, ECB, with OpenSSL.
Bytes tripleDesEcb(const Bytes& key, const Bytes& in, bool encrypt)
{
    // The eight spare bytes are room for a block that EVP may hold back; the final resize cuts the
    // result to what was really written.
    Bytes out(in.size() + 8);
    int n = 0;
    int tail = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    // Without padding the output is as long as the input, so the input has to be a whole number of
    // 8-byte blocks. With padding on, a 16-byte session key would come out as 24 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// Takes the low 32 bits and drops the rest, least significant byte first: 0x12345678ABCD becomes
// CD AB 78 56.
Bytes le32(uint64_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The key's side of a negotiation -------------------------------------------------

struct KeyPair {
    // The library's fields hold up to 256 bytes with the number at the right end, so the modulus
    // of a 1024-bit key is the last 128 bytes. A longer key would be cut by modulus().
    R_RSA_PUBLIC_KEY pub{};
    R_RSA_PRIVATE_KEY pri{};
    Bytes modulus() const { return Bytes(pub.modulus + 128, pub.modulus + 256); }
};

// The three pairs are empty until SetUpTestSuite has loaded the library and generated them, so
// helpers that use them work only inside the fixture's tests.
KeyPair g_genuine;  // the installation's genuineness key
KeyPair g_impostor; // a key the installation does not know
KeyPair g_session;  // the key's session key pair

/// The key's session public key in the algorithm library's card form.
Bytes cardFormOf(const KeyPair& k)
{
    // The result is 2 + 128 + 5 = 135 bytes, 0x87, the length asked for in the command 80 EF 01 00
    // 87. The signature is made over exactly these bytes, so a change here changes what is signed
    // too.
    return cat({{0x00, 0x80}, k.modulus(), {0x82, 0x03, 0x01, 0x00, 0x01}});
}

/// PKCS#1 v1.5 SHA-1 signature of @p data, least significant byte first as
/// the key sends it.
Bytes keySignature(const KeyPair& signer, const Bytes& data)
{
    // Signing is done in steps: hash, pad the digest to a 128-byte block, then apply the private
    // key to that block without further padding, which is what the raw mode of the decrypt call
    // does.
    unsigned char digest[20];
    EXPECT_EQ(20, KQA_Hash(KQA_HASH_SHA1, data.data(), static_cast<int>(data.size()), digest));
    unsigned char block[128];
    EXPECT_NE(0, KQA_RSA_Sign_PKCS1Padding(KQA_HASH_SHA1, digest, 20, 128, block));
    Bytes sig(128);
    unsigned long len = sig.size();
    EXPECT_NE(0, KQA_RSA_PriKey_Decrypt_RSAEuro(&signer.pri, block, 128, sig.data(), &len,
                                                KQA_RSA_RAW));
    // The library works with the most significant byte first. Callers that pass the signature
    // straight to the library's side of the module have to reverse it back.
    std::reverse(sig.begin(), sig.end());
    return sig;
}

/// The answers of a key that assigns a new line @p line and proves itself
/// with @p signer.
std::vector<Answer> newLineScript(uint8_t line, const KeyPair& signer = g_genuine)
{
    // The answers stand in the order of the commands: line request, session public key, signature,
    // set line key. A leading 00 in the first answer means a new line, while 01 means a line the
    // key already holds.
    const Bytes pub = cardFormOf(g_session);
    return {{0x9000, {0x00, line}}, {0x9000, pub}, {0x9000, keySignature(signer, pub)},
            {0x9000, {}}};
}

/// The session key the key receives in a set-line-key command.
Bytes sessionKeyOf(const Bytes& setLineKey)
{
    // The enciphered key starts at offset 10, after 5 header bytes, 1 byte of line id and 4 bytes
    // of process identity. The command therefore needs at least 138 bytes. The call sets len to
    // the unpadded length, 16 for a session key.
    Bytes key(128);
    unsigned long len = key.size();
    EXPECT_NE(0, KQA_RSA_PriKey_Decrypt_RSAEuro(&g_session.pri, setLineKey.data() + 10, 128,
                                                key.data(), &len, KQA_RSA_PKCS1));
    key.resize(len);
    return key;
}

/// The key's answer @p clear as it comes on a mode-2 line (RC4 from the
/// keystream's first byte).
Answer onTheLine(const Bytes& sessionKey, const Bytes& clear)
{
    // The clear bytes must end with the status word, because the last two are split off after
    // enciphering. For 90 00 alone, n is 0: the answer has no data and its status word is 90 00
    // XORed with the first two keystream bytes.
    Bytes wire(clear.size());
    const Bytes ks = rc4Keystream(sessionKey, clear.size());
    for (size_t i = 0; i < clear.size(); ++i)
        wire[i] = clear[i] ^ ks[i];
    const size_t n = wire.size() - 2;
    return {wire[n] * 256UL + wire[n + 1], Bytes(wire.begin(), wire.begin() + n)};
}

// An empty ATR sets the length to 0, which is how a test makes the store fall back to the reader
// name.
void withAtr(FakeSlot& slot, const Bytes& atr)
{
    std::copy(atr.begin(), atr.end(), slot.info.bATR);
    slot.info.ullATRLen = atr.size();
}

// Builds settings that know one genuineness key. A signature by another pair, such as g_impostor,
// then has to fail against this modulus.
LineSettings settingsFor(const KeyPair& genuine)
{
    LineSettings s;
    s.loaded = true;
    // The tables follow simple formulas, 07, 38, 69 and so on here, in which neighbouring bytes
    // differ, so a read from a shifted offset gives another key.
    for (size_t i = 0; i < s.values.rc4KeyArray.size(); ++i)
        s.values.rc4KeyArray[i] = static_cast<uint8_t>(0x31 * i + 7);
    for (size_t i = 0; i < s.values.des3Mk.size(); ++i)
        s.values.des3Mk[i] = static_cast<uint8_t>(0xC5 ^ (i * 11));
    s.values.genuinenessExponent = 65537;
    const Bytes m = genuine.modulus();
    std::copy(m.begin(), m.end(), s.values.genuinenessModulus.begin());
    return s;
}

// The library and the three key pairs live for the whole suite, while settings, line store and
// fake are renewed for each test. Several tests build a further fake named fresh while core still
// exists; they count the commands on fresh, so the newest fake must be the one that gets the
// module's calls.
class LineProtectTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Loading comes first because key generation is a call into this library. The assertion
        // ends the set-up if loading fails.
        ASSERT_EQ(1u, LoadLib_Alg(0, kqtest::StagedTree::libDir().c_str()));
        for (KeyPair* k : {&g_genuine, &g_impostor, &g_session})
            ASSERT_NE(0, KQA_RSA_GenKey(1024, &k->pub, &k->pri));
    }
    static void TearDownTestSuite() { FreeLib_Alg(); }

    // The settings and the line store are globals of the module. The old settings are saved before
    // they are replaced, and the store is emptied because a leftover entry would make the key's
    // "known line" answer succeed or raise a reference count.
    void SetUp() override
    {
        m_saved = g_lineSettings;
        g_lineSettings = settingsFor(g_genuine);
        LineKey_map.clear();
        core.keyValue(kKeyValue);
    }
    void TearDown() override
    {
        g_lineSettings = m_saved;
        LineKey_map.clear();
    }

    /// Opens @p slot as a new line @p line; the session key the key got.
    Bytes openNewLine(FakeSlot& slot, uint8_t line)
    {
        // Runs a whole negotiation and recovers the session key from its last command. It uses
        // EXPECT because ASSERT cannot be used in a function that returns a value, so the command
        // count is checked again before back() is read; on a mismatch the result is empty.
        core.script(newLineScript(line));
        const size_t before = core.commands().size();
        EXPECT_EQ(0u, __LineProtect_Init(slot.handle()));
        EXPECT_EQ(before + 4, core.commands().size());
        return core.commands().size() == before + 4 ? sessionKeyOf(core.commands().back())
                                                    : Bytes();
    }

    FakeKeyCore core;

private:
    LineSettings m_saved;
};

// Negotiation ------------------------------------------------------------------------

TEST_F(LineProtectTest, NewLineProvesTheKeyAndHandsItASessionKey)
{
    struct Case {
        const char* name;
        Bytes atr;
        std::string storeKey;
    };
    // Both store keys end in the line id in decimal. With an ATR the reader name does not appear
    // in the key.
    const Case cases[] = {
        {"with ATR", kAtr, "3b9f958131fe9f0065465305300671df:3"},
        {"without ATR: by reader name", {}, std::string(kReader) + ":3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own fake and an empty store, so the counts of commands and key
        // requests below start at zero.
        FakeKeyCore fresh;
        fresh.keyValue(kKeyValue);
        LineKey_map.clear();
        FakeSlot slot(kReader, "KQKMPV3 g72"); // compared in upper case
        withAtr(slot, c.atr);
        fresh.script(newLineScript(3));
        ASSERT_EQ(0u, __LineProtect_Init(slot.handle()));
        EXPECT_EQ(2u, slot.info.ullLineProtectMode);
        EXPECT_EQ(3, slot.info.bLineID);

        // The process line identity: process id above 16 random bits.
        EXPECT_EQ(static_cast<uint64_t>(getpid()), g_LineProtect_ProcID >> 16);
        // The key sees only the low 32 bits of the identity: with process id 0x1234 and random
        // bits 0xABCD the bytes sent are CD AB 34 12.
        const Bytes procId = le32(g_LineProtect_ProcID);
        const std::vector<Bytes>& sent = fresh.commands();
        ASSERT_EQ(4u, sent.size());
        EXPECT_EQ(toHex(cat({fromHex("80EF000004"), procId})), toHex(sent[0]));
        EXPECT_EQ("80EF010087", toHex(sent[1]));
        EXPECT_EQ("80EF010180", toHex(sent[2]));

        // 80 EF 02 01 87, then line id, process identity, the session key
        // enciphered under the key's session public key, and the check code
        // over the 21 clear bytes, most significant byte first.
        const Bytes& set = sent[3];
        // The 140 bytes are 5 of header, 1 of line id, 4 of identity, 128 of enciphered key and 2
        // of check code. The last 135 are the 0x87 in the header.
        ASSERT_EQ(140u, set.size());
        EXPECT_EQ("80EF020187", toHex(Bytes(set.begin(), set.begin() + 5)));
        EXPECT_EQ(3, set[5]);
        EXPECT_EQ(toHex(procId), toHex(Bytes(set.begin() + 6, set.begin() + 10)));
        const Bytes sessionKey = sessionKeyOf(set);
        ASSERT_EQ(16u, sessionKey.size());
        // The check code covers 1 + 4 + 16 clear bytes, so it is computed from the session key
        // before that is enciphered.
        const uint16_t crc = crc16Xmodem(cat({{3}, procId, sessionKey}));
        EXPECT_EQ(crc >> 8, set[138]);
        EXPECT_EQ(crc & 0xFF, set[139]);

        // The store keeps the session key enciphered under key value 2.
        EXPECT_EQ(std::vector<unsigned long>{2}, fresh.keyIds());
        ASSERT_EQ(1u, LineKey_map.count(c.storeKey));
        const SLineKey& line = LineKey_map.at(c.storeKey);
        EXPECT_EQ(1, line.refCount);
        EXPECT_EQ(toHex(tripleDesEcb(kKeyValue, sessionKey, true)),
                  toHex(Bytes(line.encSessionKey, line.encSessionKey + 16)));
    }
}

// The reference count goes 1, 2, 1 and then the entry disappears. Only the step to zero talks to
// the key; the steps before it just clear the closing handle.
TEST_F(LineProtectTest, TwoHandlesOfOneKeyShareTheLineAndTheLastCloseReleasesIt)
{
    FakeSlot first(kReader, "G72");
    FakeSlot second(kReader, "G72");
    withAtr(first, kAtr);
    withAtr(second, kAtr);
    const Bytes sessionKey = openNewLine(first, 5);
    const std::string storeKey = "3b9f958131fe9f0065465305300671df:5";

    // The key knows the line of this process: no second negotiation.
    core.script({{0x9000, {0x01, 0x05}}});
    ASSERT_EQ(0u, __LineProtect_Init(second.handle()));
    EXPECT_EQ(5u, core.commands().size());
    EXPECT_EQ(5, second.info.bLineID);
    EXPECT_EQ(2u, second.info.ullLineProtectMode);
    EXPECT_EQ(2, LineKey_map.at(storeKey).refCount);

    // From here the release is expected protected: plainCommands() gives its clear form and
    // commands() the bytes on the line.
    core.protectLine(true);
    EXPECT_EQ(0u, __LineProtect_Release(first.handle()));
    EXPECT_EQ(5u, core.commands().size()) << "the first close sends nothing";
    EXPECT_EQ(1, LineKey_map.at(storeKey).refCount);
    EXPECT_EQ(0, first.info.bLineID);
    EXPECT_EQ(0u, first.info.ullLineProtectMode);

    // The last close releases the line, protected on it.
    core.script({onTheLine(sessionKey, {0x90, 0x00})});
    EXPECT_EQ(0u, __LineProtect_Release(second.handle()));
    ASSERT_EQ(6u, core.commands().size());
    const Bytes release = cat({fromHex("80EF030005"), le32(g_LineProtect_ProcID), {0x05}});
    EXPECT_EQ(toHex(release), toHex(core.plainCommands().back()));
    const Bytes& wire = core.commands().back();
    // Five bytes are enough: the header uses three and the data five, and both start from the
    // first keystream byte.
    const Bytes ks = rc4Keystream(sessionKey, 5);
    Bytes expected = release;
    expected[0] = 0xC1; // class 80 on line 5
    // Index 4, the length byte, is left out of both loops because it travels in clear; index 5
    // starts over with ks[0].
    for (size_t i = 1; i < 4; ++i)
        expected[i] ^= ks[i - 1];
    for (size_t i = 5; i < expected.size(); ++i)
        expected[i] ^= ks[i - 5];
    EXPECT_EQ(toHex(expected), toHex(wire));
    EXPECT_EQ(0u, LineKey_map.count(storeKey));
    EXPECT_EQ(0, second.info.bLineID);
    EXPECT_EQ(0u, second.info.ullLineProtectMode);
}

// A refused release still returns 0 and clears the handle, so the caller cannot tell it from a
// successful one. The trace is in the store, where the entry stays with a count of 1, matching a
// line the key still holds.
TEST_F(LineProtectTest, AReleaseTheKeyRefusesKeepsTheLine)
{
    FakeSlot slot(kReader, "G72");
    withAtr(slot, kAtr);
    const Bytes sessionKey = openNewLine(slot, 2);
    core.protectLine(true);
    core.script({onTheLine(sessionKey, {0x6A, 0x88})});
    EXPECT_EQ(0u, __LineProtect_Release(slot.handle()));
    EXPECT_EQ(5u, core.commands().size());
    EXPECT_EQ(1, LineKey_map.at("3b9f958131fe9f0065465305300671df:2").refCount);
    EXPECT_EQ(0, slot.info.bLineID);
    EXPECT_EQ(0u, slot.info.ullLineProtectMode);
}

TEST_F(LineProtectTest, AFailedNegotiationLeavesTheKeyUnprotected)
{
    const Bytes pub = cardFormOf(g_session);
    const Bytes goodSig = keySignature(g_genuine, pub);
    Bytes flipped = goodSig;
    // One changed bit of the signature is enough to test that the verification result is really
    // used.
    flipped[40] ^= 0x01;
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        size_t commands;
    };
    const Case cases[] = {
        {"line request refused", {{0x6A86, {}}}, 1},
        {"line answer too short", {{0x9000, {0x00}}}, 1},
        {"key reports a line this process does not hold", {{0x9000, {0x01, 0x04}}}, 1},
        {"no session public key", {{0x9000, {0x00, 0x04}}, {0x6985, {}}}, 2},
        {"no signature", {{0x9000, {0x00, 0x04}}, {0x9000, pub}, {0x6985, {}}}, 3},
        {"signed by a key the installation does not know",
         {{0x9000, {0x00, 0x04}}, {0x9000, pub}, {0x9000, keySignature(g_impostor, pub)}}, 3},
        {"signature altered", {{0x9000, {0x00, 0x04}}, {0x9000, pub}, {0x9000, flipped}}, 3},
        {"set line key refused",
         {{0x9000, {0x00, 0x04}}, {0x9000, pub}, {0x9000, goodSig}, {0x6A80, {}}}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyCore fresh;
        fresh.keyValue(kKeyValue);
        FakeSlot slot(kReader, "G72");
        withAtr(slot, kAtr);
        fresh.script(c.answers);
        // The result is 5 whichever step failed; the key's own status word, such as 6A86 or 6985,
        // is not passed on.
        EXPECT_EQ(5u, __LineProtect_Init(slot.handle()));
        EXPECT_EQ(0u, slot.info.ullLineProtectMode);
        EXPECT_EQ(0, slot.info.bLineID);
        EXPECT_EQ(c.commands, fresh.commands().size()) << "nothing more is sent";
        EXPECT_TRUE(LineKey_map.empty());
    }
}

TEST_F(LineProtectTest, WithoutKeyValueTheLineHasNoStoreEntry)
{
    FakeSlot slot(kReader, "G72");
    withAtr(slot, kAtr);
    core.keyValue({});
    core.script(newLineScript(6));
    EXPECT_EQ(5u, __LineProtect_Init(slot.handle()));
    EXPECT_EQ(4u, core.commands().size());
    EXPECT_EQ(2u, slot.info.ullLineProtectMode);
    EXPECT_EQ(6, slot.info.bLineID);
    EXPECT_TRUE(LineKey_map.empty());

    // Protection has no key: the command is left alone, and not sent.
    core.keyValue(kKeyValue);
    const Bytes command = fromHex("00A40000023F00");
    // The filler 0xEE shows whether the output was touched; a refused call has to leave all of it.
    Bytes out(command.size(), 0xEE);
    EXPECT_EQ(5u, __LineProtect_EncAPDU(slot.handle(), command.data(), command.size(),
                                        out.data(), 1));
    EXPECT_EQ(Bytes(command.size(), 0xEE), out);
    core.protectLine(true);
    core.script({});
    const unsigned long before = core.commands().size();
    unsigned long len = 0;
    Bytes answer(kMaxAnswerData);
    Bytes toSend = command;
    // The same refusal has to hold on the sending path: the error comes back before a command
    // reaches the key, so the count stays as it was.
    EXPECT_EQ(5u, g_callbackFunction.NDTransmit(slot.handle(), toSend.data(), toSend.size(),
                                                answer.data(), &len));
    EXPECT_EQ(before, core.commands().size());
}

TEST_F(LineProtectTest, ModesByModelAndSettings)
{
    struct Case {
        const char* model;
        bool settings;
        unsigned long result;
        uint64_t mode;
    };
    // The model name decides the mode: F71 gives 1, D71 and H71 give 4, G72 gives 2, and G72 wins
    // when F71 is there too. Without settings these models end with 5 and mode 0, while a model
    // without line protection still succeeds.
    const Case cases[] = {
        {"KQKMPV3 V3.4 USB Key", true, 0, 0}, {"KQKMPV3 F71", true, 0, 1},
        {"d71", true, 0, 4},                  {"H71", true, 0, 4},
        {"F71 G72", true, 0, 2},              {"KQKMPV3 V3.4 USB Key", false, 0, 0},
        {"F71", false, 5, 0},                 {"H71", false, 5, 0},
        {"G72", false, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + (c.settings ? "" : ", no settings"));
        FakeKeyCore fresh;
        fresh.keyValue(kKeyValue);
        if (!c.settings)
            g_lineSettings.loaded = false;
        FakeSlot slot(kReader, c.model);
        withAtr(slot, kAtr);
        // Starting from 1 shows that the mode is overwritten in each case, also when the outcome
        // is 0.
        slot.info.ullLineProtectMode = 1; // the token manager's guess for "F71"
        if (c.mode == 2)
            fresh.script(newLineScript(1));
        EXPECT_EQ(c.result, __LineProtect_Init(slot.handle()));
        EXPECT_EQ(c.mode, slot.info.ullLineProtectMode);
        EXPECT_EQ(c.mode == 2 ? 4u : 0u, fresh.commands().size());
        // The settings flag and the store are put back inside the loop, since the fixture restores
        // them only after the whole test.
        g_lineSettings.loaded = true;
        LineKey_map.clear();
    }
    EXPECT_EQ(7u, __LineProtect_Init(0));
    EXPECT_EQ(7u, __LineProtect_Release(-1));
    unsigned char buf[8] = {};
    EXPECT_EQ(7u, __LineProtect_EncAPDU(0, buf, sizeof buf, buf, 1));
}

TEST(LineStore, KeyStringIsTheAtrInHexOrTheReaderNameAndTheLineId)
{
    // Needs neither the library nor settings, so it runs outside the fixture.
    FakeSlot slot(kReader, "G72");
    slot.info.bLineID = 19;
    EXPECT_EQ(std::string(kReader) + ":19", getATRWithLineID(slot.info));
    // As soon as an ATR is present it replaces the reader name. Zero bytes are written as 00 and
    // not taken as an end.
    withAtr(slot, fromHex("3BFF00AB"));
    EXPECT_EQ("3bff00ab:19", getATRWithLineID(slot.info));
    slot.info.bLineID = 0;
    EXPECT_EQ("3bff00ab:0", getATRWithLineID(slot.info));
}

TEST_F(LineProtectTest, CheckCodeChangesWithTheSessionKeyAlone)
{
    const Bytes pub = cardFormOf(g_session);
    // The identity is wider than 32 bits on purpose, so the test shows that 0x1234 at the top is
    // dropped.
    const uint64_t procId = 0x12345678ABCDull;
    Bytes keyA(16, 0x11);
    Bytes keyB = keyA;
    keyB[15] = 0x12;
    // The block is the command without its 5-byte header: 1 + 4 + 128 + 2 = 135 bytes, with the
    // check code at 133 and 134.
    unsigned char blockA[135];
    unsigned char blockB[135];
    ASSERT_TRUE(BuildSetLineKeyBlock(9, procId, keyA.data(), pub.data(), blockA));
    ASSERT_TRUE(BuildSetLineKeyBlock(9, procId, keyB.data(), pub.data(), blockB));
    // Just the first five bytes are compared, because PKCS#1 v1.5 encryption pads with random
    // bytes and the enciphered parts differ even for equal keys.
    EXPECT_EQ(0, std::memcmp(blockA, blockB, 5)); // line id and identity alike
    EXPECT_EQ("09CDAB7856", toHex(Bytes(blockA, blockA + 5))); // low 32 bits, LSB first
    const uint16_t crcA = crc16Xmodem(cat({{9}, le32(procId), keyA}));
    const uint16_t crcB = crc16Xmodem(cat({{9}, le32(procId), keyB}));
    ASSERT_NE(crcA, crcB);
    EXPECT_EQ(crcA, blockA[133] << 8 | blockA[134]);
    EXPECT_EQ(crcB, blockB[133] << 8 | blockB[134]);
    // The session key itself goes only enciphered.
    EXPECT_EQ(toHex(keyA), toHex(sessionKeyOf(cat({Bytes(5), Bytes(blockA, blockA + 135)}))));
}

TEST_F(LineProtectTest, GenuinenessKeyFromTheSettingsBlob)
{
    const std::array<uint8_t, 148> blob = g_lineSettings.values.publicKeyBlob();
    R_RSA_PUBLIC_KEY key;
    ASSERT_EQ(0u, KQPublicKeyBlobToAlg(blob.data(), &key));
    EXPECT_EQ(1024, key.bits);
    // Compares the whole field, so the unused leading bytes have to match as well as the 128 bytes
    // of the modulus.
    EXPECT_EQ(0, std::memcmp(key.modulus, g_genuine.pub.modulus, sizeof key.modulus));
    // The exponent 65537 is 00 01 00 01 at the right end of a 256-byte field; the check after it
    // covers the 252 zeros in front.
    EXPECT_EQ("00010001", toHex(Bytes(key.exponent + 252, key.exponent + 256)));
    EXPECT_EQ(Bytes(252, 0), Bytes(key.exponent, key.exponent + 252));
    EXPECT_EQ(1039u, KQPublicKeyBlobToAlg(nullptr, &key));
    EXPECT_EQ(1039u, KQPublicKeyBlobToAlg(blob.data(), nullptr));

    const Bytes data = fromHex("0102030405");
    Bytes sig = keySignature(g_genuine, data);
    // Undoes the reversal in keySignature: this function takes the signature most significant byte
    // first.
    std::reverse(sig.begin(), sig.end());
    // Here 1 means verified and 0 means not, the opposite of the blob conversion above, where 0 is
    // success.
    EXPECT_EQ(1, RSAVerifySigByKQAlg(blob.data(), blob.size(), data.data(), data.size(),
                                     sig.data(), sig.size()));
    EXPECT_EQ(0, RSAVerifySigByKQAlg(blob.data(), blob.size(), data.data(), 0, sig.data(),
                                     sig.size()));
    EXPECT_EQ(0, RSAVerifySigByKQAlg(blob.data(), 100, data.data(), data.size(), sig.data(),
                                     sig.size()))
        << "a blob shorter than its modulus";
}

// Protection of each APDU ------------------------------------------------------------

TEST_F(LineProtectTest, Mode2ProtectsUnderTheStoredSessionKey)
{
    FakeSlot slot(kReader, "G72");
    withAtr(slot, kAtr);
    const Bytes sessionKey = openNewLine(slot, 3);
    const Bytes ks = rc4Keystream(sessionKey, 8);
    const long h = slot.handle();

    // Class carries line 3; INS P1 P2 and the data each from keystream byte 0.
    const Bytes command = fromHex("00A40400023F00");
    Bytes out(command.size());
    ASSERT_EQ(0u, __LineProtect_EncAPDU(h, command.data(), command.size(), out.data(), 1));
    // The class becomes 00 | 3 and the length 02 stays. The data byte 3F meets ks[0], the same
    // byte that covers INS A4.
    const Bytes expected = {0x03, static_cast<uint8_t>(0xA4 ^ ks[0]),
                            static_cast<uint8_t>(0x04 ^ ks[1]), static_cast<uint8_t>(0x00 ^ ks[2]),
                            0x02, static_cast<uint8_t>(0x3F ^ ks[0]),
                            static_cast<uint8_t>(0x00 ^ ks[1])};
    EXPECT_EQ(toHex(expected), toHex(out));

    // An answer, status word included, deciphered in place.
    const Answer wire = onTheLine(sessionKey, fromHex("6F0A9000"));
    // Data and status word form one run for the answer: 90 00 is covered by ks[2] and ks[3], with
    // no restart between them.
    Bytes answer = cat({wire.data, {static_cast<uint8_t>(wire.sw >> 8),
                                    static_cast<uint8_t>(wire.sw)}});
    // The last argument gives the direction, 1 for a command and 0 for an answer. Input and output
    // may be the same buffer here.
    ASSERT_EQ(0u, __LineProtect_EncAPDU(h, answer.data(), answer.size(), answer.data(), 0));
    EXPECT_EQ("6F0A9000", toHex(answer));

    // A 4-byte command leaves with its class byte changed alone.
    const Bytes shortCommand = fromHex("80CA0000");
    // Compare this with the 7-byte command: without a length byte, INS, P1 and P2 are not
    // enciphered.
    Bytes shortOut(4);
    EXPECT_EQ(0u, __LineProtect_EncAPDU(h, shortCommand.data(), 4, shortOut.data(), 1));
    EXPECT_EQ("83CA0000", toHex(shortOut));

    // Key value 2 is asked afresh for every APDU; without it nothing is written.
    EXPECT_EQ(4u, core.keyIds().size());
    core.keyValue({});
    Bytes untouched(command.size(), 0xEE);
    EXPECT_EQ(5u, __LineProtect_EncAPDU(h, command.data(), command.size(), untouched.data(), 1));
    EXPECT_EQ(Bytes(command.size(), 0xEE), untouched);
}

TEST_F(LineProtectTest, ScramblerIsKeyedFromTheInstallationAndTheLineKey)
{
    // The base key is the installation's first 16 table bytes deciphered
    // under its master key; the card side undoes the host's protection.
    const Bytes table(g_lineSettings.values.rc4KeyArray.begin(),
                      g_lineSettings.values.rc4KeyArray.begin() + 16);
    const Bytes master(g_lineSettings.values.des3Mk.begin(), g_lineSettings.values.des3Mk.end());
    // Computed with OpenSSL, so the derivation of the base key is checked independently of the
    // module.
    const Bytes baseKey = tripleDesEcb(master, table, false);
    const Bytes lineKey = fromHex("00112233445566778899AABBCCDDEEFF"
                                  "FFEEDDCCBBAA99887766554433221100");
    struct Case {
        const char* model;
        Bytes lineKey; // the handle's 32 line key bytes
        Bytes command;
    };
    const Case cases[] = {
        {"F71", lineKey, fromHex("00A40000023F00")},
        {"D71", Bytes(32, 0), fromHex("00A40000023F00")},
        {"H71", Bytes(32, 0), fromHex("00D60000000003A1A2A3")}, // extended length
    };
    std::vector<Bytes> wires;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        FakeSlot slot(kReader, c.model);
        std::copy(c.lineKey.begin(), c.lineKey.end(), slot.info.bLineKey);
        // This sets the mode from the model name; nothing is scripted because these modes exchange
        // no commands at this point.
        ASSERT_EQ(0u, __LineProtect_Init(slot.handle()));
        Bytes out(c.command.size());
        ASSERT_EQ(0u, __LineProtect_EncAPDU(slot.handle(), c.command.data(), c.command.size(),
                                            out.data(), 1));
        EXPECT_NE(c.command, out);
        EXPECT_EQ(c.command[4], out[4]) << "P3 stays in clear";
        _rc4_key_ state;
        kq::v34::line::ScramblerStateOf(baseKey.data(), c.lineKey.data(), &state);
        Bytes back(out.size());
        // The card side is played by the module's own functions, so the round trip shows that both
        // directions fit together under the independently derived base key.
        EXPECT_EQ(0, kq::v34::line::Decode_APDU_Data(out.data(), static_cast<int>(out.size()),
                                                     state, back.data()));
        EXPECT_EQ(toHex(c.command), toHex(back));

        // The key's answer, scrambled on its side, comes back in clear.
        const Bytes clear = fromHex("0102039000");
        Bytes answer(clear.size());
        kq::v34::line::EncodeAnswerData(clear.data(), static_cast<int>(clear.size()), state,
                                        answer.data());
        ASSERT_EQ(0u, __LineProtect_EncAPDU(slot.handle(), answer.data(), answer.size(),
                                            answer.data(), 0));
        EXPECT_EQ(toHex(clear), toHex(answer));
        wires.push_back(out);
    }
    EXPECT_NE(wires[0], wires[1]) << "the line key bytes take part";
    EXPECT_TRUE(core.commands().empty()) << "modes 1 and 4 negotiate nothing";
}

TEST_F(LineProtectTest, ProtectionNeedsALineProtectionMode)
{
    // The model carries no known suffix, so initialising succeeds with mode 0, and asking for
    // protection afterwards is an error and not a plain copy.
    FakeSlot slot(kReader, "KQKMPV3");
    ASSERT_EQ(0u, __LineProtect_Init(slot.handle()));
    const Bytes command = fromHex("00A40000023F00");
    Bytes out(command.size(), 0xEE);
    EXPECT_EQ(5u, __LineProtect_EncAPDU(slot.handle(), command.data(), command.size(),
                                        out.data(), 1));
    EXPECT_EQ(Bytes(command.size(), 0xEE), out);
}

// Do not read the result by the function's name: the release 80 EF 03 00, which goes out
// protected, gives 0, and set line key 80 EF 02 01, which is sent in clear, gives 1. Four bytes
// are enough for a match, and a shorter command gives 0.
TEST(LineProtect, NeedEncryptLooksAtTheFirstFourBytesOnly)
{
    struct Case {
        const char* command;
        unsigned long result;
    };
    const Case cases[] = {
        {"80EF030005", 0}, {"80EF020187", 1}, {"0019000000", 1},
        {"84EF0500", 1},   {"00A40000023F00", 0}, {"80EF", 0},
    };
    FakeSlot slot(kReader, ""); // the mode is not looked at
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const Bytes command = fromHex(c.command);
        EXPECT_EQ(c.result, __LineProtect_NeedEncrypt(slot.handle(), command.data(),
                                                      command.size()));
    }
}

} // namespace
