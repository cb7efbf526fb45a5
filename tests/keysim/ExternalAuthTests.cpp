// External authentication of the simulated key and the files it opens,
// with the host's answer computed through the shared key derivation.
#include "common/KeyDerivation.h"
#include "keysim/AlgorithmStandIn.h"
#include "keysim/SettingsParser.h"
#include "tests/keysim/KeyTestSupport.h"

#include <fstream>
#include <iterator>
#include <memory>

namespace {

using keytest::Answer;
using kqtest::fromHex;

// Plays the host against the simulated key: it reads the key's ATR answer and a challenge, derives
// the key for a key id, and sends back the enciphered challenge for the card to check with its own
// derivation. Success opens the F2 files of the current DF, with key 1 for the MF and key 2 for
// 3F12, until power-off or reset. The DF must be selected before authenticating, and a challenge
// serves one well-formed attempt. The last tests check the layout of an initialised V3.4 state and
// run the same exchange on it. Each call here loads the settings anew.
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

/**
 * The host's side of EXTERNAL AUTHENTICATE: an 8-byte challenge enciphered
 * under the key of @p keyId derived from the key's "ATR" answer.
 * @return the status word of 00 82
 */
uint16_t authenticate(keysim::Card& card, const kq::KeyDerivation& kd, unsigned long keyId)
{
    const Answer atr = keytest::send(card, "0012000000");
    const Answer challenge = keytest::send(card, "0084000008");
    EXPECT_EQ(challenge.sw, 0x9000);
    unsigned char key[16];
    // The ATR answer is the input that makes the derived key differ from one device to the next;
    // keyId picks which of its keys is meant.
    EXPECT_TRUE(kd.keyValue(keyId, atr.data.data(), atr.data.size(), key));
    std::vector<uint8_t> cmd = fromHex("0082000008");
    // Five header bytes and eight of data make 13. The resize comes before data() is taken, and
    // the cipher writes at offset 5, right behind Lc. It returns nonzero on success.
    cmd.resize(cmd.size() + 8);
    EXPECT_NE(keysim::standInEncrypt(201, 1, key, 16, 0, nullptr, challenge.data.data(), 8,
                                     cmd.data() + 5),
              0);
    return keytest::send(card, cmd).sw;
}

// As the tests use them, F2 opens after authentication in the file's own DF, F0 and F1 are open
// without any, and FF stays shut even after it. 0005 lies in the MF and so hangs on key 1, 0060 on
// key 2.
const char kLayout[] =
    "df = 3F00/3F12\n"
    "ef = 3F00/0005 size=4 read=F2 write=F2 data=0A0B0C0D\n"
    "ef = 3F00/3F12/0060 size=8 read=F2 write=F2 data=0102030405060708\n"
    "ef = 3F00/3F12/0070 size=2 read=F0 write=F1 data=AABB\n"
    "ef = 3F00/3F12/0071 size=2 read=FF write=FF\n";

class ExternalAuthTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_card.setDerivation(m_kd);
        m_card.powerOn();
    }
    Answer send(const std::string& cmd) { return keytest::send(m_card, cmd); }
    uint16_t auth(unsigned long keyId) { return authenticate(m_card, *m_kd, keyId); }

    std::shared_ptr<const kq::KeyDerivation> m_kd = installedDerivation();
    keysim::Card m_card{stateFrom(kLayout)};
};

TEST_F(ExternalAuthTest, ProtectedFileOpensAfterAuthenticationAndClosesAtPowerOff)
{
    ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
    ASSERT_EQ(send("00A4000002 0060").sw, 0x9000);
    EXPECT_EQ(send("00B0000008").sw, 0x6982);
    EXPECT_EQ(send("00D6000001FF").sw, 0x6982);

    EXPECT_EQ(auth(2), 0x9000);
    // No SELECT in between: authenticating leaves 0060 the current file.
    const Answer read = send("00B0000008");
    EXPECT_EQ(read.sw, 0x9000);
    EXPECT_EQ(read.data, fromHex("0102030405060708"));
    EXPECT_EQ(send("00D6000001FF").sw, 0x9000);
    // Other DFs may be visited without losing the state.
    ASSERT_EQ(send("00A40000023F00").sw, 0x9000);
    ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
    ASSERT_EQ(send("00A40000020060").sw, 0x9000);
    EXPECT_EQ(send("00B0000001").sw, 0x9000);

    for (bool powerCycle : {true, false}) {
        SCOPED_TRACE(powerCycle ? "power off and on" : "reset");
        // Each round authenticates for itself, since the round before it ended with the state
        // lost. The DF is selected first because key 2 is right only there.
        ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
        ASSERT_EQ(auth(2), 0x9000);
        if (powerCycle) {
            m_card.powerOff();
            m_card.powerOn();
        } else {
            m_card.reset();
        }
        ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
        ASSERT_EQ(send("00A40000020060").sw, 0x9000);
        EXPECT_EQ(send("00B0000001").sw, 0x6982);
    }
}

