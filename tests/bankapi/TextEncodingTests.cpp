// The UTF-8 test of subject names and the GBK conversion, the latter
// against the iconv program.
#include "bankapi/util/TextEncoding.h"

#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

int utf8(const std::string& s)
{
    return IsTextUTF8NonAscii(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

TEST(TextEncoding, Utf8TestWantsWellFormedTextWithANonAsciiByte)
{
    const struct
    {
        const char* why;
        std::string bytes;
        int result;
    } cases[] = {
        {"empty", "", 0},
        {"pure ASCII", "CN=abc,O=bank", 0},
        {"two-byte sequence after ASCII", "ab\xc3\xa9", 1},
        {"three-byte Chinese", "\xe4\xb8\xad\xe6\x96\x87", 1},
        {"four-byte sequence", "\xf0\x9f\x98\x80", 1},
        {"six-byte form (broad definition)", "\xfc\x80\x80\x80\x80\x80", 1},
        {"FE leads five bytes", "\xfe\x80\x80\x80\x80", 1},
        {"lone continuation byte", "a\x80", 0},
        {"ends inside a sequence", "ab\xe4\xb8", 0},
        {"lead byte where a continuation is due", "\xc3\xc3\xa9", 0},
        {"ASCII where a continuation is due", "\xe4x\xad", 0},
        {"GBK text", "\xd6\xd0\xce\xc4", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(utf8(c.bytes), c.result);
    }
}

/// What the iconv program makes of @p in (from @p from to @p to).
std::string iconvProgram(const std::string& from, const std::string& to, const std::string& in)
{
    char path[] = "/tmp/kqiconvXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return "(no file)";
    const bool written = write(fd, in.data(), in.size()) == static_cast<ssize_t>(in.size());
    close(fd);
    kqtest::ChildOptions options;
    options.captureOutput = true;
    const auto run = kqtest::runProgram({KQTEST_ICONV, "-f", from, "-t", to, path}, options);
    unlink(path);
    return written && run.exitCode() == 0 ? run.output : "(iconv failed)";
}

TEST(TextEncoding, GbkToUtf8AgreesWithIconv)
{
    const std::string texts[] = {
        "CN=\xe5\xbc\xa0\xe4\xb8\x89,O=\xe4\xb8\xad\xe5\x9b\xbd\xe9\x93\xb6\xe8\xa1\x8c",
        "\xe6\xb5\x8b\xe8\xaf\x95\xe8\xaf\x81\xe4\xb9\xa6 2026",
        "plain ASCII",
        "\xe7\xb9\x81\xe9\xab\x94\xe5\xad\x97 \xe2\x80\x94 \xef\xbc\x88\xe5\x85\xa8\xe8\xa7\x92\xef\xbc\x89",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const std::string gbk = iconvProgram("UTF-8", "GBK", text);
        ASSERT_NE(gbk.rfind("(", 0), 0u) << gbk;
        const std::string expected = iconvProgram("GBK", "UTF-8", gbk);
        EXPECT_EQ(expected, text);
        std::vector<char> out(expected.size() + 5, '#');
        const int left = GBKToUTF8(gbk.data(), gbk.size(), out.data(), out.size());
        EXPECT_EQ(left, 5);
        EXPECT_EQ(std::string(out.data()), expected);
        EXPECT_EQ(out.back(), '\0'); // zeroed first
    }
}

TEST(TextEncoding, ConversionFailures)
{
    const std::string gbk = "\xd6\xd0\xce\xc4"; // two characters, 6 bytes in UTF-8
    std::vector<char> out(7, '#');
    EXPECT_EQ(GBKToUTF8(gbk.data(), gbk.size(), out.data(), 7), 1);
    EXPECT_EQ(std::string(out.data()), "\xe4\xb8\xad\xe6\x96\x87");

    // Filling the whole buffer leaves no room for the NUL.
    EXPECT_EQ(GBKToUTF8(gbk.data(), gbk.size(), out.data(), 6), -1);
    // Too small for the text.
    EXPECT_EQ(GBKToUTF8(gbk.data(), gbk.size(), out.data(), 4), -1);
    // A lead byte without its second byte, and a byte GBK does not use.
    EXPECT_EQ(GBKToUTF8("\xd6", 1, out.data(), out.size()), -1);
    EXPECT_EQ(GBKToUTF8("a\xff", 2, out.data(), out.size()), -1);
    EXPECT_EQ(code_convert("no-such-charset", "utf-8", "a", 1, out.data(), out.size()), -1);
    EXPECT_EQ(GBKToUTF8("a", 1, out.data(), 0), -1);
    // Nothing to convert: an empty text.
    EXPECT_EQ(GBKToUTF8("", 0, out.data(), out.size()), 7);
    EXPECT_EQ(out[0], '\0');
}

} // namespace
