// The module's PIN commands and application initialisation: the exact
// commands against answers computed here with OpenSSL (SM3, SM4, two-key
// triple DES and the retail DES MAC), the order of the token manager calls,
// the token information record and the log, against a scripted token
// manager and the staged algorithm library.
#include "common/algfun.h"
#include "common/loglibfun.h"
#include "keycore/pin/ProtectedPIN.h"
#include "regkeycore_v34/InitADF.h"
#include "regkeycore_v34/ModuleExports.h"
#include "regkeycore_v34/ModuleState.h"
#include "regkeycore_v34/StatusWords.h"
#include "regkeycore_v34/TimeStamp.h"
#include "tests/regkeycore_v34/FakeKeyCore.h"
#include "tests/support/Hex.h"
#include "tests/support/StagedTree.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using v34test::Answer;
using v34test::Bytes;
using v34test::FakeKeyCore;
using v34test::FakeSlot;
using kqtest::fromHex;
using kqtest::HexBlanks;
using kqtest::HexCase;
using kqtest::toHex;

// --- Reference computations (OpenSSL) -----------------------------------------

Bytes operator+(Bytes a, const Bytes& b)
{
    // The left operand is a copy, so chained sums leave the callers' vectors unchanged.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// No terminator is added; the digests of PINs cover the characters alone.
Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Same layout as the literals in the cases, so commands can be compared as text and a mismatch is
// readable.
std::string hex(const Bytes& b)
{
    return toHex(b, HexCase::Upper, HexBlanks::BetweenBytes);
}

Bytes sm3(const Bytes& data)
{
    Bytes out(32);
    unsigned int len = 0;
    EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sm3(), nullptr));
    return out;
}

Bytes ecb(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& data)
{
    // The spare 32 bytes are more than a block of either cipher used here; the resize at the end
    // leaves the bytes written.
    Bytes out(data.size() + 32);
    int n = 0;
    int tail = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr));
    // With padding off the data must fill whole blocks, 16 bytes for SM4 and 8 for DES. Otherwise
    // the final call fails and the expectation on it reports the wrong length.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(1,
              EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())));
    EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + n, &tail));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

Bytes sm4Ecb(const Bytes& key, const Bytes& data)
{
    return ecb(EVP_sm4_ecb(), key, data);
}

Bytes des3Ecb(const Bytes& key16, const Bytes& data)
{
    return ecb(EVP_des_ede_ecb(), key16, data);
}

// The result has the length of the first operand; the second must be at least as long.
Bytes xorBlocks(Bytes a, const Bytes& b)
{
    for (size_t i = 0; i < a.size(); ++i)
        a[i] ^= b[i];
    return a;
}

/// The retail MAC (ISO/IEC 9797-1 MAC algorithm 3, padding method 2): single
/// DES under the key's first half chained over every block, the last block
/// with two-key triple DES. Single DES is triple DES under K1 || K1.
Bytes retailMac(const Bytes& key16, const Bytes& iv, const Bytes& data)
{
    // The byte 80 is added even when the data already fills its blocks. For the initialisation
    // command, 77 bytes become 78 and then 80 with two zeros, which makes ten blocks.
    Bytes padded = data + Bytes{0x80};
    while (padded.size() % 8 != 0)
        padded.push_back(0);
    const Bytes k1(key16.begin(), key16.begin() + 8);
    Bytes chain = iv;
    // The condition stops one block early: with 80 bytes the loop handles offsets 0 to 64, nine
    // blocks, and the tenth goes to the triple DES step after it.
    for (size_t at = 0; at + 8 < padded.size(); at += 8) {
        const Bytes block(padded.begin() + at, padded.begin() + at + 8);
        chain = des3Ecb(k1 + k1, xorBlocks(chain, block));
    }
    return des3Ecb(key16, xorBlocks(chain, Bytes(padded.end() - 8, padded.end())));
}

/// The 16-byte key a PIN proves itself with: the halves of its SM3 digest XORed.
Bytes proofKey(const std::string& pin)
{
    // SM3 gives 32 bytes; XORing the halves leaves 16, the key length of SM4.
    const Bytes d = sm3(bytesOf(pin));
    return xorBlocks(Bytes(d.begin(), d.begin() + 16), Bytes(d.begin() + 16, d.end()));
}

// --- The module's surroundings ------------------------------------------------

std::vector<std::string> g_log;

// Has the variable argument list of the module's log pointer, so it can take its place. It formats
// the line at once and keeps the text, because the arguments are valid only during the call. Text
// beyond 1023 characters is cut.
void captureLog(const char* tag, int, int, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    EXPECT_STREQ("Keycore_Reg", tag);
    g_log.push_back(text);
}

std::time_t g_clockValue = 0;
// Counts the readings so that a test can prove that a command took its time from one of them.
int g_clockReads = 0;

std::time_t fixedClock()
{
    ++g_clockReads;
    return g_clockValue;
}

