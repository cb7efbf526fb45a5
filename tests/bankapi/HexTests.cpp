// The bank library's hexadecimal helpers.
#include "bankapi/util/Hex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

namespace {

TEST(HexText, AscToHexWritesUpperCasePairsAndANul)
{
    const unsigned char bytes[] = {0x00, 0x0A, 0x1B, 0xFF, 0x7F};
    // Five bytes give 10 digits and a NUL, 11 characters in all, so the twelfth must keep its '#'.
    char text[12];
    std::fill(std::begin(text), std::end(text), '#');
    EXPECT_EQ(AscToHex(text, bytes, 5), 1);
    EXPECT_STREQ(text, "000A1BFF7F");
    EXPECT_EQ(text[11], '#');
    EXPECT_EQ(AscToHex(text, bytes, 0), 1);
    EXPECT_STREQ(text, "");
}

TEST(HexText, Char2intTakesHexDigitsOfEitherCase)
{
    // The refused characters include the direct neighbours of the accepted ranges, such as '/'
    // before '0', ':' after '9' and '@' before 'A', where a wrong bound would show.
    const struct
    {
        char c;
        int value;
    } cases[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'F', 15}, {'a', 10}, {'f', 15},
                 {'G', -1}, {'g', -1}, {' ', -1}, {'\0', -1}, {'/', -1}, {':', -1},
                 {'@', -1}, {'`', -1}, {'\xff', -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("character ") + std::to_string(static_cast<int>(c.c)));
        EXPECT_EQ(char2int(c.c), c.value);
    }
}

TEST(HexText, Hex2BinConvertsWholePairsOnly)
{
    unsigned char bytes[3] = {0xEE, 0xEE, 0xEE};
    Hex2Bin("0a1B2", bytes);
    EXPECT_EQ(bytes[0], 0x0A);
    EXPECT_EQ(bytes[1], 0x1B);
    EXPECT_EQ(bytes[2], 0xEE); // the single last digit is ignored

    // Empty input writes nothing, so the 0x0A of the call above stays.
    Hex2Bin("", bytes);
    EXPECT_EQ(bytes[0], 0x0A);

    // Round trip through AscToHex.
    const unsigned char in[] = {0x12, 0xAB, 0xCD, 0xEF};
    // Four bytes need 8 digits and the NUL.
    char text[9];
    AscToHex(text, in, 4);
    unsigned char back[4] = {};
    Hex2Bin(text, back);
    EXPECT_EQ(std::memcmp(back, in, 4), 0);
}

} // namespace
