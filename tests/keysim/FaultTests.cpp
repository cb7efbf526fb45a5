// Fault switches, set in-process and through control lines.
#include "keysim/ControlCommand.h"
#include "tests/keysim/KeyTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using keysim::Fault;
using keytest::Answer;
using keytest::KeySimCardTest;
using keytest::extended;
using kqtest::fromHex;

// Makes the simulated key misbehave on purpose and checks what the host would see. A switch is set
// with setFault or a control line, then commands are sent; it alters their answers, holds data
// back for GET RESPONSE (00 C0), fails a write or silences the key. A count says how many changed
// answers use the switch up, 0 keeps it until the faults are cleared, and a pulled key ignores the
// count. Where an answer has no full status word, or none comes, the tests look at it raw through
// transmit.
const std::string kModel = "KQKMPV3 V3.4 USB Key";   // 20 bytes: 61 14

std::vector<uint8_t> modelBytes()
{
    return std::vector<uint8_t>(kModel.begin(), kModel.end());
}

class KeySimFaultTest : public KeySimCardTest
{
};

TEST_F(KeySimFaultTest, Pending61HoldsDataForGetResponseInParts)
{
    m_card.setFault(Fault::Pending61);
    EXPECT_EQ(send("8019000000").sw, 0x6114);

    const Answer first = send("00C000000C");
    // 12 of the 20 bytes are taken, so 8 are left: 61 08. The next Le of 00 asks for 256 and gets
    // just those 8 with 9000.
    EXPECT_EQ(first.sw, 0x6108);
    const Answer rest = send("00C0000000");   // asks for more than is left
    EXPECT_EQ(rest.sw, 0x9000);
    std::vector<uint8_t> all = first.data;
    all.insert(all.end(), rest.data.begin(), rest.data.end());
    EXPECT_EQ(all, modelBytes());

    EXPECT_EQ(send("00C0000000").sw, 0x6985);   // nothing left
    EXPECT_EQ(send("8019000000").sw, 0x9000);   // the switch applied once
}

TEST_F(KeySimFaultTest, Pending61AnnouncesLongDataAs00)
{
    m_card.setFault(Fault::Pending61);
    // Le 00 asks for 256 bytes, one more than SW2 can express, so the length is announced as 00.
    EXPECT_EQ(send("0084000000").sw, 0x6100);
    const Answer a = send("00C0000000");
    EXPECT_EQ(a.data.size(), 256u);
    EXPECT_EQ(a.sw, 0x9000);
}

TEST_F(KeySimFaultTest, Pending1xCarriesA12BitLength)
{
    m_card.setFault(Fault::Pending1x);
    // 300 is hex 12C: the leading 1 marks the form and the other three digits carry the length,
    // giving 112C. After 256 bytes 44 are left, hex 2C, and from then on the status takes the 61
    // form.
    EXPECT_EQ(send(extended("00840000", {}, 0x12C)).sw, 0x112C);   // 300 bytes
    const Answer first = send("00C0000000");
    EXPECT_EQ(first.data.size(), 256u);
    EXPECT_EQ(first.sw, 0x612C);
    const Answer rest = send("00C000002C");
    EXPECT_EQ(rest.data.size(), 44u);
    EXPECT_EQ(rest.sw, 0x9000);
}

TEST_F(KeySimFaultTest, CountsOnlyAnswersTheSwitchChangedAndZeroMeansUntilCleared)
{
    m_card.setFault(Fault::Pending61, 2);
    EXPECT_EQ(send("00A40000023F12").sw, 0x9000);   // no data: not counted
    EXPECT_EQ(send("8019000000").sw, 0x6114);
    EXPECT_EQ(send("8019000000").sw, 0x6114);       // drops what the first one held
    EXPECT_EQ(send("8019000000").sw, 0x9000);

    m_card.setFault(Fault::Short, 0);
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> raw;
        ASSERT_TRUE(m_card.transmit(fromHex("8019000000"), raw));
        EXPECT_EQ(raw, std::vector<uint8_t>{0x90});
    }
    m_card.clearFaults();
    EXPECT_EQ(send("8019000000").sw, 0x9000);
}