/// 2023-11-14 22:13:20 UTC; 2023-11-15 06:13:20 in the zone the tests run in.
constexpr std::time_t kNow = 1700000000;
// 1700000000 is 0x6553F100, written least significant byte first and widened to 8 bytes.
const char* const kNowSeconds = "00 F1 53 65 00 00 00 00";
// The local time with two decimal digits to a byte, from the century down to the second: 7 bytes.
const char* const kNowStamp = "20 23 11 15 06 13 20";

std::unique_ptr<CProtectedPIN> pinOf(const std::string& text)
{
    Bytes plain = bytesOf(text);
    return std::make_unique<CProtectedPIN>(plain.data(), static_cast<unsigned long>(plain.size()));
}

// Turns the recorded commands into text in sending order, so a whole exchange can be compared with
// a list of literals.
std::vector<std::string> sent(const FakeKeyCore& core)
{
    std::vector<std::string> out;
    for (const Bytes& command : core.commands())
        out.push_back(hex(command));
    return out;
}

// Keeps what the PIN tests share: the library and time zone for the suite, and for each test the
// captured log, a fixed clock and a copy of the module settings. InitADF derives from it and so
// runs the same suite set-up and tear-down again for its own tests.
class PinCommands : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(1u, LoadLib_Alg(0, kqtest::StagedTree::libDir().c_str()));
        // Local time away from UTC, so the time stamp shows it is local.
        if (const char* tz = std::getenv("TZ"))
            s_savedTz = tz;
        // In POSIX notation the sign counts westwards, so CST-8 is eight hours ahead of UTC. The
        // tzset call makes the C library take up the change.
        setenv("TZ", "CST-8", 1);
        tzset();
    }
    static void TearDownTestSuite()
    {
        FreeLib_Alg();
        // A zone that was set before is put back; if there was none the variable is removed, as an
        // empty value would not be the same state.
        if (s_savedTz)
            setenv("TZ", s_savedTz->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        // The static member outlives this suite and is used again by the derived one, so it must
        // not carry an old value into it.
        s_savedTz.reset();
    }

    void SetUp() override
    {
        g_log.clear();
        LogA = captureLog;
        g_clockValue = kNow;
        g_clockReads = 0;
        kq::v34::setModuleClock(fixedClock);
        // Some tests write default PINs and a manufacturer into these global settings; the copy
        // lets TearDown take that back.
        m_savedSettings = g_moduleSettings;
    }
    void TearDown() override
    {
        // The pointer gets a function that does nothing, and not null, so the module can still log
        // between tests.
        LogA = LogADoNothing;
        kq::v34::setModuleClock(nullptr);
        g_moduleSettings = m_savedSettings;
    }

private:
    static inline std::optional<std::string> s_savedTz;
    kq::v34::ModuleSettings m_savedSettings;
};

// --- VERIFY -----------------------------------------------------------------

