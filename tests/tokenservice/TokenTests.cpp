/*
 * Drives CToken through a simulated PC/SC layer and a hand-moved clock, so that exclusive use,
 * grace periods and idle time are checked without hardware or real waiting. The fixture
 * establishes one context; its helper plugs a key, builds a token on it and connects as kA. Tests
 * then call the token and compare return codes, and some also look at what the fake recorded, such
 * as the protocol or the commands sent. Time moves by TestClock::advance, so many results depend
 * on the advances made before a call.
 */
#include "tokenservice/Token.h"

#include "tests/tokenservice/FakePcsc.h"
#include "tokenservice/KQKLog.h"
#include "tests/tokenservice/TestSupport.h"

#include <gtest/gtest.h>

namespace {

using tstest::Bytes;
using tstest::FakeKey;
using tstest::FakePcsc;
using tstest::TestClock;

constexpr ConnectionId kA = 0x1111;
constexpr ConnectionId kB = 0x2222;

class TokenTest : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, so no test works with an invalid
    // context.
    void SetUp() override { ASSERT_EQ(SCARD_S_SUCCESS, pcsc.EstablishContext(SCARD_SCOPE_SYSTEM, &context)); }

    /// A connected key in reader 1 (a fresh one each time).
    std::unique_ptr<CToken> connected(FakeKey key = FakeKey())
    {
        // Emptying the reader first lets one test call this repeatedly, with each new key
        // replacing the last one.
        pcsc.unplug(reader);
        pcsc.plug(reader, std::move(key));
        auto token = std::make_unique<CToken>(reader, 0x20000010, pcsc, log, TestClock::read);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has
        // to return the token. A failed Connect is therefore reported, but the test goes on.
        EXPECT_EQ(KQK_OK, token->Connect(context, kA));
        return token;
    }

    // Sends one fixed SELECT command and drops the answer, so that the result depends just on the
    // caller and on the state of token and key.
    unsigned long transmit(CToken& token, ConnectionId caller)
    {
        const uint8_t select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
        uint8_t answer[KQK_MAX_APDU_ANSWER];
        uint32_t len = 0;
        return token.TransmitAPDU(caller, select, sizeof select, answer, &len);
    }

    // The tokens are locals of the test bodies, so they are destroyed before these members that
    // they were built with.
    FakePcsc pcsc;
    CKQKLog log;
    SCARDCONTEXT context = 0;
    const std::string reader = tstest::keyReader(1);
};

TEST_F(TokenTest, ExclusiveUseWithGrace)
{
    auto token = connected();
    enum Op { Begin, End, ForceEnd, Transmit, Wait };
    // Wait reads only arg, in milliseconds; the other steps read only who and expected.
    struct Step { Op op; ConnectionId who; uint64_t arg; unsigned long expected; };
    struct Case { const char* name; std::vector<Step> steps; };
    // The grace includes its 300th millisecond: in the first case B is still refused after 300 ms
    // and admitted after 301. In the nesting case 1000 ms do not help B, since one of two begins
    // is still open and the grace starts with the second end. While A owns the key, even 5000 ms
    // change nothing.
    const Case cases[] = {
        {"others wait 300 ms after the owner's release; the owner goes on",
         {{Begin, kA, 0, KQK_OK}, {Begin, kB, 0, KQK_ERR_TOKEN_BUSY}, {End, kA, 0, KQK_OK},
          {Begin, kB, 0, KQK_ERR_TOKEN_BUSY}, {Wait, 0, 300, 0}, {Transmit, kB, 0, KQK_ERR_TOKEN_BUSY},
          {Begin, kA, 0, KQK_OK}, {End, kA, 0, KQK_OK}, {Wait, 0, 301, 0}, {Begin, kB, 0, KQK_OK}}},
        {"nesting: two begins need two ends",
         {{Begin, kA, 0, KQK_OK}, {Begin, kA, 0, KQK_OK}, {End, kA, 0, KQK_OK}, {Wait, 0, 1000, 0},
          {Begin, kB, 0, KQK_ERR_TOKEN_BUSY}, {End, kA, 0, KQK_OK}, {Wait, 0, 301, 0},
          {Begin, kB, 0, KQK_OK}}},
        {"a forced end frees the key at any depth",
         {{Begin, kA, 0, KQK_OK}, {Begin, kA, 0, KQK_OK}, {Begin, kA, 0, KQK_OK}, {ForceEnd, kA, 0, KQK_OK},
          {Wait, 0, 301, 0}, {Begin, kB, 0, KQK_OK}}},
        {"a forced end by another connection is refused",
         {{Begin, kA, 0, KQK_OK}, {ForceEnd, kB, 0, KQK_ERR_TOKEN_BUSY}, {End, kB, 0, KQK_ERR_TOKEN_BUSY},
          {Wait, 0, 5000, 0}, {Transmit, kB, 0, KQK_ERR_TOKEN_BUSY}, {Transmit, kA, 0, KQK_OK}}},
        {"nobody owns the key and the grace is over: transmit needs no transaction",
         {{Wait, 0, 301, 0}, {Transmit, kB, 0, KQK_OK}, {Transmit, kA, 0, KQK_OK}}},
        {"an end without a transaction restarts the grace for the last owner",
         {{Begin, kA, 0, KQK_OK}, {End, kA, 0, KQK_OK}, {Wait, 0, 301, 0}, {End, kB, 0, KQK_OK},
          {Transmit, kB, 0, KQK_ERR_TOKEN_BUSY}, {Transmit, kA, 0, KQK_OK}}},
    };
    for (const Case& c : cases) {
        // Owner, depth and grace would otherwise leak from one case into the next. The clock is
        // not set back, which is harmless because the steps count in relative waits.
        token = connected();  // fresh exclusive-use state
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(i + 1));
            switch (s.op) {
            case Begin: EXPECT_EQ(s.expected, token->BeginTransaction(s.who)); break;
            case End: EXPECT_EQ(s.expected, token->EndTransaction(s.who, false)); break;
            case ForceEnd: EXPECT_EQ(s.expected, token->EndTransaction(s.who, true)); break;
            case Transmit: EXPECT_EQ(s.expected, transmit(*token, s.who)); break;
            case Wait: TestClock::advance(s.arg); break;
            }
        }
    }
}

