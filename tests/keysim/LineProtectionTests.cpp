// Line protection on the simulated key, driven in-process by a host written
// from the shared ciphers and OpenSSL (LineHostDriver.h): negotiation of
// lines on "G72" keys, the scrambler of "F71", "D71" and "H71" keys, and
// what the key refuses.
#include "keysim/SettingsParser.h"
#include "keysim/StateFile.h"
#include "tests/keysim/KeyTestSupport.h"
#include "tests/keysim/LineHostDriver.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using keytest::ScratchDir;
using keytest::extended;
using kqtest::fromHex;
using linetest::Bytes;
using linetest::HostLine;
using linetest::Split;

// The same eight bytes as the data= entry in settingsFor; the two must be changed together. The
// rest of the 32-byte file reads as zeros, which the ten-byte read in fileRoundTrip relies on.
const Bytes kFileData = fromHex("0011223344556677");

// The extra text goes after the file entry and must bring its own newline, as the callers do.
std::string settingsFor(const std::string& model, const std::string& extra = "")
{
    return "model = " + model + "\nserial = SIMLINE0001\ndf = 3F00/3F12\n"
           "ef = 3F00/3F12/0020 size=32 data=0011223344556677\n" + extra;
}

// A parse error is recorded but does not stop the test, so the returned state may then be
// incomplete.
keysim::CardState stateFor(const std::string& model, const std::string& extra = "")
{
    keysim::CardState state;
    std::string error;
    EXPECT_TRUE(keysim::SettingsParser::parse(settingsFor(model, extra), state, error)) << error;
    return state;
}

// For models expected to start: a start error is reported here, with its text, before power is
// applied.
std::unique_ptr<keysim::Card> powered(const std::string& model, const std::string& extra = "")
{
    auto card = std::make_unique<keysim::Card>(stateFor(model, extra));
    EXPECT_EQ(card->startError(), "");
    card->powerOn();
    return card;
}

// Holds the card by reference, so the card has to outlive the returned function.
linetest::Transmit wire(keysim::Card& card)
{
    return [&card](const Bytes& cmd) {
        Bytes raw;
        EXPECT_TRUE(card.transmit(cmd, raw)) << "no answer";
        return raw;
    };
}

