// The module's file selection, creation and preparation and its external
// authentication: the exact commands sent and the results, against a scripted
// token manager.
#include "common/algfun.h"
#include "regkeycore_v34/ModuleExports.h"
#include "regkeycore_v34/Transmit.h"
#include "tests/regkeycore_v34/FakeKeyCore.h"
#include "tests/support/Hex.h"
#include "tests/support/StagedTree.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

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

// Turns the recorded commands into spaced upper-case hex, so they compare directly with the
// literals in the case tables and a mismatch prints readably.
std::vector<std::string> sent(const FakeKeyCore& core)
{
    std::vector<std::string> out;
    for (const Bytes& command : core.commands())
        out.push_back(toHex(command, HexCase::Upper, HexBlanks::BetweenBytes));
    return out;
}

// Both selections share one layout: the header 00 A4 00 00, the data length 02, then the file id
// with its high byte first.
const std::string kSelect3F12 = "00 A4 00 00 02 3F 12";
const std::string kSelect3F00 = "00 A4 00 00 02 3F 00";

// File id 4D01 is the alias: the module is expected to select 3F12 in its place. If that answers
// 6A82, it selects the master file 3F00 and tries 3F12 once more. Asking for 3F12 directly gets no
// such fallback, which the second case pins down.
TEST(SelectFile, ApplicationAliasAndItsFallback)
{
    struct Case {
        const char* name;
        unsigned long fid;
        // One status word per expected transmission, used up in order, so the length of this list
        // should match that of commands.
        std::vector<unsigned long> answers;
        std::vector<std::string> commands;
        unsigned long result;
    };
    // In "alias via master file" the answers 6A82, 9000, 9000 pair with the selections of 3F12,
    // 3F00 and 3F12, and the last one is the result. In "master file fails" the 6E00 on 3F00 ends
    // the sequence, so 3F12 is not tried again.
    const Case cases[] = {
        {"plain file", 0x0C80, {0x9000}, {"00 A4 00 00 02 0C 80"}, 0x9000},
        {"plain file not found: no fallback", 0x3F12, {0x6A82}, {kSelect3F12}, 0x6A82},
        {"alias found at once", 0x4D01, {0x9000}, {kSelect3F12}, 0x9000},
        {"alias other error", 0x4D01, {0x6982}, {kSelect3F12}, 0x6982},
        {"alias via master file", 0x4D01, {0x6A82, 0x9000, 0x9000},
         {kSelect3F12, kSelect3F00, kSelect3F12}, 0x9000},
        {"alias still missing", 0x4D01, {0x6A82, 0x9000, 0x6A82},
         {kSelect3F12, kSelect3F00, kSelect3F12}, 0x6A82},
        {"master file fails", 0x4D01, {0x6A82, 0x6E00}, {kSelect3F12, kSelect3F00}, 0x6E00},
        {"token manager error passes", 0x0020, {0x32}, {"00 A4 00 00 02 00 20"}, 0x32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case starts with empty records, so sent(core) holds the commands of
        // this case alone.
        FakeKeyCore core;
        std::vector<Answer> script;
        for (unsigned long sw : c.answers)
            script.push_back({sw, {}});
        core.script(script);
        FakeSlot slot("USB CD-ROM", "");
        unsigned long size = 0x1234;
        EXPECT_EQ(c.result, __SCardSelectFile(slot.handle(), c.fid, &size));
        EXPECT_EQ(c.commands, sent(core));
        EXPECT_EQ(0x1234u, size); // never written
        for (long h : core.handles())
            EXPECT_EQ(slot.handle(), h);
    }
    FakeKeyCore core;
    // 0x10000 does not fit the two id bytes of the command, so the call is refused with 7 before
    // anything is transmitted.
    EXPECT_EQ(7u, __SCardSelectFile(1, 0x10000, nullptr));
    EXPECT_TRUE(core.commands().empty());
}

// Only 6A84 leads to a second attempt, which differs in the seventh template byte: FF turns into
// 9F, 9F into DF and DF into 9F. The second answer is final whatever it says.
TEST(CreateFile, RetriesOnceWithTheOtherMemoryChoice)
{
    struct Case {
        const char* name;
        std::string fileTemplate;
        std::vector<unsigned long> answers;
        std::vector<std::string> templatesSent;
        unsigned long result;
    };
    // "9F becomes DF" scripts 6A84 twice and expects two commands, which shows there is no third
    // attempt. The DF case carries an eighth byte, 01, to prove that the seventh byte is switched
    // and not simply the last one.
    const Case cases[] = {
        {"created", "28 04 00 F1 F1 FF FF", {0x9000}, {"28 04 00 F1 F1 FF FF"}, 0x9000},
        {"FF becomes 9F", "28 04 00 F1 F1 FF FF", {0x6A84, 0x9000},
         {"28 04 00 F1 F1 FF FF", "28 04 00 F1 F1 FF 9F"}, 0x9000},
        {"9F becomes DF", "28 02 00 F1 F1 FF 9F", {0x6A84, 0x6A84},
         {"28 02 00 F1 F1 FF 9F", "28 02 00 F1 F1 FF DF"}, 0x6A84},
        {"DF becomes 9F", "28 02 00 F1 F1 FF DF 01", {0x6A84, 0x9000},
         {"28 02 00 F1 F1 FF DF 01", "28 02 00 F1 F1 FF 9F 01"}, 0x9000},
        {"other error: no retry", "28 02 00 F1 F1 FF FF", {0x6A86}, {"28 02 00 F1 F1 FF FF"},
         0x6A86},
        {"short template: no seventh byte to switch", "28 02 00", {0x6A84}, {"28 02 00"},
         0x6A84},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyCore core;
        std::vector<Answer> script;
        for (unsigned long sw : c.answers)
            script.push_back({sw, {}});
        core.script(script);
        Bytes fileTemplate = fromHex(c.fileTemplate);
        const Bytes original = fileTemplate;
        // The bare number 1 can serve as a handle because the fake transmit looks behind a handle
        // only while line protection is switched on.
        EXPECT_EQ(c.result, __SCardCreateFile(1, 0x2000, fileTemplate.data(), fileTemplate.size()));
        std::vector<std::string> expected;
        for (const std::string& t : c.templatesSent) {
            char lc[4];
            // The length byte is worked out from the template, so seven bytes give 07 and the
            // expected command starts 80 E0 20 00 07. Bytes three and four are the file id.
            std::snprintf(lc, sizeof lc, "%02X", static_cast<unsigned>(fromHex(t).size()));
            expected.push_back("80 E0 20 00 " + std::string(lc) + " " + t);
        }
        EXPECT_EQ(expected, sent(core));
        EXPECT_EQ(original, fileTemplate); // the caller's template is not changed
    }
    FakeKeyCore core;
    unsigned char big[256] = {};
    // Each call breaks one rule: a null template, an empty one, 256 bytes where the one-byte
    // length field ends at 255, and a file id above 16 bits. All must answer 7 with nothing sent.
    EXPECT_EQ(7u, __SCardCreateFile(1, 0x2000, nullptr, 7));
    EXPECT_EQ(7u, __SCardCreateFile(1, 0x2000, big, 0));
    EXPECT_EQ(7u, __SCardCreateFile(1, 0x2000, big, sizeof big));
    EXPECT_EQ(7u, __SCardCreateFile(1, 0x12000, big, 7));
    EXPECT_TRUE(core.commands().empty());
}

// The file is selected first and created only on 6A82, with its size in the second and third
// template bytes. 1000 is 0x3E8 and goes out as 04 00, while 512 is already round and goes out as
// 02 00.
TEST(PrepareBinFile, CreatesAMissingFileRoundedUp)
{
    struct Case {
        const char* name;
        unsigned long fid;
        unsigned long size;
        std::vector<unsigned long> answers;
        std::vector<std::string> commands;
        unsigned long result;
    };
    // Success is 0 here, not 0x9000. Running out of memory on both creation attempts gives 0x31,
    // and the refused selection comes back as 0x90000000 plus the status word, so 6982 turns into
    // 90006982. The two largest sizes agree with rounding to 512: 0xFE00 is a multiple and fits
    // two bytes, but 0xFE01 would round up to 0x10000.
    const Case cases[] = {
        {"exists, any size", 0x2000, 1000, {0x9000}, {"00 A4 00 00 02 20 00"}, 0},
        {"1000 bytes -> 1024", 0x2000, 1000, {0x6A82, 0x9000},
         {"00 A4 00 00 02 20 00", "80 E0 20 00 07 28 04 00 F1 F1 FF FF"}, 0},
        {"512 stays 512", 0x2020, 512, {0x6A82, 0x9000},
         {"00 A4 00 00 02 20 20", "80 E0 20 20 07 28 02 00 F1 F1 FF FF"}, 0},
        {"out of memory twice", 0x2000, 1000, {0x6A82, 0x6A84, 0x6A84},
         {"00 A4 00 00 02 20 00", "80 E0 20 00 07 28 04 00 F1 F1 FF FF",
          "80 E0 20 00 07 28 04 00 F1 F1 FF 9F"},
         0x31},
        {"select refused: translated, nothing created", 0x2000, 1000, {0x6982},
         {"00 A4 00 00 02 20 00"}, 0x90006982},
        {"largest size", 0x2000, 0xFE00, {0x6A82, 0x9000},
         {"00 A4 00 00 02 20 00", "80 E0 20 00 07 28 FE 00 F1 F1 FF FF"}, 0},
        {"too large for the template", 0x2000, 0xFE01, {0x6A82}, {"00 A4 00 00 02 20 00"}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyCore core;
        std::vector<Answer> script;
        for (unsigned long sw : c.answers)
            script.push_back({sw, {}});
        core.script(script);
        EXPECT_EQ(c.result, __PrepareBinFile(1, c.fid, c.size));
        EXPECT_EQ(c.commands, sent(core));
    }
}

/// Two-key triple DES in ECB mode with OpenSSL, the reference for the cipher
/// the module asks of the algorithm library.
Bytes tripleDesEcb(const Bytes& key, const Bytes& block)
{
    // Leaves room for one more cipher block than the input; the final resize cuts the buffer to
    // what was really written.
    Bytes out(block.size() + 8);
    int n = 0;
    int tail = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key.data(), nullptr);
    // With padding on, an 8-byte challenge would come out as 16 bytes and no longer match the
    // command. Without it, the input must be a multiple of 8 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, block.data(), static_cast<int>(block.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// Loads the algorithm library once for the whole suite, as the module needs a real cipher to match
// the OpenSSL reference. The KQA_Encrypt pointer is global, so a test that replaces it must put it
// back for the tests after it.
class ExternAuth : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(1u, LoadLib_Alg(0, kqtest::StagedTree::libDir().c_str()));
    }
    static void TearDownTestSuite() { FreeLib_Alg(); }
};

