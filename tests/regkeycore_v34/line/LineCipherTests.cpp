// The ciphers of line protection against published vectors (RC4, CRC-16) and
// against a small scrambler written here from its description; the host's
// and the card's functions against each other.
#include "regkeycore_v34/line/LineCipher.h"
#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace kq::v34::line;
using kqtest::Bytes;
using kqtest::fromHex;

// RFC 6229, the 128-bit key 0x0102030405060708090a0b0c0d0e0f10.
const Bytes kRfcKey = fromHex("0102030405060708090a0b0c0d0e0f10");
// The number in each name is a byte offset into the keystream. Offsets 240 and 256 lie on both
// sides of the first wrap of RC4's 8-bit index, and 4080 and 4096 do the same for the sixteenth.
const Bytes kRfcStream0 = fromHex("9ac7cc9a609d1ef7b2932899cde41b97");
const Bytes kRfcStream16 = fromHex("5248c4959014126a6e8a84f11d1a9e1c");
const Bytes kRfcStream240 = fromHex("065902e4b620f6cc36c8589f66432f2b");
const Bytes kRfcStream256 = fromHex("d39d566bc6bce3010768151549f3873f");
const Bytes kRfcStream4080 = fromHex("ff38265c1642c1abe8d3c2fe5e572bf8");
const Bytes kRfcStream4096 = fromHex("a36a4c301ae8ac13610ccbc12256cacc");

/// The header of a command, for traces.
std::string headerOf(const Bytes& apdu)
{
    // Seven bytes cover the longest header, the extended one with its three length bytes. A
    // shorter command is shown whole.
    return kqtest::toHex(apdu.data(), std::min<size_t>(apdu.size(), 7));
}

/// The first 32 keystream bytes of the RFC key.
Bytes rfcStream()
{
    // Offsets 0 and 16 adjoin, so the two blocks make one run of 32 bytes. The tests that index it
    // stay below that: the longest data part has 20 bytes.
    Bytes s = kRfcStream0;
    s.insert(s.end(), kRfcStream16.begin(), kRfcStream16.end());
    return s;
}

// The range is not checked, so from + count must not pass the end of b.
Bytes slice(const Bytes& b, size_t from, size_t count)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + count));
}

// --- Mode 2 ---------------------------------------------------------------------

TEST(Rc4, KeystreamOfRfc6229InUnevenPieces)
{
    rc4_key_eal3 state;
    prepare_key_eal3(kRfcKey.data(), 16, &state);
    // The indexes stay in the state: pieces of odd sizes give one stream.
    Bytes stream(4112, 0);
    // One round of pieces is 1627 bytes. Two rounds and the first six pieces reach 3881, and the
    // next piece of 1000 is cut to the 231 bytes that remain of 4112. The buffer holds zeros, so
    // enciphering it leaves the bare keystream to compare.
    const size_t pieces[] = {1, 2, 13, 100, 255, 256, 1000};
    size_t at = 0;
    for (size_t n = 0; at < stream.size(); ++n) {
        const size_t len = std::min(pieces[n % std::size(pieces)], stream.size() - at);
        rc4_eal3(stream.data() + at, static_cast<int>(len), &state);
        at += len;
    }
    EXPECT_EQ(slice(stream, 0, 16), kRfcStream0);
    EXPECT_EQ(slice(stream, 16, 16), kRfcStream16);
    EXPECT_EQ(slice(stream, 240, 16), kRfcStream240);
    EXPECT_EQ(slice(stream, 256, 16), kRfcStream256);
    EXPECT_EQ(slice(stream, 4080, 16), kRfcStream4080);
    EXPECT_EQ(slice(stream, 4096, 16), kRfcStream4096);
}

TEST(Rc4, KeyIsAlwaysSixteenBytes)
{
    // The length argument is ignored: a shorter length still takes 16 bytes.
    rc4_key_eal3 state;
    // If the 5 were honoured, the key schedule would repeat five key bytes and the stream would
    // not match the block of the 16-byte key.
    prepare_key_eal3(kRfcKey.data(), 5, &state);
    Bytes stream(16, 0);
    rc4_eal3(stream.data(), 16, &state);
    EXPECT_EQ(stream, kRfcStream0);
}

