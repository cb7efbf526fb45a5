// The installation's line-protection settings: the staged file, the texts
// the parser refuses, the genuineness key as a public key blob, and the
// simulated keys' private half against the installed public half.
#include "common/LineProtectSettings.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Hex.h"
#include "tests/support/StagedTree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kqtest::Bytes;
using kqtest::fromHex;

std::string stagedFile()
{
    // The name is appended without a separator, so libDir() has to end in one.
    return kqtest::StagedTree::libDir() + "LineProtect.ini";
}

// The count is in bytes: 128 pairs give 256 hex digits.
std::string repeatHex(const char* pair, int count)
{
    std::string s;
    for (int i = 0; i < count; ++i)
        s += pair;
    return s;
}

/// A valid text; each line is one entry so that a case can replace it.
struct Text
{
    std::string header = "# test settings";
    std::string scrambler = "[scrambler]";
    std::string rc4 = "rc4_key_array = " + repeatHex("A1", 128);
    std::string mk = "des3_mk = 0123456789ABCDEF FEDCBA9876543210";
    std::string genuineness = "[genuineness]";
    std::string exponent = "exponent = 010001";
    std::string modulus = "modulus = " + repeatHex("C3", 128);
    std::string extra;

    std::string str() const
    {
        // An emptied member still gives a blank line, which keeps the numbers of the lines after
        // it. The unused extra leaves such a line in the valid text too.
        std::string out;
        for (const std::string* l :
             {&header, &scrambler, &rc4, &mk, &genuineness, &exponent, &modulus, &extra})
            out += *l + "\n";
        return out;
    }
};

TEST(LineProtectSettings, StagedFileParses)
{
    kq::LineProtectSettings settings;
    std::string error;
    ASSERT_TRUE(settings.loadFile(stagedFile(), error)) << error;
    EXPECT_EQ(settings.genuinenessExponent, 65537u);
    // The top bit of the first byte is set, so the modulus has its full 1024 bits.
    EXPECT_TRUE(settings.genuinenessModulus[0] & 0x80);
    EXPECT_NE(settings.des3Mk, decltype(settings.des3Mk){});
}

TEST(LineProtectSettings, ValidTextWithBlanksBetweenPairs)
{
    Text t;
    t.exponent = "  exponent=03  ";
    kq::LineProtectSettings settings;
    std::string error;
    ASSERT_TRUE(settings.parse(t.str(), error)) << error;
    EXPECT_EQ(settings.genuinenessExponent, 3u);
    EXPECT_EQ(Bytes(settings.des3Mk.begin(), settings.des3Mk.end()),
              fromHex("0123456789ABCDEFFEDCBA9876543210"));
    // Index 127 is the last byte, so these checks show that both arrays are filled to the end.
    EXPECT_EQ(settings.rc4KeyArray[127], 0xA1);
    EXPECT_EQ(settings.genuinenessModulus[127], 0xC3);
}