TEST_F(TokenTest, TransmitResults)
{
    auto token = connected();
    // Past the 300 ms grace, a transmit needs no transaction.
    TestClock::advance(301);
    EXPECT_EQ(KQK_OK, transmit(*token, kA));
    EXPECT_EQ(DWORD(SCARD_PROTOCOL_T1), pcsc.lastSendProtocol(reader));

    // Each fault is switched off before the next is switched on, so that every KQK_ERR_DEVICE has
    // a single cause.
    pcsc.shortAnswers(reader, true);
    EXPECT_EQ(KQK_ERR_DEVICE, transmit(*token, kA)) << "an answer under 2 bytes";
    pcsc.shortAnswers(reader, false);
    pcsc.failTransmit(reader, true);
    EXPECT_EQ(KQK_ERR_DEVICE, transmit(*token, kA));
    pcsc.failTransmit(reader, false);

    // Once disconnected, the token refuses a second disconnect and any transmit with the same
    // code, and the fake has no card left open.
    EXPECT_EQ(KQK_OK, token->Disconnect());
    EXPECT_EQ(KQK_ERR_INVALID_TOKEN, token->Disconnect());
    EXPECT_EQ(KQK_ERR_INVALID_TOKEN, transmit(*token, kA));
    EXPECT_EQ(0u, pcsc.openCards());
}

TEST_F(TokenTest, T0KeysGetTheT0ControlInformation)
{
    FakeKey key;
    // Only the protocol differs from the first check in TransmitResults, so a token that used a
    // fixed protocol would fail one of the two tests.
    key.protocol = SCARD_PROTOCOL_T0;
    auto token = connected(key);
    TestClock::advance(301);
    EXPECT_EQ(KQK_OK, transmit(*token, kA));
    EXPECT_EQ(DWORD(SCARD_PROTOCOL_T0), pcsc.lastSendProtocol(reader));
}

TEST_F(TokenTest, IdentityFromModelAndAtrAnswer)
{
    FakeKey plain;
    // The explicit length 15 keeps the NUL and "tail" in the string; without it the constructor
    // would stop after "G1". The octet 0x0a must come out as "0A", padded and in upper case.
    plain.model = std::string("KQKMPV1 G1\0tail", 15);
    plain.atrAnswer = {0x3B, 0x0a, 0xFF};
    EXPECT_EQ("KQKMPV1 G1_3B0AFF", connected(plain)->getIdentity()) << "model up to its NUL, then the hex";

    FakeKey pending;
    pending.model = "KQKMPV3";
    pending.modelPending = true;
    EXPECT_EQ("KQKMPV3_3B9F958131FE9F00", connected(pending)->getIdentity());
    const std::vector<Bytes> sent = pcsc.commands(reader);
    // Guards the index below, which would wrap around with fewer than two commands.
    ASSERT_GE(sent.size(), 2u);
    // 0x07 is the length of the seven-character model "KQKMPV3". The command is last but one
    // because one more follows the reading of the model.
    EXPECT_EQ((Bytes{0x00, 0xC0, 0x00, 0x00, 0x07}), sent[sent.size() - 2]) << "GET RESPONSE with the pending length";

    FakeKey noAnswer;
    noAnswer.atrAnswerFails = true;
    EXPECT_EQ("KQKMPV3 V3.4 USB Key", connected(noAnswer)->getIdentity()) << "no \"_\" without the answer";

    FakeKey longAnswer;
    // Of the 300 octets 255 are used, at two digits each: with the 20 characters of the default
    // model and the "_" that makes 20 + 1 + 510 = 531.
    longAnswer.atrAnswer.assign(300, 0xAB);
    EXPECT_EQ(longAnswer.model.size() + 1 + 2 * 255, connected(longAnswer)->getIdentity().size());
}