TEST_F(KeySimFaultTest, AnotherCommandDropsHeldData)
{
    m_card.setFault(Fault::Pending61);
    EXPECT_EQ(send("8019000000").sw, 0x6114);
    EXPECT_EQ(send("00A40000023F12").sw, 0x9000);
    EXPECT_EQ(send("00C0000000").sw, 0x6985);
}

TEST_F(KeySimFaultTest, WrongLeAsksForTheExactLength)
{
    m_card.setFault(Fault::WrongLe, 0);   // the right Le passes even while it is on
    const Answer a = send("8019000000");
    // SW2 names the length to ask for, hex 14 for the 20 bytes, and no data comes along.
    EXPECT_EQ(a.sw, 0x6C14);
    EXPECT_TRUE(a.data.empty());
    const Answer again = send("8019000014");
    EXPECT_EQ(again.sw, 0x9000);
    EXPECT_EQ(again.data, modelBytes());
}

TEST_F(KeySimFaultTest, ShortOversizeAndDelayShapeTheAnswer)
{
    m_card.setFault(Fault::Oversize);
    const Answer big = send("807C000000");
    EXPECT_EQ(big.data.size(), 3000u);
    EXPECT_EQ(big.sw, 0x9000);

    // Count first, then the delay in milliseconds; a control line gives them the other way round,
    // as in fault delay 50 3.
    m_card.setFault(Fault::Delay, 1, 200);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(send("807C000000").sw, 0x9000);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    // exchange reports the delay as a number, so the spent switch shows as 0 without measuring
    // time.
    EXPECT_EQ(m_card.exchange(fromHex("807C000000").data(), 5).delayMs, 0u);   // used up
}

TEST_F(KeySimFaultTest, PulledKeyGivesNoAnswerUntilCleared)
{
    ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
    m_card.setFault(Fault::Pull);
    std::vector<uint8_t> raw;
    EXPECT_FALSE(m_card.transmit(fromHex("807C000000"), raw));
    EXPECT_FALSE(m_card.transmit(fromHex("807C000000"), raw));   // counts do not apply
    EXPECT_TRUE(m_card.powerOn().empty());
    m_card.clearFaults();
    EXPECT_FALSE(m_card.powerOn().empty());
    EXPECT_EQ(send("00B0000001").sw, 0x6986);   // the pull cost the selection
}

// Two EFs in 3F12 with free access (template right F0), 0020 selected.
class KeySimUpdateFaultTest : public KeySimCardTest
{
protected:
    void SetUp() override
    {
        // The base set-up runs first because the sends need its card. 80 E0 takes the file id in
        // P1 P2 and the size 0010, 16 bytes; 3F12 is selected again before the second file. 0020
        // is made last, which leaves it selected for the tests.
        KeySimCardTest::SetUp();
        ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
        ASSERT_EQ(send("80E0003007280010F0F0FFFF").sw, 0x9000);
        ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
        ASSERT_EQ(send("80E0002007280010F0F0FFFF").sw, 0x9000);
    }

    std::vector<uint8_t> read(const std::string& fid)
    {
        EXPECT_EQ(send("00A4000002" + fid).sw, 0x9000);
        // Selects the file as it reads, so writes after it go to fid. It takes four of the 16
        // bytes; those not yet written are 00.
        return send("00B0000004").data;
    }
};

TEST_F(KeySimUpdateFaultTest, FailsOnlyTheNamedFileAfterSkipAndWritesNothing)
{
    // The argument packs file id and skip: one write to 0020 passes, the next fails, then the
    // count of 1 is spent.
    m_card.setFault(Fault::Update, 1, keysim::FaultSwitches::updateArgument(0x0020, 1));
    EXPECT_EQ(send("00D6000001AA").sw, 0x9000);     // let through
    EXPECT_EQ(send("00D6000101BB").sw, 0x6581);     // fails
    EXPECT_EQ(send("00D6000101CC").sw, 0x9000);     // the switch is spent
    EXPECT_EQ(read("0020"), fromHex("AACC0000"));

    m_card.setFault(Fault::Update, 0, keysim::FaultSwitches::updateArgument(0x0020, 0));
    ASSERT_EQ(send("00A40000020030").sw, 0x9000);
    EXPECT_EQ(send("00D6000001DD").sw, 0x9000);     // another file
    ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
    ASSERT_EQ(send("00A40000020020").sw, 0x9000);
    EXPECT_EQ(send("00D6000201EE").sw, 0x6581);     // until cleared
    EXPECT_EQ(send("00D6000201EE").sw, 0x6581);
    // Offset 0020 is 32, past the end of the 16-byte file. The range check answers 6B00 though the
    // switch is on.
    EXPECT_EQ(send("00D6002001EE").sw, 0x6B00);     // a refused write keeps its answer
    m_card.clearFaults();
    EXPECT_EQ(send("00D6000201EE").sw, 0x9000);
    EXPECT_EQ(read("0020"), fromHex("AACCEE00"));
    ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
    EXPECT_EQ(read("0030"), fromHex("DD000000"));
}