TEST_F(ExternAuth, SendsTheChallengeEncipheredUnderTheKey)
{
    const Bytes key = fromHex("00112233445566778899AABBCCDDEEFF");
    const Bytes challenge = fromHex("0102030405060708");
    const Bytes expected = tripleDesEcb(key, challenge);
    ASSERT_EQ(8u, expected.size());

    FakeKeyCore core;
    // Both callbacks draw from one script: the first answer goes to SCardGetChallenge and supplies
    // the challenge, the second goes to the transmission that carries the enciphered result.
    core.script({{0x9000, challenge}, {0x9000, {}}});
    Bytes keyCopy = key;
    EXPECT_EQ(0x9000u, __SCardExternAuth(7, keyCopy.data()));
    // The challenge is fetched through its own callback, so it shows up here and not among the
    // commands.
    EXPECT_EQ(std::vector<unsigned long>{8}, core.challenges());
    ASSERT_EQ(1u, core.commands().size());
    // The header 00 82 00 00 is followed by 08, the length of the enciphered challenge, and then
    // by those eight bytes.
    Bytes command = fromHex("00 82 00 00 08");
    command.insert(command.end(), expected.begin(), expected.end());
    EXPECT_EQ(toHex(command, HexCase::Upper, HexBlanks::BetweenBytes),
              toHex(core.commands()[0], HexCase::Upper, HexBlanks::BetweenBytes));
    EXPECT_EQ(key, keyCopy); // the caller's key is left as it was
    // One entry comes from the challenge and one from the transmission, both made with the
    // caller's handle.
    EXPECT_EQ((std::vector<long>{7, 7}), core.handles());
}