TEST_F(TokenTest, RefusedConnection)
{
    // The connected() helper cannot serve here, as it expects Connect to succeed. The later
    // Disconnect shows that a refused Connect leaves nothing to close.
    FakeKey key;
    key.refuseConnect = true;
    pcsc.unplug(reader);
    pcsc.plug(reader, key);
    CToken token(reader, 0x20000010, pcsc, log, TestClock::read);
    EXPECT_EQ(KQK_ERR_DEVICE, token.Connect(context, kA));
    EXPECT_EQ(KQK_ERR_INVALID_TOKEN, token.Disconnect());
}

TEST_F(TokenTest, ConnectionCountsAndIdleTime)
{
    auto token = connected();
    EXPECT_EQ(TestClock::read(), token->GetIdleSince()) << "idle from creation";

    // The total goes from 3 to 2 to 1 as A's two connections end. A third disconnect of A must not
    // take away B's, so it stays at 1. An idle time of 0 means that the token is in use.
    token->ClientConnect(kA);
    token->ClientConnect(kA);
    token->ClientConnect(kB);
    EXPECT_EQ(3u, token->GetCurConnects());
    EXPECT_EQ(0u, token->GetIdleSince());

    token->ClientDisconnect(kA, false);
    EXPECT_EQ(2u, token->GetCurConnects());
    token->ClientDisconnect(kA, true);
    EXPECT_EQ(1u, token->GetCurConnects());
    token->ClientDisconnect(kA, false);  // nothing left of A
    EXPECT_EQ(1u, token->GetCurConnects());
    EXPECT_EQ(0u, token->GetIdleSince());

    // Moves the clock off the creation time, so that the new idle start can be told from the old
    // one.
    TestClock::advance(50);
    token->ClientDisconnect(kB, false);
    EXPECT_EQ(0u, token->GetCurConnects());
    EXPECT_EQ(TestClock::read(), token->GetIdleSince());

    TestClock::advance(50);
    token->ClientDisconnect(kA, true);
    EXPECT_EQ(TestClock::read(), token->GetIdleSince()) << "every ended connection restarts the idle time";
}

TEST_F(TokenTest, TradeSignCounter)
{
    auto token = connected();
    // Preset to 9 so that the zeros below must have been written by the call.
    uint8_t on = 9;
    uint64_t count = 9;
    token->GetTradeSignPINCount(&on, &count);
    EXPECT_EQ(0, on);
    EXPECT_EQ(0u, count);
    EXPECT_EQ(KQK_ERR_TSPC_DISABLED, token->IncrementTradeSignPINCount(&count));

    token->EnableTradeSignPINCounter(true);
    EXPECT_EQ(KQK_OK, token->IncrementTradeSignPINCount(&count));
    EXPECT_EQ(KQK_OK, token->IncrementTradeSignPINCount(&count));
    EXPECT_EQ(2u, count);
    // Enabling a counter that is already on also resets it, here from 2 to 0.
    token->EnableTradeSignPINCounter(true);
    token->GetTradeSignPINCount(&on, &count);
    EXPECT_EQ(1, on);
    EXPECT_EQ(0u, count) << "switching restarts the count";

    // Starts one below the limit instead of counting up to it: the first increment reaches
    // 0xFFFFFFFF, the second is refused and leaves the value as it is.
    CTokenTestAccess::setTradeSignCount(*token, 0xFFFFFFFEu);
    EXPECT_EQ(KQK_OK, token->IncrementTradeSignPINCount(&count));
    EXPECT_EQ(0xFFFFFFFFu, count);
    EXPECT_EQ(KQK_ERR_TSPC_LIMIT, token->IncrementTradeSignPINCount(&count));
    EXPECT_EQ(0xFFFFFFFFu, count) << "the count stays at the limit";

    token->EnableTradeSignPINCounter(false);
    // A value other than 0 shows that the refused increment still writes 0.
    count = 7;
    EXPECT_EQ(KQK_ERR_TSPC_DISABLED, token->IncrementTradeSignPINCount(&count));
    EXPECT_EQ(0u, count);
}

} // namespace
