// A display key's trades: the host sends the trade, the key shows it and
// signs it only when its owner (here the test's scripted button) confirms.
// Signatures are checked with the openssl command-line tool.
#include "keysim/ControlCommand.h"
#include "keysim/SettingsParser.h"
#include "keysim/StateFile.h"
#include "platform/kqalg/Sm2.h"
#include "tests/keysim/OpensslShell.h"

#include <memory>
#include <string>

namespace {

using keytest::Answer;
using keytest::concat;
using keytest::slice;
using kqtest::Bytes;
using kqtest::fromHex;

const char kSmallBlockDisplay[] = "Q09N09 V3.4 USB Key";      // 128-byte blocks
const char kBigBlockDisplay[] = "KQKMPV3 q09n09 V3.4 USB Key"; // 1984-byte blocks
const char kPlainKey[] = "KQKMPV3 V3.4 USB Key";

constexpr uint8_t kRsa1024Id = 1;
constexpr uint8_t kRsa2048Id = 3;
constexpr uint8_t kSm2Id = 5;

const Bytes kPoll = fromHex("802A9EEE03090100");

Bytes be(uint32_t v, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

Bytes tradeText(size_t n)
{
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><stream><amount>";
    while (s.size() < n)
        s += static_cast<char>('0' + s.size() % 10);
    s.resize(n);
    return Bytes(s.begin(), s.end());
}

/// Header command of a UTF-8 trade of @p total bytes in blocks of @p size.
Bytes header(uint8_t id, uint8_t code, size_t total, size_t size)
{
    const auto blocks = static_cast<uint32_t>((total + size - 1) / size);
    return concat({fromHex("802A9EEE0D060B"), {id, code, 0x01, 0x2C}, be(blocks, 2), be(static_cast<uint32_t>(total), 4),
                   {0x01}});
}

/// Block command @p number with @p block, in the form of @p size.
Bytes blockCommand(size_t size, uint16_t number, const Bytes& block)
{
    const Bytes head = size == 128 ? concat({{0x08, static_cast<uint8_t>(block.size() + 2)}, be(number, 2)})
                                   : concat({{0x08}, be(static_cast<uint32_t>(block.size() + 2), 2), be(number, 2)});
    const Bytes data = concat({head, block});
    if (data.size() < 256)
        return concat({fromHex("802A9EEE"), {static_cast<uint8_t>(data.size())}, data});
    return keytest::extended("802A9EEE", data);
}

class KeySimTradeTest : public ::testing::Test
{
protected:
    /// A powered key with model @p model, the user PIN verified and the
    /// three key pairs generated.
    void makeKey(const std::string& model)
    {
        keysim::CardState state;
        std::string error;
        ASSERT_TRUE(keysim::SettingsParser::parse("model = " + model + "\nuser_pin = 123456\ndf = 3F00/3F12\n",
                                                  state, error))
            << error;
        m_card = std::make_unique<keysim::Card>(std::move(state));
        m_card->powerOn();
        ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
        keytest::verifyUserPin(*m_card, "123456");
        ASSERT_EQ(send("80CE00010106").sw, 0x9000);
        ASSERT_EQ(send("80CE01030106").sw, 0x9000);
        ASSERT_EQ(send("804E00050106").sw, 0x9000);
    }

    Answer send(const Bytes& cmd) { return keytest::send(*m_card, cmd); }
    Answer send(const std::string& hex) { return keytest::send(*m_card, hex); }

    Bytes publicFile(uint8_t id)
    {
        EXPECT_EQ(send(Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, static_cast<uint8_t>(id + 1)}).sw, 0x9000);
        return send(keytest::extended("00B00000", {}, 300)).data;
    }

    /// The trade as the host builds it: SM2 trades carry Z first.
    Bytes trade(uint8_t id, const Bytes& text)
    {
        if (id != kSm2Id)
            return text;
        const Bytes f = publicFile(id);
        Bytes z(32);
        EXPECT_TRUE(kq::alg::sm2Za(f.data() + 2, f.data() + 36, z.data()));
        return concat({z, text});
    }

    /// Header and all blocks; the status word of the first refusal, or of
    /// the last block.
    uint16_t sendTrade(uint8_t id, uint8_t code, const Bytes& t, size_t size)
    {
        const Answer h = send(header(id, code, t.size(), size));
        if (h.sw != 0x9000)
            return h.sw;
        uint16_t sw = 0x9000;
        for (size_t at = 0, n = 1; at < t.size() && sw == 0x9000; at += size, ++n)
            sw = send(blockCommand(size, static_cast<uint16_t>(n), slice(t, at, std::min(size, t.size() - at)))).sw;
        return sw;
    }

    keytest::Shell m_shell;
    std::unique_ptr<keysim::Card> m_card;
};

TEST_F(KeySimTradeTest, ConfirmedTradeIsShownAndSignedOverTheWholeTrade)
{
    const struct
    {
        const char* model;
        size_t size;
        uint8_t id, code;
        const char* hash;
        size_t textBytes;
    } rows[] = {
        {kSmallBlockDisplay, 128, kRsa1024Id, 1, "sha256", 300},   // three blocks, the last short
        {kSmallBlockDisplay, 128, kRsa1024Id, 3, "md5", 128},      // exactly one block
        {kSmallBlockDisplay, 128, kRsa2048Id, 13, "sha512", 129},  // one byte into a second block
        {kSmallBlockDisplay, 128, kSm2Id, 7, "sm3", 100},          // 132 bytes with Z
        {kBigBlockDisplay, 1984, kRsa2048Id, 5, "sha1", 2000},     // extended-length blocks
        {kBigBlockDisplay, 1984, kSm2Id, 7, "sm3", 1984},          // Z pushes 32 bytes into block 2
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.model) + " code " + std::to_string(r.code) + ", " + std::to_string(r.textBytes));
        makeKey(r.model);
        const Bytes text = tradeText(r.textBytes);
        const Bytes t = trade(r.id, text);
        EXPECT_EQ(m_card->display().phase, keysim::TradeSession::Phase::Idle);
        ASSERT_EQ(send(header(r.id, r.code, t.size(), r.size)).sw, 0x9000);
        for (size_t at = 0, n = 1; at < t.size(); at += r.size, ++n) {
            EXPECT_EQ(m_card->display().phase, keysim::TradeSession::Phase::Receiving);
            ASSERT_EQ(send(blockCommand(r.size, static_cast<uint16_t>(n),
                                        slice(t, at, std::min(r.size, t.size() - at))))
                          .sw,
                      0x9000);
        }
        const keysim::TradeSession::View shown = m_card->display();
        EXPECT_EQ(shown.phase, keysim::TradeSession::Phase::Waiting);
        EXPECT_EQ(shown.text, std::string(text.begin(), text.end()));
        EXPECT_TRUE(shown.utf8);

