// The shared key derivation: pinned answers, refusals, the chaining of
// rounds, and the settings file's checks.
#include "common/KeyDerivation.h"
#include "keysim/AlgorithmStandIn.h"
#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using kqtest::Bytes;
using kqtest::fromHex;
using kqtest::toHex;

// Byte i is (i * mul + add) modulo 256, because the cast keeps only the low eight bits:
// patternHex(16, 13, 5) begins 05 12 1F 2C. The text has no separators and is 2 * n digits long.
std::string patternHex(size_t n, unsigned mul, unsigned add)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += toHex(Bytes{static_cast<uint8_t>(i * mul + add)}.data(), 1);
    return s;
}

// Settings of the tests: fixed patterns, so the pinned answers below change
// only when the computation does.
std::string fixtureSettings()
{
    return "# test settings\n"
           "[variant0]\n"
           "table = " + patternHex(128, 7, 3) + "\n"
           "constant = " + patternHex(16, 13, 5) + "\n"
           "[variant1]\n"
           "table = " + patternHex(128, 11, 0x80) + "\n"
           "constant = " + patternHex(16, 17, 9) + "\n"
           "[layout]\n"
           "mix_key = 16\n"
           "chain = 40\n"
           "expand_key = 64\n"
           "index_step = 5\n"
           "[keys]\n"
           "4 = 0 2\n7 = 1 2\n11 = 0 3\n12 = 1 3\n13 = 0 1\n14 = 1 1\n15 = 0 4\n18 = 1 4\n";
}

// Sixteen bytes, within the 8 to 64 that keyValue accepts. The tests that change or shorten the
// ATR build their own copy.
const Bytes kAtr = {0x4B, 0x51, 0x56, 0x33, 0x34, 0x00, 0x01, 0x02,
                    0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};

class KeyDerivationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a derivation
        // without settings.
        ASSERT_TRUE(m_kd.loadText(fixtureSettings(), error)) << error;
    }

    // Returns 32 hex digits, or the word "refused", which cannot be mistaken for hex. Two refusals
    // compare equal, though, so a test comparing two keys needs separate proof that they were
    // derived at all.
    std::string key(unsigned long id, const Bytes& atr = kAtr)
    {
        unsigned char k[16];
        if (!m_kd.keyValue(id, atr.data(), atr.size(), k))
            return "refused";
        return toHex(k, 16);
    }

    // Runs a single round directly, bypassing the key ids, so that a test can build a chain by
    // hand and hold it against what keyValue returns for an id.
    std::string mk(int variant, const Bytes& in)
    {
        unsigned char out[16];
        if (!m_kd.mkGenerate(variant, out, in.data(), static_cast<int>(in.size())))
            return "refused";
        return toHex(out, 16);
    }

    kq::KeyDerivation m_kd{keysim::standInEncrypt, keysim::standInHash};
};

// Values computed once with this implementation and the stand-in's triple
// DES, MD5 and SHA-224; any change of the derivation shows here.
TEST_F(KeyDerivationTest, KnownAnswers)
{
    EXPECT_EQ(key(1), "0F088F0FD0A4A0F300601385967A5899");
    EXPECT_EQ(key(2), "9C6A9D8B39B92DBEBD468FB3DC123978");
    // Id 18 is four rounds of variant 1 in the fixture, so this answer pins the chaining as well
    // as the single round.
    EXPECT_EQ(key(18), "25D7A1F8814BBFB01C0B37794E65A1AA");
    unsigned char expanded[256];
    // Variant 1 over the first 8 ATR bytes only. The next line compares just the first 16 bytes of
    // the buffer.
    ASSERT_TRUE(m_kd.expandData(1, kAtr.data(), 8, expanded));
    EXPECT_EQ(toHex(expanded, 16), "CD1BCB6ED2481F4E3460FDBB7248ED48");
}

// Each further round takes the previous round's 16-byte result as its input in place of the ATR.
// The expected chains are rebuilt with mk(), turning the hex back into raw bytes between rounds.
TEST_F(KeyDerivationTest, KeysFollowTheRoundsOfTheirVariant)
{
    const std::string once0 = mk(0, kAtr);
    const std::string once1 = mk(1, kAtr);
    // Ids 1 and 2 have no entry under [keys]; they are one round of variant 0 and of variant 1.
    EXPECT_EQ(key(1), once0);
    EXPECT_EQ(key(2), once1);
    EXPECT_EQ(key(13), once0); // one round of variant 0
    EXPECT_EQ(key(14), once1);
    EXPECT_EQ(key(4), mk(0, fromHex(once0)));
    EXPECT_EQ(key(7), mk(1, fromHex(once1)));
    // Three nested calls for "11 = 0 3": once0 is the first round, the inner mk the second and the
    // outer mk the third.
    EXPECT_EQ(key(11), mk(0, fromHex(mk(0, fromHex(once0)))));
}