TEST(CheckCode, Crc16XmodemCheckValue)
{
    // The length passed is 9, so the string's terminating zero stays out of the sum.
    const std::string text = "123456789";
    EXPECT_EQ(CalCheCodeCRC(reinterpret_cast<const unsigned char*>(text.data()), 9), 0x31C3);
}

TEST(ChannelCoding, ClassBytesOfTheKeys)
{
    struct Case {
        unsigned char cla, channel, coded;
    };
    const Case cases[] = {
        {0x00, 0, 0x00}, {0x00, 3, 0x03}, {0x00, 4, 0x40}, {0x00, 5, 0x41}, {0x00, 19, 0x4F},
        {0x0C, 6, 0x6A}, {0x0C, 19, 0x77}, {0x80, 2, 0x82}, {0x80, 4, 0xC0}, {0x84, 5, 0xE1},
        {0x84, 1, 0x85},
    };
    for (const Case& c : cases) {
        // The casts to int make the trace print numbers; an unsigned char would be streamed as a
        // character.
        SCOPED_TRACE(testing::Message() << "class " << int(c.cla) << " line " << int(c.channel));
        EXPECT_EQ(EAL_Encode_CLA(c.cla, c.channel), c.coded);
    }
}

TEST(ChannelCoding, CardDecodesEveryClassAndLine)
{
    // Four classes on twenty lines give 80 pairs. Each must come back from its coded byte, so no
    // two pairs may share one.
    for (unsigned char cla : {0x00, 0x80, 0x84, 0x0C}) {
        for (unsigned char channel = 0; channel < 20; ++channel) {
            SCOPED_TRACE(testing::Message() << "class " << int(cla) << " line " << int(channel));
            // 0xAA is none of the four classes, so a decoder that leaves the output alone fails
            // the comparison below.
            unsigned char plain = 0xAA;
            EXPECT_EQ(EAL_Decode_CLA(EAL_Encode_CLA(cla, channel), &plain), channel);
            EXPECT_EQ(plain, cla);
        }
    }
}

TEST(Mode2Command, ShortCommandRestartsTheKeystreamForItsData)
{
    const Bytes plain = fromHex("00A40400023F00");
    const Bytes ks = rfcStream();
    Bytes wire(plain.size());
    ASSERT_EQ(EAL_Encode_APDU(kRfcKey.data(), 16, 3, plain.data(), 7, wire.data()), 0);
    // The class carries the line and the length byte stays clear, because the receiver needs both
    // before it can decipher. With ks[0] = 0x9A the instruction becomes A4 ^ 9A = 3E, and the
    // first data byte, again under ks[0], becomes 3F ^ 9A = A5.
    const Bytes expected = {0x03,
                            uint8_t(0xA4 ^ ks[0]),
                            uint8_t(0x04 ^ ks[1]),
                            uint8_t(0x00 ^ ks[2]),
                            0x02,
                            uint8_t(0x3F ^ ks[0]),
                            uint8_t(0x00 ^ ks[1])};
    EXPECT_EQ(wire, expected);

    // The same command again gives the same bytes: nothing carries over.
    Bytes again(plain.size());
    EAL_Encode_APDU(kRfcKey.data(), 16, 3, plain.data(), 7, again.data());
    EXPECT_EQ(again, wire);
}

TEST(Mode2Command, ExtendedLengthKeepsItsLengthBytesClear)
{
    // The length bytes say 0x0120, yet only 20 data bytes follow. The call is told the real size
    // of 27, and everything after the seventh byte is expected to be ciphered.
    Bytes plain = fromHex("80D60000000120");
    for (int i = 0; i < 20; ++i)
        plain.push_back(static_cast<uint8_t>(i));
    const Bytes ks = rfcStream();
    Bytes wire(plain.size());
    ASSERT_EQ(EAL_Encode_APDU(kRfcKey.data(), 16, 5, plain.data(), int(plain.size()),
                              wire.data()),
              0);
    EXPECT_EQ(wire[0], 0xC1);
    for (size_t i = 1; i < 4; ++i)
        EXPECT_EQ(wire[i], plain[i] ^ ks[i - 1]) << "header byte " << i;
    EXPECT_EQ(slice(wire, 4, 3), slice(plain, 4, 3));
    // Data starts again at ks[0] here too, as in the short form. In the scrambler of modes 1 and 4
    // extended data goes on from the header instead.
    for (size_t i = 7; i < plain.size(); ++i)
        EXPECT_EQ(wire[i], plain[i] ^ ks[i - 7]) << "data byte " << i;
}

