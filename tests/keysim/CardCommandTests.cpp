// Identity commands, dispatch errors and GET RESPONSE without faults, on a
// powered default key.
#include "tests/keysim/KeyTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using keytest::Answer;
using keytest::KeySimCardTest;
using keytest::extended;
using kqtest::fromHex;

// Bytes of the text without a terminating null, as the card sends them.
std::vector<uint8_t> ascii(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// One command and its expected answer. A refused command uses empty data with length 0, which
// checks that nothing comes with the error; a random answer gives only its length; -1 leaves the
// length to the data comparison.
struct CommandRow
{
    const char* name;
    std::vector<uint8_t> cmd;
    uint16_t sw;
    std::vector<uint8_t> data;   // checked when not empty
    long dataLen;                // checked when >= 0
};

// All rows go to the same card one after another, so a row must not change what later rows read.
// The rows that try to set something are therefore ones that must be refused.
std::vector<CommandRow> commandRows()
{
    // The prefix and the first 10 bytes of the MD5 of the default serial.
    const std::vector<uint8_t> defaultAtrAnswer = fromHex("4B5156333400" "6442407E35153BB702EC");
    std::vector<uint8_t> serial64(64, 'A');
    // The last header byte, 0x40, is the data length of 64 and has to match the bytes appended
    // below. The command is well formed, so the 6700 is about the length of the serial.
    std::vector<uint8_t> setSerial64 = fromHex("807C0100 40");
    setSerial64.insert(setSerial64.end(), serial64.begin(), serial64.end());
    return {
        {"model", fromHex("8019000000"), 0x9000, ascii("KQKMPV3 V3.4 USB Key"), -1},
        {"model cut to Le", fromHex("8019000004"), 0x9000, ascii("KQKM"), -1},
        {"model without Le", fromHex("80190000"), 0x6700, {}, 0},
        {"model bad P1", fromHex("8019010000"), 0x6A86, {}, 0},
        {"atr answer", fromHex("0012000000"), 0x9000, defaultAtrAnswer, -1},
        {"atr answer extended Le", fromHex("00120000000000"), 0x9000, defaultAtrAnswer, -1},
        {"serial", fromHex("807C000000"), 0x9000, ascii("SIM0000000000001"), -1},
        {"serial bad P1", fromHex("807C020000"), 0x6A86, {}, 0},
        {"set serial empty", fromHex("807C010000"), 0x6700, {}, 0},
        {"set serial 64 bytes", setSerial64, 0x6700, {}, 0},
        {"challenge 8", fromHex("0084000008"), 0x9000, {}, 8},
        {"challenge Le 00 is 256", fromHex("0084000000"), 0x9000, {}, 256},
        {"challenge extended 2048", extended("00840000", {}, 0x0800), 0x9000, {}, 2048},
        {"challenge extended 4096 capped", extended("00840000", {}, 0x1000), 0x9000, {}, 2048},
        {"challenge extended 0000 capped", extended("00840000", {}, 0), 0x9000, {}, 2048},
        {"challenge without Le", fromHex("00840000"), 0x6700, {}, 0},
        {"challenge bad P1P2", fromHex("0084000108"), 0x6A86, {}, 0},
        {"life cycle", fromHex("8085000001"), 0x9000, fromHex("01"), -1},
        {"life cycle extended Le 1", extended("80850000", {}, 1), 0x9000, fromHex("01"), -1},
        {"life cycle Le 00", fromHex("8085000000"), 0x6700, {}, 0},
        {"life cycle Le 2", fromHex("8085000002"), 0x6700, {}, 0},
        {"life cycle without Le", fromHex("80850000"), 0x6700, {}, 0},
        {"life cycle with data", fromHex("8085000001 00 01"), 0x6700, {}, 0},
        {"set life cycle with data", fromHex("8085000101 02"), 0x6700, {}, 0},
        {"set life cycle with Le 1", fromHex("8085000201"), 0x6700, {}, 0},
        {"set life cycle extended Le", extended("80850001", {}, 0), 0x6700, {}, 0},
        {"life cycle state 3", fromHex("8085000300"), 0x6A86, {}, 0},
        {"life cycle P1 1", fromHex("8085010000"), 0x6A86, {}, 0},
        {"life cycle P1P2 0101", fromHex("8085010100"), 0x6A86, {}, 0},
        {"free space of an empty key", fromHex("800E000004"), 0x9000, fromHex("00010000"), -1},
        {"0E with other Le", fromHex("800E000002"), 0x6700, {}, 0},
        {"unknown CLA", fromHex("A0A40000023F00"), 0x6E00, {}, 0},
        {"unknown INS", fromHex("00FF0000"), 0x6D00, {}, 0},
        {"INS of the other class", fromHex("80A40000023F00"), 0x6D00, {}, 0},
        {"Lc beyond the data", fromHex("00A40000053F00"), 0x6700, {}, 0},
        {"three bytes", fromHex("00A400"), 0x6700, {}, 0},
        {"get response with nothing held", fromHex("00C0000000"), 0x6985, {}, 0},
    };
}

TEST_F(KeySimCardTest, CommandsAnswerFromTheKeysState)
{
    for (const auto& row : commandRows()) {
        SCOPED_TRACE(row.name);
        const Answer a = send(row.cmd);
        EXPECT_EQ(a.sw, row.sw) << std::hex << a.sw;
        // Empty data means "not compared" rather than "must be empty"; the length check below
        // covers that. For "challenge 8" only the 8 bytes' count can be known in advance.
        if (!row.data.empty()) {
            EXPECT_EQ(a.data, row.data);
        }
        if (row.dataLen >= 0) {
            EXPECT_EQ(static_cast<long>(a.data.size()), row.dataLen);
        }
    }
}

TEST_F(KeySimCardTest, SetSerialIsReadBackAndKeptInTheState)
{
    // 05 is the length and the five bytes after it spell "KEY01".
    EXPECT_EQ(send("807C0100 05 4B45593031").sw, 0x9000);
    EXPECT_EQ(send("807C000000").data, ascii("KEY01"));
    // Reading the serial again after a reset shows that it belongs to the lasting state and not to
    // the session.
    m_card.reset();
    EXPECT_EQ(send("807C000000").data, ascii("KEY01"));
    EXPECT_NE(m_card.stateText().find("serial = \"KEY01\""), std::string::npos);
}

TEST_F(KeySimCardTest, SetLifeCycleIsReadBackAndKeptInTheState)
{
    // Goes from 2 to 1 and back to 2, so the state can move in both directions, and setting the
    // value it already has is accepted too.
    const struct
    {
        const char* cmd;
        uint8_t state;
    } rows[] = {
        {"8085000200", 2},
        {"80850002", 2},   // no P3 at all
        {"8085000100", 1},
        {"8085000200", 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cmd);
        EXPECT_EQ(send(row.cmd).sw, 0x9000);
        // Reads the state back after every set, since a 9000 alone would not show that the value
        // was stored.
        EXPECT_EQ(send("8085000001").data, std::vector<uint8_t>{row.state});
    }
    m_card.reset();
    EXPECT_EQ(send("8085000001").data, fromHex("02"));
    // The line break is part of the search, so a longer number beginning with 2 would not match.
    EXPECT_NE(m_card.stateText().find("life_cycle = 2\n"), std::string::npos);
    // a refused set leaves the state alone
    EXPECT_EQ(send("8085000101 01").sw, 0x6700);
    EXPECT_EQ(send("8085000001").data, fromHex("02"));
}

// 80 76 reports the algorithms in the sixth byte of the settings' answer; a
// key without that setting does not know the command. The answer survives
// an image round trip.
TEST(KeySimFirmwareDataTest, AnswersFromTheSettingOrNotAtAll)
{
    // A card built without a state has no such setting, so the command is answered as an unknown
    // instruction.
    keysim::Card plain;
    plain.powerOn();
    EXPECT_EQ(keytest::send(plain, "8076000000").sw, 0x6D00);

    keysim::CardState state = keysim::CardState::defaults();
    // The setting has to be in the state before the card is built from it, because the state is
    // moved into the card below and is not used afterwards.
    ASSERT_TRUE(state.setFirmwareData(fromHex("0000000000060000")));
    keysim::Card card(std::move(state));
    card.powerOn();
    const Answer a = keytest::send(card, "8076000000");
    EXPECT_EQ(a.sw, 0x9000);
    EXPECT_EQ(a.data, fromHex("0000000000060000"));
    // With the setting present the command is known, so a wrong P1 gets 6A86 instead of the 6D00
    // of the plain card.
    EXPECT_EQ(keytest::send(card, "8076010000").sw, 0x6A86);
    EXPECT_NE(card.stateText().find("firmware_data = 00 00 00 00 00 06 00 00\n"), std::string::npos)
        << card.stateText();
}

// Two 16-byte challenges from a sound random source are equal with a chance of 1 in 2^128, so a
// match means the bytes repeat.
TEST_F(KeySimCardTest, ChallengesDiffer)
{
    EXPECT_NE(send("0084000010").data, send("0084000010").data);
}

} // namespace