TEST_F(ExternalAuthTest, TheMfTakesKeyOneAndItsStateOpensOnlyItsOwnFiles)
{
    // Current DF is the MF after power-on: key 2's answer is wrong there.
    EXPECT_EQ(auth(2), 0x6300);
    // authenticate fetches a new challenge each time, so the failed try before does not stand in
    // the way.
    EXPECT_EQ(auth(1), 0x9000);
    ASSERT_EQ(send("00A40000020005").sw, 0x9000);
    EXPECT_EQ(send("00B0000004").data, fromHex("0A0B0C0D"));

    ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
    ASSERT_EQ(send("00A40000020060").sw, 0x9000);
    // The MF's state was gained above but does not reach down into 3F12.
    EXPECT_EQ(send("00B0000001").sw, 0x6982);
    // In 3F12 key 1's answer is wrong and leaves the file closed.
    ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
    EXPECT_EQ(auth(1), 0x6300);
    ASSERT_EQ(send("00A40000020060").sw, 0x9000);
    EXPECT_EQ(send("00B0000001").sw, 0x6982);
}

TEST_F(ExternalAuthTest, RightsOtherThanAuthenticationAreFreeOrNever)
{
    ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
    ASSERT_EQ(send("00A40000020070").sw, 0x9000);
    EXPECT_EQ(send("00B0000002").sw, 0x9000);
    EXPECT_EQ(send("00D6000001CC").sw, 0x9000);
    ASSERT_EQ(send("00A40000020071").sw, 0x9000);
    // Asserted, so that the 6982 below is the FF right refusing and not a missing authentication.
    // 0071 stays selected through it.
    ASSERT_EQ(auth(2), 0x9000);
    EXPECT_EQ(send("00B0000002").sw, 0x6982);
    EXPECT_EQ(send("00D6000001CC").sw, 0x6982);
}

TEST_F(ExternalAuthTest, RefusedAttempts)
{
    ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
    // No challenge at all, and a challenge of the wrong length.
    EXPECT_EQ(send("00820000080102030405060708").sw, 0x6985);
    ASSERT_EQ(send("0084000004").sw, 0x9000);
    EXPECT_EQ(send("00820000080102030405060708").sw, 0x6985);
    // A wrong answer uses the challenge up: the right one cannot follow.
    ASSERT_EQ(send("0084000008").sw, 0x9000);
    EXPECT_EQ(send("00820000080102030405060708").sw, 0x6300);
    EXPECT_EQ(send("00820000080102030405060708").sw, 0x6985);
    // Malformed commands keep the challenge.
    ASSERT_EQ(send("0084000008").sw, 0x9000);
    EXPECT_EQ(send("008200000701020304050607").sw, 0x6700);
    EXPECT_EQ(send("00820100080102030405060708").sw, 0x6A86);
    // 6300 and not 6985 shows that the challenge was still there after the wrong Lc and the wrong
    // P1; this well-formed try then uses it up.
    EXPECT_EQ(send("00820000080102030405060708").sw, 0x6300);
    ASSERT_EQ(send("00A40000020060").sw, 0x9000);
    EXPECT_EQ(send("00B0000001").sw, 0x6982);
}

