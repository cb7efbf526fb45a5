// Identity commands, dispatch errors and GET RESPONSE without faults, on a
// powered default key.
#include "KeyTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using keytest::Answer;
using keytest::KeySimCardTest;
using keytest::extended;
using keytest::hex;

std::vector<uint8_t> ascii(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

struct CommandRow
{
    const char* name;
    std::vector<uint8_t> cmd;
    uint16_t sw;
    std::vector<uint8_t> data;   // checked when not empty
    long dataLen;                // checked when >= 0
};

std::vector<CommandRow> commandRows()
{
    // The prefix and the first 10 bytes of the MD5 of the default serial.
    const std::vector<uint8_t> defaultAtrAnswer = hex("4B5156333400" "6442407E35153BB702EC");
    std::vector<uint8_t> serial64(64, 'A');
    std::vector<uint8_t> setSerial64 = hex("807C0100 40");
    setSerial64.insert(setSerial64.end(), serial64.begin(), serial64.end());
    return {
        {"model", hex("8019000000"), 0x9000, ascii("KQKMPV3 V3.4 USB Key"), -1},
        {"model cut to Le", hex("8019000004"), 0x9000, ascii("KQKM"), -1},
        {"model without Le", hex("80190000"), 0x6700, {}, 0},
        {"model bad P1", hex("8019010000"), 0x6A86, {}, 0},
        {"atr answer", hex("0012000000"), 0x9000, defaultAtrAnswer, -1},
        {"atr answer extended Le", hex("00120000000000"), 0x9000, defaultAtrAnswer, -1},
        {"serial", hex("807C000000"), 0x9000, ascii("SIM0000000000001"), -1},
        {"serial bad P1", hex("807C020000"), 0x6A86, {}, 0},
        {"set serial empty", hex("807C010000"), 0x6700, {}, 0},
        {"set serial 64 bytes", setSerial64, 0x6700, {}, 0},
        {"challenge 8", hex("0084000008"), 0x9000, {}, 8},
        {"challenge Le 00 is 256", hex("0084000000"), 0x9000, {}, 256},
        {"challenge extended 2048", extended("00840000", {}, 0x0800), 0x9000, {}, 2048},
        {"challenge extended 4096 capped", extended("00840000", {}, 0x1000), 0x9000, {}, 2048},
        {"challenge extended 0000 capped", extended("00840000", {}, 0), 0x9000, {}, 2048},
        {"challenge without Le", hex("00840000"), 0x6700, {}, 0},
        {"challenge bad P1P2", hex("0084000108"), 0x6A86, {}, 0},
        {"free space of an empty key", hex("800E000004"), 0x9000, hex("00010000"), -1},
        {"0E with other Le", hex("800E000002"), 0x6700, {}, 0},
        {"unknown CLA", hex("A0A40000023F00"), 0x6E00, {}, 0},
        {"unknown INS", hex("00FF0000"), 0x6D00, {}, 0},
        {"INS of the other class", hex("80A40000023F00"), 0x6D00, {}, 0},
        {"Lc beyond the data", hex("00A40000053F00"), 0x6700, {}, 0},
        {"three bytes", hex("00A400"), 0x6700, {}, 0},
        {"get response with nothing held", hex("00C0000000"), 0x6985, {}, 0},
    };
}

TEST_F(KeySimCardTest, CommandsAnswerFromTheKeysState)
{
    for (const auto& row : commandRows()) {
        SCOPED_TRACE(row.name);
        const Answer a = send(row.cmd);
        EXPECT_EQ(a.sw, row.sw) << std::hex << a.sw;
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
    EXPECT_EQ(send("807C0100 05 4B45593031").sw, 0x9000);
    EXPECT_EQ(send("807C000000").data, ascii("KEY01"));
    m_card.reset();
    EXPECT_EQ(send("807C000000").data, ascii("KEY01"));
    EXPECT_NE(m_card.stateText().find("serial = \"KEY01\""), std::string::npos);
}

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
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&card, &bad, t] {
            for (int i = 0; i < 200; ++i) {
                std::vector<uint8_t> raw;
                if (t == 0 && i % 50 == 0)
                    card.setFault(keysim::Fault::Pending61);
                const bool got = card.transmit(hex(t % 2 ? "0084000010" : "807C000000"), raw);
                const keytest::Answer a = keytest::split(raw);
                const bool whole = a.sw == 0x9000 ? a.data.size() == 16u
                                                  : (a.sw & 0xFF00) == 0x6100 && a.data.empty();
                if (!got || !whole)
                    ++bad;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
