// The bank library's Base64 against openssl's, its size queries and its
// refusals.
#include "bankapi/util/Base64.h"

#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Encodes in two calls: a size query without a buffer, then the encoding into exactly that many
// characters. A failure comes back as text in parentheses, which are outside the Base64 alphabet,
// so it cannot equal an expected encoding.
std::string encode(const std::vector<unsigned char>& bytes)
{
    // data() of an empty vector may be null, and the encoder's answer to a null input is a
    // different case; a real address keeps this one about length 0.
    static const unsigned char kNothing = 0;
    const unsigned char* in = bytes.empty() ? &kNothing : bytes.data();
    int size = 0;
    if (_base64_encode(in, static_cast<int>(bytes.size()), nullptr, &size) != 0)
        return "(size query failed)";
    if (bytes.empty())
        return size == 0 ? "" : "(size of nothing)";
    std::string text(static_cast<size_t>(size), '\0');
    char* out = text.data();
    int room = size;
    if (_base64_encode(in, static_cast<int>(bytes.size()), &out, &room) != 0 ||
        room != size)
        return "(failed)";
    return text;
}

/// Decodes @p text after a size query; false when either step refuses it.
bool decode(const std::string& text, std::vector<unsigned char>& bytes)
{
    // If the query succeeded without writing a size, -7 would turn into a huge count and assign
    // would throw instead of letting the test pass.
    int size = -7;
    if (_base64_decode(text.data(), static_cast<int>(text.size()), nullptr, &size) != 0)
        return false;
    bytes.assign(static_cast<size_t>(size) + 1, 0xEE); // one byte more: no overrun
    unsigned char* out = bytes.data();
    int room = size;
    if (_base64_decode(text.data(), static_cast<int>(text.size()), &out, &room) != 0 ||
        room != size || bytes.back() != 0xEE)
        return false;
    // Takes the guard byte off again: "YWI=" asks for 2 bytes, 3 are allocated and 2 are returned.
    bytes.pop_back();
    return true;
}

std::vector<unsigned char> bytesOf(const std::string& s)
{
    return {s.begin(), s.end()};
}

TEST(Base64, AgreesWithOpensslForEveryLengthUpTo300)
{
    char dir[] = "/tmp/kqb64XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/in";
    // The fixed seed gives the same bytes on each run, so a failing length can be repeated.
    std::mt19937 random(20261218);
    // The lengths cover all three remainders of division by 3, and so endings with no pad, one pad
    // and two pads.
    for (size_t n = 0; n <= 300; ++n) {
        SCOPED_TRACE("length " + std::to_string(n));
        std::vector<unsigned char> bytes(n);
        for (auto& b : bytes)
            b = static_cast<unsigned char>(random());
        FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (n > 0) {
            ASSERT_EQ(std::fwrite(bytes.data(), 1, n, f), n);
        }
        std::fclose(f);

        kqtest::ChildOptions options;
        options.captureOutput = true;
        // -A keeps openssl's text on one line; line breaks would differ from the encoder's output
        // and be refused by the decoder.
        const auto run = kqtest::runProgram({KQTEST_OPENSSL, "base64", "-A", "-in", file}, options);
        ASSERT_EQ(run.exitCode(), 0) << run.output;
        std::string expected = run.output;
        // A final line feed is not part of the encoding and would make both comparisons below
        // fail.
        if (!expected.empty() && expected.back() == '\n')
            expected.pop_back();

        EXPECT_EQ(encode(bytes), expected);
        std::vector<unsigned char> decoded;
        ASSERT_TRUE(decode(expected, decoded));
        EXPECT_EQ(decoded, bytes);
    }
    unlink(file.c_str());
    rmdir(dir);
}