        EXPECT_EQ(send(kPoll).sw, 0xD100);
        EXPECT_EQ(send(kPoll).sw, 0xD100);
        ASSERT_TRUE(m_card->pressButton(keysim::Button::Confirm));
        const Answer sig = send(kPoll);
        ASSERT_EQ(sig.sw, 0x9000);
        const bool sm2 = r.id == kSm2Id;
        const Bytes f = publicFile(r.id);
        EXPECT_TRUE(m_shell.verifies(sm2, sm2 ? keytest::sm2PublicDer(f) : keytest::rsaPublicDer(f), r.hash, text,
                                     sig.data))
            << m_shell.text("out.txt");

        // The trade is over: nothing to poll, nothing on the display.
        EXPECT_EQ(send(kPoll).sw, 0x6985);
        EXPECT_EQ(m_card->display().phase, keysim::TradeSession::Phase::Idle);
        EXPECT_TRUE(m_card->display().text.empty());
    }
}

TEST_F(KeySimTradeTest, OwnersAnswerDecidesThePoll)
{
    makeKey(kSmallBlockDisplay);
    const Bytes t = tradeText(60);

    // Refused or ignored on the key: the trade ends without a signature.
    const struct
    {
        keysim::Button button;
        uint16_t sw;
    } endings[] = {{keysim::Button::Cancel, 0xD102}, {keysim::Button::Timeout, 0xD107}};
    for (const auto& e : endings) {
        SCOPED_TRACE(e.sw);
        ASSERT_EQ(sendTrade(kRsa1024Id, 1, t, 128), 0x9000);
        EXPECT_EQ(send(kPoll).sw, 0xD100);
        m_card->pressButton(e.button);
        EXPECT_EQ(send(kPoll).sw, e.sw);
        EXPECT_EQ(send(kPoll).sw, 0x6985);
    }

    // A press made before the trade arrives waits for it; a busy key
    // answers D105 after the confirmation and then signs.
    m_card->pressButton(keysim::Button::Confirm);
    m_card->setTradeBusy(2);
    const Answer header1 = send(header(kRsa1024Id, 1, 200, 128));
    ASSERT_EQ(header1.sw, 0x9000);
    ASSERT_EQ(send(blockCommand(128, 1, tradeText(128))).sw, 0x9000);
    EXPECT_EQ(send(kPoll).sw, 0x6985) << "a poll before the last block";
    ASSERT_EQ(send(blockCommand(128, 2, slice(tradeText(200), 128, 72))).sw, 0x9000);
    EXPECT_EQ(send(kPoll).sw, 0xD105);
    EXPECT_EQ(send(kPoll).sw, 0xD105);
    const Answer sig = send(kPoll);
    EXPECT_EQ(sig.sw, 0x9000);
    EXPECT_EQ(sig.data.size(), 128u);

    // The press was used: the next trade waits again.
    ASSERT_EQ(sendTrade(kRsa1024Id, 1, t, 128), 0x9000);
    EXPECT_EQ(send(kPoll).sw, 0xD100);

    // Losing power ends the trade on the display but not the script.
    m_card->pressButton(keysim::Button::Cancel);
    m_card->powerOn();
    EXPECT_EQ(m_card->display().phase, keysim::TradeSession::Phase::Idle);
    EXPECT_EQ(send(kPoll).sw, 0x6985);
    keytest::verifyUserPin(*m_card, "123456");
    ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
    ASSERT_EQ(sendTrade(kRsa1024Id, 1, t, 128), 0x9000);
    EXPECT_EQ(send(kPoll).sw, 0xD102);
}