TEST_F(ExternAuth, FailuresSendNothingOrPassTheStatusOn)
{
    Bytes key(16, 0x11);
    {
        SCOPED_TRACE("the key refuses the answer");
        FakeKeyCore core;
        // The challenge succeeds and 6300 answers the authentication command itself. A count of
        // one command shows that a refusal is not retried.
        core.script({{0x9000, Bytes(8, 0)}, {0x6300, {}}});
        EXPECT_EQ(0x6300u, __SCardExternAuth(1, key.data()));
        EXPECT_EQ(1u, core.commands().size());
    }
    {
        SCOPED_TRACE("no challenge");
        FakeKeyCore core;
        // The only scripted answer is taken by the challenge request, so its 6D00 must come back
        // unchanged and end the call.
        core.script({{0x6D00, {}}});
        EXPECT_EQ(0x6D00u, __SCardExternAuth(1, key.data()));
        EXPECT_TRUE(core.commands().empty());
    }
    {
        SCOPED_TRACE("null key");
        FakeKeyCore core;
        EXPECT_EQ(7u, __SCardExternAuth(1, nullptr));
        // No challenge was requested either, so the key is checked before the token manager is
        // involved.
        EXPECT_TRUE(core.challenges().empty());
    }
    {
        SCOPED_TRACE("cipher not bound");
        FakeKeyCore core;
        // The pointer is saved and restored around the call. The check in between has to be an
        // EXPECT: a failing ASSERT would leave the function before the restore and later tests
        // would run without a cipher.
        const PFN_KQA_Encrypt bound = KQA_Encrypt;
        KQA_Encrypt = nullptr;
        core.script({{0x9000, Bytes(8, 0)}});
        EXPECT_EQ(5u, __SCardExternAuth(1, key.data()));
        KQA_Encrypt = bound;
        EXPECT_TRUE(core.commands().empty());
    }
    {
        SCOPED_TRACE("cipher fails");
        FakeKeyCore core;
        const PFN_KQA_Encrypt bound = KQA_Encrypt;
        // A lambda without captures converts to a plain function pointer, so it fits the slot. Its
        // 0 counts as a cipher failure and leads to the same result 5 as a missing cipher.
        KQA_Encrypt = [](int, int, const unsigned char*, unsigned long, int, const unsigned char*,
                         const unsigned char*, unsigned long, unsigned char*) { return 0; };
        // One answer is enough: the challenge is fetched before the cipher runs, and the failure
        // stops the call before a command is sent.
        core.script({{0x9000, Bytes(8, 0)}});
        EXPECT_EQ(5u, __SCardExternAuth(1, key.data()));
        KQA_Encrypt = bound;
        EXPECT_TRUE(core.commands().empty());
    }
}

