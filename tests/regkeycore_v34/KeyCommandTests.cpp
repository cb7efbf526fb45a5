// The module's key commands: the exact commands of RSA and SM2 operations in
// every block form, key generation with its UI session and public-key read,
// key import, and the answers refused for being longer than the operation's
// output, against a scripted token manager and recorded UI calls.
#include "common/uilibfun.h"
#include "keycore/device/ApduLimits.h"
#include "regkeycore_v34/KeyCommands.h"
#include "regkeycore_v34/ModuleExports.h"
#include "tests/regkeycore_v34/FakeKeyCore.h"
#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <cstdio>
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

// Renders bytes as upper-case hex with one blank between bytes, the form the header literals in
// the tables use, so that commands compare as strings and a failed check prints them readably.
std::string hex(const Bytes& b)
{
    return toHex(b, HexCase::Upper, HexBlanks::BetweenBytes);
}

/// @p n bytes counting up from @p seed, never 00 (so they read as data, not
/// as a padding separator).
Bytes pattern(size_t n, uint8_t seed = 1)
{
    // The first byte is seed + 1 and the values run through 1..255 before they repeat: with seed
    // 1, byte 0 is 02, byte 253 is FF and byte 254 is 01. Different seeds give inputs and answers
    // that can't be mistaken for one another.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>((seed + i) % 255 + 1);
    return b;
}

// Copies the half-open range [from, to). There is no range check, so callers must keep from <= to
// <= b.size().
Bytes slice(const Bytes& b, size_t from, size_t to)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

/// A command: its header (hex) followed by bytes [from, to) of @p data.
struct Part {
    // Header up to and including the length bytes, as literal hex. It is a borrowed pointer, so a
    // string built at run time must outlive the Part.
    const char* header;
    size_t from;
    size_t to;
};

// Builds the expected commands. No length is computed here: the length in a header has to agree
// with to - from by hand (F0 for 240 bytes, 10 for 16), which keeps the expectation independent of
// the module's own arithmetic.
std::vector<std::string> commandsOf(const std::vector<Part>& parts, const Bytes& data)
{
    std::vector<std::string> out;
    for (const Part& p : parts) {
        Bytes c = fromHex(p.header);
        const Bytes d = slice(data, p.from, p.to);
        c.insert(c.end(), d.begin(), d.end());
        out.push_back(hex(c));
    }
    return out;
}

// What the scripted core recorded, in sending order and in the same hex form as commandsOf, so one
// vector comparison checks count, order and content.
std::vector<std::string> sent(const FakeKeyCore& core)
{
    std::vector<std::string> out;
    for (const Bytes& command : core.commands())
        out.push_back(hex(command));
    return out;
}

/// A device handle of a key with or without the big-chunk flag.
struct Key : FakeSlot {
    // The slot's name string and info.sBigChunk are set together, so a key made here can't have
    // one without the other. The default is a key without the flag, whose long RSA blocks are
    // chained.
    explicit Key(bool bigChunk = false) : FakeSlot("USB CD-ROM", bigChunk ? "KQKMPV3" : "")
    {
        info.sBigChunk = bigChunk ? 1 : 0;
        // This slot id comes back as the argument of BeginSession in the expected UI traces
        // ("BeginSession 1234 0").
        info.dwSlotID = 0x1234;
    }
};

// Fills output buffers before a call. A refused call must leave the whole buffer at this value,
// and a successful one must leave it in the byte right after the answer.
constexpr uint8_t kGuard = 0xEE;

// --- RSA ------------------------------------------------------------------------

enum class Op { Sign, Verify, Encrypt, Decrypt };

/// Runs one RSA operation with @p in as its input (the signature for
/// Verify, whose data is @p out's expected content).
unsigned long runRsa(Op op, long h, KQA_AsymAID alg, Bytes& in, Bytes& out, unsigned long* outLen,
                     Bytes* verifyData = nullptr)
{
    // The key id is 0x0105 in all four calls while the expected headers carry 05, which pins that
    // only its low byte goes into the command.
    switch (op) {
    case Op::Sign:
        return __SCardRSASign(h, 0x0105, alg, in.data(), in.size(), out.data(), outLen);
    case Op::Verify:
        // The signature is passed without a length, so the module has to take it from the
        // algorithm. Verify uses neither out nor outLen, and it dereferences verifyData, which a
        // caller must therefore supply for this operation.
        return __SCardRSAVerify(h, 0x0105, alg, verifyData->data(), verifyData->size(), in.data());
    case Op::Encrypt:
        return __SCardRSAEnc(h, 0x0105, alg, in.data(), in.size(), out.data(), outLen);
    case Op::Decrypt:
        return __SCardRSADec(h, 0x0105, alg, in.data(), in.size(), out.data(), outLen);
    }
    // Reached only with a value outside the enum. 0 is none of the results the RSA tests expect,
    // so such a call fails its check.
    return 0;
}

