// The hex helpers every test folder reads its vectors and APDUs with.
#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using kqtest::Bytes;

// Puts each text through both readers: a good one must give the same bytes from each, a bad one
// must give nothing from tryFromHex() and an exception from fromHex().
TEST(SupportHex, ReadsEveryFormTheTestsWriteAndRefusesTheRest)
{
    struct Row {
        const char* text;
        bool ok;
        // Left empty in refused rows, where it is not compared.
        Bytes bytes;
    };
    const Row rows[] = {
        {"", true, {}},
        {"00A4 0400", true, {0x00, 0xA4, 0x04, 0x00}},
        {"9 000", true, {0x90, 0x00}},  // a blank between digits of one byte
        {"    00:c3:7a:\n    ff\r\n", true, {0x00, 0xC3, 0x7A, 0xFF}},  // openssl's text dumps
        {"aBcD", true, {0xAB, 0xCD}},
        {"ABC", false, {}},
        {"0x12", false, {}},
        {"12-34", false, {}},
        {"1g", false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto bytes = kqtest::tryFromHex(row.text);
        // Fatal on purpose: after a mismatch the code below could dereference an empty optional.
        ASSERT_EQ(row.ok, bytes.has_value());
        if (row.ok) {
            EXPECT_EQ(row.bytes, *bytes);
            EXPECT_EQ(row.bytes, kqtest::fromHex(row.text));
        } else {
            EXPECT_THROW(kqtest::fromHex(row.text), std::invalid_argument);
        }
    }
}

TEST(SupportHex, WritesTwoDigitsAByteInTheCaseAndSpacingAsked)
{
    // 0x00 shows that leading zeros are kept, 0x9A and 0xFF that the letter case is obeyed.
    const Bytes bytes = {0x00, 0x9A, 0xFF};
    EXPECT_EQ("009AFF", kqtest::toHex(bytes));
    EXPECT_EQ("009aff", kqtest::toHex(bytes, kqtest::HexCase::Lower));
    EXPECT_EQ("00 9A FF", kqtest::toHex(bytes, kqtest::HexCase::Upper, kqtest::HexBlanks::BetweenBytes));
    // No bytes means no separator either.
    EXPECT_EQ("", kqtest::toHex(Bytes(), kqtest::HexCase::Upper, kqtest::HexBlanks::BetweenBytes));
    // The blanks and lower-case letters toHex() writes must be readable by fromHex().
    EXPECT_EQ(bytes, kqtest::fromHex(kqtest::toHex(bytes, kqtest::HexCase::Lower, kqtest::HexBlanks::BetweenBytes)));
}

} // namespace