namespace {

// Several callers at once (the program's loop and test threads share one
// key): every answer stays whole. Run under ThreadSanitizer this also shows
// that one lock guards all state.
TEST(KeySimConcurrencyTest, ParallelCallersGetWholeAnswers)
{
    keysim::Card card;
    card.powerOn();
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    // Odd threads ask for a 16-byte challenge and even ones read the 16-character default serial,
    // so one length fits every complete answer. t is captured by value because the loop goes on
    // changing it.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&card, &bad, t] {
            for (int i = 0; i < 200; ++i) {
                std::vector<uint8_t> raw;
                // Thread 0 sets the fault at i = 0, 50, 100 and 150. Another thread's command may
                // be the one that meets it, so all threads have to accept its answer.
                if (t == 0 && i % 50 == 0)
                    card.setFault(keysim::Fault::Pending61);
                const bool got = card.transmit(fromHex(t % 2 ? "0084000010" : "807C000000"), raw);
                const keytest::Answer a = keytest::split(raw);
                // A whole answer is either 9000 with all 16 bytes or 61xx with no data. Anything
                // else, such as 9000 with fewer bytes, counts as bad.
                const bool whole = a.sw == 0x9000 ? a.data.size() == 16u
                                                  : (a.sw & 0xFF00) == 0x6100 && a.data.empty();
                if (!got || !whole)
                    ++bad;
            }
        });
    }
    // The threads use card and bad by reference, so all must be joined before the total is read
    // and before the two go out of scope.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