TEST(Mode2Command, UnderFiveBytesOnlyTheClassChanges)
{
    const Bytes plain = fromHex("00840000");
    Bytes wire(plain.size());
    EXPECT_EQ(EAL_Encode_APDU(kRfcKey.data(), 16, 6, plain.data(), 4, wire.data()), -1);
    EXPECT_EQ(wire, fromHex("42840000"));
}

TEST(Mode2Command, InPlace)
{
    Bytes buf = fromHex("00A40400023F00");
    Bytes copy(buf.size());
    // The separate output has to be made first, since the second call overwrites the plain command
    // in buf.
    EAL_Encode_APDU(kRfcKey.data(), 16, 3, buf.data(), 7, copy.data());
    EAL_Encode_APDU(kRfcKey.data(), 16, 3, buf.data(), 7, buf.data());
    EXPECT_EQ(buf, copy);
}

TEST(Mode2Answer, WholeAnswerFromTheFirstKeystreamByte)
{
    const Bytes answer = fromHex("0102030405069000");
    Bytes wire(answer.size());
    // XOR is its own inverse, so the function that deciphers an answer on the host also enciphers
    // one. The status bytes are covered like the rest, and there is no header to restart after.
    EXPECT_EQ(EAL_Decode_APDU(kRfcKey.data(), 16, answer.data(), int(answer.size()),
                              wire.data()),
              0);
    const Bytes ks = rfcStream();
    for (size_t i = 0; i < answer.size(); ++i)
        EXPECT_EQ(wire[i], answer[i] ^ ks[i]) << "byte " << i;
}

// Commands of every shape: short with and without data, a bare header, the
// smallest extended forms and a long extended command.
std::vector<Bytes> sampleCommands()
{
    // The forms with a zero fifth byte differ only in size: at five bytes it is a bare header, at
    // six or seven it opens an extended length. The six-byte form stops inside its length field.
    std::vector<Bytes> out = {
        fromHex("00A40000023F00"), fromHex("0084000008"), fromHex("80EF0300050102030403"),
        fromHex("00B0000000"),     fromHex("00B000000001"), fromHex("00B00000000100"),
    };
    // 0x01F4 is 500, the number of data bytes added below.
    Bytes longExtended = fromHex("80D600000001F4");
    for (int i = 0; i < 500; ++i)
        longExtended.push_back(static_cast<uint8_t>(i * 31));
    out.push_back(longExtended);
    Bytes longShort = fromHex("00D60000FF");
    longShort.resize(5 + 255, 0x5A);
    out.push_back(longShort);
    return out;
}

TEST(Mode2RoundTrip, HostToCardToHostOnEveryLine)
{
    const Bytes key = fromHex("8F1E2D3C4B5A69788796A5B4C3D2E1F0");
    const Bytes answer = fromHex("6F0A8401029000");
    for (unsigned char line = 1; line < 20; ++line) {
        for (const Bytes& plain : sampleCommands()) {
            SCOPED_TRACE(testing::Message() << "line " << int(line) << " "
                                            << headerOf(plain));
            const int len = int(plain.size());
            Bytes wire(plain.size()), card(plain.size());
            ASSERT_EQ(EAL_Encode_APDU(key.data(), 16, line, plain.data(), len, wire.data()), 0);
            EXPECT_NE(wire, plain);
            unsigned char cla = 0;
            ASSERT_EQ(EAL_Decode_CLA(wire[0], &cla), line);
            ASSERT_EQ(EAL_DecodeCommand(key.data(), wire.data(), len, card.data()), 0);
            // The class is decoded on its own and put in place before the comparison, so the byte
            // EAL_DecodeCommand leaves at index 0 is not checked.
            card[0] = cla;
            EXPECT_EQ(card, plain);
        }
        Bytes sent(answer.size()), back(answer.size());
        EAL_Decode_APDU(key.data(), 16, answer.data(), int(answer.size()), sent.data());
        EAL_Decode_APDU(key.data(), 16, sent.data(), int(sent.size()), back.data());
        EXPECT_EQ(back, answer);
    }
}