TEST_F(KeySimTradeTest, MalformedOrUnfittingTradesAreRefused)
{
    makeKey(kSmallBlockDisplay);
    const Bytes t = tradeText(200);
    const struct
    {
        const char* name;
        Bytes cmd;
        uint16_t sw;
    } headers[] = {
        {"wrong P1 P2", concat({fromHex("802A9EEF"), slice(header(kRsa1024Id, 1, 200, 128), 4, 14)}), 0x6A86},
        {"no key under the id", header(7, 1, 200, 128), 0x6A82},
        {"RSA-2048 code on an RSA-1024 key", header(kRsa1024Id, 4, 200, 128), 0x6A80},
        {"RSA-1024 code on an RSA-2048 key", header(kRsa2048Id, 1, 200, 128), 0x6A80},
        {"SHA-256 code on an SM2 key", header(kSm2Id, 4, 200, 128), 0x6A80},
        {"SM2 trade without room for Z", header(kSm2Id, 7, 32, 128), 0x6A80},
        {"block count does not match the length", fromHex("802A9EEE0D060B0101012C0001000000C801"), 0x6A80},
        {"longer than the key holds", header(kRsa1024Id, 1, 2 * 1024 * 1024, 1984), 0x6A84},
        {"short header", fromHex("802A9EEE0C060B0101012C0002000000C8"), 0x6700},
        {"unknown step", fromHex("802A9EEE03070100"), 0x6A80},
        {"block before any header", blockCommand(128, 1, slice(t, 0, 128)), 0x6985},
        {"poll before any header", kPoll, 0x6985},
    };
    for (const auto& h : headers) {
        SCOPED_TRACE(h.name);
        EXPECT_EQ(send(h.cmd).sw, h.sw);
    }

    // Blocks must come in order, each full but the last.
    ASSERT_EQ(send(header(kRsa1024Id, 1, t.size(), 128)).sw, 0x9000);
    EXPECT_EQ(send(blockCommand(128, 2, slice(t, 0, 128))).sw, 0x6985);
    EXPECT_EQ(send(blockCommand(128, 1, slice(t, 0, 100))).sw, 0x6700);
    Bytes badLength = blockCommand(128, 1, slice(t, 0, 128));
    badLength[6] = 129;
    EXPECT_EQ(send(badLength).sw, 0x6700);
    ASSERT_EQ(send(blockCommand(128, 1, slice(t, 0, 128))).sw, 0x9000);
    EXPECT_EQ(send(blockCommand(128, 2, slice(t, 128, 71))).sw, 0x6700);
    EXPECT_EQ(send(blockCommand(128, 2, slice(t, 128, 72))).sw, 0x9000);
    EXPECT_EQ(send(blockCommand(128, 3, slice(t, 0, 1))).sw, 0x6985);

    // An SM2 trade whose Z belongs to another key is not shown.
    Bytes foreign = trade(kSm2Id, t);
    foreign[5] ^= 1;
    EXPECT_EQ(sendTrade(kSm2Id, 7, foreign, 128), 0x6A80);
    EXPECT_EQ(m_card->display().phase, keysim::TradeSession::Phase::Idle);

    // A header that counts blocks of the other size is refused.
    EXPECT_EQ(sendTrade(kRsa1024Id, 1, t, 1984), 0x6A80);

    // Without the user PIN no trade starts.
    m_card->powerOn();
    ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
    EXPECT_EQ(send(header(kRsa1024Id, 1, 200, 128)).sw, 0x6982);
}