TEST_F(PinCommands, VerifyProvesThePinOverTheChallenge)
{
    struct Case {
        unsigned char role;
        const char* pin;
        const char* challenge;
    };
    const Case cases[] = {
        {2, "123456", "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"},
        {1, "SO-pin-8", "F0 E1 D2 C3 B4 A5 96 87 78 69 5A 4B 3C 2D 1E 0F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin);
        const Bytes challenge = fromHex(c.challenge);
        // The proof is SM4 over the 16-byte challenge and 16 zero bytes, 32 bytes in all, which is
        // the 0x20 in the header. The PIN itself does not travel.
        const Bytes proof = sm4Ecb(proofKey(c.pin), challenge + Bytes(16, 0));
        FakeKeyCore core;
        FakeSlot slot("USB CD-ROM", "");
        core.script({{0x9000, challenge}, {0x9000, {}}});
        auto pin = pinOf(c.pin);
        EXPECT_EQ(0x9000u, __SCardVerifyPIN(slot.handle(), c.role, pin.get()));
        EXPECT_EQ(std::vector<unsigned long>{16}, core.challenges());
        // The role goes into P2, and the whole command is 5 + 32 = 37 bytes.
        EXPECT_EQ(std::vector<std::string>{hex(Bytes{0x04, 0x20, 0x00, c.role, 0x20} + proof)},
                  sent(core));
    }
}

TEST_F(PinCommands, VerifyFailures)
{
    auto pin = pinOf("123456");
    {
        SCOPED_TRACE("the key refuses the PIN: its status word");
        FakeKeyCore core;
        core.script({{0x9000, Bytes(16, 1)}, {0x63C2, {}}});
        // The handle 1 belongs to no slot: with a PIN given, the call has to work without looking
        // into the handle.
        EXPECT_EQ(0x63C2u, __SCardVerifyPIN(1, 2, pin.get()));
        EXPECT_EQ(1u, core.commands().size());
    }
    {
        SCOPED_TRACE("no challenge: the challenge's status word, nothing sent");
        FakeKeyCore core;
        core.script({{0x6A88, {}}});
        // The status of the challenge is handed through here, whereas a change of PIN answers 5 in
        // the same situation.
        EXPECT_EQ(0x6A88u, __SCardVerifyPIN(1, 2, pin.get()));
        EXPECT_TRUE(core.commands().empty());
    }
    {
        SCOPED_TRACE("no PIN");
        FakeKeyCore core;
        EXPECT_EQ(7u, __SCardVerifyPIN(1, 2, nullptr));
        EXPECT_TRUE(core.trail().empty());
    }
    {
        SCOPED_TRACE("cipher fails: nothing sent");
        FakeKeyCore core;
        const PFN_KQA_Encrypt bound = KQA_Encrypt;
        // The PIN's characters are unmasked with the library too: let only
        // the proof's SM4 fail.
        static PFN_KQA_Encrypt s_real;
        // A lambda converts to a plain function pointer only if it captures nothing, so the real
        // function is reached through a static variable.
        s_real = bound;
        KQA_Encrypt = [](int alg, int mode, const unsigned char* key, unsigned long keyLen, int r,
                         const unsigned char* iv, const unsigned char* in, unsigned long len,
                         unsigned char* out) {
            // Returning 0 reports a failure for SM4 and lets the other algorithms through, which
            // the PIN's unmasking needs.
            return alg == KQA_SYMM_SM4 ? 0 : s_real(alg, mode, key, keyLen, r, iv, in, len, out);
        };
        core.script({{0x9000, Bytes(16, 1)}});
        EXPECT_EQ(5u, __SCardVerifyPIN(1, 2, pin.get()));
        // Put back at once, because the fixture does not restore this pointer and later tests
        // would lose SM4.
        KQA_Encrypt = bound;
        EXPECT_TRUE(core.commands().empty());
    }
}

// --- CHANGE -----------------------------------------------------------------

/// The 111-byte CHANGE command computed here.
Bytes expectedChange(unsigned char role, const Bytes& challenge, const std::string& oldPin,
                     const std::string& newPin, const Bytes& seconds, const Bytes& stamp)
{
    // The old PIN proves itself over 16 bytes of challenge, 8 of time and 8 zeros, giving 32
    // bytes. Putting the time in here binds the proof to the same moment as the second part.
    const Bytes a = sm4Ecb(proofKey(oldPin), challenge + seconds + Bytes(8, 0));
    const Bytes n = sm3(bytesOf(newPin));
    // The second part carries the digest of the new PIN followed by the digest of that digest, 64
    // bytes, enciphered under a key made of the 8 time bytes and 8 zeros.
    const Bytes b = sm4Ecb(seconds + Bytes(8, 0), n + sm3(n));
    // Each field has its length in front: (1 + 32) + (1 + 64) + (1 + 7) = 106, the 0x6A in the
    // header, and 111 bytes with the 5 header bytes.
    return Bytes{0x84, 0x24, 0x00, role, 0x6A, 0x20} + a + Bytes{0x40} + b + Bytes{0x07} + stamp;
}

TEST_F(PinCommands, ChangeSendsBothProofsBoundToOneReadingOfTheClock)
{
    struct Case {
        const char* name;
        std::time_t now;
        const char* seconds;
        const char* stamp;
    };
    // In the second case the clock returns -1, one second before the epoch. All 8 bytes must be
    // FF, so the value is widened with its sign, and the local stamp reads 07:59:59 on 1 January
    // 1970.
    const Case cases[] = {
        {"now", kNow, kNowSeconds, kNowStamp},
        {"before 1970: T is signed", -1, "FF FF FF FF FF FF FF FF", "19 70 01 01 07 59 59"},
    };
    const Bytes challenge = fromHex("A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_clockValue = c.now;
        // SetUp runs once for the whole test, so the count has to go back to zero for each case.
        g_clockReads = 0;
        FakeKeyCore core;
        FakeSlot slot("USB CD-ROM", "");
        core.script({{0x9000, challenge}, {0x9000, {}}});
        auto oldPin = pinOf("123456");
        auto newPin = pinOf("24681357");
        EXPECT_EQ(0x9000u, __SCardChangePIN(slot.handle(), 2, oldPin.get(), newPin.get()));
        // Time enters the command three times: in the old PIN's proof, in the key of the second
        // part and in the stamp. Two readings could fall on either side of a second and no longer
        // agree.
        EXPECT_EQ(1, g_clockReads);
        EXPECT_EQ(std::vector<unsigned long>{16}, core.challenges());
        ASSERT_EQ(1u, core.commands().size());
        EXPECT_EQ(111u, core.commands()[0].size());
        EXPECT_EQ(hex(expectedChange(2, challenge, "123456", "24681357", fromHex(c.seconds),
                                     fromHex(c.stamp))),
                  hex(core.commands()[0]));
    }
}

TEST_F(PinCommands, ChangeWithoutOldPinProvesTheHandlesDefaultPin)
{
    const Bytes challenge = fromHex("01 23 45 67 89 AB CD EF 01 23 45 67 89 AB CD EF");
    FakeKeyCore core;
    FakeSlot slot("USB CD-ROM", "");
    // The default PIN is stored without a terminator, and its length field says how many bytes
    // count.
    std::memcpy(slot.info.bDefaultPIN, "112233", 6);
    slot.info.ullDefaultPINLen = 6;
    core.script({{0x9000, challenge}, {0x9000, {}}});
    auto newPin = pinOf("998877");
    // A null old PIN is the request to use the handle's default, so here the handle must belong to
    // a real slot.
    EXPECT_EQ(0x9000u, __SCardChangePIN(slot.handle(), 1, nullptr, newPin.get()));
    ASSERT_EQ(1u, core.commands().size());
    EXPECT_EQ(hex(expectedChange(1, challenge, "112233", "998877", fromHex(kNowSeconds),
                                 fromHex(kNowStamp))),
              hex(core.commands()[0]));
}

TEST_F(PinCommands, ChangeFailures)
{
    auto oldPin = pinOf("123456");
    auto newPin = pinOf("654321");
    {
        SCOPED_TRACE("no challenge: 5, whatever the key answered");
        FakeKeyCore core;
        core.script({{0x6D00, {}}});
        EXPECT_EQ(5u, __SCardChangePIN(1, 2, oldPin.get(), newPin.get()));
        EXPECT_TRUE(core.commands().empty());
    }
    {
        SCOPED_TRACE("the key refuses: its status word");
        FakeKeyCore core;
        core.script({{0x9000, Bytes(16, 7)}, {0x6884, {}}});
        EXPECT_EQ(0x6884u, __SCardChangePIN(1, 2, oldPin.get(), newPin.get()));
    }
    {
        SCOPED_TRACE("no new PIN");
        FakeKeyCore core;
        EXPECT_EQ(7u, __SCardChangePIN(1, 2, oldPin.get(), nullptr));
        // An empty trail shows that the argument check comes before the challenge is asked for.
        EXPECT_TRUE(core.trail().empty());
    }
    {
        SCOPED_TRACE("no old PIN and no default PIN in the handle");
        FakeKeyCore core;
        FakeSlot slot("USB CD-ROM", "");
        EXPECT_EQ(7u, __SCardChangePIN(slot.handle(), 2, nullptr, newPin.get()));
        // Without an old PIN the handle would have to be read, so a null handle is refused as
        // well.
        EXPECT_EQ(7u, __SCardChangePIN(0, 2, nullptr, newPin.get()));
        EXPECT_TRUE(core.trail().empty());
    }
}

// --- UNLOCK and PIN status --------------------------------------------------

TEST_F(PinCommands, UnlockIsNotSupportedAndSendsNothing)
{
    FakeKeyCore core;
    auto so = pinOf("12345678");
    auto user = pinOf("123456");
    EXPECT_EQ(0x6D00u, __SCardUnlockPIN(1, 2, 1, so.get(), user.get()));
    // Null PINs and a null handle give the same 6D00, so no argument check comes before it.
    EXPECT_EQ(0x6D00u, __SCardUnlockPIN(0, 2, 1, nullptr, nullptr));
    EXPECT_TRUE(core.trail().empty());
}

TEST_F(PinCommands, PinStatus)
{
    // The first query gives the tries: the low digit of a 63Cx status, so 63C2 means 2, or the
    // first data byte after 9000. The second query decides the changed flag: 6985 gives 0, while
    // 9000 and 6A88 give 1.
    struct Case {
        const char* name;
        unsigned char role;
        std::vector<Answer> answers;
        unsigned long result;
        unsigned char tries;
        unsigned char changed;
        size_t commands;
    };
    // 0xAA, 0xBB: what the caller put there, left when not written.
    const Case cases[] = {
        {"SO: nothing asked, 8 tries", 1, {}, 0x9000, 8, 0xBB, 0},
        {"wrong PIN before: 63C2", 2, {{0x63C2, {}}, {0x6985, {}}}, 0x9000, 2, 0, 2},
        {"9000: the first byte", 2, {{0x9000, {0x05, 0x01}}, {0x9000, {}}}, 0x9000, 5, 1, 2},
        {"other default answer: changed", 2, {{0x63C6, {}}, {0x6A88, {}}}, 0x9000, 6, 1, 2},
        {"locked: its status, nothing written", 2, {{0x6983, {}}}, 0x6983, 0xAA, 0xBB, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyCore core;
        core.script(c.answers);
        // The two marker values differ from the expected results, so a byte the call left alone
        // can be recognised.
        unsigned char status[2] = {0xAA, 0xBB};
        EXPECT_EQ(c.result, __SCardGetPINStatus(1, c.role, status));
        EXPECT_EQ(c.tries, status[0]);
        EXPECT_EQ(c.changed, status[1]);
        const std::vector<std::string> both = {"00 20 80 02 00", "00 20 82 02 00"};
        // The expected list is the start of both, cut to the number of queries in the case: none
        // for the SO and one when the first query already fails.
        EXPECT_EQ(std::vector<std::string>(both.begin(), both.begin() + c.commands), sent(core));
    }
    FakeKeyCore core;
    EXPECT_EQ(7u, __SCardGetPINStatus(1, 2, nullptr));
    EXPECT_TRUE(core.trail().empty());
}

// --- Initialisation -----------------------------------------------------------

const Bytes kKey2 = fromHex("0F 1E 2D 3C 4B 5A 69 78 87 96 A5 B4 C3 D2 E1 F0");
// Four bytes; the MAC takes them as its start value with four zero bytes added to fill a DES
// block.
const Bytes kInitChallenge = fromHex("A1 B2 C3 D4");

/// The 81-byte 84 E5 command computed here.
Bytes expectedInit(const std::string& userPin, const std::string& soPin)
{
    // 0x47 is 71, the length of what follows: two digests of 32 bytes and the 7-byte stamp. With
    // this byte the block has 72 bytes, nine whole DES blocks, so it needs no padding.
    const Bytes block =
        Bytes{0x47} + sm3(bytesOf(userPin)) + sm3(bytesOf(soPin)) + fromHex(kNowStamp);
    // The length 4C is 76: 72 enciphered bytes and the 4 of the MAC. It already counts the MAC,
    // although that is added later.
    const Bytes command = fromHex("84 E5 00 00 4C") + des3Ecb(kKey2, block);
    // The MAC covers the header and the enciphered data, so it has to be computed after the
    // encryption; its first four bytes complete the 81.
    const Bytes mac = retailMac(kKey2, kInitChallenge + Bytes(4, 0), command);
    return command + Bytes(mac.begin(), mac.begin() + 4);
}

/// Answers of a whole initialisation that succeeds, with the counter read.
std::vector<Answer> initScript(const Bytes& counter)
{
    // Seven answers for the eight calls in kInitTrail: the key value is set on the fake separately
    // and takes none from the script.
    return {{0x9000, {}},             // external authentication 3F00
            {0x9000, {}},             // 3F12
            {0x9000, counter},        // init counter
            {0x9000, kInitChallenge}, // challenge of 84 E5
            {0x9000, {}},             // 84 E5
            {0x9000, {}},             // counter written
            {0x9000, {}}};            // token information written
}

// The expected order of calls. The counter is read before the command and written back after it,
// and the failure tests take the first n entries of this list.
const std::vector<std::string> kInitTrail = {
    "SCardExternAuth 3F00", "SCardExternAuth 3F12", "SCardReadBin 0280",
    "KQGetKeyValue 2",      "SCardGetChallenge 4",  "NDTransmit 84E5",
    "SCardUpdateBin 0280",  "SCardUpdateBin 0040"};

/// The token information record as written, or empty.
Bytes recordWritten(const FakeKeyCore& core)
{
    // An empty result means that no such write took place, so callers check for 184 bytes before
    // they use an offset.
    for (const v34test::FileWrite& w : core.writes())
        if (w.fid == 0x0040 && w.offset == 0)
            return w.data;
    return {};
}

class InitADF : public PinCommands
{
protected:
    void SetUp() override
    {
        // This SetUp replaces the inherited one, so the log capture, the clock and the saved
        // settings depend on this call.
        PinCommands::SetUp();
        // These two lengths turn up in the token information record, 16 at offset 124 and 6 at
        // offset 128.
        slot.info.config.dwMaxPinLen = 16;
        slot.info.config.dwMinPinLen = 6;
    }

    FakeSlot slot{"USB CD-ROM", "KQKMPV3"};
};

TEST_F(InitADF, SetsThePinsCountsAndWritesTheRecord)
{
    struct Case {
        const char* name;
        const char* userPin; // null: none given
        unsigned long userLen;
        const char* soPin;
        unsigned long soLen;
        std::string userSet;
        std::string soSet;
    };
    const std::string pin32(32, '7');
    // The length decides whether a PIN was given: "x" with length 0 still means the default. PINs
    // of 32 characters are the longest accepted and must not lose their last character.
    const Case cases[] = {
        {"both PINs given", "135790", 6, "SOPIN-2468", 10, "135790", "SOPIN-2468"},
        {"only a label: the default PINs", nullptr, 0, nullptr, 0, "246810", "So-Pin.9"},
        {"empty PINs: the defaults", "", 0, "x", 0, "246810", "So-Pin.9"},
        {"PINs filling their fields", pin32.c_str(), 32, pin32.c_str(), 32, pin32, pin32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyCore core;
        core.keyValue(kKey2);
        g_log.clear();
        std::memcpy(g_moduleSettings.defaultUserPin.data(), "246810", 6);
        std::memcpy(g_moduleSettings.defaultSoPin.data(), "So-Pin.9", 8);
        // The counter starts at 5 so that the 06 expected in the first write is clearly the raised
        // value.
        core.script(initScript(fromHex("05 00 00 00")));
        // The arguments 0x11, 3 and 9 have no part in the expected command, which depends on the
        // two PINs, the key, the challenge and the time.
        EXPECT_EQ(0u, __SCardInitADF(slot.handle(), "Bank key", 0x11,
                                     reinterpret_cast<const unsigned char*>(c.userPin), c.userLen,
                                     3, reinterpret_cast<const unsigned char*>(c.soPin), c.soLen,
                                     9));
        EXPECT_EQ(kInitTrail, core.trail());
        EXPECT_EQ(std::vector<unsigned long>{2}, core.keyIds());
        ASSERT_EQ(1u, core.commands().size());
        EXPECT_EQ(81u, core.commands()[0].size());
        EXPECT_EQ(hex(expectedInit(c.userSet, c.soSet)), hex(core.commands()[0]));
        // The counter is written first and the token information second; this order is also what
        // lets the next lines use index 0.
        ASSERT_EQ(2u, core.writes().size());
        EXPECT_EQ(0u, core.writes()[0].offset);
        EXPECT_EQ("06 00 00 00", hex(core.writes()[0].data));
        // The extra parentheses keep the macro from splitting its argument at the commas between
        // the braces.
        EXPECT_EQ((std::vector<std::string>{"SCardInitADF: dwStatus = 0x9000",
                                            "pSCardUpdateBin: dwStatus = 0x9000",
                                            "InitTokenInfo: dwStatus = 0x9000"}),
                  g_log);
    }
}

TEST_F(InitADF, TheTokenInformationRecord)
{
    // Offsets are those of the file.
    const Bytes fixture = fromHex(
        "00 00 00 00 00 00 00 00"   //   0 reserved
        "42 61 6E 6B 20 6B 65 79"   //   8 label "Bank key", then zeros
        "00 00 00 00 00 00 00 00"   //  16
        "00 00 00 00 00 00 00 00"   //  24
        "00 00 00 00 00 00 00 00"   //  32
        "4D 61 6B 65 72 20 46 69"   //  40 manufacturer "Maker Fixture"
        "78 74 75 72 65 00 00 00"   //  48
        "00 00 00 00 00 00 00 00"   //  56
        "00 00 00 00 00 00 00 00"   //  64
        "00 00 00 00 00 00 00 00"   //  72 model
        "00 00 00 00 00 00 00 00"   //  80
        "00 00 00 00 00 00 00 00"   //  88 serial number
        "00 00 00 00 00 00 00 00"   //  96
        "0D 06 88 00 00 00 00 00"   // 104 flags, max sessions
        "00 00 00 00 00 00 00 00"   // 112 sessions, max read-write sessions
        "00 00 00 00 10 00 00 00"   // 120 read-write sessions, max PIN length 16
        "06 00 00 00 00 00 00 00"   // 128 min PIN length 6, total public memory
        "00 00 00 00 00 00 00 00"   // 136 free public, total private memory
        "00 00 00 00 01 00 01 00"   // 144 free private memory, hardware 1.0, firmware 1.0
        "00 00 00 00 00 00 00 00"   // 152 UTC time
        "00 00 00 00 00 00 00 00"   // 160
        "00 00 00 00 00 00 00 00"   // 168 reserved
        "00 00 00 00 00 00 00 00"); // 176
    // Guards the literal itself: a byte lost while editing would otherwise show up as a fault of
    // the module.
    ASSERT_EQ(184u, fixture.size());
    std::strcpy(g_moduleSettings.manufacturer.data(), "Maker Fixture");
    {
        FakeKeyCore core;
        core.keyValue(kKey2);
        core.script(initScript(fromHex("00 00 00 00")));
        // The zero lengths select the default PINs, and nothing of them appears in the record.
        ASSERT_EQ(0u, __SCardInitADF(slot.handle(), "Bank key", 0, nullptr, 0, 0, nullptr, 0, 0));
        const Bytes written = recordWritten(core);
        EXPECT_EQ(hex(fixture), hex(written));
        ASSERT_EQ(184u, written.size());
        EXPECT_EQ(fromHex("0D 06 88 00"), Bytes(written.begin() + 104, written.begin() + 108));
    }

    struct LabelCase {
        const char* label;
        std::string field;
    };
    const std::string full(32, 'L');
    // A missing label becomes KMPV, but an empty one stays empty and gives 32 zero bytes. A label
    // of 32 characters fills the field from offset 8 to 39, directly followed by the manufacturer.
    const LabelCase labels[] = {
        {nullptr, std::string("KMPV") + std::string(28, '\0')},
        {"", std::string(32, '\0')},
        {full.c_str(), full}, // no room for the terminator
    };
    for (const LabelCase& c : labels) {
        SCOPED_TRACE(c.label != nullptr ? c.label : "(null)");
        FakeKeyCore core;
        core.keyValue(kKey2);
        core.script(initScript(fromHex("00 00 00 00")));
        ASSERT_EQ(0u, __SCardInitADF(slot.handle(), c.label, 0, nullptr, 0, 0, nullptr, 0, 0));
        const Bytes written = recordWritten(core);
        ASSERT_EQ(184u, written.size());
        EXPECT_EQ(c.field, std::string(written.begin() + 8, written.begin() + 40));
        EXPECT_EQ('M', written[40]); // the manufacturer follows at once
    }

    // The helper on its own refuses what its field cannot hold.
    FakeKeyCore core;
    // One character more than the field holds gives 7 before a call is made, as does a null
    // handle.
    EXPECT_EQ(7u, kq::v34::initTokenInfo(slot.handle(), (full + "L").c_str()));
    EXPECT_EQ(7u, kq::v34::initTokenInfo(0, "KMPV"));
    EXPECT_TRUE(core.trail().empty());
}

TEST_F(InitADF, TheInitCounter)
{
    struct Case {
        const char* name;
        std::vector<Answer> reads;
        const char* written;
    };
    // Read least significant byte first, FF 00 00 00 is 255 and becomes 256, written 00 01 00 00.
    // The largest value goes on to zero and is not an error.
    const Case cases[] = {
        {"raised by one, least significant byte first", {{0x9000, fromHex("FF 00 00 00")}},
         "00 01 00 00"},
        {"FFFFFFFF wraps", {{0x9000, fromHex("FF FF FF FF")}}, "00 00 00 00"},
        {"a failed read is read once more",
         {{0x6581, {}}, {0x9000, fromHex("01 02 03 04")}}, "02 02 03 04"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyCore core;
        core.keyValue(kKey2);
        std::vector<Answer> script = {{0x9000, {}}, {0x9000, {}}};
        // The reads go in between the two authentications and the rest, so the retry case gets one
        // answer more and the later steps still meet theirs.
        script.insert(script.end(), c.reads.begin(), c.reads.end());
        const std::vector<Answer> rest = {{0x9000, kInitChallenge}, {0x9000, {}}, {0x9000, {}},
                                          {0x9000, {}}};
        script.insert(script.end(), rest.begin(), rest.end());
        core.script(script);
        EXPECT_EQ(0u, __SCardInitADF(slot.handle(), nullptr, 0, nullptr, 0, 0, nullptr, 0, 0));
        const auto reads = std::count(core.trail().begin(), core.trail().end(),
                                      std::string("SCardReadBin 0280"));
        // One read per scripted answer: a good first read is not repeated, and a failed one is
        // followed by a second.
        EXPECT_EQ(static_cast<long>(c.reads.size()), reads);
        ASSERT_EQ(2u, core.writes().size());
        EXPECT_EQ(0x0280u, core.writes()[0].fid);
        EXPECT_EQ(c.written, hex(core.writes()[0].data));
    }
}

// The trail includes the failing call and nothing after it. Failures before the command leave the
// log empty; from the command on, each of the three stages adds its status line.
TEST_F(InitADF, EachFailingStepEndsWithItsTranslation)
{
    struct Case {
        const char* name;
        std::vector<Answer> answers; // ahead of the rest of a good script
        bool keyValue;
        unsigned long result;
        std::vector<std::string> trail;
        size_t writes;
        std::vector<std::string> log;
    };
    const Answer ok{0x9000, {}};
    const Answer counter{0x9000, fromHex("00 00 00 00")};
    const Answer challenge{0x9000, kInitChallenge};
    // Gives the first n calls of a good run, which is enough for all cases but the repeated
    // counter read.
    const auto first = [](size_t n) {
        return std::vector<std::string>(kInitTrail.begin(), kInitTrail.begin() + n);
    };
    // With two failed counter reads, the second status is the one translated. The last two cases
    // fail after 84 E5 was accepted, so an error there does not mean the PINs are unchanged. A
    // refused write still counts as one write, since the fake records the attempt.
    const Case cases[] = {
        {"3F00 refused", {{0x6982, {}}}, true, TransSCardSW(0x6982), first(1), 0, {}},
        {"3F12 refused", {ok, {0x6300, {}}}, true, TransSCardSW(0x6300), first(2), 0, {}},
        {"counter unreadable twice", {ok, ok, {0x6581, {}}, {0x6A82, {}}}, true,
         TransSCardSW(0x6A82),
         {"SCardExternAuth 3F00", "SCardExternAuth 3F12", "SCardReadBin 0280", "SCardReadBin 0280"},
         0, {}},
        {"no key value 2", {ok, ok, counter}, false, 5, first(4), 0,
         {"SCardInitADF: dwStatus = 0x5"}},
        {"no challenge", {ok, ok, counter, {0x6D00, {}}}, true, TransSCardSW(0x6D00), first(5),
         0,
         {"SCardInitADF: dwStatus = 0x6d00"}},
        {"84 E5 refused", {ok, ok, counter, challenge, {0x6988, {}}}, true, TransSCardSW(0x6988),
         first(6), 0, {"SCardInitADF: dwStatus = 0x6988"}},
        {"counter not written", {ok, ok, counter, challenge, ok, {0x6581, {}}}, true,
         TransSCardSW(0x6581), first(7), 1,
         {"SCardInitADF: dwStatus = 0x9000", "pSCardUpdateBin: dwStatus = 0x6581"}},
        {"record not written", {ok, ok, counter, challenge, ok, ok, {0x32, {}}}, true, 0x32,
         first(8), 2,
         {"SCardInitADF: dwStatus = 0x9000", "pSCardUpdateBin: dwStatus = 0x9000",
          "InitTokenInfo: dwStatus = 0x32"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyCore core;
        // Empty bytes make the fake refuse key value 2, which the module reports as 5 without a
        // status word from the key.
        core.keyValue(c.keyValue ? kKey2 : Bytes{});
        g_log.clear();
        core.script(c.answers);
        EXPECT_EQ(c.result, __SCardInitADF(slot.handle(), "KMPV", 0, nullptr, 0, 0, nullptr, 0, 0));
        EXPECT_EQ(c.trail, core.trail());
        EXPECT_EQ(c.writes, core.writes().size());
        EXPECT_EQ(c.log, g_log);
    }
}

TEST_F(InitADF, RefusedArgumentsCallNothing)
{
    // The buffer really has 33 bytes, so the length 33 is refused for its size and never points
    // past the array.
    const unsigned char pin33[33] = {'1'};
    const std::string label33(33, 'L');
    struct Case {
        const char* name;
        long hDev;
        const char* label;
        unsigned long userLen;
        unsigned long soLen;
    };
    const Case cases[] = {
        {"null handle", 0, "KMPV", 6, 8},
        {"all-ones handle", -1, "KMPV", 6, 8},
        {"user PIN over 32 bytes", slot.handle(), "KMPV", 33, 8},
        {"SO PIN over 32 bytes", slot.handle(), "KMPV", 6, 33},
        {"label over 32 characters", slot.handle(), label33.c_str(), 6, 8},
    };
    // One fake serves all cases, so a call made in any of them would still be seen in the trail at
    // the end.
    FakeKeyCore core;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(7u, __SCardInitADF(c.hDev, c.label, 0, pin33, c.userLen, 0, pin33, c.soLen, 0));
    }
    EXPECT_TRUE(core.trail().empty());
    EXPECT_TRUE(g_log.empty());
}

TEST_F(InitADF, NoPinOrDigestReachesTheLog)
{
    const std::string user = "918273";
    const std::string so = "SOsecret";
    const std::string fresh = "564738";
    // The list ends with 15 strings: the three PINs, and for each of them the SM3 digest and the
    // proof key in upper and lower case hex.
    std::vector<std::string> secrets = {user, so, fresh};
    for (const std::string& pin : {user, so, fresh})
        for (const Bytes& b : {sm3(bytesOf(pin)), proofKey(pin)})
            for (HexCase letters : {HexCase::Upper, HexCase::Lower})
                secrets.push_back(toHex(b, letters, HexBlanks::None));

    FakeKeyCore core;
    core.keyValue(kKey2);
    core.script(initScript(fromHex("00 00 00 00")));
    ASSERT_EQ(0u, __SCardInitADF(slot.handle(), "KMPV", 0,
                                 reinterpret_cast<const unsigned char*>(user.data()), user.size(),
                                 0, reinterpret_cast<const unsigned char*>(so.data()), so.size(),
                                 0));
    auto userPin = pinOf(user);
    auto freshPin = pinOf(fresh);
    // Two answers for VERIFY, which the key refuses with 63C1, and two for a CHANGE that succeeds,
    // so both outcomes pass through the code that might log.
    core.script({{0x9000, Bytes(16, 3)}, {0x63C1, {}}, {0x9000, Bytes(16, 4)}, {0x9000, {}}});
    // The results are left unused here, since other tests cover them and this one looks at the
    // log.
    __SCardVerifyPIN(slot.handle(), 2, userPin.get());
    __SCardChangePIN(slot.handle(), 2, userPin.get(), freshPin.get());

    // The three status lines of the initialisation and nothing else.
    EXPECT_EQ(3u, g_log.size());
    for (const std::string& line : g_log)
        for (const std::string& secret : secrets)
            EXPECT_EQ(std::string::npos, line.find(secret)) << line;
}

} // namespace