// --- Modes 1 and 4: the scrambler ----------------------------------------------

/// The scrambler written again from its description.
struct RefScrambler
{
    // Entries are full bytes, while x, y and every index into s are taken modulo 32.
    std::array<int, 32> s{};
    int x = 0;
    int y = 0;

    explicit RefScrambler(const Bytes& key)
    {
        // The start values are not a permutation: i = 16 gives 257 % 256 = 1, the same as i = 0.
        for (int i = 0; i < 32; ++i)
            s[size_t(i)] = (i * i + 1) % 256;
        int j = 0;
        for (size_t i = 0; i < 32; ++i) {
            // The key index wraps, so a short key repeats; an empty key would divide by zero. With
            // a first key byte of A5 the first step gives j = (0 + 1 + 165) % 32 = 6, and s[0]
            // changes places with s[6].
            j = (j + s[i] + key[i % key.size()]) % 32;
            std::swap(s[i], s[size_t(j)]);
        }
    }

    // The table, x and y move on with each byte and stay for the next call, so callers that need
    // the start state again must run a copy.
    Bytes run(Bytes data, bool decipher)
    {
        // The feedback is local, so each call starts with 0. Splitting data over two calls
        // therefore gives other bytes than one call would.
        int f = 0;
        for (uint8_t& b : data) {
            x = (x + 1) % 32;
            const int t = s[size_t(x)];
            y = (y + t + f) % 32;
            s[size_t(x)] = s[size_t(y)];
            s[size_t(y)] = t;
            const int k = s[size_t((s[size_t(x)] + s[size_t(y)]) % 32)];
            // The feedback is the clear byte in both directions, or the two sides would drift
            // apart after the first byte. It is taken before b is overwritten. The key byte k
            // depends only on earlier clear bytes, so the receiver can form it in time.
            const int clear = decipher ? (b ^ k) : b;
            b = static_cast<uint8_t>(b ^ k);
            f = clear;
        }
        return data;
    }

    /// A command: header from this state; data continuing it (extended) or
    /// from this state again (short).
    Bytes command(const Bytes& apdu, bool decipher) const
    {
        if (apdu.size() < 5)
            return apdu;
        // Working on a copy leaves this object at its start state, so each command is scrambled
        // independently of the one before.
        RefScrambler w = *this;
        Bytes out = w.run(slice(apdu, 0, 4), decipher);
        out.insert(out.end(), apdu.begin() + 4, apdu.begin() + 5);
        size_t start = 5;
        if (apdu[4] == 0 && apdu.size() >= 6) {
            start = 7;
            // The length bytes pass in clear. A six-byte command has only one of them, hence the
            // minimum; start is then past the end and no data part follows.
            out.insert(out.end(), apdu.begin() + 5, apdu.begin() + std::min<long>(7, apdu.size()));
        } else {
            w = *this;
        }
        if (apdu.size() > start) {
            const Bytes data = w.run(slice(apdu, start, apdu.size() - start), decipher);
            out.insert(out.end(), data.begin(), data.end());
        }
        return out;
    }
};

// Expectations rather than assertions are used, so one failure lists every entry that differs.
void expectSameState(const _rc4_key_& got, const RefScrambler& ref)
{
    for (size_t i = 0; i < 32; ++i)
        EXPECT_EQ(got.state[i], ref.s[i]) << "S[" << i << "]";
    EXPECT_EQ(got.x, ref.x);
    EXPECT_EQ(got.y, ref.y);
}

// The base key sets up a first state, S1. The line key scrambled under S1 is then the key of the
// second state, S2, which the commands use.
struct ScramblerKeys {
    const char* name;
    Bytes baseKey;
    Bytes lineKey;
};