TEST(Base64, EncodesTheShortCasesAndAnswersSizeQueries)
{
    EXPECT_EQ(encode(bytesOf("abc")), "YWJj");
    EXPECT_EQ(encode(bytesOf("ab")), "YWI=");
    EXPECT_EQ(encode(bytesOf("a")), "YQ==");

    // Four bytes fill one group of three and start a second, so the text takes 2 * 4 = 8
    // characters.
    const unsigned char in[4] = {'a', 'b', 'c', 'd'};
    int size = 0;
    EXPECT_EQ(_base64_encode(in, 4, nullptr, &size), 0);
    EXPECT_EQ(size, 8);
    // A pointer to a null buffer counts as a size query as well, just like a null pointer in its
    // place.
    char* none = nullptr;
    size = 0;
    EXPECT_EQ(_base64_encode(in, 4, &none, &size), 0);
    EXPECT_EQ(size, 8);

    // Too little room fails and writes nothing; no NUL is ever written.
    char text[9] = "########";
    char* out = text;
    size = 7;
    EXPECT_EQ(_base64_encode(in, 4, &out, &size), -1);
    EXPECT_STREQ(text, "########");
    size = 8;
    ASSERT_EQ(_base64_encode(in, 4, &out, &size), 0);
    EXPECT_EQ(size, 8);
    // The array's own NUL at text[8] ends the string here, as the encoder fills only the eight
    // characters before it.
    EXPECT_STREQ(text, "YWJjZA==");

    size = 5;
    EXPECT_EQ(_base64_encode(nullptr, 4, &out, &size), -1);
    EXPECT_EQ(_base64_encode(in, 4, &out, nullptr), -1);
    EXPECT_EQ(_base64_encode(in, -1, &out, &size), -1);
    // Length 0 is valid, unlike -1 above: the call succeeds and sets the size to 0, whatever room
    // was passed.
    EXPECT_EQ(_base64_encode(in, 0, &out, &size), 0);
    EXPECT_EQ(size, 0);
}

struct DecodeCase
{
    const char* why;
    std::string text;
    int result;         // of the size query and of the decoding
    std::string bytes;  // when result is 0
};

TEST(Base64, DecodesOrRefusesEachText)
{
    // For the lone last character, 'Y' has the value 24, and its 6 bits moved up by two give 0x60.
    // "+/+/" is 62, 63, 62, 63, which packs into FB FF BF.
    const DecodeCase cases[] = {
        {"one pad", "YWI=", 0, "ab"},
        {"two pads", "YQ==", 0, "a"},
        {"no pad needed", "YWJj", 0, "abc"},
        {"padding left off, 3 characters", "YWI", 0, "ab"},
        {"padding left off, 2 characters", "YQ", 0, "a"},
        {"lone last character keeps its 6 bits", "YWJjY", 0, std::string("abc\x60")},
        {"both extra characters", "+/+/", 0, "\xfb\xff\xbf"},
        {"pad inside", "YW=I", -1, ""},
        {"pad first", "=YWI", -1, ""},
        {"pad then data at the end", "YWJjY=Q", -1, ""},
        {"three pads", "Y===", -1, ""},
        {"pads only", "==", -1, ""},
        {"pad not ending a group of four", "YQ=", -1, ""},
        {"two groups, padded first", "YQ==YQ==", -1, ""},
        {"blank", "YW Jj", -1, ""},
        {"line break", "YWJj\n", -1, ""},
        {"URL-safe alphabet", "-_-_", -1, ""},
        {"NUL inside", std::string("YW\0j", 4), -1, ""},
        {"byte above 0x7F (no negative index)", "YWJ\xff", -1, ""},
        {"byte 0x80", "\x80YWJ", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<unsigned char> bytes;
        const bool taken = decode(c.text, bytes);
        EXPECT_EQ(taken, c.result == 0);
        if (taken && c.result == 0) {
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes);
        }
        // decode() is false when either of its steps refuses, so this separate query checks that
        // bad text is already refused when only the size is asked for.
        int size = 99;
        EXPECT_EQ(_base64_decode(c.text.data(), static_cast<int>(c.text.size()), nullptr, &size),
                  c.result);
    }
}

TEST(Base64, DecodingIntoTooLittleRoomFailsAndLeavesTheBufferAlone)
{
    unsigned char buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    unsigned char* out = buffer;
    // "YWI=" holds two bytes; with room for one the call fails, yet still reports the 2 it needs.
    int room = 1;
    EXPECT_EQ(_base64_decode("YWI=", 4, &out, &room), -1);
    EXPECT_EQ(room, 2); // the size the caller needs
    EXPECT_EQ(buffer[0], 0xEE);

    unsigned char* none = nullptr;
    // With a null buffer the room passed in does not matter: 8 characters with two pads give 6 - 2
    // = 4 bytes.
    room = 0;
    EXPECT_EQ(_base64_decode("YWJjZA==", 8, &none, &room), 0);
    EXPECT_EQ(room, 4);

    EXPECT_EQ(_base64_decode(nullptr, 4, &out, &room), -1);
    EXPECT_EQ(_base64_decode("YWI=", 4, &out, nullptr), -1);
    EXPECT_EQ(_base64_decode("YWI=", -4, &out, &room), -1);
    // Empty text is no error, and the room of 5 must come back as 0 with the buffer untouched.
    room = 5;
    EXPECT_EQ(_base64_decode("", 0, &out, &room), 0);
    EXPECT_EQ(room, 0);
    EXPECT_EQ(buffer[0], 0xEE);
}

} // namespace
