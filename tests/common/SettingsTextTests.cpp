/*
 * Runs the ini text helpers on small literal inputs, mostly from tables whose rows hold an input
 * and its expected outcome. Splitting and classifying lines, comparing names, parsing numbers and
 * hex digits need only memory; the file reader gets a scratch directory that its test creates and
 * removes. Many rows sit right at a limit, one accepted and its neighbour refused.
 */
#include "common/SettingsText.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

using Kind = kq::ini::Line::Kind;

// One raw line and what it should parse to; key and value stay empty for every kind but Entry.
struct LineCase
{
    const char* raw;
    Kind kind;
    const char* key;
    const char* value;
};

TEST(SettingsText, ClassifiesEachLine)
{
    const LineCase cases[] = {
        {"", Kind::Skip, "", ""},
        {" \t\r", Kind::Skip, "", ""},
        {"  # name = x", Kind::Skip, "", ""},
        {"; name = x", Kind::Skip, "", ""},
        {" [Section] ", Kind::Section, "", ""},
        // a section line is whatever starts with '[', '=' or not
        {"[a=b", Kind::Section, "", ""},
        {"\tName = Value \r", Kind::Entry, "Name", "Value"},
        {"k=", Kind::Entry, "k", ""},
        {"=v", Kind::Entry, "", "v"},
        // only the first '=' splits; a comment after a value stays in it
        {"k = a=b ; c", Kind::Entry, "k", "a=b ; c"},
        {"no equals sign", Kind::Other, "", ""},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(std::string("line: ") + c.raw);
        const auto lines = kq::ini::splitLines(c.raw);
        const std::string trimmed = kq::ini::trim(c.raw);
        // Only a wholly empty text gives no lines. Blanks such as " \t\r" also trim to nothing but
        // still count as one Skip line, so the raw text is checked too.
        if (trimmed.empty() && std::string(c.raw).empty()) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(c.kind, lines[0].kind);
        // The text field holds the trimmed line whatever its kind, so a comment line keeps its '#'
        // or ';'.
        EXPECT_EQ(trimmed, lines[0].text);
        EXPECT_EQ(c.key, lines[0].key);
        EXPECT_EQ(c.value, lines[0].value);
    }
}

TEST(SettingsText, SplitsLikeGetline)
{
    // Four lines come out: "a=1" with its carriage return trimmed off, an empty one that keeps its
    // place, "b=2", and "last", which counts although no newline ends it.
    const auto lines = kq::ini::splitLines("a=1\r\n\nb=2\nlast");
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("1", lines[0].value);
    EXPECT_EQ(Kind::Skip, lines[1].kind);
    EXPECT_EQ("b", lines[2].key);
    EXPECT_EQ(Kind::Other, lines[3].kind);
    // A closing newline ends the last line and does not open another, empty one.
    EXPECT_EQ(1u, kq::ini::splitLines("a=1\n").size());
}

TEST(SettingsText, CaseHelpersTouchAsciiLettersOnly)
{
    // The byte C4 lies outside ASCII and must pass through unchanged, while the Z right after it
    // is lowered.
    EXPECT_EQ("abc-\xC4z", kq::ini::lowerAscii("AbC-\xC4Z"));
    EXPECT_TRUE(kq::ini::equalsIgnoreCase("defaultuserpin", "DefaultUserPIN"));
    // One character too few, then one too many: a matching prefix is not enough from either side.
    EXPECT_FALSE(kq::ini::equalsIgnoreCase("DefaultUserPI", "DefaultUserPIN"));
    EXPECT_FALSE(kq::ini::equalsIgnoreCase("DefaultUserPINs", "DefaultUserPIN"));
    EXPECT_TRUE(kq::ini::equalsIgnoreCase("", ""));
}

TEST(SettingsText, ParsesDecimalsWithinDigitAndValueBounds)
{
    struct Case
    {
        const char* in;
        // Limits the length of the text separately from its value: "0000255" has seven digits and
        // is refused at six, although 255 itself is within max.
        size_t maxDigits;
        unsigned long max;
        bool ok;
        unsigned long value;
    };
    const Case cases[] = {
        {"0", 6, 255, true, 0},
        {"255", 6, 255, true, 255},
        {"000255", 6, 255, true, 255}, // leading zeros count as digits
        {"0000255", 6, 255, false, 0},
        {"256", 6, 255, false, 0},
        {"", 6, 255, false, 0},
        {"+1", 6, 255, false, 0},
        {"1 ", 6, 255, false, 0},
        {"12a", 6, 255, false, 0},
        {"999999999999", 12, ~0UL, true, 999999999999UL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("text: ") + c.in);
        // A marker value: refused text must leave the output as it was, so 77 is expected back.
        unsigned long out = 77;
        EXPECT_EQ(c.ok, kq::ini::parseDecimal(c.in, c.maxDigits, c.max, out));
        EXPECT_EQ(c.ok ? c.value : 77UL, out);
    }
}

TEST(SettingsText, HexDigitsOfEitherCase)
{
    EXPECT_EQ(0, kq::ini::hexDigit('0'));
    EXPECT_EQ(9, kq::ini::hexDigit('9'));
    EXPECT_EQ(10, kq::ini::hexDigit('a'));
    EXPECT_EQ(15, kq::ini::hexDigit('F'));
    // These are the neighbours of the valid ranges: '/' and ':' around the digits, '@' and 'G'
    // around A-F, '`' and 'g' around a-f. The explicit length keeps the zero byte in the string.
    for (char c : std::string("gG/:@`' \0", 10))
        EXPECT_EQ(-1, kq::ini::hexDigit(c)) << static_cast<int>(c);
}

TEST(SettingsText, ReadsOnlySmallRegularFiles)
{
    char dir[] = "/tmp/settingstextXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string path = std::string(dir) + "/s.ini";
    // The temporary stream closes at the end of this statement, so the ten bytes are in the file
    // before it is read.
    std::ofstream(path) << "0123456789";

    std::string text;
    // The size limit is inclusive: ten bytes pass with a limit of 10 and are refused with 9.
    EXPECT_TRUE(kq::ini::readSmallFile(path, 10, text));
    EXPECT_EQ("0123456789", text);
    text.clear();
    EXPECT_FALSE(kq::ini::readSmallFile(path, 9, text));
    EXPECT_FALSE(kq::ini::readSmallFile(dir, 4096, text)); // a directory
    EXPECT_FALSE(kq::ini::readSmallFile(path + ".missing", 4096, text));

    // The file has to go first, as rmdir removes only an empty directory.
    std::remove(path.c_str());
    rmdir(dir);
}

} // namespace