Bytes ascii(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

/// Select, read, update and read back EF 0020, in short and extended forms,
/// through @p x (one exchange in whatever protection the test uses).
void fileRoundTrip(const std::function<Split(const Bytes&)>& x)
{
    EXPECT_EQ(x(fromHex("00A40000023F12")).sw, 0x9000);
    EXPECT_EQ(x(fromHex("00A40000020020")).sw, 0x9000);
    // Expects the untouched file, so the round trip can run only once per card.
    const Split read = x(fromHex("00B0000008"));
    EXPECT_EQ(read.sw, 0x9000);
    EXPECT_EQ(read.data, kFileData);
    EXPECT_EQ(x(fromHex("00D6000204CAFEBABE")).sw, 0x9000);
    EXPECT_EQ(x(extended("00D60006", fromHex("D00D"))).sw, 0x9000);
    const Split back = x(extended("00B00000", {}, 10));
    EXPECT_EQ(back.sw, 0x9000);
    // Built from the three steps before: 00 11 remain, CA FE BA BE went in at offset 2, D0 0D at
    // offset 6, and bytes 8 and 9 were never written. The file stays selected afterwards, and
    // callers go on reading from it.
    EXPECT_EQ(back.data, fromHex("0011CAFEBABED00D0000"));
}

Bytes releaseCommand(const HostLine& l)
{
    return linetest::concat(linetest::concat(fromHex("80EF030005"), linetest::le32(l.identity)), {l.id});
}

constexpr uint32_t kProcA = 0x12340001;
constexpr uint32_t kProcB = 0x56780002;

// --- Mode 2 -------------------------------------------------------------------

TEST(LineProtection, NegotiatedLineCarriesFileCommandsUntilReleased)
{
    auto card = powered("KQKMPV3 G72 USB Key");
    const auto t = wire(*card);
    HostLine a;
    ASSERT_TRUE(linetest::negotiate(t, kProcA, a));
    EXPECT_EQ(a.id, 1);

    // On the wire: the class byte carries the line, the rest is enciphered,
    // and the answer comes back enciphered whole.
    const Bytes select = fromHex("00A40000023F12");
    const Bytes sent = linetest::protect(a, select);
    EXPECT_EQ(sent[0], 0x01);
    EXPECT_EQ(sent[4], 0x02);
    EXPECT_NE(Bytes(sent.begin() + 1, sent.begin() + 4), Bytes(select.begin() + 1, select.begin() + 4));
    EXPECT_EQ(linetest::split(linetest::unprotect(a, t(sent))).sw, 0x9000);

    fileRoundTrip([&](const Bytes& cmd) { return linetest::exchange(t, a, cmd); });
    const Bytes readOnWire = t(linetest::protect(a, fromHex("00B0000004")));
    EXPECT_NE(readOnWire, fromHex("00112233 9000"));

    // The model query stays clear on a protected key.
    const Split model = linetest::send(t, fromHex("8019000000"));
    EXPECT_EQ(model.sw, 0x9000);
    EXPECT_EQ(model.data, ascii("KQKMPV3 G72 USB Key"));

    // The answer to the release is still enciphered under the session key of the line being
    // released; otherwise it would not decipher to 9000.
    EXPECT_EQ(linetest::exchange(t, a, releaseCommand(a)).sw, 0x9000);
    EXPECT_EQ(card->linesInUse(), 0u);
    // The line is gone: refused in clear, there being no key to answer with.
    EXPECT_EQ(t(linetest::protect(a, select)), fromHex("6A88"));
}

TEST(LineProtection, FaultsShapeTheClearAnswerBeforeItIsEnciphered)
{
    auto card = powered("G72");
    const auto t = wire(*card);
    HostLine a;
    ASSERT_TRUE(linetest::negotiate(t, kProcA, a));
    // With this fault the key announces its data by a 61xx status instead of returning it. The
    // status must be formed before enciphering, or the host could not read it after deciphering.
    card->setFault(keysim::Fault::Pending61);
    // 0B is 11, the length of the serial SIMLINE0001, and the next command asks for exactly that
    // many bytes.
    EXPECT_EQ(linetest::exchange(t, a, fromHex("807C000000")).sw, 0x610B);
    const Split rest = linetest::exchange(t, a, fromHex("00C000000B"));
    EXPECT_EQ(rest.sw, 0x9000);
    EXPECT_EQ(rest.data, ascii("SIMLINE0001"));
}

TEST(LineProtection, ProcessesHoldTheirOwnLinesAndSessionKeys)
{
    auto card = powered("G72");
    const auto t = wire(*card);

    // A line given out but without session key is not there yet.
    linetest::Negotiation pending;
    ASSERT_TRUE(linetest::beginNegotiation(t, kProcA, pending));
    EXPECT_FALSE(pending.exists);
    EXPECT_EQ(pending.lineId, 1);
    const Split again = linetest::send(t, linetest::requestCommand(kProcA));
    // First byte 00 for no existing line, second byte the same number as before: repeating a
    // request does not use up another line.
    EXPECT_EQ(again.data, fromHex("0001"));

    HostLine a, b;
    ASSERT_TRUE(linetest::negotiate(t, kProcA, a));
    ASSERT_TRUE(linetest::negotiate(t, kProcB, b));
    EXPECT_EQ(a.id, 1);
    EXPECT_EQ(b.id, 2);
    EXPECT_NE(a.sessionKey, b.sessionKey);

    // The same identity asking again is told its line exists.
    EXPECT_EQ(linetest::send(t, linetest::requestCommand(kProcA)).data, fromHex("0101"));
    EXPECT_EQ(linetest::send(t, linetest::requestCommand(kProcB)).data, fromHex("0102"));

    // The lines take turns twice, so each is used again after the other. A key that kept just the
    // latest session key would fail on the switch.
    for (int round = 0; round < 2; ++round) {
        for (const HostLine* l : {&a, &b}) {
            const Split serial = linetest::exchange(t, *l, fromHex("807C000000"));
            EXPECT_EQ(serial.sw, 0x9000) << "line " << int(l->id);
            EXPECT_EQ(serial.data, ascii("SIMLINE0001"));
        }
    }

    // B gives its line up; A's goes on.
    EXPECT_EQ(linetest::exchange(t, b, releaseCommand(b)).sw, 0x9000);
    EXPECT_EQ(linetest::exchange(t, a, fromHex("807C000000")).sw, 0x9000);
    // Only A's line is left, so the release freed B's line and nothing else.
    EXPECT_EQ(card->linesInUse(), 1u);
}

TEST(LineProtection, ReleaseOnlyProtectedAndOnlyOfTheLineItCameOn)
{
    auto card = powered("G72");
    const auto t = wire(*card);
    HostLine a, b;
    ASSERT_TRUE(linetest::negotiate(t, kProcA, a));
    ASSERT_TRUE(linetest::negotiate(t, kProcB, b));

    EXPECT_EQ(linetest::send(t, releaseCommand(a)).sw, 0x6982);          // in clear
    EXPECT_EQ(linetest::exchange(t, a, releaseCommand(b)).sw, 0x6A88);   // B's line, on A's
    // The right line number with the wrong identity. Both have to match the line the command
    // arrives on, as the case above shows for another line's pair.
    HostLine wrongIdentity = a;
    wrongIdentity.identity = kProcB;
    EXPECT_EQ(linetest::exchange(t, a, releaseCommand(wrongIdentity)).sw, 0x6A88);
    // None of the three refused releases may have freed a line.
    EXPECT_EQ(card->linesInUse(), 2u);
}

TEST(LineProtection, SetLineKeyRefusesBadBlocks)
{
    auto card = powered("G72");
    const auto t = wire(*card);

    // Before the key pair exists there is nothing to decipher under.
    ASSERT_EQ(linetest::send(t, linetest::requestCommand(kProcA)).sw, 0x9000);
    // 1 + 4 + 130 bytes make the full 135, so the block is not turned down for its length.
    const Bytes early = linetest::concat(linetest::concat({0x01}, linetest::le32(kProcA)), Bytes(130, 0x01));
    EXPECT_EQ(linetest::send(t, linetest::setLineKeyCommand(early)).sw, 0x6985);

    struct Row
    {
        const char* name;
        // A function, because the line number and the public key are known only once the row's own
        // negotiation has begun.
        std::function<Bytes(uint8_t line, uint32_t identity, EVP_PKEY* pub)> block;
        uint16_t sw;
    };
    const Bytes key = linetest::randomKey();
    const std::vector<Row> rows = {
        {"check code off by one",
         [&](uint8_t l, uint32_t id, EVP_PKEY* pub) {
             Bytes b = linetest::lineKeyBlock(l, id, key, pub);
             // The block is the line at 0, the identity at 1 to 4, the enciphered key at 5 to 132
             // and the check code at 133 and 134. This flips the lowest bit of the code's last
             // byte.
             b[134] ^= 0x01;
             return b;
         },
         0x6988},
        {"check code of another session key",
         [&](uint8_t l, uint32_t id, EVP_PKEY* pub) {
             Bytes b = linetest::lineKeyBlock(l, id, key, pub);
             const Bytes other = linetest::lineKeyBlock(l, id, linetest::randomKey(), pub);
             // Swaps in another key's cipher text and keeps the old check code. The block
             // deciphers properly, so only the comparison of the code can refuse it.
             std::copy(other.begin() + 5, other.begin() + 133, b.begin() + 5);
             return b;
         },
         0x6988},
        {"a line not given out",
         [&](uint8_t, uint32_t id, EVP_PKEY* pub) { return linetest::lineKeyBlock(19, id, key, pub); },
         0x6A88},
        {"another process's identity",
         [&](uint8_t l, uint32_t, EVP_PKEY* pub) { return linetest::lineKeyBlock(l, kProcB, key, pub); },
         0x6A88},
        {"a 15-byte session key",
         [&](uint8_t l, uint32_t id, EVP_PKEY* pub) {
             // The check code is computed over the short key and therefore agrees; what remains to
             // refuse is the key's length.
             return linetest::lineKeyBlock(l, id, Bytes(key.begin(), key.end() - 1), pub);
         },
         0x6A80},
        {"not enciphered under the session key",
         [&](uint8_t l, uint32_t id, EVP_PKEY* pub) {
             Bytes b = linetest::lineKeyBlock(l, id, key, pub);
             // Read as a number, 128 bytes of FF exceed any 1024-bit modulus, so this cannot be a
             // valid cipher text for the session key.
             std::fill(b.begin() + 5, b.begin() + 133, 0xFF);
             return b;
         },
         0x6A80},
        {"one byte short",
         [&](uint8_t l, uint32_t id, EVP_PKEY* pub) {
             Bytes b = linetest::lineKeyBlock(l, id, key, pub);
             b.pop_back();
             return b;
         },
         0x6700},
    };
    uint32_t identity = kProcA;
    for (const Row& row : rows) {
        linetest::Negotiation n;
        ASSERT_TRUE(linetest::beginNegotiation(t, identity, n)) << row.name;
        Bytes cmd = linetest::setLineKeyCommand(row.block(n.lineId, identity, n.sessionPublic.get()));
        // Recomputes the length byte from the real block. For the short block it becomes 0x86, so
        // the command is consistent in itself and the refusal concerns the block size.
        cmd[4] = static_cast<uint8_t>(cmd.size() - 5);
        EXPECT_EQ(linetest::send(t, cmd).sw, row.sw) << row.name;
        // The line stays without key: the identity is told so, and protected
        // commands on it are refused.
        EXPECT_EQ(linetest::send(t, linetest::requestCommand(identity)).data, Bytes({0x00, n.lineId}))
            << row.name;
        HostLine l{identity, n.lineId, key};
        // The whole raw answer is compared, which also shows that it comes back in clear.
        EXPECT_EQ(t(linetest::protect(l, fromHex("807C000000"))), fromHex("6A88")) << row.name;
        ++identity;
    }
}

TEST(LineProtection, NineteenLinesThenFullUntilPowerOff)
{
    auto card = powered("G72");
    const auto t = wire(*card);
    // Requests alone fill the table: lines count as taken even though none of them receives a
    // session key.
    for (uint32_t i = 0; i < 19; ++i) {
        const Split r = linetest::send(t, linetest::requestCommand(0x1000 + i));
        ASSERT_EQ(r.sw, 0x9000);
        EXPECT_EQ(r.data, Bytes({0x00, static_cast<uint8_t>(i + 1)}));
    }
    EXPECT_EQ(linetest::send(t, linetest::requestCommand(0x2000)).sw, 0x6A84);
    EXPECT_EQ(linetest::send(t, linetest::requestCommand(0x1005)).data, fromHex("0006"));

    card->powerOff();
    card->powerOn();
    EXPECT_EQ(card->linesInUse(), 0u);
    EXPECT_EQ(linetest::send(t, linetest::requestCommand(0x2000)).data, fromHex("0001"));
}

TEST(LineProtection, PowerOffDropsNegotiatedLines)
{
    auto card = powered("G72");
    const auto t = wire(*card);
    HostLine a;
    ASSERT_TRUE(linetest::negotiate(t, kProcA, a));
    card->powerOff();
    card->powerOn();
    // The host still holds the old session key, but the key has forgotten the line and answers in
    // clear.
    EXPECT_EQ(t(linetest::protect(a, fromHex("807C000000"))), fromHex("6A88"));
    EXPECT_EQ(linetest::send(t, linetest::requestCommand(kProcA)).data, fromHex("0001"));
    HostLine again;
    ASSERT_TRUE(linetest::negotiate(t, kProcB, again));
    EXPECT_EQ(linetest::exchange(t, again, fromHex("807C000000")).sw, 0x9000);
}

TEST(LineProtection, AnotherGenuinenessKeyDoesNotVerify)
{
    ScratchDir dir;
    {
        // 1024 bits gives a signature of the 128 bytes the host expects. The cast matters because
        // the function is variadic and reads the size as a size_t.
        linetest::PkeyPtr other(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
        ASSERT_TRUE(other);
        std::FILE* f = std::fopen(dir.file("other.pem").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(PEM_write_PrivateKey(f, other.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
        // Closing flushes the file before the card reads it during construction.
        std::fclose(f);
    }
    auto card = powered("G72", "genuineness_key = " + dir.file("other.pem") + "\n");
    linetest::Negotiation n;
    EXPECT_FALSE(linetest::beginNegotiation(wire(*card), kProcA, n));
    // beginNegotiation stores the signature before verifying it. A full 128 bytes here shows that
    // the failure came after the key had answered, not from a refused command.
    EXPECT_EQ(n.signature.size(), 128u);
}

// --- Modes 1 and 4 --------------------------------------------------------------

struct ScramblerRow
{
    const char* name;
    const char* model;
    // True where the key answers the line key command with 32 bytes; the other models answer 6D00
    // to it.
    bool handsOutKeyBytes;
};

// Runs the same checks for each row, so the models differ only in how the line key bytes are
// obtained.
class ScrambledKey : public ::testing::TestWithParam<ScramblerRow>
{
};

TEST_P(ScrambledKey, CarriesFileCommandsScrambledAndClearOnesInClear)
{
    const ScramblerRow& row = GetParam();
    auto card = powered(row.model);
    const auto t = wire(*card);

    const Split keyBytes = linetest::send(t, fromHex("80EF00000204 08"));
    Bytes lineKey(32, 0);
    if (row.handsOutKeyBytes) {
        ASSERT_EQ(keyBytes.sw, 0x9000);
        ASSERT_EQ(keyBytes.data.size(), 32u);
        EXPECT_NE(keyBytes.data, lineKey);
        // The bytes handed out replace the initial ones, and the scrambler state below is computed
        // from them.
        lineKey = keyBytes.data;
    } else {
        EXPECT_EQ(keyBytes.sw, 0x6D00);
        // Until the host turns protection on, it talks in clear.
        EXPECT_EQ(linetest::send(t, fromHex("00A40000023F12")).sw, 0x9000);
    }
    EXPECT_EQ(linetest::send(t, fromHex("8019000000")).data, ascii(row.model));

    // Const, so each exchange starts from the same state and no position carries over from one
    // command to the next.
    const _rc4_key_ state = linetest::scramblerState(lineKey);
    fileRoundTrip([&](const Bytes& cmd) { return linetest::scrambledExchange(t, state, cmd); });
    const Split serial = linetest::scrambledExchange(t, state, fromHex("807C000000"));
    EXPECT_EQ(serial.data, ascii("SIMLINE0001"));

    // On the wire: header and data scrambled, P3 clear; the answer scrambled whole.
    const Bytes read = fromHex("00B0000004");
    Bytes sent(read.size());
    // The last argument tells the direction: 0 for a command, whose length byte stays clear, and 1
    // for an answer, as in scrambledExchange.
    kq::v34::line::Encode_APDU_Data(read.data(), 5, state, sent.data(), 0);
    EXPECT_NE(Bytes(sent.begin(), sent.begin() + 4), Bytes(read.begin(), read.begin() + 4));
    EXPECT_EQ(sent[4], 0x04);
    const Bytes answer = t(sent);
    EXPECT_NE(answer, fromHex("0011CAFE 9000"));
    // Sends the same read again and unscrambles it, which ties the scrambled answer above to the
    // content left by the round trip: 0011 kept, CAFE written.
    EXPECT_EQ(linetest::scrambledExchange(t, state, read).data, fromHex("0011CAFE"));
}

INSTANTIATE_TEST_SUITE_P(LineProtection, ScrambledKey,
                         ::testing::Values(ScramblerRow{"F71", "KQKMPV3 F71", true},
                                           ScramblerRow{"D71", "D71 key", false},
                                           ScramblerRow{"H71", "h71", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineProtection, LineKeyBytesStayWithTheKey)
{
    ScratchDir dir;
    Bytes first;
    {
        std::string error;
        // The first open creates the image. The inner scope destroys this card before the same
        // image is opened again below.
        auto card = keysim::Card::open(dir.file("key.img"), stateFor("F71"), error);
        ASSERT_TRUE(card) << error;
        card->powerOn();
        first = keytest::send(*card, "80EF0000020408").data;
        card->powerOff();
        card->powerOn();
        // Asked again after a power cycle: unlike the lines of a "G72" key, these bytes outlast
        // it.
        EXPECT_EQ(keytest::send(*card, "80EF0000020408").data, first);
    }
    std::string error;
    auto reopened = keysim::Card::open(dir.file("key.img"), stateFor("F71"), error);
    ASSERT_TRUE(reopened) << error;
    reopened->powerOn();
    EXPECT_EQ(keytest::send(*reopened, "80EF0000020408").data, first);

    keysim::CardState other = stateFor("F71");
    // The other settings stay the same, so the different bytes come with the different serial and
    // are not a constant of the model.
    ASSERT_TRUE(other.setSerial("SIMLINE0002"));
    keysim::Card otherCard(std::move(other));
    otherCard.powerOn();
    EXPECT_NE(keytest::send(otherCard, "80EF0000020408").data, first);

    // Bytes given in the settings are the ones handed out and scrambled with.
    const Bytes given = fromHex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    auto set = powered("F71", "line_key = " + kqtest::toHex(given) + "\n");
    EXPECT_EQ(keytest::send(*set, "80EF0000020408").data, given);
    EXPECT_EQ(linetest::scrambledExchange(wire(*set), linetest::scramblerState(given), fromHex("807C000000")).sw,
              0x9000);
    // The settings took the digits without spaces, but the state text writes them separated by
    // spaces.
    EXPECT_NE(set->stateText().find("line_key = 00 01 02"), std::string::npos);
}

// --- Start-up -----------------------------------------------------------------

TEST(LineProtection, ProtectedModelsNeedTheirFilesToStart)
{
    ScratchDir dir;
    // This file exists but cannot be parsed, in contrast to the absent ones, so both kinds of
    // failure are covered.
    dir.write("junk.pem", "not a key\n");
    struct Row
    {
        const char* model;
        std::string extra;
        bool starts;
    };
    // A row with starts false names a bad file the model depends on. The last three name a missing
    // file that the model does not read and must therefore start regardless.
    const std::vector<Row> rows = {
        {"G72", "genuineness_key = " + dir.file("absent.pem") + "\n", false},
        {"G72", "genuineness_key = " + dir.file("junk.pem") + "\n", false},
        {"D71", "line_settings = " + dir.file("junk.pem") + "\n", false},
        {"F71", "line_settings = " + dir.file("absent.ini") + "\n", false},
        // Each reads only what its mode needs.
        {"G72", "line_settings = " + dir.file("absent.ini") + "\n", true},
        {"F71", "genuineness_key = " + dir.file("absent.pem") + "\n", true},
        {"KQKMPV3 V3.4", "line_settings = " + dir.file("absent.ini") + "\n", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.model) + " " + row.extra);
        keysim::Card card(stateFor(row.model, row.extra));
        card.powerOn();
        EXPECT_EQ(card.startError().empty(), row.starts) << card.startError();
        // A directly built card that failed to start still answers, with 6F00 even to the model
        // query, whereas Card::open returns no card at all.
        EXPECT_EQ(keytest::send(card, "8019000000").sw, row.starts ? 0x9000 : 0x6F00);

        std::string error;
        // The same path serves every row and is unlinked at the end of each pass, so open always
        // starts without an image.
        const std::string image = dir.file("key.img");
        auto opened = keysim::Card::open(image, stateFor(row.model, row.extra), error);
        EXPECT_EQ(opened != nullptr, row.starts);
        // A failed open must leave no image behind.
        EXPECT_EQ(keysim::StateFile::exists(image), row.starts);
        if (!row.starts) {
            // An empty name yields the directory path with its trailing slash, which matches
            // whichever file in it the error mentions.
            EXPECT_NE(error.find(dir.file("")), std::string::npos) << "the error names the file: " << error;
        }
        ::unlink(image.c_str());
    }
}

} // namespace