TEST(LineProtectSettings, BadTextsAreRefusedNamingTheLine)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*edit)(Text&);
        const char* error; // the start of the error text
    };
    const Case cases[] = {
        {"missing entry", [](Text& t) { t.mk.clear(); }, "missing 'des3_mk' in [scrambler]"},
        {"duplicate entry", [](Text& t) { t.extra = t.modulus; }, "line 8: 'modulus' given twice"},
        {"duplicate section", [](Text& t) { t.extra = "[scrambler]"; },
         "line 8: section [scrambler] given twice"},
        {"rc4_key_array too short", [](Text& t) { t.rc4 = "rc4_key_array = " + repeatHex("A1", 127); },
         "line 3: rc4_key_array"},
        {"rc4_key_array too long", [](Text& t) { t.rc4 = "rc4_key_array = " + repeatHex("A1", 129); },
         "line 3: rc4_key_array"},
        {"des3_mk bad hex", [](Text& t) { t.mk = "des3_mk = 0123456789ABCDEF FEDCBA987654321G"; },
         "line 4: des3_mk"},
        {"des3_mk odd digit", [](Text& t) { t.mk = "des3_mk = 0123456789ABCDEF FEDCBA987654321"; },
         "line 4: des3_mk"},
        {"even exponent", [](Text& t) { t.exponent = "exponent = 010000"; }, "line 6: exponent"},
        {"exponent 1", [](Text& t) { t.exponent = "exponent = 01"; }, "line 6: exponent"},
        {"exponent of 5 bytes", [](Text& t) { t.exponent = "exponent = 0100000001"; },
         "line 6: exponent"},
        {"empty exponent", [](Text& t) { t.exponent = "exponent ="; }, "line 6: exponent"},
        {"modulus under 1024 bits",
         [](Text& t) { t.modulus = "modulus = 7F" + repeatHex("C3", 127); }, "line 7: modulus"},
        {"unknown name", [](Text& t) { t.extra = "padding = 00"; }, "line 8: unknown name"},
        {"unknown section", [](Text& t) { t.extra = "[keys]"; }, "line 8: unknown section"},
        {"no '='", [](Text& t) { t.extra = "modulus"; }, "line 8: expected"},
        {"entry before a section", [](Text& t) { t.scrambler = "#"; }, "line 3: 'rc4_key_array' outside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Text t;
        c.edit(t);
        // A refused text leaves the settings that were there.
        kq::LineProtectSettings settings;
        settings.genuinenessExponent = 17;
        settings.des3Mk[0] = 0x5A;
        std::string error;
        EXPECT_FALSE(settings.parse(t.str(), error));
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the rest of the message is free.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(settings.genuinenessExponent, 17u);
        EXPECT_EQ(settings.des3Mk[0], 0x5A);
    }
}

TEST(LineProtectSettings, UnreadableFileIsNamed)
{
    kq::LineProtectSettings settings;
    std::string error;
    const std::string path = kqtest::StagedTree::libDir() + "no-such-LineProtect.ini";
    EXPECT_FALSE(settings.loadFile(path, error));
    // Only the path and the separator are fixed; the reason after them is left open.
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
}

TEST(LineProtectSettings, PublicKeyBlobLayout)
{
    kq::LineProtectSettings settings;
    settings.genuinenessExponent = 0x010001;
    // Every byte gets its own value, 0x80 to 0xFF, so a wrong order shows up.
    for (size_t i = 0; i < 128; ++i)
        settings.genuinenessModulus[i] = static_cast<uint8_t>(0x80 + i);
    const auto blob = settings.publicKeyBlob();
    // The numbers in the blob are little-endian: 00040000 is 0x400, the 1024 bits of the modulus,
    // and 01000100 is the exponent 0x010001. The modulus starts after these 20 bytes.
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 20),
              fromHex("0602000000240000" "52534131" "00040000" "01000100"));
    // The settings hold the modulus with its highest byte first and the blob turns it round:
    // blob[20] is 0xFF, the last byte, and blob[147] is 0x80.
    for (size_t i = 0; i < 128; ++i)
        EXPECT_EQ(blob[20 + i], 0x80 + 127 - i) << "modulus byte " << i;
}

TEST(LineProtectSettings, SimulatedKeysPrivateHalfMatchesTheInstalledPublicHalf)
{
    kq::LineProtectSettings settings;
    std::string error;
    ASSERT_TRUE(settings.loadFile(stagedFile(), error)) << error;

    // Both halves of an RSA key share the modulus, so printing it from the private key file is
    // enough for the comparison. The option -noout keeps the key itself out of the output.
    const kqtest::ProgramRun run =
        kqtest::runProgram({KQ_OPENSSL_PROGRAM, "rsa", "-in", KQ_GENUINENESS_KEY, "-noout",
                            "-modulus"});
    // The exit code and the prefix are asserted first, because after a failure the output would
    // hold an error text instead of hex digits.
    ASSERT_EQ(run.exitCode(), 0) << run.output;
    const std::string prefix = "Modulus=";
    ASSERT_EQ(run.output.rfind(prefix, 0), 0u) << run.output;
    // The text after the prefix still ends with the program's line break, which fromHex has to
    // accept.
    const Bytes modulus = fromHex(run.output.substr(prefix.size()));
    EXPECT_EQ(modulus,
              Bytes(settings.genuinenessModulus.begin(), settings.genuinenessModulus.end()));
    EXPECT_EQ(settings.genuinenessExponent, 65537u);
}

} // namespace