TEST(ExternalAuthKeys, KeysWithoutOrWithOtherDerivationSettingsRefuse)
{
    keysim::Card bare(stateFrom(kLayout));
    bare.powerOn();
    ASSERT_EQ(keytest::send(bare, "0084000008").sw, 0x9000);
    EXPECT_EQ(keytest::send(bare, "00820000080102030405060708").sw, 0x6A88);

    // A host whose settings differ from the key's is refused.
    auto other = std::make_shared<kq::KeyDerivation>(keysim::standInEncrypt, keysim::standInHash);
    std::string text, error;
    {
        std::ifstream in(KQ_DERIVATION_INI);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const size_t at = text.find("index_step = ");
    ASSERT_NE(at, std::string::npos);
    // Puts a 1 in front of the value already there, so that 5 would become 15. The assertion
    // before it makes sure the line exists, or both settings would be alike.
    text.replace(at, std::string("index_step = ").size(), "index_step = 1");
    ASSERT_TRUE(other->loadText(text, error)) << error;

    keysim::Card card(stateFrom(kLayout));
    card.setDerivation(installedDerivation());
    card.powerOn();
    EXPECT_EQ(authenticate(card, *other, 1), 0x6300);
    // The same card takes the right host next, so the refusal was due to the settings, and one
    // failure does not lock the key.
    EXPECT_EQ(authenticate(card, *installedDerivation(), 1), 0x9000);
}

TEST(ExternalAuthKeys, DefaultAtrAnswersDifferPerSerialAndASetOneStays)
{
    keysim::CardState a, b;
    ASSERT_TRUE(a.setSerial("SIM0001"));
    ASSERT_TRUE(b.setSerial("SIM0002"));
    EXPECT_NE(a.atrAnswer(), b.atrAnswer());
    EXPECT_EQ(a.atrAnswer().size(), 16u);

    // The serial line comes after the answer and must not replace it with a derived one.
    const keysim::CardState set = stateFrom("atr_answer = 0102030405060708\nserial = SIM0003\n");
    EXPECT_EQ(set.atrAnswer(), fromHex("0102030405060708"));

    // The image keeps a derived answer as it was made.
    keysim::CardState reloaded = stateFrom(a.serialise());
    EXPECT_EQ(reloaded.atrAnswer(), a.atrAnswer());
    ASSERT_TRUE(reloaded.setSerial("SIM0009"));
    EXPECT_EQ(reloaded.atrAnswer(), a.atrAnswer());
}

} // namespace