// Needs no FakeKeyCore alive. The fake's destructor empties the callback table, so this also holds
// when other tests have run before it.
TEST(Callbacks, WithoutTheTokenManagerNothingIsSent)
{
    // No __SetCallBackFunction yet (or a null table, which changes nothing).
    __SetCallBackFunction(nullptr);
    unsigned char key[16] = {};
    unsigned char fileTemplate[7] = {};
    // The arguments of these four calls are acceptable, so the 6 stands for the absent token
    // manager and not for a bad parameter.
    EXPECT_EQ(6u, __SCardSelectFile(1, 0x3F00, nullptr));
    EXPECT_EQ(6u, __SCardCreateFile(1, 0x2000, fileTemplate, sizeof fileTemplate));
    EXPECT_EQ(6u, __PrepareBinFile(1, 0x2000, 10));
    EXPECT_EQ(6u, __SCardExternAuth(1, key));
}

TEST(Callbacks, TheTransmissionNeedsRoomForTheWholeAnswer)
{
    // The token manager's NDTransmit may write kMaxAnswerData bytes whatever
    // room it is told, so a smaller room is refused before anything is sent.
    FakeKeyCore core;
    const Bytes command = fromHex("00 84 00 00 08");
    Bytes answer(kMaxAnswerData);
    unsigned long len = 0;
    // Room that is one byte short marks the boundary: it gives 7, while the same call with exactly
    // kMaxAnswerData bytes goes through below.
    EXPECT_EQ(7u, kq::v34::TransmitThroughCallbacks(1, command.data(), command.size(),
                                                     answer.data(), kMaxAnswerData - 1, &len));
    EXPECT_TRUE(core.commands().empty());
    core.script({{0x9000, Bytes(8, 0x42)}});
    EXPECT_EQ(0x9000u, kq::v34::TransmitThroughCallbacks(1, command.data(), command.size(),
                                                          answer.data(), answer.size(), &len));
    // The length counts the data alone; the status word is the return value and is not part of the
    // answer buffer.
    EXPECT_EQ(8u, len);
    EXPECT_EQ(sent(core), std::vector<std::string>{"00 84 00 00 08"});
}

} // namespace
