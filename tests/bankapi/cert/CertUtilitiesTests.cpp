// The module's name and text utilities, one table each, and the RSA
// certificate summary.
#include "bankapi/cert/CertUtilities.h"

#include "tests/bankapi/cert/CertFixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using certtest::certs;
using pftest::Bytes;
using pftest::fromHex;

// The answer is 1 only if the characters examined are well formed and at least one is outside
// ASCII, so plain ASCII gives 0. A limit of -1 examines the whole text.
TEST(CertUtilities, IsWordsUTF8)
{
    struct Case {
        const char* name;
        const char* hex;
        int limit;
        int expected;
    };
    // What lies beyond the limit is not examined. In C3A9E5BC41 with limit 1, the first character
    // takes two octets and ends the check, so the broken one after it does no harm. Limit 0
    // examines nothing and so finds no character outside ASCII.
    const Case cases[] = {
        {"pure ASCII", "414243", -1, 0},
        {"empty", "", -1, 0},
        {"two-octet character", "41C3A9", -1, 1},
        {"three-octet character", "E5BCA0E4B889", -1, 1},
        {"four-octet character", "F09F9880", -1, 1},
        {"five-octet lead F8", "F880808080", -1, 1},
        {"six-octet lead FC", "FC8080808080", -1, 1},
        {"FE opens five octets", "FE80808080", -1, 1},
        {"continuation octet as a lead", "4180", -1, 0},
        {"broken sequence", "E5BC41", -1, 0},
        {"cut by the end", "41E5BC", -1, 0},
        {"limit before the broken part, non-ASCII seen", "C3A9E5BC41", 1, 1},
        {"limit before any non-ASCII", "4142E5BC", 2, 0},
        {"limit counts characters, not octets", "E5BCA041E5", 2, 1},
        {"limit 0", "C3A9", 0, 0},
        {"limit past the end", "C3A9", 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes text = fromHex(c.hex);
        EXPECT_EQ(IsWordsUTF8(text.data(), static_cast<int>(text.size()), c.limit), c.expected);
    }
    EXPECT_EQ(IsWordsUTF8(nullptr, 4, -1), 0);
}

// Each character is two octets, high octet first: 4E 2D is 0x4E2D. The counts bound the text, so
// the zero character in the middle is converted like the others. __mbs2wcs reports characters,
// __wcs2mbs octets.
TEST(CertUtilities, TwoOctetAndWideCharacters)
{
    const Bytes octets = fromHex("4E2D00410000FFFF");
    const std::vector<wchar_t> wide = {0x4E2D, 0x0041, 0x0000, 0xFFFF};
    std::vector<wchar_t> outWide(4, L'x');
    int count = -1;
    ASSERT_EQ(__mbs2wcs(octets.data(), 8, outWide.data(), 4, &count), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(outWide, wide);

    Bytes outOctets(8, 0xEE);
    int len = -1;
    ASSERT_EQ(__wcs2mbs(wide.data(), 4, outOctets.data(), 8, &len), 0);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(outOctets, octets);
    // This value needs a wchar_t of more than 16 bits, as on Linux. It becomes one unit of two
    // octets, not a surrogate pair.
    const wchar_t beyond[] = {0x1F600};
    ASSERT_EQ(__wcs2mbs(beyond, 1, outOctets.data(), 8, &len), 0);
    EXPECT_EQ(
        pftest::toHex(Bytes(outOctets.begin(), outOctets.begin() + 2)), "F600"); // low 16 bits

    // The successful calls above have set both, so they go back to -1 to show that the failing
    // calls write neither.
    count = -1;
    len = -1;
    EXPECT_EQ(__mbs2wcs(octets.data(), 7, outWide.data(), 4, &count), 1); // odd count
    EXPECT_EQ(__mbs2wcs(octets.data(), 8, outWide.data(), 3, &count), 1);
    EXPECT_EQ(__wcs2mbs(wide.data(), 4, outOctets.data(), 7, &len), 1);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(len, -1);
}

// Both functions return 1 for success. Hex text is written in lower case with a NUL, so 4 bytes
// need 9 characters; it is read in either case. Empty input is refused when writing hex but gives
// length 0 when reading it.
TEST(CertUtilities, ByteAndHexText)
{
    const Bytes bytes = fromHex("00A1FF7e");
    char text[16];
    ASSERT_EQ(_Byte2String(bytes.data(), 4, text, 9), 1);
    EXPECT_STREQ(text, "00a1ff7e");
    EXPECT_EQ(_Byte2String(bytes.data(), 4, text, 8), 0); // no room for the NUL
    EXPECT_EQ(_Byte2String(bytes.data(), 0, text, 16), 0);
    EXPECT_EQ(_Byte2String(nullptr, 4, text, 16), 0);

    struct Case {
        const char* name;
        std::string hex;
        int expected;
        // Null where only the length is checked.
        const char* bytes;
    };
    const Case cases[] = {
        {"lower case", "00a1ff7e", 1, "00A1FF7E"},
        {"upper case", "00A1FF7E", 1, "00A1FF7E"},
        {"empty", "", 1, ""},
        {"260 digits", std::string(260, 'a'), 1, nullptr},
        {"262 digits", std::string(262, 'a'), 0, nullptr},
        {"odd count", "abc", 0, nullptr},
        {"not a digit", "0g", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Room for 200 bytes is more than the 131 that 262 digits would need, so that row fails by
        // the limit on digits and not for lack of room.
        Bytes out(200, 0xEE);
        int len = -1;
        ASSERT_EQ(_String2Byte(c.hex.data(), static_cast<int>(c.hex.size()), out.data(), 200, &len),
            c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(len, -1);
            continue;
        }
        EXPECT_EQ(len, static_cast<int>(c.hex.size() / 2));
        if (c.bytes != nullptr) {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + len), fromHex(c.bytes));
        }
    }
    Bytes out(1);
    int len = -1;
    EXPECT_EQ(_String2Byte("abcd", 4, out.data(), 1, &len), 0);
}

// _delEnterLineBreak removes CR LF pairs and leaves single breaks; _delLineBreak removes every LF
// and leaves every CR. Both shorten the text in place and pass the new length back through the
// pointer.
TEST(CertUtilities, LineBreaks)
{
    struct Case {
        const char* name;
        std::string text;
        std::string crlfRemoved;
        std::string lfRemoved;
    };
    const Case cases[] = {
        {"pairs and lone breaks", "A\r\nB\nC\r", "AB\nC\r", "A\rBC\r"},
        {"LF before CR is no pair", "A\n\rB", "A\n\rB", "A\rB"},
        {"CR CR LF", "\r\r\n", "\r", "\r\r"},
        {"nothing to remove", "ABC", "ABC", "ABC"},
        {"only pairs", "\r\n\r\n", "", "\r\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        int len = static_cast<int>(text.size());
        _delEnterLineBreak(text.data(), &len);
        // The string keeps its old size, so only the first len octets count: for the first row 5
        // of 7.
        EXPECT_EQ(text.substr(0, static_cast<size_t>(len)), c.crlfRemoved);
        // The first function has changed the text, so the second needs a fresh copy and the full
        // length again.
        text = c.text;
        len = static_cast<int>(text.size());
        _delLineBreak(text.data(), &len);
        EXPECT_EQ(text.substr(0, static_cast<size_t>(len)), c.lfRemoved);
    }
    ERR_load();
}

// Result 1 is success, and the key and DN outputs may each be left out. An SM2 certificate is
// refused even when only the bits are asked for.
TEST(CertUtilities, ParseCertOpensslSummarisesRsaCertificates)
{
    const certtest::Cert& rsa = certs().rsa2048();
    int bits = 0;
    Bytes key(512);
    int keyLen = -1;
    char dn[128];
    int dnLen = -1;
    ASSERT_EQ(_parseCert_openssl(rsa.der.data(), static_cast<int>(rsa.der.size()), &bits,
                  key.data(), 512, &keyLen, dn, sizeof dn, &dnLen),
        1);
    EXPECT_EQ(bits, 2048);
    // 4 octets of SEQUENCE header, 4 and 257 for the modulus with its leading zero octet, and 5
    // for the exponent.
    EXPECT_EQ(keyLen, 270);
    EXPECT_EQ(pftest::toHex(Bytes(key.begin(), key.begin() + 9)), "3082010A0282010100");
    EXPECT_EQ(std::string(dn, static_cast<size_t>(dnLen)), "CN=A,OU=Y,OU=X,C=CN");

    bits = 0;
    EXPECT_EQ(_parseCert_openssl(rsa.der.data(), static_cast<int>(rsa.der.size()), &bits, nullptr,
                  0, nullptr, nullptr, 0, nullptr),
        1);
    EXPECT_EQ(bits, 2048);

    bits = 0;
    const certtest::Cert& sm2 = certs().sm2();
    EXPECT_EQ(_parseCert_openssl(sm2.der.data(), static_cast<int>(sm2.der.size()), &bits, nullptr,
                  0, nullptr, nullptr, 0, nullptr),
        0);
    EXPECT_EQ(_parseCert_openssl(rsa.der.data(), static_cast<int>(rsa.der.size()), &bits,
                  key.data(), 269, &keyLen, nullptr, 0, nullptr),
        0);
    // The DN text has 19 octets, so 18 is one short, as 269 is for the key above.
    EXPECT_EQ(_parseCert_openssl(rsa.der.data(), static_cast<int>(rsa.der.size()), &bits, nullptr,
                  0, nullptr, dn, 18, &dnLen),
        0);
    // bits was cleared before the three refusals, so 0 shows that it is not written when another
    // output does not fit.
    EXPECT_EQ(bits, 0);
}

} // namespace