TEST_F(KeySimUpdateFaultTest, ControlLineSetsTheSwitch)
{
    // In the last row 2 is the count and 1 the skip, so of the four writes below the first passes,
    // two fail and the fourth passes.
    const struct
    {
        const char* line;
        const char* answer;
    } rows[] = {
        {"fault update", "error fault update needs FID (4 hex digits)"},
        {"fault update 20", "error fault update needs FID (4 hex digits)"},
        {"fault update 00G0", "error fault update needs FID (4 hex digits)"},
        {"fault update 0020 x", "error count must be 0..1000000"},
        {"fault update 0020 1 65536", "error skip must be 0..65535"},
        {"fault update 0020 1 1 1", "error too many arguments"},
        {"fault update 0020 2 1", "ok"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(keysim::ControlCommand::execute(m_card, row.line), row.answer);
    }
    EXPECT_EQ(send("00D6000001AA").sw, 0x9000);
    EXPECT_EQ(send("00D6000001AA").sw, 0x6581);
    EXPECT_EQ(send("00D6000001AA").sw, 0x6581);
    EXPECT_EQ(send("00D6000001AA").sw, 0x9000);

    EXPECT_EQ(keysim::ControlCommand::execute(m_card, "fault update 0020 0"), "ok");
    EXPECT_EQ(send("00D6000001AA").sw, 0x6581);
    EXPECT_EQ(keysim::ControlCommand::execute(m_card, "fault clear"), "ok");
    EXPECT_EQ(send("00D6000001AA").sw, 0x9000);
}

TEST(KeySimControlTest, LinesSetAndClearSwitches)
{
    keysim::Card card;
    card.powerOn();
    // The order matters: the accepted lines leave several switches on, and fault clear takes them
    // off ahead of the error rows. The delay is tried one step past its limit, 60001 against
    // 60000.
    const struct
    {
        const char* line;
        const char* answer;
    } rows[] = {
        {"ping", "ok"},
        {"fault pending61 2", "ok"},
        {"fault pending1x", "ok"},
        {"fault wrongle 0", "ok"},
        {"fault short 1", "ok"},
        {"fault oversize", "ok"},
        {"fault delay 50 3", "ok"},
        {"fault clear", "ok"},
        {"", "error empty command"},
        {"fault", "error fault needs a name"},
        {"fault bogus", "error unknown fault 'bogus'"},
        {"fault delay", "error fault delay needs MS (0..60000)"},
        {"fault delay 60001", "error fault delay needs MS (0..60000)"},
        {"fault short x", "error count must be 0..1000000"},
        {"fault short 1 2", "error too many arguments"},
        {"fault pull 3", "error fault pull takes no arguments"},
        {"reboot", "error unknown command 'reboot'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(keysim::ControlCommand::execute(card, row.line), row.answer);
    }

    EXPECT_EQ(keysim::ControlCommand::execute(card, "fault pending61 1"), "ok");
    // 6114 also shows that the rows left nothing behind: had fault pull 3 been obeyed, no answer
    // would come.
    EXPECT_EQ(keytest::send(card, "8019000000").sw, 0x6114);
    EXPECT_EQ(keysim::ControlCommand::execute(card, "fault pull"), "ok");
    EXPECT_TRUE(card.pulled());
    EXPECT_EQ(keysim::ControlCommand::execute(card, "fault clear"), "ok");
    EXPECT_FALSE(card.pulled());
}

} // namespace