TEST_F(KeyDerivationTest, DeterministicAndDistinct)
{
    // Ids 13 and 14 are left out on purpose: as single rounds they equal keys 1 and 2 and would
    // fail the distinctness check.
    const unsigned long ids[] = {1, 2, 4, 7, 11, 12, 15, 18};
    std::vector<std::string> seen;
    for (unsigned long id : ids) {
        SCOPED_TRACE(id);
        const std::string k = key(id);
        // Must come before the comparisons, since a refusal would equal its own repetition on the
        // next line.
        ASSERT_NE(k, "refused");
        EXPECT_EQ(k, key(id));
        for (const auto& other : seen)
            EXPECT_NE(k, other);
        // Added only after the loop above, so a key is not compared with itself.
        seen.push_back(k);
    }
    // One changed ATR byte, anywhere, changes the key.
    for (size_t i : {size_t{0}, size_t{7}, kAtr.size() - 1}) {
        // A fresh copy on each pass keeps the change to one bit of one byte: the first, the eighth
        // or the last.
        Bytes atr = kAtr;
        atr[i] ^= 0x01;
        EXPECT_NE(key(1, atr), key(1)) << "byte " << i;
    }
}

TEST_F(KeyDerivationTest, RefusesWhatCannotBeDerived)
{
    // Id 3 lies between valid ids but has no derivation; 0 and 19 lie just outside them.
    EXPECT_EQ(key(3), "refused");
    EXPECT_EQ(key(0), "refused");
    EXPECT_EQ(key(19), "refused");
    // Lengths 7 and 65 are the first values outside the accepted range, 8 and 64 its two ends.
    EXPECT_EQ(key(1, Bytes(7, 0x11)), "refused");
    EXPECT_EQ(key(1, Bytes(65, 0x11)), "refused");
    EXPECT_NE(key(1, Bytes(8, 0x11)), "refused");
    EXPECT_NE(key(1, Bytes(64, 0x11)), "refused");

    unsigned char out[256] = {};
    EXPECT_FALSE(m_kd.mkGenerate(0, out, nullptr, 8));
    EXPECT_FALSE(m_kd.mkGenerate(0, nullptr, kAtr.data(), 8));
    // Only variants 0 and 1 exist, so 2 is the first invalid index.
    EXPECT_FALSE(m_kd.mkGenerate(2, out, kAtr.data(), 8));
    EXPECT_FALSE(m_kd.expandData(0, kAtr.data(), 0, out));
    EXPECT_FALSE(m_kd.expandData(0, nullptr, 8, out));
    // One byte is enough for the expansion, although keyValue wants at least 8; only zero length
    // is refused above.
    EXPECT_TRUE(m_kd.expandData(0, kAtr.data(), 1, out));
    EXPECT_FALSE(m_kd.keyValue(1, nullptr, 16, out));

    // Construction supplies the algorithms but no tables, so keys are refused until a load
    // succeeds.
    kq::KeyDerivation unloaded(keysim::standInEncrypt, keysim::standInHash);
    EXPECT_FALSE(unloaded.loaded());
    EXPECT_FALSE(unloaded.keyValue(1, kAtr.data(), kAtr.size(), out));
}

// A library call that fails at any step refuses the derivation and leaves
// no key behind.
int g_failAfter = -1;
// Counts encrypt and hash calls together. It has to be zeroed before each derivation, because
// g_failAfter is an index counted from that point: 0 fails the first call and -1 matches none.
int g_calls = 0;
std::vector<std::pair<int, int>> g_seen; // (algorithm or 1000 + hash id, mode)

int countingEncrypt(int alg, int mode, const unsigned char* key, unsigned long keyLen, int r,
                    const unsigned char* iv, const unsigned char* in, unsigned long inLen,
                    unsigned char* out)
{
    g_seen.emplace_back(alg, mode);
    // The old count is compared and then raised, so the failing call is counted too. With
    // g_failAfter at 2 the third call returns 0 and leaves the output buffer unwritten.
    if (g_calls++ == g_failAfter)
        return 0;
    return keysim::standInEncrypt(alg, mode, key, keyLen, r, iv, in, inLen, out);
}

int countingHash(int hash, const unsigned char* data, int len, unsigned char* out)
{
    // Adding 1000 keeps hash ids apart from cipher ids in the one list: hash 2 is recorded as
    // 1002.
    g_seen.emplace_back(1000 + hash, 0);
    if (g_calls++ == g_failAfter)
        return 0;
    return keysim::standInHash(hash, data, len, out);
}