std::vector<ScramblerKeys> scramblerKeys()
{
    return {
        {"zero line key", fromHex("5A0C1E2F3A4B5C6D7E8F90A1B2C3D4E5"), Bytes(16, 0)},
        {"F71 line key", fromHex("00112233445566778899AABBCCDDEEFF"),
         fromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F")},
        {"all ones", Bytes(16, 0xFF), Bytes(16, 0xFF)},
    };
}

TEST(Scrambler, KeySetupAndBothDirectionsMatchTheDescription)
{
    for (const ScramblerKeys& k : scramblerKeys()) {
        SCOPED_TRACE(k.name);
        _rc4_key_ state;
        prepare_key(k.baseKey.data(), 16, &state);
        RefScrambler ref(k.baseKey);
        expectSameState(state, ref);

        // Two calls on one state: x and y carry over, the feedback does not.
        const Bytes plain = fromHex("00000000FFFFFFFF0123456789ABCDEF00");
        Bytes buf = plain;
        // The cut after 7 bytes falls inside the run of FF. Had the feedback been carried over,
        // the eighth byte would add 255, which is 31 modulo 32, to y instead of 0, and the output
        // would show it.
        rc4(buf.data(), 7, &state, 0);
        rc4(buf.data() + 7, int(buf.size()) - 7, &state, 0);
        Bytes expected = ref.run(slice(plain, 0, 7), false);
        const Bytes rest = ref.run(slice(plain, 7, plain.size() - 7), false);
        expected.insert(expected.end(), rest.begin(), rest.end());
        EXPECT_EQ(buf, expected);
        expectSameState(state, ref);

        // Direction 1 undoes direction 0 from the same starting state.
        _rc4_key_ back;
        prepare_key(k.baseKey.data(), 16, &back);
        // Deciphering must be cut at the same place, because the feedback restarts at each call.
        rc4(buf.data(), 7, &back, 1);
        rc4(buf.data() + 7, int(buf.size()) - 7, &back, 1);
        EXPECT_EQ(buf, plain);
    }
}

TEST(Scrambler, ShortKeyRepeats)
{
    const Bytes key = fromHex("A5C3");
    _rc4_key_ state;
    prepare_key(key.data(), 2, &state);
    expectSameState(state, RefScrambler(key));
}

TEST(Scrambler, DeviceStateFromBaseAndLineKey)
{
    for (const ScramblerKeys& k : scramblerKeys()) {
        SCOPED_TRACE(k.name);
        RefScrambler s1(k.baseKey);
        // run() advances s1 while it scrambles the line key, so s1 cannot be declared const.
        const RefScrambler s2(s1.run(k.lineKey, false));
        _rc4_key_ state;
        ScramblerStateOf(k.baseKey.data(), k.lineKey.data(), &state);
        expectSameState(state, s2);
    }
}

TEST(Scrambler, CommandsAndAnswersMatchTheDescriptionAndRoundTrip)
{
    const std::vector<Bytes> answers = {fromHex("9000"), fromHex("6A82"),
                                        fromHex("0011223344556677889900AABBCCDDEEFF9000")};
    for (const ScramblerKeys& k : scramblerKeys()) {
        _rc4_key_ s2;
        ScramblerStateOf(k.baseKey.data(), k.lineKey.data(), &s2);
        RefScrambler s1(k.baseKey);
        const RefScrambler ref(s1.run(k.lineKey, false));
        for (const Bytes& plain : sampleCommands()) {
            SCOPED_TRACE(testing::Message() << k.name << " " << headerOf(plain));
            const int len = int(plain.size());
            Bytes wire(plain.size()), card(plain.size());
            // The same s2 serves every command and answer of this key. A call that advanced it
            // would break the match with ref, which stays fixed.
            ASSERT_EQ(Encode_APDU_Data(plain.data(), len, s2, wire.data(), 0), 0);
            EXPECT_EQ(wire, ref.command(plain, false));
            ASSERT_EQ(Decode_APDU_Data(wire.data(), len, s2, card.data()), 0);
            EXPECT_EQ(card, plain);
        }
        for (const Bytes& answer : answers) {
            SCOPED_TRACE(testing::Message() << k.name << " answer " << kqtest::toHex(answer));
            const int len = int(answer.size());
            Bytes wire(answer.size()), host(answer.size());
            EncodeAnswerData(answer.data(), len, s2, wire.data());
            RefScrambler w = ref;
            EXPECT_EQ(wire, w.run(answer, false));
            // With a last argument of 1 the bytes are taken as an answer and descrambled in one
            // run with no header split. Two-byte answers therefore give 0, not the 1 that a
            // command under five bytes gives.
            ASSERT_EQ(Encode_APDU_Data(wire.data(), len, s2, host.data(), 1), 0);
            EXPECT_EQ(host, answer);
        }
    }
}

TEST(Scrambler, ExtendedDataContinuesTheHeaderState)
{
    // The same data after a short and after an extended header: the short
    // form restarts, the extended form does not, so the data differ.
    _rc4_key_ s2;
    // The temporary vectors live until the call returns, which is long enough because s2 is filled
    // by then.
    ScramblerStateOf(scramblerKeys()[1].baseKey.data(), scramblerKeys()[1].lineKey.data(), &s2);
    const Bytes data = fromHex("0102030405060708");
    Bytes shortCmd = fromHex("00D6000008");
    shortCmd.insert(shortCmd.end(), data.begin(), data.end());
    Bytes extCmd = fromHex("00D600000000" "08");
    extCmd.insert(extCmd.end(), data.begin(), data.end());
    Bytes shortWire(shortCmd.size()), extWire(extCmd.size());
    Encode_APDU_Data(shortCmd.data(), int(shortCmd.size()), s2, shortWire.data(), 0);
    Encode_APDU_Data(extCmd.data(), int(extCmd.size()), s2, extWire.data(), 0);
    EXPECT_EQ(slice(extWire, 4, 3), fromHex("000008"));
    EXPECT_EQ(slice(shortWire, 0, 4), slice(extWire, 0, 4));
    EXPECT_NE(slice(shortWire, 5, 8), slice(extWire, 7, 8));

    // The short form's data is the data scrambled alone from S2.
    Bytes alone = data;
    // rc4 advances the state it is given, so it gets a copy and s2 stays at its start.
    _rc4_key_ fresh = s2;
    rc4(alone.data(), int(alone.size()), &fresh, 0);
    EXPECT_EQ(slice(shortWire, 5, 8), alone);
}

TEST(Scrambler, CommandUnderFiveBytesGoesUnchanged)
{
    _rc4_key_ s2;
    prepare_key(fromHex("0102").data(), 2, &s2);
    const Bytes plain = fromHex("00840000");
    // The filler 0xEE shows that the bytes are really copied to the output. Unlike mode 2, this
    // coding leaves the class alone and returns 1.
    Bytes wire(plain.size(), 0xEE), card(plain.size(), 0xEE);
    EXPECT_EQ(Encode_APDU_Data(plain.data(), 4, s2, wire.data(), 0), 1);
    EXPECT_EQ(wire, plain);
    EXPECT_EQ(Decode_APDU_Data(plain.data(), 4, s2, card.data()), 1);
    EXPECT_EQ(card, plain);
}

// --- Which commands go in clear ------------------------------------------------

TEST(ApduGoesInClear, PrefixesOfTheLineCommands)
{
    struct Case {
        const char* apdu;
        unsigned long clear;
    };
    // From four bytes on, INS 19 goes in clear, and so does INS EF unless P1 is 03. The last case
    // carries INS 19 but has three bytes, so the length decides before the instruction is looked
    // at.
    const Case cases[] = {
        {"80EF030005", 0},  // release of a line: protected
        {"00EF0305", 0},    // INS EF with P1 03 under any class
        {"80EF020187", 1},  // set line key
        {"80EF000004", 1},  // line request
        {"80EF010087", 1},  // session public key
        {"80EF010180", 1},  // its signature
        {"00190000", 1},    // model query
        {"80190102", 1},    // any other INS 19
        {"84EF0500", 1},    // any other INS EF
        {"00A4040002", 0},
        {"801900", 0},      // under four bytes: protected
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.apdu);
        const Bytes apdu = fromHex(c.apdu);
        EXPECT_EQ(ApduGoesInClear(apdu.data(), apdu.size()), c.clear);
    }
}

} // namespace
