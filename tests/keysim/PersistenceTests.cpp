// Settings text, key images and their errors.
#include "keysim/SettingsParser.h"
#include "keysim/StateFile.h"
#include "tests/keysim/KeyTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

namespace {

using keysim::Card;
using keysim::CardState;
using keysim::SettingsParser;
using kqtest::fromHex;
using keytest::ScratchDir;

// Checks that settings text parses into a CardState, that a card's stateText() is again such text,
// and that an image file carries the state from one Card to the next. The settings tests feed
// strings straight to the parser and compare values or the start of the error. The image tests
// work in a scratch directory, open cards on a file there, change them by commands in hex and look
// at the file or at a second card. Helpers that return a value use EXPECT, so a failed parse is
// reported and the test goes on with whatever state it left.
CardState parseOk(const std::string& text)
{
    CardState s;
    std::string error;
    EXPECT_TRUE(SettingsParser::parse(text, s, error)) << error;
    return s;
}

TEST(KeySimSettingsTest, BuildsTheKeyTheTextDescribes)
{
    // One text covers a comment, a CRLF ending, an empty line, leading blanks and a quoted value
    // with escapes. The df lines stand before the files below them because a parent must be named
    // first; 3F00 itself needs no line.
    const std::string text =
        "# a key for the tests\n"
        "model = Test Model\r\n"
        "atr = 3B 02 14 50\n"
        "\n"
        "atr_answer = 0102030405060708\n"
        "   serial = \"A\\x00B\\\"C\"\n"
        "life_cycle = 255\n"
        "capacity = 1000\n"
        "df = 3F00/3F12\n"
        "ef = 3F00/3F12/0020 size=3 read=F1 write=F1 data=010100\n"
        "ef = 3F00/3F12/0021 size=8 data=AA\n"
        "df = 3F00/3F12/3F13 read=01 write=02\n"
        "ef = 3F00/3F12/3F13/0030 template=2800020304FF9F data=0A0B\n";
    CardState s = parseOk(text);
    EXPECT_EQ(s.model(), "Test Model");
    EXPECT_EQ(s.atr(), fromHex("3B021450"));
    // The length is given because the value holds a NUL; without it the string would end after
    // "A". The 'B' behind \x00 is a hex digit itself, so this also shows that the escape takes
    // exactly two digits.
    EXPECT_EQ(s.serial(), std::string("A\0B\"C", 5));
    EXPECT_EQ(s.lifeCycle(), 255);
    EXPECT_EQ(s.fileSystem().capacity(), 1000u);
    // Files count by their declared size, not by the data given: 3 and 8 from size=, and 2 from
    // the 0002 in the template 2800020304FF9F. Directories add nothing.
    EXPECT_EQ(s.fileSystem().used(), 3u + 8u + 2u);

    Card card(std::move(s));
    card.powerOn();
    ASSERT_EQ(keytest::send(card, "00A40000023F12").sw, 0x9000);
    EXPECT_EQ(keytest::send(card, "00A40000020021").sw, 0x9000);
    // A length of 00 reads the whole file. Its data=AA is one byte of a size of 8, so seven zero
    // bytes follow it.
    EXPECT_EQ(keytest::send(card, "00B0000000").data, fromHex("AA00000000000000"));
    EXPECT_EQ(keytest::send(card, "807C000000").data, std::vector<uint8_t>({'A', 0, 'B', '"', 'C'}));
    // defaults fill what the template leaves out; a given template is kept
    const std::string image = card.stateText();
    // The attributes land in fixed places of the template: 38 for a DF, size 0000, read=01,
    // write=02, then FFFF. For the EF below, 28 and size 0008 are followed by F1 F1, the rights
    // used when read= and write= are left out.
    EXPECT_NE(image.find("df = 3F00/3F12/3F13 template=3800000102FFFF"), std::string::npos) << image;
    EXPECT_NE(image.find("ef = 3F00/3F12/0021 template=280008F1F1FFFF data=AA"), std::string::npos);
    EXPECT_NE(image.find("template=2800020304FF9F data=0A0B"), std::string::npos);

    // the image is itself a settings text describing the same key
    EXPECT_EQ(parseOk(image).serialise(), image);
}

TEST(KeySimSettingsTest, ErrorsNameTheLine)
{
    const struct
    {
        const char* text;
        const char* error;
    } rows[] = {
        {"model = x\ncolour = red\n", "line 2: unknown key 'colour'"},
        {"\n\njust words\n", "line 3: expected 'key = value'"},
        {"serial = a\nserial = b\n", "line 2: duplicate key 'serial'"},
        {"serial = \n", "line 1: serial must be text of 1..63 bytes"},
        {"serial = \"unterminated\n", "line 1: serial must be text"},
        {"atr = 3B0\n", "line 1: atr must be hex of 2..33 bytes"},
        {"atr_answer = 01020304\n", "line 1: atr_answer must be hex of 8..64 bytes"},
        {"firmware_data = \n", "line 1: firmware_data must be hex of 1..64 bytes"},
        {"life_cycle = 256\n", "line 1: life_cycle must be a decimal number up to 255"},
        {"life_cycle = 0x02\n", "line 1: life_cycle must be a decimal number"},
        {"life_cycle = 1\nlife_cycle = 2\n", "line 2: duplicate key 'life_cycle'"},
        {"capacity = 5000000\n", "line 1: capacity must be a decimal number"},
        {"capacity = -1\n", "line 1: capacity must be a decimal number"},
        {"ef = 3F00/3F12/0020 size=3\n", "line 1: parent of '3F00/3F12/0020' is not a DF named before"},
        {"ef = 3F00/0020 size=3\nef = 3F00/0020/0030 size=1\n", "line 2: parent of"},
        {"df = 3F12\n", "line 1: path must start with 3F00"},
        {"df = 3F00/3F1\n", "line 1: bad path"},
        {"ef = 3F00/0020\n", "line 1: ef needs size= or template="},
        {"ef = 3F00/0020 size=2 data=010203\n", "line 1: data is longer than the file"},
        {"ef = 3F00/0020 size=70000\n", "line 1: size must be a decimal number up to 65535"},
        {"ef = 3F00/0020 size=2 colour=red\n", "line 1: unknown attribute 'colour' for ef"},
        {"ef = 3F00/0020 size=2 size=3\n", "line 1: attribute 'size' given twice"},
        {"ef = 3F00/0020 template=380002F1F1\n", "line 1: template type must be 28"},
        {"ef = 3F00/0020 template=280002F1F1 size=3\n", "line 1: size/read/write disagree with template"},
        {"df = 3F00/3F12\ndf = 3F00/3F12\n", "line 2: file 3F00/3F12 already exists"},
        {"ef = 3F00/FFFF size=1\n", "line 1: file id 3F00 and FFFF are reserved"},
        {"capacity = 10\nef = 3F00/0020 size=11\n", "files hold 11 bytes, more than the capacity of 10"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        CardState s;
        std::string error;
        EXPECT_FALSE(SettingsParser::parse(row.text, s, error));
        // rfind with position 0 can match only at the start, which makes this a "starts with"
        // check; find() would accept the text anywhere in the message.
        EXPECT_EQ(error.rfind(row.error, 0), 0u) << error;
    }
}

TEST(KeySimSettingsTest, LifeCycleDefaultsWhenTheTextHasNone)
{
    // images written before the key kept a life-cycle state still load
    EXPECT_EQ(parseOk("serial = \"OLD\"\ncapacity = 1000\n").lifeCycle(), 1);
    // An explicit 0 has to stay 0 and must not be taken for a missing line, which gives 1.
    EXPECT_EQ(parseOk("life_cycle = 0\n").lifeCycle(), 0);
}

TEST(KeySimSettingsTest, BoundsAreEnforcedBeforeWork)
{
    CardState s;
    std::string error;
    // The key and its separator add 8 characters to kMaxLine, so the line is too long whatever the
    // limit is.
    const std::string longLine = "model = " + std::string(SettingsParser::kMaxLine, 'x') + "\n";
    EXPECT_FALSE(SettingsParser::parse(longLine, s, error));
    EXPECT_EQ(error.rfind("line 1: line longer than", 0), 0u) << error;

    std::string deep = "df = 3F00/0001\n";
    std::string path = "3F00/0001";
    for (int i = 2; i <= 10; ++i) {
        char fid[8];
        std::snprintf(fid, sizeof fid, "/%04X", i);
        path += fid;
        deep += "df = " + path + "\n";
    }
    EXPECT_FALSE(SettingsParser::parse(deep, s, error));
    EXPECT_EQ(error, "line 9: path too deep");
}

// GoogleTest builds a new fixture for each test, so image names can repeat between tests without
// one seeing another's files.
class KeySimImageTest : public ::testing::Test
{
protected:
    ScratchDir m_dir;
};

TEST_F(KeySimImageTest, KeyKeepsItsContentsAcrossReopening)
{
    const std::string image = m_dir.file("key.img");
    std::string error;
    std::string before;
    {
        // No image exists yet, so this card starts from the defaults. The block ends its life
        // before the same file is opened again, so nothing can pass to the second card except
        // through the file.
        std::unique_ptr<Card> card = Card::open(image, CardState::defaults(), error);
        ASSERT_TRUE(card) << error;
        card->powerOn();
        ASSERT_EQ(keytest::send(*card, "807C0100 04 4B455931").sw, 0x9000);
        ASSERT_EQ(keytest::send(*card, "8085000200").sw, 0x9000);
        ASSERT_EQ(keytest::send(*card, "00A40000023F12").sw, 0x9000);
        // Creates file 0020 from a template with size 0008. The next command writes at offset 2
        // without a SELECT between them, so it relies on the new file having become the current
        // one.
        ASSERT_EQ(keytest::send(*card, "80E0002007280008F1F1FFFF").sw, 0x9000);
        ASSERT_EQ(keytest::send(*card, "00D6000203 0A0B0C").sw, 0x9000);
        before = card->stateText();
        // no command is needed to save: the image is already written
    }
    EXPECT_EQ(m_dir.entries(), std::vector<std::string>{"key.img"});   // no temporary left

    CardState other = CardState::defaults();
    other.setSerial("IGNORED");   // the image wins over initial values
    std::unique_ptr<Card> again = Card::open(image, std::move(other), error);
    ASSERT_TRUE(again) << error;
    again->powerOn();
    // Compared before any further command, so a difference can only come from saving, loading or
    // powering on.
    EXPECT_EQ(again->stateText(), before);
    EXPECT_EQ(keytest::send(*again, "807C000000").data, fromHex("4B455931"));
    EXPECT_EQ(keytest::send(*again, "8085000001").data, fromHex("02"));
    ASSERT_EQ(keytest::send(*again, "00A40000023F12").sw, 0x9000);
    ASSERT_EQ(keytest::send(*again, "00A40000020020").sw, 0x9000);
    // Three bytes written at offset 2 of an 8-byte file: two zeros before them and three after.
    EXPECT_EQ(keytest::send(*again, "00B0000000").data, fromHex("00000A0B0C000000"));

    // erasing is persisted as well
    ASSERT_EQ(keytest::send(*again, "800E000000").sw, 0x9000);
    CardState reread;
    // The file is read while the second card is still open, which shows that the erase was written
    // by the command itself and not when the card is closed.
    ASSERT_TRUE(keysim::StateFile::read(image, reread, error)) << error;
    EXPECT_EQ(reread.fileSystem().masterFile().children().size(), 0u);
}

TEST_F(KeySimImageTest, FailedImageWriteIsReportedAsMemoryFailure)
{
    const std::string image = m_dir.file("sub/key.img");   // directory does not exist
    Card card(CardState::defaults(), image);
    card.powerOn();
    // The command sets the serial to "A", but its image can't be written. The host learns this
    // from the status 6581, and persistError() keeps the path for a person to read.
    EXPECT_EQ(keytest::send(card, "807C0100 01 41").sw, 0x6581);
    EXPECT_NE(card.persistError().find("sub/key.img"), std::string::npos);
    EXPECT_EQ(keytest::send(card, "807C000000").sw, 0x9000);   // reading is unaffected
}

TEST_F(KeySimImageTest, CorruptImagesAreClearErrors)
{
    const struct
    {
        const char* name;
        // A std::string and not a char pointer, because the binary row holds NUL bytes; its length
        // of 10 is passed explicitly so that they are kept.
        std::string content;
        const char* error;
    } rows[] = {
        {"cut in the middle of a line", "model = \"x\"\nef = 3F00/0020 template=28000", "line 2: template must be hex"},
        {"binary junk", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10), "line 1: NUL byte in line"},
        {"stray line", "serial = \"S\"\n}}}\n", "line 2: expected 'key = value'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        m_dir.write("bad.img", row.content);
        std::string error;
        EXPECT_FALSE(Card::open(m_dir.file("bad.img"), CardState::defaults(), error));
        // The message names the image first and the faulty line after it, so the row's text is
        // searched for further on and not at the start.
        EXPECT_EQ(error.rfind(m_dir.file("bad.img") + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(row.error), std::string::npos) << error;
    }

    // a symbolic link is not followed
    ASSERT_EQ(::symlink(m_dir.file("bad.img").c_str(), m_dir.file("link.img").c_str()), 0);
    std::string error;
    EXPECT_FALSE(Card::open(m_dir.file("link.img"), CardState::defaults(), error));
    // The link points at bad.img, which is corrupt and would fail anyway. The wording is what
    // tells a refused link from a parse error in the target.
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

} // namespace