TEST(KeyDerivationFailure, EveryFailedCallRefusesAndWipesTheKey)
{
    kq::KeyDerivation kd(countingEncrypt, countingHash);
    std::string error;
    ASSERT_TRUE(kd.loadText(fixtureSettings(), error)) << error;

    unsigned char k[16];
    g_failAfter = -1;
    g_calls = 0;
    g_seen.clear();
    ASSERT_TRUE(kd.keyValue(1, kAtr.data(), kAtr.size(), k));
    // One undisturbed run measures how many calls can fail, 6 by the list below, so the loop
    // follows the derivation if its number of steps changes.
    const int callsPerKey = g_calls;
    // triple DES in ECB and CBC, SHA-224 in the expansion, MD5 for the key
    const std::vector<std::pair<int, int>> expected = {
        {201, 1}, {201, 1}, {1002, 0}, {201, 2}, {1003, 0}, {201, 2}};
    EXPECT_EQ(g_seen, expected);

    for (int fail = 0; fail < callsPerKey; ++fail) {
        SCOPED_TRACE(fail);
        // The 0xAA filling makes the later check meaningful: zeros in k can then only have been
        // written by the refused call.
        std::fill(std::begin(k), std::end(k), 0xAA);
        g_failAfter = fail;
        g_calls = 0;
        EXPECT_FALSE(kd.keyValue(1, kAtr.data(), kAtr.size(), k));
        EXPECT_EQ(toHex(k, 16), std::string(32, '0'));
    }
    // A failure in a later round of a chained key is refused as well.
    g_failAfter = callsPerKey + 1;
    // With 6 calls per round the failing index is 7, the second call of round two, after round one
    // has already produced a complete key.
    g_calls = 0;
    EXPECT_FALSE(kd.keyValue(4, kAtr.data(), kAtr.size(), k));
    g_failAfter = -1;
}

TEST(KeyDerivationSettings, MalformedFilesAreRefusedAndKeepThePreviousSettings)
{
    const std::string good = fixtureSettings();
    // Changes the first match in a fresh copy of the good text. The check is an EXPECT because
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    // Each reason is a fragment of the expected message. The row with 'X' keeps the table at 256
    // characters, so its length in text is right and only the bad digit can give it away. The
    // numeric rows sit just past a limit, such as 113 for 0..112.
    const struct
    {
        std::string text;
        std::string reason;
    } rows[] = {
        {replaced("constant = " + patternHex(16, 13, 5), "constant = " + patternHex(15, 13, 5)),
         "constant must be 16 bytes"},
        {replaced("table = " + patternHex(128, 7, 3), "table = " + patternHex(128, 7, 3) + "00"),
         "table must be 128 bytes"},
        {replaced("table = " + patternHex(128, 7, 3), "table = X" + patternHex(127, 7, 3) + "0"),
         "table must be 128 bytes"},
        {replaced("mix_key = 16", "mix_key = 113"), "mix_key must be 0..112"},
        {replaced("chain = 40", "chain = 121"), "chain must be 0..120"},
        {replaced("index_step = 5", "index_step = 0"), "index_step must be 1..255"},
        {replaced("4 = 0 2", "3 = 0 2"), "key id '3'"},
        {replaced("4 = 0 2", "4 = 2 2"), "key 4 needs"},
        {replaced("4 = 0 2", "4 = 0 0"), "key 4 needs"},
        {replaced("4 = 0 2", "4 = 0 9"), "key 4 needs"},
        {replaced("4 = 0 2\n", ""), "missing key 4"},
        {replaced("chain = 40\n", ""), "missing 'layout.chain'"},
        {replaced("chain = 40\n", "chain = 40\nchain = 41\n"), "line 11: 'chain' given twice"},
        {replaced("[layout]", "[layout"), "without ']'"},
        {replaced("[layout]", "[other]"), "unknown section [other]"},
        {replaced("mix_key = 16", "mix_key 16"), "expected 'name = value'"},
        {replaced("mix_key = 16", "colour = 16"), "unknown name 'colour'"},
        {"table = 00\n", "outside a section"},
        {"", "missing 'variant0.table'"},
    };
    kq::KeyDerivation kd(keysim::standInEncrypt, keysim::standInHash);
    std::string error;
    ASSERT_TRUE(kd.loadText(good, error)) << error;
    unsigned char before[16], after[16];
    // Key 1 stands for the loaded settings: deriving it again after all the refused texts shows
    // whether one of them replaced any part it depends on.
    ASSERT_TRUE(kd.keyValue(1, kAtr.data(), kAtr.size(), before));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reason);
        // Cleared so that a message left from the previous row cannot satisfy this one.
        error.clear();
        EXPECT_FALSE(kd.loadText(row.text, error));
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
    }
    ASSERT_TRUE(kd.keyValue(1, kAtr.data(), kAtr.size(), after));
    EXPECT_EQ(toHex(before, 16), toHex(after, 16));
}

TEST(KeyDerivationSettings, TheInstalledFileLoads)
{
    kq::KeyDerivation kd(keysim::standInEncrypt, keysim::standInHash);
    std::string error;
    ASSERT_TRUE(kd.loadFile(KQ_DERIVATION_INI, error)) << error;
    unsigned char k1[16], k2[16];
    ASSERT_TRUE(kd.keyValue(1, kAtr.data(), kAtr.size(), k1));
    ASSERT_TRUE(kd.keyValue(2, kAtr.data(), kAtr.size(), k2));
    // No bytes are pinned for the installed file, only that its two variants give different keys.
    EXPECT_NE(toHex(k1, 16), toHex(k2, 16));

    EXPECT_FALSE(kd.loadFile("/nonexistent/KeyDerivation.ini", error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

} // namespace
