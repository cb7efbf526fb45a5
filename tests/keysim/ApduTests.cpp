/*
 * Checks how card commands are split into their parts and how a byte stream is cut into
 * length-prefixed frames. A table of hex commands goes through Apdu::parse, and the fields are
 * compared only where parsing must succeed. The frame test drives one decoder by hand in the order
 * it needs: write at space(), report the count with advance(), take the payload once ready()
 * holds, and reset() before the next frame.
 */
#include "keysim/Apdu.h"
#include "keysim/FrameDecoder.h"
#include "tests/keysim/KeyTestSupport.h"

#include <gtest/gtest.h>

namespace {

using kqtest::fromHex;

// The fields after ok are read only when ok is true. ne is the decoded answer length, not the raw
// byte: Le 00 gives 256, and a command without Le gives 0.
struct ParseRow
{
    const char* name;
    const char* cmd;
    bool ok;
    size_t dataLen;
    bool hasLe;
    size_t ne;
    bool extended;
};

// ISO 7816-4 cases 1-4 in short and extended form, and lengths that do not
// fit the command's own Lc.
const ParseRow kParseRows[] = {
    {"case1", "00A40000", true, 0, false, 0, false},
    {"case2 short Le 00 is 256", "0084000000", true, 0, true, 256, false},
    {"case2 short", "0084000008", true, 0, true, 8, false},
    {"case3 short", "00A40000023F00", true, 2, false, 0, false},
    {"case4 short", "00A40000023F0000", true, 2, true, 256, false},
    {"case2 extended", "00840000000800", true, 0, true, 2048, true},
    {"case2 extended Le 0000 is 65536", "00840000000000", true, 0, true, 65536, true},
    {"case3 extended", "00D60000000003010203", true, 3, false, 0, true},
    {"case4 extended", "00D6000000000301020300FF", true, 3, true, 255, true},
    {"too short", "00A400", false, 0, false, 0, false},
    {"short Lc longer than data", "00A40000053F00", false, 0, false, 0, false},
    {"short Lc shorter than data", "00A40000013F00AA", false, 0, false, 0, false},
    {"extended with one length byte", "00B0000000AB", false, 0, false, 0, false},
    {"extended Lc 0000 with body", "00D60000000000AA", false, 0, false, 0, false},
    {"extended Lc longer than data", "00D6000000000501", false, 0, false, 0, false},
};

TEST(KeySimApduTest, ParsesEveryCaseAndRefusesBadLengths)
{
    for (const auto& row : kParseRows) {
        SCOPED_TRACE(row.name);
        const std::vector<uint8_t> raw = fromHex(row.cmd);
        keysim::Apdu a;
        // Fatal on a mismatch, so the fields of a command that was wrongly refused are never
        // compared.
        ASSERT_EQ(keysim::Apdu::parse(raw.data(), raw.size(), a), row.ok);
        if (!row.ok)
            continue;
        EXPECT_EQ(a.data().size(), row.dataLen);
        EXPECT_EQ(a.hasLe(), row.hasLe);
        EXPECT_EQ(a.ne(), row.ne);
        EXPECT_EQ(a.extended(), row.extended);
    }
}

TEST(KeySimFrameTest, AssemblesFramesFromPiecesAndNeverReadsPastOne)
{
    keysim::FrameDecoder d;
    const std::vector<uint8_t> wire = {0x00, 0x05, 0x00, 0xA4, 0x00, 0x00, 0x00};
    // one byte at a time, as a slow peer would deliver it
    for (size_t i = 0; i < wire.size(); ++i) {
        ASSERT_FALSE(d.ready());
        // Until the frame is complete the decoder must ask for at least one byte, or a reader loop
        // would stall.
        ASSERT_GE(d.missing(), 1u);
        *d.space() = wire[i];
        d.advance(1);
    }
    ASSERT_TRUE(d.ready());
    EXPECT_EQ(d.missing(), 0u);
    EXPECT_EQ(std::vector<uint8_t>(d.payload(), d.payload() + d.payloadSize()),
              std::vector<uint8_t>(wire.begin() + 2, wire.end()));

    // The largest length the header can state fits the buffer.
    d.reset();
    const uint8_t header[] = {0xFF, 0xFF};
    std::copy(header, header + 2, d.space());
    d.advance(2);
    // Both header bytes are high byte first, so 0xFFFF announces 65535 payload bytes, all still to
    // come.
    EXPECT_EQ(d.missing(), 0xFFFFu);
    EXPECT_TRUE(d.midFrame());
    d.advance(100000);   // over-reporting is clamped to the frame
    EXPECT_TRUE(d.ready());
    EXPECT_EQ(d.payloadSize(), 0xFFFFu);

    // Encoding the first three wire bytes puts their count, 0 and 3, in front of them.
    EXPECT_EQ(keysim::FrameDecoder::encode(wire.data(), 3), (std::vector<uint8_t>{0, 3, 0, 5, 0}));
}

} // namespace