namespace {

keysim::CardState initialisedV34()
{
    std::ifstream in(KQ_V34_INITIALISED);
    EXPECT_TRUE(in.good()) << KQ_V34_INITIALISED;
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    keysim::CardState state = stateFrom(text);
    EXPECT_TRUE(state.setSerial("SIM-V34-0001"));
    return state;
}

TEST(InitialisedV34Key, LayoutOfTheApplicationDf)
{
    keysim::Card card(initialisedV34());
    card.powerOn();
    // protectedTable marks the files whose read is refused until key 2 has authenticated. The
    // sizes add up to 1611 bytes and enter the free-space check at the end, so a changed row moves
    // that figure too.
    const struct
    {
        uint16_t fid;
        size_t size;
        bool protectedTable;
    } files[] = {
        {0x0020, 3, false},   {0x0060, 240, true},  {0x0080, 144, true},  {0x00A0, 216, true},
        {0x0C80, 130, false}, {0x0CA0, 130, false}, {0x0CC0, 130, false}, {0x0CE0, 130, false},
        {0x0D00, 130, false}, {0x0D20, 130, false}, {0x0040, 184, false}, {0x0280, 4, false},
        {0x02C0, 40, false},
    };
    ASSERT_EQ(keytest::send(card, "00A40000023F12").sw, 0x9000);
    for (const auto& f : files) {
        SCOPED_TRACE(kqtest::toHex(std::vector<uint8_t>{uint8_t(f.fid >> 8), uint8_t(f.fid)}));
        std::vector<uint8_t> select = fromHex("00A4000002");
        select.push_back(static_cast<uint8_t>(f.fid >> 8));
        select.push_back(static_cast<uint8_t>(f.fid));
        ASSERT_EQ(keytest::send(card, select).sw, 0x9000);
        // The last byte exists and the one after it does not.
        std::vector<uint8_t> last = fromHex("00B0000001");
        // The offset goes into P1 and P2, high byte first. For 130 bytes the last byte is at 0081
        // and the first one missing at 0082.
        last[2] = static_cast<uint8_t>((f.size - 1) >> 8);
        last[3] = static_cast<uint8_t>(f.size - 1);
        std::vector<uint8_t> beyond = last;
        beyond[3] = static_cast<uint8_t>(f.size);
        beyond[2] = static_cast<uint8_t>(f.size >> 8);
        EXPECT_EQ(keytest::send(card, last).sw, f.protectedTable ? 0x6982 : 0x9000);
        // A refused read says nothing of the size, so the tables are read at full length after
        // authentication in the next test.
        if (!f.protectedTable) {
            EXPECT_EQ(keytest::send(card, beyond).sw, 0x6B00);
        }
    }
    ASSERT_EQ(keytest::send(card, "00A40000020020").sw, 0x9000);
    EXPECT_EQ(keytest::send(card, "00B0000003").data, fromHex("018000"));
    ASSERT_EQ(keytest::send(card, "00A40000020040").sw, 0x9000);
    const Answer info = keytest::send(card, "00B00008 04");
    EXPECT_EQ(info.data, fromHex("4B4D5056")); // the label
    ASSERT_EQ(keytest::send(card, "00A40000020280").sw, 0x9000);
    EXPECT_EQ(keytest::send(card, "00B0000004").data, fromHex("01000000"));
    // File 6 is left to the public key of key pair 5, and no PIN-set time
    // is recorded.
    EXPECT_EQ(keytest::send(card, "00A40000020006").sw, 0x6A82);
    ASSERT_EQ(keytest::send(card, "00A400000202C0").sw, 0x9000);
    EXPECT_EQ(keytest::send(card, "00B0000028").data, std::vector<uint8_t>(40, 0));

    // An initialised, personalised key with 65536 bytes less what the
    // files above hold.
    EXPECT_EQ(keytest::send(card, "8085000001").data, fromHex("01"));
    size_t used = 0;
    for (const auto& f : files)
        used += f.size;
    // 65536 - 1611 = 63925, hex F9B5. It fits two bytes, which is why the upper two of the four
    // are plain zeros.
    const size_t free = 65536 - used;
    EXPECT_EQ(keytest::send(card, "800E000004").data,
              std::vector<uint8_t>({0, 0, static_cast<uint8_t>(free >> 8), static_cast<uint8_t>(free)}));
}

TEST(InitialisedV34Key, DirectoryTablesOpenAfterExternalAuthentication)
{
    keysim::Card card(initialisedV34());
    const auto kd = installedDerivation();
    card.setDerivation(kd);
    card.powerOn();

    ASSERT_EQ(keytest::send(card, "00A40000023F12").sw, 0x9000);
    ASSERT_EQ(keytest::send(card, "00A40000020060").sw, 0x9000);
    EXPECT_EQ(keytest::send(card, "00B00000F0").sw, 0x6982);
    // The host authenticates for the current file's DF (file id 0: key 2).
    ASSERT_EQ(authenticate(card, *kd, 2), 0x9000);
    const Answer attrs = keytest::send(card, "00B00000F0");
    EXPECT_EQ(attrs.sw, 0x9000);
    EXPECT_EQ(attrs.data, std::vector<uint8_t>(240, 0xFF));

    const struct
    {
        const char* fid;
        const char* le;
        size_t size;
    } tables[] = {{"0080", "90", 144}, {"00A0", "D8", 216}};
    // One authentication covers the whole DF, so no table needs its own. The le strings are the
    // sizes in hex: 90 is 144, D8 is 216.
    for (const auto& t : tables) {
        SCOPED_TRACE(t.fid);
        ASSERT_EQ(keytest::send(card, std::string("00A4000002") + t.fid).sw, 0x9000);
        const Answer a = keytest::send(card, std::string("00B00000") + t.le);
        EXPECT_EQ(a.sw, 0x9000);
        EXPECT_EQ(a.data, std::vector<uint8_t>(t.size, 0xFF));
    }
    // Updates are open as well, and persist in the state.
    EXPECT_EQ(keytest::send(card, "00D600000800000C8000820081").sw, 0x9000);
    EXPECT_EQ(keytest::send(card, "00B0000008").data, fromHex("00000C8000820081"));
}

} // namespace