TEST_F(KeySimTradeTest, DisplayKeySettingsFileTakesBigBlockTrades)
{
    keysim::CardState state;
    std::string error;
    ASSERT_TRUE(keysim::StateFile::read(KQ_V34_DISPLAY, state, error)) << error;
    m_card = std::make_unique<keysim::Card>(std::move(state));
    m_card->powerOn();
    ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
    keytest::verifyUserPin(*m_card, "123456");
    ASSERT_EQ(send("80CE01030106").sw, 0x9000);
    const Bytes t = tradeText(1985);
    ASSERT_EQ(sendTrade(kRsa2048Id, 4, t, 1984), 0x9000);
    EXPECT_EQ(m_card->display().text, std::string(t.begin(), t.end()));
}

TEST_F(KeySimTradeTest, KeyWithoutDisplayKnowsNoTradeCommand)
{
    makeKey(kPlainKey);
    for (const Bytes& cmd : {header(kRsa1024Id, 4, 200, 1984), kPoll, fromHex("802A9EEE030A0102")})
        EXPECT_EQ(send(cmd).sw, 0x6D00);
    EXPECT_FALSE(m_card->pressButton(keysim::Button::Confirm));
    EXPECT_EQ(keysim::ControlCommand::execute(*m_card, "button confirm"), "error not a display key");
    EXPECT_EQ(keysim::ControlCommand::execute(*m_card, "display"), "ok idle");
}

TEST_F(KeySimTradeTest, ControlLinesShowTheDisplayAndPressButtons)
{
    makeKey(kSmallBlockDisplay);
    EXPECT_EQ(send("802A9EEE030A0103").sw, 0x9000);
    EXPECT_EQ(m_card->display().language, 3);
    EXPECT_EQ(send("802A9EEE030A0104").sw, 0x6A80);

    const std::string text = "<?xml?><stream>\xE4\xB8\xAD \"1\"</stream>";
    const Bytes t(text.begin(), text.end());
    ASSERT_EQ(send(header(kRsa1024Id, 1, t.size(), 128)).sw, 0x9000);
    EXPECT_EQ(keysim::ControlCommand::execute(*m_card, "display"), "ok receiving");
    ASSERT_EQ(send(blockCommand(128, 1, t)).sw, 0x9000);
    EXPECT_EQ(keysim::ControlCommand::execute(*m_card, "display"),
              "ok waiting \"<?xml?><stream>\\xE4\\xB8\\xAD \\\"1\\\"</stream>\"");

    const struct
    {
        const char* line;
        const char* answer;
    } errors[] = {
        {"button", "error button needs confirm, cancel or timeout"},
        {"button push", "error button needs confirm, cancel or timeout"},
        {"trade busy x", "error count must be 0..1000000"},
        {"trade", "error trade needs busy [N]"},
        {"display now", "error display takes no arguments"},
    };
    for (const auto& e : errors)
        EXPECT_EQ(keysim::ControlCommand::execute(*m_card, e.line), e.answer) << e.line;

    EXPECT_EQ(keysim::ControlCommand::execute(*m_card, "trade busy"), "ok");
    EXPECT_EQ(keysim::ControlCommand::execute(*m_card, "button confirm"), "ok");
    EXPECT_EQ(send(kPoll).sw, 0xD105);
    EXPECT_EQ(send(kPoll).sw, 0x9000);
    EXPECT_EQ(keysim::ControlCommand::execute(*m_card, "display"), "ok idle");
}

} // namespace