// Checks which block form is chosen. Without the flag a 256-byte block goes as 240 + 16 bytes,
// with class 90 on the part that has a successor and 80 on the last one. With the flag an RSA-2048
// block goes as one command with an extended length, 00 01 00 for 256.
TEST(RsaCommands, BlockFormsByAlgorithmAndChunkFlag)
{
    const auto rsa1024 = KQA_ASYM_RSA1024;
    const auto rsa2048 = KQA_ASYM_RSA2048;
    struct Case {
        const char* name;
        Op op;
        KQA_AsymAID alg;
        bool bigChunk;
        size_t inLen;
        std::vector<Part> commands;
    };
    // The borderline rows are the encryptions: 240 bytes still fit one short command, 250 are
    // split into 240 and 10 (0A), and with the flag even 100 bytes get the extended length 00 00
    // 64. RSA-1024 stays short with the flag set. Signing 200 bytes with RSA-1024 sends the first
    // 128 only, since the block size decides and not the given length.
    const Case cases[] = {
        {"sign 1024", Op::Sign, rsa1024, false, 128, {{"80 C2 00 05 80", 0, 128}}},
        {"sign 2048 chained", Op::Sign, rsa2048, false, 256,
         {{"90 C2 00 05 F0", 0, 240}, {"80 C2 00 05 10", 240, 256}}},
        {"sign 2048 extended: 263 bytes", Op::Sign, rsa2048, true, 256,
         {{"80 C2 00 05 00 01 00", 0, 256}}},
        {"sign reads one block of longer data", Op::Sign, rsa1024, true, 200,
         {{"80 C2 00 05 80", 0, 128}}},
        {"verify 2048 chained", Op::Verify, rsa2048, false, 256,
         {{"90 C4 00 05 F0", 0, 240}, {"80 C4 00 05 10", 240, 256}}},
        {"verify 2048 extended", Op::Verify, rsa2048, true, 256,
         {{"80 C4 00 05 00 01 00", 0, 256}}},
        {"encrypt 1024 as given", Op::Encrypt, rsa1024, false, 100, {{"80 C6 00 05 64", 0, 100}}},
        {"encrypt 2048 short input: one short command", Op::Encrypt, rsa2048, false, 100,
         {{"80 C6 00 05 64", 0, 100}}},
        {"encrypt 2048 240 bytes: one short command", Op::Encrypt, rsa2048, false, 240,
         {{"80 C6 00 05 F0", 0, 240}}},
        {"encrypt 2048 longer input chained", Op::Encrypt, rsa2048, false, 250,
         {{"90 C6 00 05 F0", 0, 240}, {"80 C6 00 05 0A", 240, 250}}},
        {"encrypt 2048 extended even when short", Op::Encrypt, rsa2048, true, 100,
         {{"80 C6 00 05 00 00 64", 0, 100}}},
        {"decrypt 1024", Op::Decrypt, rsa1024, true, 128, {{"80 C8 00 05 80", 0, 128}}},
        {"decrypt 2048 chained", Op::Decrypt, rsa2048, false, 256,
         {{"90 C8 00 05 F0", 0, 240}, {"80 C8 00 05 10", 240, 256}}},
        {"decrypt 2048 extended", Op::Decrypt, rsa2048, true, 256,
         {{"80 C8 00 05 00 01 00", 0, 256}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyCore core;
        Key key(c.bigChunk);
        Bytes in = pattern(c.inLen);
        // The last command's answer: what the caller gets (for Verify the
        // block that must equal its data; for Decrypt a short answer, passed
        // as it is).
        Bytes answer = pattern(c.op == Op::Decrypt ? 40 : c.alg == rsa1024 ? 128 : 256, 77);
        // Commands before the last are answered with a bare 9000 and the last one with the data.
        // The size minus one is unsigned, so a row of this table must list at least one command.
        std::vector<Answer> script(c.commands.size() - 1, Answer{0x9000, {}});
        script.push_back({0x9000, answer});
        core.script(script);
        Bytes out(300, kGuard);
        // Starts at 0 and the call still succeeds with up to 256 bytes of answer, so the length is
        // purely an output and not the capacity of the buffer.
        unsigned long outLen = 0;
        // The last argument makes the scripted answer also the data to verify, so Verify succeeds
        // because the block the key returns equals it. The other operations ignore it.
        EXPECT_EQ(0x9000u, runRsa(c.op, key.handle(), c.alg, in, out, &outLen, &answer));
        EXPECT_EQ(commandsOf(c.commands, in), sent(core));
        if (c.op != Op::Verify) {
            EXPECT_EQ(answer.size(), outLen);
            EXPECT_EQ(answer, slice(out, 0, answer.size()));
            // The byte after the answer must be untouched: the copy ends at the answer's length
            // and doesn't fill up to the block.
            EXPECT_EQ(kGuard, out[answer.size()]);
        }
    }
}

// Two refusals are told apart: 5 for an algorithm the operation doesn't support, 7 for a bad
// handle, pointer or length. Both must be decided before a command is sent.
TEST(RsaCommands, RefusalsSendNothingAndLeaveTheOutputs)
{
    struct Case {
        const char* name;
        Op op;
        int alg;
        size_t inLen;
        bool nullOut;
        long handle; // 0: the key's; -2: null; -1: all ones
        unsigned long result;
    };
    // The length rows sit one step outside what is accepted. Signing with RSA-1024 needs 128 bytes
    // and gets 127, encryption takes 1 to 128 and gets 0 and 129, and RSA-2048 decryption needs
    // 256 and gets 255.
    const Case cases[] = {
        {"sign with RSA-4096", Op::Sign, 4, 512, false, 0, 5},
        {"sign with SM2", Op::Sign, 10, 256, false, 0, 5},
        {"verify with RSA-4096", Op::Verify, 4, 512, false, 0, 5},
        {"encrypt with RSA-4096", Op::Encrypt, 4, 100, false, 0, 5},
        {"decrypt with RSA-4096", Op::Decrypt, 4, 512, false, 0, 5},
        {"sign without output", Op::Sign, 2, 128, true, 0, 7},
        {"encrypt without output", Op::Encrypt, 2, 100, true, 0, 7},
        {"sign data shorter than the block", Op::Sign, 2, 127, false, 0, 7},
        {"encrypt nothing", Op::Encrypt, 2, 0, false, 0, 7},
        {"encrypt more than the block", Op::Encrypt, 2, 129, false, 0, 7},
        {"decrypt less than the chained block", Op::Decrypt, 3, 255, false, 0, 7},
        {"null handle", Op::Sign, 2, 128, false, -2, 7},
        {"all-ones handle", Op::Decrypt, 2, 128, false, -1, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyCore core;
        Key key;
        // Maps the table's markers to real handles: 0 stands for the key's own handle, so the null
        // handle needs a marker of its own, and -1 is passed through unchanged.
        const long h = c.handle == 0 ? key.handle() : c.handle == -2 ? 0 : c.handle;
        Bytes in = pattern(c.inLen);
        Bytes out(600, kGuard);
        // An arbitrary value the functions wouldn't produce as a length. Finding it again after
        // the call proves that the length was not written, not even with 0.
        unsigned long outLen = 0xABCD;
        Bytes data = pattern(128);
        unsigned long result = 0;
        // runRsa passes out.data(), which is not null here, so the rows without an output buffer
        // call the functions directly. Such rows exist for Sign and Encrypt.
        if (c.nullOut && c.op == Op::Sign)
            result = __SCardRSASign(h, 5, KQA_AsymAID(c.alg), in.data(), in.size(), nullptr,
                                    &outLen);
        else if (c.nullOut)
            result = __SCardRSAEnc(h, 5, KQA_AsymAID(c.alg), in.data(), in.size(), nullptr,
                                   &outLen);
        else
            result = runRsa(c.op, h, KQA_AsymAID(c.alg), in, out, &outLen, &data);
        EXPECT_EQ(c.result, result);
        EXPECT_TRUE(core.commands().empty());
        EXPECT_EQ(0xABCDu, outLen);
        EXPECT_EQ(Bytes(600, kGuard), out);
    }
}

// RSA-2048 with 256 bytes on a key without the flag takes two commands. The first is answered with
// 6982, so the second must not follow, and the caller gets that status word with both outputs
// unchanged.
TEST(RsaCommands, ChainsStopAtTheFirstFailure)
{
    for (Op op : {Op::Sign, Op::Verify, Op::Decrypt}) {
        SCOPED_TRACE(static_cast<int>(op));
        FakeKeyCore core;
        core.script({{0x6982, {}}});
        Key key;
        Bytes in = pattern(256);
        Bytes out(300, kGuard);
        unsigned long outLen = 0xABCD;
        Bytes data = pattern(256);
        EXPECT_EQ(0x6982u, runRsa(op, key.handle(), KQA_ASYM_RSA2048, in, out, &outLen, &data));
        EXPECT_EQ(1u, core.commands().size());
        EXPECT_EQ(0xABCDu, outLen);
        EXPECT_EQ(Bytes(300, kGuard), out);
    }
}

// The limit for an answer is the block of the key, not the length of the input: 100 bytes
// encrypted with RSA-2048 may yield 256 bytes but not 257. The check has to come before the copy,
// because the caller's buffer is only known to hold one block.
TEST(RsaCommands, AnswersLongerThanTheBlockAreRefused)
{
    struct Case {
        const char* name;
        Op op;
        KQA_AsymAID alg;
        size_t inLen;
        size_t answerLen;
    };
    // No row uses Verify, which is why runRsa can be called below without its data argument.
    const Case cases[] = {
        {"signature of 1024 bits + 1 byte", Op::Sign, KQA_ASYM_RSA1024, 128, 129},
        {"signature as long as the transmission allows", Op::Sign, KQA_ASYM_RSA2048, 256,
         kMaxAnswerData},
        {"cipher text over the block", Op::Encrypt, KQA_ASYM_RSA2048, 100, 257},
        {"plain text over the block", Op::Decrypt, KQA_ASYM_RSA1024, 128, 129},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyCore core;
        core.script({{0x9000, pattern(c.answerLen)}});
        Key key(true); // one command each
        Bytes in = pattern(c.inLen);
        Bytes out(300, kGuard);
        unsigned long outLen = 0xABCD;
        EXPECT_EQ(5u, runRsa(c.op, key.handle(), c.alg, in, out, &outLen));
        EXPECT_EQ(0xABCDu, outLen);
        EXPECT_EQ(Bytes(300, kGuard), out);
    }
}

// The signature is accepted only if the key's answer matches the data in length and in content. A
// mismatch gives 5, while a failed command gives the key's own status word, so a caller can tell a
// wrong signature from a key error.
TEST(RsaVerify, TheKeysBlockMustEqualTheData)
{
    const Bytes data = pattern(128, 9);
    Bytes differing = data;
    // The changed byte lies inside the block, so a comparison of just its beginning or end would
    // not notice it.
    differing[100] ^= 1;
    Bytes longer = data;
    // The first 128 bytes are still equal. This row, like the shorter one, fails a comparison that
    // runs over the common length without comparing the lengths first.
    longer.push_back(0x01);
    struct Case {
        const char* name;
        Answer answer;
        unsigned long result;
    };
    const Case cases[] = {
        {"equal", {0x9000, data}, 0x9000},
        {"one byte differs", {0x9000, differing}, 5},
        {"shorter", {0x9000, slice(data, 0, 127)}, 5},
        {"longer", {0x9000, longer}, 5},
        {"empty", {0x9000, {}}, 5},
        {"the key's status word", {0x6A82, {}}, 0x6A82},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyCore core;
        core.script({c.answer});
        Key key;
        // Another seed than the data's, so the test can't pass by comparing the data with the
        // signature instead of with the key's answer.
        Bytes signature = pattern(128, 50);
        Bytes expected = data;
        EXPECT_EQ(c.result, __SCardRSAVerify(key.handle(), 3, KQA_ASYM_RSA1024, expected.data(),
                                             expected.size(), signature.data()));
    }
}

// An answer as long as the block is taken as still padded and is stripped. A shorter one is taken
// as plain data already, so the 127-byte row comes back whole although it starts with 00 02.
TEST(RsaDecrypt, AWholeBlockLosesItsPadding)
{
    // The secret itself starts with 00. Stripping must end at the first zero after the padding, or
    // this byte would be lost.
    const Bytes secret = fromHex("00112233445566778899AABBCCDDEEFF");
    Bytes padded = fromHex("00 02");
    // Grows the block to 128 - 1 - 16 = 111 bytes, which means 109 padding bytes after 00 02. With
    // the separator and the 16 bytes of the secret that makes the 128 asserted below.
    padded.resize(128 - 1 - secret.size(), 0x5A); // type 2: non-zero padding
    padded.push_back(0x00);
    padded.insert(padded.end(), secret.begin(), secret.end());
    ASSERT_EQ(128u, padded.size());
    Bytes badPadding = padded;
    // Type 3 is no known block type. The full-length answer can then be neither stripped nor
    // passed on as it is, and the call gives 6B00.
    badPadding[1] = 0x03;

    struct Case {
        const char* name;
        Bytes answer;
        unsigned long result;
        Bytes out;
    };
    const Case cases[] = {
        {"type 2 block", padded, 0x9000, secret},
        {"bad block type", badPadding, 0x6B00, {}},
        {"shorter answer passed as it is", slice(padded, 0, 127), 0x9000, slice(padded, 0, 127)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyCore core;
        core.script({{0x9000, c.answer}});
        Key key;
        Bytes in = pattern(128);
        Bytes out(300, kGuard);
        unsigned long outLen = 0xABCD;
        EXPECT_EQ(c.result, __SCardRSADec(key.handle(), 5, KQA_ASYM_RSA1024, in.data(), in.size(),
                                          out.data(), &outLen));
        if (c.result == 0x9000) {
            EXPECT_EQ(c.out.size(), outLen);
            EXPECT_EQ(c.out, slice(out, 0, c.out.size()));
            EXPECT_EQ(kGuard, out[c.out.size()]);
        } else {
            EXPECT_EQ(0xABCDu, outLen);
            EXPECT_EQ(Bytes(300, kGuard), out);
        }
    }
}

// RemovePadding returns 1 or 0 rather than a status word. A block needs 00 first, then type 00, 01
// or 02, at least eight padding bytes (indexes 2 to 9), a zero separator at index 10 or later and
// at least one data byte after it. On 0 neither output is written.
TEST(RemovePadding, BlockTypes)
{
    struct Case {
        const char* name;
        std::string block;
        int result;
        std::string data;
    };
    // In the first row index 10 is the separator and the data starts at 11. The type 2 row has
    // nine padding bytes, so its separator is at 11 and its data at 12. Type 0 has no visible
    // separator: with a non-zero byte at 10 it is refused, and twelve zeros followed by 07 00 give
    // 07 00, trailing zero included. A zero at index 9 of a type 2 block comes too early, and the
    // later 00 doesn't save it.
    const Case cases[] = {
        {"type 1", "00 01 FF FF FF FF FF FF FF FF 00 41 42", 1, "41 42"},
        {"type 1, longer padding", "00 01 FF FF FF FF FF FF FF FF FF FF 00 41", 1, "41"},
        {"type 2", "00 02 11 22 33 44 55 66 77 88 99 00 41 42 43", 1, "41 42 43"},
        {"type 0: data from the first non-zero byte", "00 00 00 00 00 00 00 00 00 00 00 00 07 00",
         1, "07 00"},
        {"type 1 with a padding byte not FF", "00 01 FF FF FF FF FF FE FF FF 00 41", 0, ""},
        {"type 2 with a zero padding byte", "00 02 11 22 33 44 55 66 77 00 99 00 41", 0, ""},
        {"type 0 with a non-zero byte at 10", "00 00 00 00 00 00 00 00 00 00 07 41", 0, ""},
        {"type 0 all zero", "00 00 00 00 00 00 00 00 00 00 00 00", 0, ""},
        {"no separator", "00 02 11 22 33 44 55 66 77 88 99 AA", 0, ""},
        {"separator is the last byte", "00 01 FF FF FF FF FF FF FF FF 00", 0, ""},
        {"first byte not 00", "01 01 FF FF FF FF FF FF FF FF 00 41", 0, ""},
        {"type 3", "00 03 FF FF FF FF FF FF FF FF 00 41", 0, ""},
        {"shorter than its padding", "00 01 FF FF FF FF FF FF FF FF", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes block = fromHex(c.block);
        // As large as the whole block, which is more than stripped data can need since at least
        // eleven bytes are removed.
        Bytes out(block.size(), kGuard);
        unsigned long outLen = 0xABCD;
        EXPECT_EQ(c.result,
                  kq::v34::RemovePadding(block.data(), block.size(), out.data(), &outLen));
        if (c.result == 1) {
            // Both sides go through hex so that a mismatch is printed in the notation of the
            // table.
            EXPECT_EQ(hex(fromHex(c.data)), hex(slice(out, 0, outLen)));
        } else {
            EXPECT_EQ(0xABCDu, outLen);
            EXPECT_EQ(Bytes(block.size(), kGuard), out);
        }
    }
}

// --- SM2 ------------------------------------------------------------------------

TEST(Sm2Encrypt, BlocksFrom160Bytes)
{
    // The limit for one command and the size of a chained block differ: up to 159 bytes go at
    // once, and from 160 on the input is cut into blocks of 128. So 160 becomes 128 + 32 (80 and
    // 20), and 300 becomes 128 + 128 + 44 (80, 80 and 2C).
    struct Case {
        const char* name;
        size_t inLen;
        std::vector<Part> commands;
    };
    const Case cases[] = {
        {"159 bytes: one command", 159, {{"80 56 00 03 9F", 0, 159}}},
        {"160 bytes: 128 and 32", 160, {{"90 56 00 03 80", 0, 128}, {"80 56 00 03 20", 128, 160}}},
        {"300 bytes: 128, 128 and 44", 300,
         {{"90 56 00 03 80", 0, 128}, {"90 56 00 03 80", 128, 256}, {"80 56 00 03 2C", 256, 300}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyCore core;
        // SM2 cipher text is 96 bytes longer than its plain text. The answer has exactly that
        // length, the longest one accepted.
        const Bytes cipher = pattern(c.inLen + 96, 33);
        std::vector<Answer> script(c.commands.size() - 1, Answer{0x9000, {}});
        script.push_back({0x9000, cipher});
        core.script(script);
        Key key;
        Bytes in = pattern(c.inLen);
        Bytes out(600, kGuard);
        unsigned long outLen = 0xABCD;
        EXPECT_EQ(0x9000u,
                  __SCardSM2PubKeyEnc(key.handle(), 3, in.data(), in.size(), out.data(), &outLen));
        EXPECT_EQ(commandsOf(c.commands, in), sent(core));
        EXPECT_EQ(cipher.size(), outLen);
        EXPECT_EQ(cipher, slice(out, 0, cipher.size()));
        EXPECT_EQ(kGuard, out[cipher.size()]);
    }
}

// The two forms leave the length differently on failure: a single command doesn't touch it, a
// chained one has already set it to 0. The output buffer stays unwritten in both, so a caller must
// go by the result and not by the length.
TEST(Sm2Encrypt, FailuresAndOverlongAnswers)
{
    struct Case {
        const char* name;
        size_t inLen;
        std::vector<Answer> script;
        unsigned long result;
        size_t commands;
        unsigned long outLen; // 0xABCD: untouched
    };
    // The overlong answers are one byte past input + 96: 197 for 100 bytes, and 257 for 160. In
    // the second row the first block is accepted and the second refused, so the third must not be
    // sent.
    const Case cases[] = {
        {"one command refused", 100, {{0x6A82, {}}}, 0x6A82, 1, 0xABCD},
        {"a block refused: no further block", 300, {{0x9000, {}}, {0x6982, {}}}, 0x6982, 2, 0},
        {"answer over the cipher text", 100, {{0x9000, pattern(197)}}, 5, 1, 0xABCD},
        {"chained answer over the cipher text", 160, {{0x9000, {}}, {0x9000, pattern(257)}}, 5,
         2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyCore core;
        core.script(c.script);
        Key key;
        Bytes in = pattern(c.inLen);
        Bytes out(600, kGuard);
        unsigned long outLen = 0xABCD;
        EXPECT_EQ(c.result,
                  __SCardSM2PubKeyEnc(key.handle(), 3, in.data(), in.size(), out.data(), &outLen));
        EXPECT_EQ(c.commands, core.commands().size());
        EXPECT_EQ(c.outLen, outLen);
        EXPECT_EQ(Bytes(600, kGuard), out);
    }
    FakeKeyCore core;
    Key key;
    Bytes in = pattern(10);
    unsigned long outLen = 0;
    // Null output, null length and null handle are refused before a command is built. Where an
    // output is needed merely to be non-null, the input buffer stands in for it.
    EXPECT_EQ(7u, __SCardSM2PubKeyEnc(key.handle(), 3, in.data(), in.size(), nullptr, &outLen));
    EXPECT_EQ(7u, __SCardSM2PubKeyEnc(key.handle(), 3, in.data(), in.size(), in.data(), nullptr));
    EXPECT_EQ(7u, __SCardSM2PubKeyEnc(0, 3, in.data(), in.size(), in.data(), &outLen));
    EXPECT_TRUE(core.commands().empty());
}

// The key has no big-chunk flag, yet 256 bytes go with an extended length: here the length of the
// input alone decides, unlike the RSA operations, which chain on such a key.
TEST(Sm2Decrypt, ExtendedLengthFrom256BytesAndBoundedAnswers)
{
    struct Case {
        const char* name;
        size_t inLen;
        const char* header;
        size_t answerLen;
        unsigned long result;
    };
    // Plain text may be at most the input less 96: 255 allows 159, 256 allows 160 and 200 allows
    // 104, so 105 is refused. For 50 bytes the difference would be negative; it must not wrap
    // round to a large limit, so even a one-byte answer is refused.
    const Case cases[] = {
        {"255 bytes: short", 255, "80 54 00 04 FF", 159, 0x9000},
        {"256 bytes: extended", 256, "80 54 00 04 00 01 00", 160, 0x9000},
        {"answer one byte over the plain text", 200, "80 54 00 04 C8", 105, 5},
        {"cipher text shorter than its overhead", 50, "80 54 00 04 32", 1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyCore core;
        const Bytes plain = pattern(c.answerLen, 40);
        core.script({{0x9000, plain}});
        Key key;
        Bytes in = pattern(c.inLen);
        Bytes out(300, kGuard);
        unsigned long outLen = 0xABCD;
        EXPECT_EQ(c.result,
                  __SCardSM2PriKeyDec(key.handle(), 4, in.data(), in.size(), out.data(), &outLen));
        // The command is checked for the refused rows as well: an overlong answer is found only
        // after the key has done the decryption.
        EXPECT_EQ(commandsOf({{c.header, 0, c.inLen}}, in), sent(core));
        if (c.result == 0x9000) {
            EXPECT_EQ(plain.size(), outLen);
            EXPECT_EQ(plain, slice(out, 0, plain.size()));
        } else {
            EXPECT_EQ(0xABCDu, outLen);
            EXPECT_EQ(Bytes(300, kGuard), out);
        }
    }
    FakeKeyCore core;
    Key key;
    // An extended header takes 7 bytes, so this input makes a command of kMaxCommandLen + 1 bytes,
    // the shortest one that is too long.
    Bytes in = pattern(kMaxCommandLen - 6);
    Bytes out(16);
    unsigned long outLen = 0;
    EXPECT_EQ(7u, __SCardSM2PriKeyDec(key.handle(), 4, in.data(), in.size(), out.data(), &outLen));
    EXPECT_EQ(7u, __SCardSM2PriKeyDec(key.handle(), 4, nullptr, 10, out.data(), &outLen));
    EXPECT_TRUE(core.commands().empty());
}

// --- Key pair generation ------------------------------------------------------------

std::vector<std::string> g_ui;
// The fakes are plain functions without a context argument, so their answers and the trace live in
// globals. A test that changes them relies on SetUp, or on its own loop, to reset them. Non-zero
// means refused.
unsigned long g_beginAnswer = 0;
unsigned long g_showAnswer = 0;

// Despite the parameter's name, the value that arrives is the slot id of the handle: the traces
// expect 1234, the dwSlotID set in Key, whatever key id the test asks for.
unsigned long fakeBegin(unsigned long keyId, unsigned short flag)
{
    char text[64];
    std::snprintf(text, sizeof text, "BeginSession %lX %u", keyId, flag);
    g_ui.push_back(text);
    return g_beginAnswer;
}

unsigned long fakeEnd()
{
    g_ui.push_back("EndSession");
    return 0;
}

// Records whether data was given, not its content, because the module is expected to pass type 0,
// null and length 0.
unsigned long fakeShow(unsigned long type, const void* data, unsigned long length)
{
    char text[64];
    std::snprintf(text, sizeof text, "Waiting_Show %lu %s %lu", type, data ? "data" : "null",
                  length);
    g_ui.push_back(text);
    return g_showAnswer;
}

unsigned long fakeFinish()
{
    g_ui.push_back("Waiting_Finish");
    return 0;
}

// Swaps the process-wide UI function pointers for the recording fakes around each test and puts
// the old ones back afterwards, so tests outside this fixture don't see them.
class KeyGeneration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The old pointers have to be saved before the assignments below overwrite them.
        m_begin = UI_BeginSession;
        m_end = UI_EndSession;
        m_show = UI_Waiting_Show;
        m_finish = UI_Waiting_Finish;
        UI_BeginSession = fakeBegin;
        UI_EndSession = fakeEnd;
        UI_Waiting_Show = fakeShow;
        UI_Waiting_Finish = fakeFinish;
        g_ui.clear();
        g_beginAnswer = 0;
        g_showAnswer = 0;
    }
    void TearDown() override
    {
        // Runs after a failed check too, and also undoes the null pointer that one of the tests
        // puts into UI_BeginSession.
        UI_BeginSession = m_begin;
        UI_EndSession = m_end;
        UI_Waiting_Show = m_show;
        UI_Waiting_Finish = m_finish;
    }

private:
    PFN_UI_BeginSession m_begin = nullptr;
    PFN_UI_EndSession m_end = nullptr;
    PFN_UI_Waiting_Show m_show = nullptr;
    PFN_UI_Waiting_Finish m_finish = nullptr;
};

// Expected traces without and with the dialog. The dialog is nested in the session: it is shown
// after the session has begun and finished before the session ends.
const std::vector<std::string> kSession = {"BeginSession 1234 0", "EndSession"};
const std::vector<std::string> kSessionWithDialog = {
    "BeginSession 1234 0", "Waiting_Show 0 null 0", "Waiting_Finish", "EndSession"};

// Follows one generation from start to end: open the session, show the dialog if asked, send the
// command, read the public key from its file, close dialog and session. The UI trace must be
// complete on failures too, since a session left open would outlive the call.
TEST_F(KeyGeneration, CommandsPublicKeyReadAndTheUiSession)
{
    // The key's public-key file, longer than any public key: the module must
    // ask for exactly the key's length.
    const Bytes file = pattern(300, 90);
    struct Case {
        const char* name;
        bool sm2;
        unsigned long keyId;
        int alg;
        UsageOfKeyPair usage;
        short useUi;
        std::vector<Answer> script;
        std::vector<std::string> commands;
        std::vector<std::string> reads; // file ids read
        unsigned long result;
        // The length is set once the key has been generated and before the file is read, so a
        // failed read still leaves 68 or 263 here, while a refusal before or by the command leaves
        // the mark.
        unsigned long pubKeyLen; // 0xABCD: untouched
        std::vector<std::string> ui;
    };
    // Two answers in order: the generate command's bare 9000, then the content of the file that is
    // read.
    const std::vector<Answer> generatedAndRead = {{0x9000, {}}, {0x9000, file}};
    // The data byte of the command is 7 less the usage: 1 gives 06, 2 gives 05 and 3 gives 04. P1
    // is 01 for RSA-2048, and key id 0x107 is sent as 07. Key 7 is read from file 0008 and key 9
    // from 000A. Algorithm and usage are checked inside the session, so these refusals with 5
    // still begin and end it. A 200-byte file is too short for the 263 bytes of RSA-2048 and gives
    // 80000215.
    const Case cases[] = {
        {"RSA-1024 for exchange, with the dialog", false, 7, 2, 1, 1, generatedAndRead,
         {"80 CE 00 07 01 06"}, {"0008"}, 0x9000, 135, kSessionWithDialog},
        {"RSA-2048 usage 3, key id from the low byte", false, 0x107, 3, 3, 0, generatedAndRead,
         {"80 CE 01 07 01 04"}, {"0008"}, 0x9000, 263, kSession},
        {"SM2 for signing", true, 9, 10, 2, 1, generatedAndRead, {"80 4E 00 09 01 05"}, {"000A"},
         0x9000, 68, kSessionWithDialog},
        {"RSA-4096: nothing sent, session closed", false, 7, 4, 1, 1, {}, {}, {}, 5, 0xABCD,
         kSessionWithDialog},
        {"RSA unknown usage", false, 7, 2, 7, 0, {}, {}, {}, 5, 0xABCD, kSession},
        {"SM2 unknown usage", true, 9, 10, 0, 0, {}, {}, {}, 5, 0xABCD, kSession},
        {"the key refuses", false, 7, 2, 1, 1, {{0x6982, {}}}, {"80 CE 00 07 01 06"}, {}, 0x6982,
         0xABCD, kSessionWithDialog},
        {"public key not readable", true, 9, 10, 1, 0, {{0x9000, {}}, {0x6A82, {}}},
         {"80 4E 00 09 01 06"}, {"000A"}, 0x80000215, 68, kSession},
        {"public key file too short", false, 7, 3, 1, 0, {{0x9000, {}}, {0x9000, pattern(200)}},
         {"80 CE 01 07 01 06"}, {"0008"}, 0x80000215, 263, kSession},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test and not once per row, so the trace is emptied here.
        g_ui.clear();
        FakeKeyCore core;
        core.script(c.script);
        Key key;
        Bytes pub(300, kGuard);
        unsigned long pubLen = 0xABCD;
        // The SM2 function takes the key id as one byte, the RSA function as a long. That is why
        // the row with an id above 255 is an RSA row.
        const unsigned long result =
            c.sm2 ? __SCardGenerateSM2Key(key.handle(), static_cast<unsigned char>(c.keyId),
                                          KQA_AsymAID(c.alg), c.usage, pub.data(), &pubLen,
                                          c.useUi)
                  : __SCardGenerateRSAKey(key.handle(), c.keyId, KQA_AsymAID(c.alg), c.usage,
                                          pub.data(), &pubLen, c.useUi);
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.commands, sent(core));
        std::vector<std::string> reads;
        // Picks the file reads out of the recorded calls: rfind with position 0 tests for the
        // prefix, and 13 is the length of "SCardReadBin " with its blank, which leaves the file
        // id.
        for (const std::string& call : core.trail())
            if (call.rfind("SCardReadBin ", 0) == 0)
                reads.push_back(call.substr(13));
        EXPECT_EQ(c.reads, reads);
        EXPECT_EQ(c.pubKeyLen, pubLen);
        if (c.result == 0x9000) {
            // The file is 300 bytes long. Exactly pubLen of them may arrive, and the guard behind
            // them shows that the read was limited to the key's length.
            EXPECT_EQ(slice(file, 0, pubLen), slice(pub, 0, pubLen));
            EXPECT_EQ(kGuard, pub[pubLen]);
        }
        EXPECT_EQ(c.ui, g_ui);
    }
}

// A null buffer is not a dry run: the key pair is generated and the command sent, and just the
// reading of the public key is left out. A caller who asks for the length this way and then calls
// again generates a second pair.
TEST_F(KeyGeneration, WithoutABufferOnlyTheLengthIsGiven)
{
    // Nothing is scripted, and the command still succeeds: the fake answers 9000 on its own.
    FakeKeyCore core;
    Key key;
    unsigned long pubLen = 0;
    EXPECT_EQ(0x9000u,
              __SCardGenerateRSAKey(key.handle(), 3, KQA_ASYM_RSA2048, 2, nullptr, &pubLen, 0));
    EXPECT_EQ(263u, pubLen);
    EXPECT_EQ(std::vector<std::string>{"80 CE 01 03 01 05"}, sent(core));
    EXPECT_EQ(std::vector<std::string>{"NDTransmit 80CE"}, core.trail()); // nothing read
}

// Key id 0 asks for a temporary key. The command has no usage byte, so usage 99 passes, and the
// public key comes in the answer itself instead of from a file. More than 68 bytes are refused
// with 5 before anything is copied.
TEST_F(KeyGeneration, TemporarySm2KeyIsTheAnswer)
{
    const Bytes pubKey = pattern(68, 12);
    struct Case {
        const char* name;
        Answer answer;
        // When false, the buffer is null but the length pointer is still given. Here the length
        // stays untouched, unlike for a stored key, where a null buffer still yields the length.
        bool buffers;
        unsigned long result;
    };
    const Case cases[] = {
        {"copied", {0x9000, pubKey}, true, 0x9000},
        {"not asked for", {0x9000, pubKey}, false, 0x9000},
        {"answer over 68 bytes", {0x9000, pattern(69)}, true, 5},
        {"refused", {0x6982, {}}, true, 0x6982},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_ui.clear();
        FakeKeyCore core;
        core.script({c.answer});
        Key key;
        Bytes pub(100, kGuard);
        unsigned long pubLen = 0xABCD;
        // bUseUI is what the caller gives; a temporary key is asked without it.
        EXPECT_EQ(c.result, __SCardGenerateSM2Key(key.handle(), 0, KQA_ASYM_SM2, 99,
                                                  c.buffers ? pub.data() : nullptr, &pubLen, 0));
        EXPECT_EQ(std::vector<std::string>{"80 4E 00 00 00"}, sent(core));
        if (c.result == 0x9000 && c.buffers) {
            EXPECT_EQ(68u, pubLen);
            EXPECT_EQ(pubKey, slice(pub, 0, 68));
            EXPECT_EQ(kGuard, pub[68]);
        } else {
            EXPECT_EQ(0xABCDu, pubLen);
            EXPECT_EQ(Bytes(100, kGuard), pub);
        }
        // Refused and overlong answers close the session as well.
        EXPECT_EQ(kSession, g_ui);
    }
}

// Each step undoes only what succeeded before it. A refused session is not ended, a refused dialog
// is not finished but its session is ended, and without a bound UI library nothing is called. The
// result is 80000801 in all three, whatever number the UI gave.
TEST_F(KeyGeneration, UiFailuresSendNothing)
{
    struct Case {
        const char* name;
        unsigned long beginAnswer;
        unsigned long showAnswer;
        bool unbound;
        std::vector<std::string> ui;
    };
    const Case cases[] = {
        {"session refused: nothing to end", 2, 0, false, {"BeginSession 1234 0"}},
        {"dialog refused: session ended", 0, 3, false,
         {"BeginSession 1234 0", "Waiting_Show 0 null 0", "EndSession"}},
        {"UI library not bound", 0, 0, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_ui.clear();
        g_beginAnswer = c.beginAnswer;
        g_showAnswer = c.showAnswer;
        // One missing pointer is enough: the other three stay bound, and the empty trace shows
        // that none of them is called.
        if (c.unbound)
            UI_BeginSession = nullptr;
        FakeKeyCore core;
        Key key;
        Bytes pub(300);
        unsigned long pubLen = 0;
        EXPECT_EQ(0x80000801u, __SCardGenerateRSAKey(key.handle(), 7, KQA_ASYM_RSA1024, 1,
                                                     pub.data(), &pubLen, 1));
        EXPECT_EQ(0x80000801u,
                  __SCardGenerateSM2Key(key.handle(), 9, KQA_ASYM_SM2, 1, pub.data(), &pubLen, 1));
        EXPECT_TRUE(core.commands().empty());
        // The RSA and the SM2 function are called one after the other in each row, so the row's
        // trace must appear twice.
        std::vector<std::string> twice = c.ui;
        twice.insert(twice.end(), c.ui.begin(), c.ui.end());
        EXPECT_EQ(twice, g_ui);
        // Binds the fake again for the calls after the loop. Without it their empty trace would
        // prove nothing about the order of the checks.
        UI_BeginSession = fakeBegin;
    }
    FakeKeyCore core;
    g_ui.clear();
    // Bad handles give 7 before a session is opened, although the UI is asked for.
    EXPECT_EQ(7u, __SCardGenerateRSAKey(0, 7, KQA_ASYM_RSA1024, 1, nullptr, nullptr, 1));
    EXPECT_EQ(7u, __SCardGenerateSM2Key(-1, 9, KQA_ASYM_SM2, 1, nullptr, nullptr, 1));
    EXPECT_TRUE(g_ui.empty());
}

// --- Key import ---------------------------------------------------------------------

TEST(KeyImport, BlocksOf240Bytes)
{
    // Each block repeats P1, the key id as 00 05 and its own number, counted from 1. The length
    // byte covers these three extra bytes: 240 + 3 = F3, 1 + 3 = 04, 120 + 3 = 7B. Class 90 says
    // that more follows, so a refused block leaves the chain without its closing 80.
    struct Case {
        const char* name;
        size_t len;
        std::vector<Answer> script;
        std::vector<Part> commands;
        unsigned long result;
    };
    // Exactly 240 bytes must not produce an empty second block, and no data at all means success
    // without a command. Rows without a script rely on the fake's own 9000.
    const Case cases[] = {
        {"240 bytes: one block", 240, {}, {{"80 4A 1D FF F3 00 05 01", 0, 240}}, 0x9000},
        {"241 bytes: two blocks", 241, {},
         {{"90 4A 1D FF F3 00 05 01", 0, 240}, {"80 4A 1D FF 04 00 05 02", 240, 241}}, 0x9000},
        {"600 bytes: three blocks", 600, {},
         {{"90 4A 1D FF F3 00 05 01", 0, 240},
          {"90 4A 1D FF F3 00 05 02", 240, 480},
          {"80 4A 1D FF 7B 00 05 03", 480, 600}},
         0x9000},
        {"refused block: no further block", 600, {{0x9000, {}}, {0x6A80, {}}},
         {{"90 4A 1D FF F3 00 05 01", 0, 240}, {"90 4A 1D FF F3 00 05 02", 240, 480}}, 0x6A80},
        {"nothing to send", 0, {}, {}, 0x9000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyCore core;
        core.script(c.script);
        Key key;
        const Bytes data = pattern(c.len + 1); // never an empty buffer: its data() may be null
        EXPECT_EQ(c.result, kq::v34::SCardImportAysKey(key.handle(), 0x1D, 5, data.data(), c.len));
        EXPECT_EQ(commandsOf(c.commands, data), sent(core));
    }
    FakeKeyCore core;
    Key key;
    const Bytes data = pattern(10);
    EXPECT_EQ(7u, kq::v34::SCardImportAysKey(key.handle(), 0x1D, 5, nullptr, 10));
    EXPECT_EQ(7u, kq::v34::SCardImportAysKey(0, 0x1D, 5, data.data(), 10));
    // 255 blocks hold 61200 bytes, so one byte more would need block 256, which doesn't fit. The
    // buffer has just 10 bytes, so the refusal has to come before the data is read.
    EXPECT_EQ(7u, kq::v34::SCardImportAysKey(key.handle(), 0x1D, 5, data.data(),
                                             255 * 240 + 1)); // block numbers are one byte
    EXPECT_TRUE(core.commands().empty());
}

// P1 combines cipher and key form. The rows fit a base of 10, 14, 18 or 1C for SM1, SSF33, triple
// DES and SM4, plus 0 for SM2 keys, 1 for RSA types 1 and 2, 2 for types 3 and 4, and 3 for type
// 6. Type 4 under SSF33 is thus 14 + 2 = 16.
TEST(KeyImport, WrappedKeysP1AndResults)
{
    struct Case {
        const char* name;
        bool sm2;
        AsymKeyImportType type;
        int symm;
        ImportDataType dataType;
        Answer answer;
        const char* p1; // null: nothing sent
        unsigned long result;
    };
    // Success is 0 here and not 9000, and a status word comes back with 9000 in its upper half:
    // 6A82 becomes 90006A82. Data type 2 is refused for RSA with 1 but accepted for SM2. Cipher
    // 211 has a result of its own, 54, while AES gives 7.
    const Case cases[] = {
        {"RSA type 1 under SM1", false, 1, 210, 0, {0x9000, {}}, "11", 0},
        {"RSA type 4 under SSF33", false, 4, 209, 0, {0x9000, {}}, "16", 0},
        {"RSA type 6 under triple DES", false, 6, 201, 0, {0x9000, {}}, "1B", 0},
        {"RSA type 2 under SM4", false, 2, 208, 1, {0x9000, {}}, "1D", 0},
        {"RSA: the status word translated", false, 3, 210, 0, {0x6A82, {}}, "12", 0x90006A82},
        {"RSA data type 2: nothing sent", false, 1, 210, 2, {}, nullptr, 1},
        {"RSA type 7", false, 7, 210, 0, {}, nullptr, 7},
        {"RSA under 211", false, 1, 211, 0, {}, nullptr, 0x54},
        {"RSA under AES", false, 1, 203, 0, {}, nullptr, 7},
        {"SM2 type 1 under SM1", true, 1, 210, 2, {0x9000, {}}, "10", 0},
        {"SM2 type 6 under SM4", true, 6, 208, 0, {0x9000, {}}, "1C", 0},
        {"SM2 type 0", true, 0, 208, 0, {}, nullptr, 7},
        {"SM2 type 7", true, 7, 208, 0, {}, nullptr, 7},
        {"SM2 under 211", true, 1, 211, 0, {}, nullptr, 0x54},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyCore core;
        core.script({c.answer});
        Key key;
        Bytes data = pattern(20);
        const unsigned long result =
            c.sm2 ? __SCardImportSM2Keys(key.handle(), 1, KQA_SymmAID(c.symm), 5, c.type,
                                         data.data(), data.size(), c.dataType)
                  : __SCardImportRSAKeys(key.handle(), 1, KQA_SymmAID(c.symm), 5, c.type,
                                         data.data(), data.size(), c.dataType);
        EXPECT_EQ(c.result, result);
        if (c.p1 == nullptr) {
            EXPECT_TRUE(core.commands().empty());
        } else {
            // The string must be a named variable: Part keeps only its c_str(), which has to stay
            // valid until commandsOf has read it. 17 is the 20 data bytes plus the 3 bytes of key
            // id and block number.
            const std::string header = std::string("80 4A ") + c.p1 + " FF 17 00 05 01";
            EXPECT_EQ(commandsOf({{header.c_str(), 0, 20}}, data), sent(core));
        }
    }
    FakeKeyCore core;
    Key key;
    Bytes data = pattern(20);
    EXPECT_EQ(7u, __SCardImportRSAKeys(key.handle(), 1, KQA_SYMM_SM4, 5, 1, nullptr, 20, 0));
    EXPECT_EQ(7u, __SCardImportSM2Keys(0, 1, KQA_SYMM_SM4, 5, 1, data.data(), 20, 0));
    // The RSA import without a cipher gives 54, the result for an unsupported cipher, even with
    // valid arguments.
    EXPECT_EQ(0x54u, __SCardImportRSAKeysNoSymmParam(key.handle(), 5, 1, data.data(), 20));
    EXPECT_TRUE(core.commands().empty());
}

// The plain key must be an octet string with a one-byte long-form length: 04, 81, length, key.
// Other headers, keys under 96 bytes and other import types give 110 with nothing sent.
TEST(KeyImport, PlainSm2KeyOnlyInItsDerForm)
{
    const Bytes key96 = pattern(96, 3);
    const Bytes key100 = pattern(100, 3);
    auto der = [](const char* head, const Bytes& key) {
        Bytes d = fromHex(head);
        d.insert(d.end(), key.begin(), key.end());
        return d;
    };
    // One byte more than the header announces. The length in the header decides what is sent, so
    // the extra byte must not reach the key.
    Bytes spare = der("04 81 60", key96);
    spare.push_back(0x00);
    struct Case {
        const char* name;
        AsymKeyImportType type;
        Bytes data;
        // Kept apart from the vector's size, so that a row can announce fewer bytes than the
        // buffer holds: 98 for a 96-byte key, which needs 3 + 96 = 99.
        unsigned long dataLen;
        unsigned long result;
    };
    const Case cases[] = {
        {"96 bytes", 9, der("04 81 60", key96), 99, 0x9000},
        {"100 bytes", 9, der("04 81 64", key100), 103, 0x9000},
        {"data longer than the key", 9, spare, 100, 0x9000},
        {"data shorter than the key", 9, der("04 81 60", key96), 98, 0x110},
        {"key under 96 bytes", 9, der("04 81 5F", slice(key96, 0, 95)), 98, 0x110},
        {"not an octet string", 9, der("03 81 60", key96), 99, 0x110},
        {"two length bytes", 9, der("04 82 00 60", key96), 100, 0x110},
        {"no room for the header", 9, fromHex("04 81"), 2, 0x110},
        {"record form refused", 1, der("04 81 60", key96), 99, 0x110},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyCore core;
        Key slot;
        Bytes data = c.data;
        EXPECT_EQ(c.result, __SCardImportSM2KeysNoSymmParam(slot.handle(), 5, c.type, data.data(),
                                                            c.dataLen));
        std::vector<std::string> expected;
        if (c.result == 0x9000) {
            // X|Y, then what follows d, then d: K[0..64), K[96..L), K[64..96).
            const unsigned long len = data[2];
            const Bytes k = slice(data, 3, 3 + len);
            Bytes command = fromHex("80 4D 00 05");
            command.push_back(static_cast<uint8_t>(len));
            // For 100 bytes the order is 64, then the last 4, then the 32 from index 64, again 100
            // in sum. For 96 bytes the middle slice is empty and the order doesn't change.
            for (const Bytes& part : {slice(k, 0, 64), slice(k, 96, len), slice(k, 64, 96)})
                command.insert(command.end(), part.begin(), part.end());
            expected = {hex(command)};
        }
        EXPECT_EQ(expected, sent(core));
    }
    {
        // States the 96-byte command as a plain literal, without the reordering above, so a
        // mistake in that computation can't hide a wrong command.
        SCOPED_TRACE("a 96-byte key goes as it is");
        FakeKeyCore core;
        Key slot;
        Bytes data = der("04 81 60", key96);
        EXPECT_EQ(0x9000u, __SCardImportSM2KeysNoSymmParam(slot.handle(), 5, 9, data.data(), 99));
        EXPECT_EQ(commandsOf({{"80 4D 00 05 60", 3, 99}}, data), sent(core));
    }
    FakeKeyCore core;
    Key slot;
    EXPECT_EQ(7u, __SCardImportSM2KeysNoSymmParam(slot.handle(), 5, 9, nullptr, 99));
    EXPECT_TRUE(core.commands().empty());
}

// The class byte tells the key what the private key is: 80 for SM2, 81 for RSA-1024 and 82 for
// RSA-2048, with 10 added on a part that has a successor, hence 92. RSA-2048 goes as 240 + 16
// bytes.
TEST(KeyImport, SessionKeyByTheAlgorithmOfThePrivateKey)
{
    struct Case {
        const char* name;
        int alg;
        size_t len;
        std::vector<Answer> script;
        std::vector<Part> commands;
        unsigned long result;
    };
    // RSA needs its full block, so 127 and 255 bytes are refused. SM2 data has to fit one short
    // command, so 256 bytes are refused rather than chained. RSA-4096 gives 7 here, where the RSA
    // operations give 5.
    const Case cases[] = {
        {"RSA-1024", 2, 128, {}, {{"81 98 00 05 80", 0, 128}}, 0x9000},
        {"RSA-2048", 3, 256, {}, {{"92 98 00 05 F0", 0, 240}, {"82 98 00 05 10", 240, 256}},
         0x9000},
        {"RSA-2048 first part refused", 3, 256, {{0x6982, {}}}, {{"92 98 00 05 F0", 0, 240}},
         0x6982},
        {"RSA-2048 last part refused", 3, 256, {{0x9000, {}}, {0x6A80, {}}},
         {{"92 98 00 05 F0", 0, 240}, {"82 98 00 05 10", 240, 256}}, 0x6A80},
        {"SM2", 10, 112, {}, {{"80 98 00 05 70", 0, 112}}, 0x9000},
        {"RSA-1024 data shorter than the block", 2, 127, {}, {}, 7},
        {"RSA-2048 data shorter than the block", 3, 255, {}, {}, 7},
        {"SM2 data over one short command", 10, 256, {}, {}, 7},
        {"RSA-4096", 4, 512, {}, {}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyCore core;
        core.script(c.script);
        Key key;
        Bytes data = pattern(c.len);
        EXPECT_EQ(c.result, __SCardImportSessionKey(key.handle(), 1, KQA_AsymAID(c.alg), 5,
                                                    data.data(), data.size()));
        EXPECT_EQ(commandsOf(c.commands, data), sent(core));
    }
    FakeKeyCore core;
    // A null handle and null data together, with a length that would otherwise be accepted for
    // SM2.
    EXPECT_EQ(7u, __SCardImportSessionKey(0, 1, KQA_ASYM_SM2, 5, nullptr, 10));
}

} // namespace
