// The card's raw public keys as DER and as key objects, judged by the
// openssl tool.
#include "bankapi/cert/CardKeys.h"

#include "tests/bankapi/cert/CertFixtures.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <string>

namespace {

using certtest::Cert;
using certtest::certs;
using pftest::Bytes;
using pftest::openssl;
using pftest::run;

// The modulus comes from the private key file, so the expected value does not depend on the code
// under test. openssl prints this label in lower case for a private key and as "Modulus:" for a
// public one.
Bytes modulusOf(const Cert& cert)
{
    return pftest::textBlock(
        run(openssl() + " rsa -in " + cert.keyPem + " -noout -text"), "modulus:");
}

/// The card's blob of an RSA key: 2 header octets, modulus, 1 octet, the
/// exponent length, the exponent.
Bytes cardBlob(const Bytes& modulus, const Bytes& exponent)
{
    Bytes blob = {0x00, 0x01};
    blob.insert(blob.end(), modulus.begin(), modulus.end());
    blob.push_back(0x00);
    // One octet holds the length, so an exponent here must stay below 256 octets. Around the
    // modulus there are 2 + 1 + 1 + 3 = 7 octets for a three-octet exponent: a 128-octet modulus
    // gives a blob of 135.
    blob.push_back(static_cast<uint8_t>(exponent.size()));
    blob.insert(blob.end(), exponent.begin(), exponent.end());
    return blob;
}

// 0x010001 in three big-endian octets, which puts the length octet fourth from the end of the
// blob; the tests below patch it at size() - 4.
const Bytes kE65537 = {0x01, 0x00, 0x01};

TEST(CardKeys, RsaBlobBecomesTheKeysRsaPublicKeyDer)
{
    struct Case {
        const char* name;
        const Cert& cert;
        int derLen;
        const char* head;
    };
    // For 2048 bits the modulus INTEGER is 4 + 257 octets, counting the zero that keeps it
    // positive, and the exponent is 5; with the 4-octet SEQUENCE header that makes 270. For 1024
    // bits it is 3 + (3 + 129) + 5 = 140. Each head ends in that zero octet.
    const Case cases[] = {
        {"RSA-2048", certs().rsa2048(), 270, "3082010A0282010100"},
        {"RSA-1024", certs().rsa1024(), 140, "30818902818100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes modulus = modulusOf(c.cert);
        const Bytes blob = cardBlob(modulus, kE65537);
        int size = -1;
        // A null buffer with capacity 0 asks for the length alone and still succeeds.
        ASSERT_EQ(
            _CardPubKey2DERPubKey(blob.data(), static_cast<int>(blob.size()), nullptr, 0, &size),
            0);
        EXPECT_EQ(size, c.derLen);

        Bytes der(1024, 0xEE);
        int len = -1;
        // The capacity passed is the size just reported, not the 1024 octets allocated, so the
        // reported size must be exactly enough.
        ASSERT_EQ(_CardPubKey2DERPubKey(
                      blob.data(), static_cast<int>(blob.size()), der.data(), size, &len),
            0);
        ASSERT_EQ(len, c.derLen);
        der.resize(static_cast<size_t>(len));
        EXPECT_EQ(pftest::toHex(der).substr(0, std::string(c.head).size()), c.head);

        const std::string file = certtest::scratch() / "card.der";
        pftest::writeFile(file, der);
        const std::string text = run(
            openssl() + " rsa -RSAPublicKey_in -pubin -inform DER -in " + file + " -text -noout");
        EXPECT_EQ(pftest::textBlock(text, "Modulus:"), modulus);
        EXPECT_NE(text.find("Exponent: 65537 (0x10001)"), std::string::npos) << text;
    }
    // 2 + 256 + 1 + 1 + 3 = 263 octets.
    const Bytes blob = cardBlob(modulusOf(certs().rsa2048()), kE65537);
    EXPECT_EQ(blob.size(), 263u);
}

TEST(CardKeys, ShortExponentAndLeadingZeroOctets)
{
    // e = 1: the exponent is the last octet (3) and the two before it are
    // not read; the modulus stays length - 7 octets. A modulus
    // with a leading zero octet is written minimal.
    Bytes modulus(128, 0x5A);
    modulus[0] = 0x00;
    Bytes blob = cardBlob(modulus, Bytes{0xFF, 0xFF, 0x03});
    // cardBlob wrote length 3 here. With 1 in its place the exponent is the final 0x03; reading
    // all three octets would give 0xFFFF03 instead.
    blob[blob.size() - 4] = 0x01;
    Bytes der(300);
    int len = -1;
    ASSERT_EQ(
        _CardPubKey2DERPubKey(blob.data(), static_cast<int>(blob.size()), der.data(), 300, &len),
        0);
    der.resize(static_cast<size_t>(len));
    const std::string file = certtest::scratch() / "card3.der";
    pftest::writeFile(file, der);
    const std::string text =
        run(openssl() + " rsa -RSAPublicKey_in -pubin -inform DER -in " + file + " -text -noout");
    // 127 octets remain: the zero is dropped, and since 0x5A has its top bit clear, DER needs no
    // sign octet in its place.
    EXPECT_EQ(pftest::textBlock(text, "Modulus:"), Bytes(modulus.begin() + 1, modulus.end()));
    EXPECT_NE(text.find("Exponent: 3 (0x3)"), std::string::npos) << text;
}

TEST(CardKeys, RefusedBlobsWriteNothing)
{
    const Bytes good = cardBlob(Bytes(128, 0xC3), kE65537);
    // Copies the valid 135-octet blob and changes just its exponent length octet, so a refusal can
    // be traced to that value.
    auto withE = [&](uint8_t e) {
        Bytes b = good;
        b[b.size() - 4] = e;
        return b;
    };
    struct Case {
        const char* name;
        Bytes blob;
    };
    // The 7-octet blob is well formed apart from its modulus, whose length, 7 - 7, is 0. Length 4
    // reaches one octet too far back, since three exponent octets follow the length octet. The
    // 1025-octet modulus is one past the limit.
    const Case cases[] = {
        {"7 octets: no modulus", Bytes{0, 1, 0, 3, 1, 0, 1}},
        {"exponent length 0", withE(0)},
        {"exponent length 4 would cover its own length octet", withE(4)},
        {"exponent length 255", withE(255)},
        {"modulus of value zero", cardBlob(Bytes(128, 0x00), kE65537)},
        {"exponent of value zero", cardBlob(Bytes(128, 0xC3), Bytes{0, 0, 0})},
        {"modulus over 1024 octets", cardBlob(Bytes(1025, 0xC3), kE65537)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 0xEE filling and the length of -1 are marks: a refusal must leave both as they were,
        // even with ample room in the buffer.
        Bytes der(2048, 0xEE);
        int len = -1;
        EXPECT_EQ(_CardPubKey2DERPubKey(
                      c.blob.data(), static_cast<int>(c.blob.size()), der.data(), 2048, &len),
            1);
        EXPECT_EQ(len, -1);
        EXPECT_EQ(der, Bytes(2048, 0xEE));
        // A non-null mark that is not dereferenced or freed. It shows that a refusal sets the
        // caller's pointer to null, unlike the length above, which stays untouched.
        EVP_PKEY* key = reinterpret_cast<EVP_PKEY*>(1);
        EXPECT_EQ(_CardPubKey2RSA(c.blob.data(), static_cast<int>(c.blob.size()), &key), 1);
        EXPECT_EQ(key, nullptr);
    }
    // The valid blob needs 140 octets of DER, because 0xC3 has its top bit set and the modulus
    // takes a sign octet. A capacity of 139 is therefore one short.
    Bytes der(140);
    int len = -1;
    EXPECT_EQ(
        _CardPubKey2DERPubKey(good.data(), static_cast<int>(good.size()), der.data(), 139, &len),
        1);
    // Length 135 and capacity 140 would suit the valid blob, which leaves the null input as the
    // reason for refusal.
    EXPECT_EQ(_CardPubKey2DERPubKey(nullptr, 135, der.data(), 140, &len), 1);
    EXPECT_EQ(
        _CardPubKey2DERPubKey(good.data(), static_cast<int>(good.size()), der.data(), 140, nullptr),
        1);
    EXPECT_EQ(len, -1);
}

TEST(CardKeys, RsaBlobBecomesAKeyObject)
{
    const Bytes modulus = modulusOf(certs().rsa2048());
    const Bytes blob = cardBlob(modulus, kE65537);
    EVP_PKEY* key = nullptr;
    ASSERT_EQ(_CardPubKey2RSA(blob.data(), static_cast<int>(blob.size()), &key), 0);
    ASSERT_NE(key, nullptr);
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself. It is independent of the key,
    // which can be freed at once, and must be released with OPENSSL_free after the copy to the
    // file.
    unsigned char* spki = nullptr;
    const int spkiLen = i2d_PUBKEY(key, &spki);
    EVP_PKEY_free(key);
    ASSERT_GT(spkiLen, 0);
    const std::string file = certtest::scratch() / "spki.der";
    pftest::writeFile(file, Bytes(spki, spki + spkiLen));
    OPENSSL_free(spki);

    const std::string text
        = run(openssl() + " pkey -pubin -inform DER -in " + file + " -text -noout");
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
    EXPECT_EQ(pftest::textBlock(text, "Modulus:"), modulus);
    EXPECT_NE(text.find("Exponent: 65537"), std::string::npos);
    // The same blob was accepted above, so the missing output pointer is what is refused.
    EXPECT_EQ(_CardPubKey2RSA(blob.data(), static_cast<int>(blob.size()), nullptr), 1);
}

TEST(CardKeys, Sm2KeyBecomesAPoint)
{
    // Every octet differs from the others, so swapped or shifted coordinates would fail the
    // comparison.
    Bytes xy(64);
    for (size_t i = 0; i < xy.size(); ++i)
        xy[i] = static_cast<uint8_t>(i);
    Bytes point(65, 0xEE);
    int len = -1;
    // 65 octets are the uncompressed point marker 0x04, 32 octets of x and 32 of y. As with RSA, a
    // null buffer asks for the length.
    ASSERT_EQ(_CardPubKey2DERPubKey_SM2(xy.data(), 64, nullptr, 0, &len), 0);
    EXPECT_EQ(len, 65);
    len = -1;
    ASSERT_EQ(_CardPubKey2DERPubKey_SM2(xy.data(), 64, point.data(), 65, &len), 0);
    EXPECT_EQ(len, 65);
    EXPECT_EQ(point[0], 0x04);
    EXPECT_EQ(Bytes(point.begin() + 1, point.end()), xy);

    // Each call breaks one condition: capacity one short of 65, input one short of 64, then a null
    // input. Neither length nor buffer may change.
    Bytes untouched(65, 0xEE);
    len = -1;
    EXPECT_EQ(_CardPubKey2DERPubKey_SM2(xy.data(), 64, untouched.data(), 64, &len), 1);
    EXPECT_EQ(_CardPubKey2DERPubKey_SM2(xy.data(), 63, untouched.data(), 65, &len), 1);
    EXPECT_EQ(_CardPubKey2DERPubKey_SM2(nullptr, 64, untouched.data(), 65, &len), 1);
    EXPECT_EQ(len, -1);
    EXPECT_EQ(untouched, Bytes(65, 0xEE));
}

} // namespace
