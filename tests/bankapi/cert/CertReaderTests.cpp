// The certificate readers against the openssl tool's reading of the same
// certificates: public keys, serial, common name, dates and days left.
#include "bankapi/cert/CertReader.h"
#include "bankapi/cert/CertTime.h"

#include "tests/bankapi/cert/CertFixtures.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using certtest::Cert;
using certtest::certs;
using pftest::Bytes;
using pftest::openssl;
using pftest::run;

// Some calls below pass its length as a plain 5, so a change of size must be made there too.
const Bytes kNotACert = {0x30, 0x03, 0x02, 0x01, 0x05};

/// The RSAPublicKey DER of a certificate's key, by the openssl tool.
Bytes rsaPublicKeyDer(const Cert& cert)
{
    // The name is fixed and each call overwrites the file, so the octets are read back before
    // returning.
    const std::string out = certtest::scratch() / "rsapub.der";
    // The first command prints the key in its SubjectPublicKeyInfo wrapping; the second takes off
    // that wrapping and leaves the bare RSAPublicKey. The redirection drops the tool's remarks on
    // stderr.
    run(openssl() + " x509 -in " + cert.pem + " -noout -pubkey | " + openssl() +
        " rsa -pubin -RSAPublicKey_out -outform DER -out " + out + " 2>/dev/null");
    return pftest::readFile(out);
}

// The label selects the block of the tool's text dump: "Modulus:" for an RSA key, "pub:" for an
// SM2 point, which comes with its leading 04.
Bytes keyBlock(const Cert& cert, const std::string& label)
{
    const std::string text = run(openssl() + " x509 -in " + cert.pem + " -noout -pubkey | " +
                                 openssl() + " pkey -pubin -noout -text");
    return pftest::textBlock(text, label);
}

unsigned short len16(const Bytes& der)
{
    return static_cast<unsigned short>(der.size());
}

// Here and in _parseCert 1 means success, while GetPubKeyFromCert, GetInfoFromCert and the
// valid-days functions return 0 for it.
TEST(CertReader, IsValidCertAcceptsCertificatesOnly)
{
    EXPECT_EQ(isValidCert(certs().rsa2048().der.data(), len16(certs().rsa2048().der)), 1);
    EXPECT_EQ(isValidCert(certs().sm2().der.data(), len16(certs().sm2().der)), 1);
    EXPECT_EQ(isValidCert(kNotACert.data(), len16(kNotACert)), 0);
    // A certificate cut short, and none at all.
    EXPECT_EQ(isValidCert(certs().rsa2048().der.data(), len16(certs().rsa2048().der) - 1), 0);
    // Null data comes with a length and length 0 with real data, so each condition has to be
    // refused on its own.
    EXPECT_EQ(isValidCert(nullptr, 100), 0);
    EXPECT_EQ(isValidCert(certs().rsa2048().der.data(), 0), 0);
}

// An RSA key comes out as RSAPublicKey DER, an SM2 key as the plain point with its leading 04.
// GetPubKeyFromCert gives other forms of the same keys.
TEST(CertReader, ParseCertHandsOutTheSubjectPublicKey)
{
    const Cert& rsa = certs().rsa2048();
    int len = -1;
    // With no buffer the call only reports the length, so a caller can ask first and allocate
    // afterwards.
    ASSERT_EQ(_parseCert(rsa.der.data(), len16(rsa.der), nullptr, 0, &len), 1);
    const Bytes expected = rsaPublicKeyDer(rsa);
    EXPECT_EQ(len, static_cast<int>(expected.size()));

    Bytes out(1024, 0xEE);
    ASSERT_EQ(_parseCert(rsa.der.data(), len16(rsa.der), out.data(), 1024, &len), 1);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), expected);

    const Cert& sm2 = certs().sm2();
    ASSERT_EQ(_parseCert(sm2.der.data(), len16(sm2.der), out.data(), 1024, &len), 1);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), keyBlock(sm2, "pub:"));
}

// A key buffer needs a length pointer with it, but leaving out both is allowed and still returns
// 1.
TEST(CertReader, ParseCertRefusesWithoutWriting)
{
    const Cert& rsa = certs().rsa2048();
    Bytes out(300, 0xEE);
    int len = -1;
    EXPECT_EQ(_parseCert(kNotACert.data(), len16(kNotACert), out.data(), 300, &len), 0);
    EXPECT_EQ(_parseCert(rsa.der.data(), len16(rsa.der), out.data(), 269, &len), 0); // key is 270
    EXPECT_EQ(_parseCert(rsa.der.data(), len16(rsa.der), out.data(), 300, nullptr), 0);
    EXPECT_EQ(len, -1);
    // Comparing all 300 octets after the three refusals shows that not even part of a key was
    // copied, also where the room was just one octet short.
    EXPECT_EQ(out, Bytes(300, 0xEE));
    EXPECT_EQ(_parseCert(rsa.der.data(), len16(rsa.der), nullptr, 0, nullptr), 1);
}

// The key comes without any DER around it. A key size that is not served, RSA-4096 here, still
// returns 0 but with length 0, so a caller must check the length as well as the result.
TEST(CertReader, GetPubKeyFromCertByKeySize)
{
    struct Case {
        const char* name;
        const Cert& cert;
        const char* label; // of `openssl pkey -text`, "" for no key
        int len;
    };
    const Case cases[] = {
        {"RSA-1024: modulus", certs().rsa1024(), "Modulus:", 128},
        {"RSA-2048: modulus", certs().rsa2048(), "Modulus:", 256},
        {"SM2: X and Y", certs().sm2(), "pub:", 64},
        {"RSA-4096: no key", certs().rsa4096(), "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(512, 0xEE);
        int len = -1;
        ASSERT_EQ(GetPubKeyFromCert(c.cert.der.data(), static_cast<int>(c.cert.der.size()),
                                    out.data(), 512, &len),
                  0);
        ASSERT_EQ(len, c.len);
        // The rows without a key have no label to look up, so they end here, after checking that
        // the buffer is untouched.
        if (c.len == 0) {
            EXPECT_EQ(out, Bytes(512, 0xEE));
            continue;
        }
        // For SM2 the tool gives 65 octets, 04 and then X and Y of 32 each; the function gives the
        // 64 without the 04, so that octet must go before comparing.
        Bytes expected = keyBlock(c.cert, c.label);
        if (std::string(c.label) == "pub:")
            expected.erase(expected.begin()); // the 04 of the point
        EXPECT_EQ(Bytes(out.begin(), out.begin() + len), expected);
    }
}

// The modulus of RSA-2048 takes 256 octets, so room for 255 is the largest that must fail. Neither
// failure may write the length.
TEST(CertReader, GetPubKeyFromCertFailures)
{
    const Cert& rsa = certs().rsa2048();
    Bytes out(256);
    int len = -1;
    EXPECT_EQ(GetPubKeyFromCert(kNotACert.data(), 5, out.data(), 256, &len), 1);
    EXPECT_EQ(
        GetPubKeyFromCert(rsa.der.data(), static_cast<int>(rsa.der.size()), out.data(), 255, &len),
        1);
    EXPECT_EQ(len, -1);
}

// What one GetInfoFromCert call left behind. The starting result of -1 is neither of the two
// results the function gives in these tests.
struct Info {
    int result = -1;
    std::string serial, commonName, from, to, printed;
};

// Fills every output with a known text first, so a test can tell a field that was not written
// ("untouched") from one that was. A smaller serialRoom makes the serial fail to fit without
// needing another certificate.
Info infoOf(const Bytes& der, int serialRoom = bankcert::kSerialTextRoom)
{
    char serial[300], cn[260], from[64], to[64];
    // There is no NUL in the fill, so a serial written without its terminator would show up with a
    // tail of S. strnlen keeps the reading below inside the array even then.
    std::memset(serial, 'S', sizeof serial);
    std::strcpy(cn, "untouched");
    std::strcpy(from, "untouched");
    std::strcpy(to, "untouched");
    Info info;
    // GoogleTest allows one capture of stdout at a time, so it has to be ended by
    // GetCapturedStdout before infoOf runs again.
    testing::internal::CaptureStdout();
    info.result = GetInfoFromCert(der.data(), static_cast<int>(der.size()), serial, serialRoom, cn,
                                  bankcert::kCommonNameRoom, from, sizeof from, to, sizeof to);
    info.printed = testing::internal::GetCapturedStdout();
    info.serial = std::string(serial, strnlen(serial, sizeof serial));
    info.commonName = cn;
    info.from = from;
    info.to = to;
    return info;
}

/// "Dec 18 13:04:29 2026 GMT" as "2026-12-18".
std::string isoDate(const std::string& text)
{
    // The date is taken in UTC, so the expected day does not depend on the machine's zone.
    const time_t t = certtest::gmtDate(text);
    struct tm fields;
    gmtime_r(&t, &fields);
    char out[16];
    std::strftime(out, sizeof out, "%Y-%m-%d", &fields);
    return out;
}

// Success prints nothing, and a missing common name is no error: the call returns 0 and leaves the
// caller's buffer as it was.
TEST(CertReader, GetInfoFromCertMatchesTheOpensslTool)
{
    struct Case {
        const char* name;
        const Cert& cert;
        const char* commonName;
    };
    const Case cases[] = {
        {"RSA-1024, short serial", certs().rsa1024(), "Alice"},
        {"SM2", certs().sm2(), "Alice"},
        {"UTF8 common name, GeneralizedTime notAfter", certs().utf8(), "张三"},
        {"serial of 63 octets, no common name", certs().serial63(), "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Info info = infoOf(c.cert.der);
        ASSERT_EQ(info.result, 0);
        EXPECT_EQ(info.serial, certtest::x509Field(c.cert, "-serial", "serial"));
        EXPECT_EQ(info.commonName, c.commonName);
        EXPECT_EQ(info.from, isoDate(certtest::x509Field(c.cert, "-startdate", "notBefore")));
        EXPECT_EQ(info.to, isoDate(certtest::x509Field(c.cert, "-enddate", "notAfter")));
        EXPECT_EQ(info.printed, "");
    }
    // Serial texts the tool writes otherwise ("serial=00"): no leading zero
    // octet, "-" before a negative number.
    EXPECT_EQ(infoOf(certs().rsa1024().der).serial, "0123456789");
    EXPECT_EQ(infoOf(certs().serialZero().der).serial, "0");
    // The sign stands before whole octets, so -5 has two digits after it, while zero is the single
    // digit "0".
    EXPECT_EQ(infoOf(certs().serialNegative().der).serial, "-05");
    EXPECT_EQ(infoOf(certs().utf8().der).to.substr(0, 4), "2059");
}

// The serial is settled before the name and dates are written, so a serial that does not fit
// leaves those untouched. One of 63 octets needs 126 digits and the NUL, 127 in all, and fits; 64
// octets need 129.
TEST(CertReader, GetInfoFromCertFailures)
{
    // 128 digits and the NUL do not fit the serial's 128 octets.
    Info info = infoOf(certs().serial64().der);
    EXPECT_EQ(info.result, 1);
    EXPECT_EQ(info.commonName, "untouched");
    EXPECT_EQ(info.from, "untouched");
    EXPECT_EQ(infoOf(certs().rsa1024().der, 10).result, 1); // "0123456789" needs 11

    info = infoOf(kNotACert);
    EXPECT_EQ(info.result, 1);
    EXPECT_EQ(info.commonName, "untouched");
    // The message has a source line number between the two searched pieces. Searching for them
    // apart keeps the test independent of that number.
    EXPECT_NE(info.printed.find("GetInfoFromCert Line "), std::string::npos);
    EXPECT_NE(
        info.printed.find(", errreturn\nGetInfoFromCert: d2i_X509 failed"), std::string::npos);
}

// The days to the start are written only while notBefore lies ahead, and then as zero or a
// negative number. The days left are counted from now to notAfter and turn negative once it has
// passed.
TEST(CertReader, ValidDaysTruncateTowardZero)
{
    const Cert& cert = certs().rsa2048();
    const time_t notBefore
        = certtest::gmtDate(certtest::x509Field(cert, "-startdate", "notBefore"));
    const time_t notAfter = certtest::gmtDate(certtest::x509Field(cert, "-enddate", "notAfter"));
    const time_t hour = 3600;
    struct Case {
        const char* name;
        time_t now;
        int toStart; // 99: not written
        int left;
    };
    // The certificate runs for 30 days. 30 hours before its start is -1.25 days, cut to -1, with
    // 31.25 days left, cut to 31. At 49 hours past the end, -2.04 gives -2, where rounding down
    // would give -3.
    const Case cases[] = {
        {"notBefore 10 h ahead", notBefore - 10 * hour, 0, 30},
        {"notBefore 30 h ahead", notBefore - 30 * hour, -1, 31},
        {"at notBefore", notBefore, 99, 30},
        {"notAfter 47 h ahead", notAfter - 47 * hour, 99, 1},
        {"notAfter 10 h ahead", notAfter - 10 * hour, 99, 0},
        {"notAfter 36 h past", notAfter + 36 * hour, 99, -1},
        {"notAfter 49 h past", notAfter + 49 * hour, 99, -2},
    };
    for (const char* zone : {"UTC0", "CST-8", "EST5EDT"}) {
        // The days count between instants: the local zone plays no part.
        setenv("TZ", zone, 1);
        // tzset makes the C library take up the new TZ value before the next calls.
        tzset();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(zone) + ": " + c.name);
            // Both are set anew for each case, so a value left by the case before cannot pass for
            // a result.
            int toStart = 99;
            int left = 99;
            ASSERT_EQ(GetValidDaysFromCertAt(cert.der.data(), static_cast<int>(cert.der.size()),
                                             c.now, &toStart, &left),
                      0);
            EXPECT_EQ(toStart, c.toStart);
            EXPECT_EQ(left, c.left);
        }
    }
    unsetenv("TZ");
    tzset();
}

/// @p der with the years of its UTCTime validity (the first two of its
/// 17 0D elements: notBefore, then notAfter) replaced by the given digits.
/// The signature no longer matches; the readers do not check it.
Bytes withUtcYears(Bytes der, const char* notBefore, const char* notAfter)
{
    const unsigned char tag[] = {0x17, 0x0D};
    auto at = der.begin();
    for (const char* year : {notBefore, notAfter}) {
        // The second round goes on behind the first element and so finds notAfter. This relies on
        // the two octets not occurring earlier in the certificate by chance.
        at = std::search(at, der.end(), std::begin(tag), std::end(tag));
        if (at == der.end()) {
            // The function returns a value, so the fatal ASSERT macros, which return nothing,
            // cannot be used here.
            ADD_FAILURE() << "no UTCTime left";
            return der;
        }
        // The year digits follow the tag and length octets. Digits replace digits, so no DER
        // length changes.
        at[2] = static_cast<unsigned char>(year[0]);
        at[3] = static_cast<unsigned char>(year[1]);
        // Two octets of header and 13 of content bring the position just past this element.
        at += 15;
    }
    return der;
}

TEST(CertReader, TwoDigitYearsBelowSeventyAreThisCentury)
{
    // 50 to 69 are 2050 to 2069, as ASN1_GetTimeT (the key tool's display)
    // reads them; OpenSSL itself would take them as 1950 to 1969.
    const Cert& cert = certs().rsa1024();
    const Bytes der = withUtcYears(cert.der, "50", "69");
    const std::string from = isoDate(certtest::x509Field(cert, "-startdate", "notBefore"));
    const std::string to = isoDate(certtest::x509Field(cert, "-enddate", "notAfter"));
    const Info info = infoOf(der);
    ASSERT_EQ(info.result, 0);
    // Only the year was replaced, so month and day still come from the tool's reading of the
    // unchanged certificate.
    EXPECT_EQ(info.from, "2050" + from.substr(4));
    EXPECT_EQ(info.to, "2069" + to.substr(4));

    // Days between the true instants, the years moved by the same amount.
    auto moved = [](const std::string& text, int year) {
        const time_t t = certtest::gmtDate(text);
        struct tm fields;
        gmtime_r(&t, &fields);
        // tm_year counts from 1900, so 2050 is stored as 150.
        fields.tm_year = year - 1900;
        return timegm(&fields);
    };
    const time_t notBefore = moved(certtest::x509Field(cert, "-startdate", "notBefore"), 2050);
    const time_t notAfter = moved(certtest::x509Field(cert, "-enddate", "notAfter"), 2069);
    const time_t now = notBefore - 30 * 3600;
    int toStart = 99;
    int left = 99;
    ASSERT_EQ(GetValidDaysFromCertAt(der.data(), static_cast<int>(der.size()), now, &toStart,
                                     &left),
              0);
    EXPECT_EQ(toStart, -1);
    // Both instants lie after 2038, so this needs a time_t wider than 32 bits; the number of days
    // itself fits an int easily.
    EXPECT_EQ(left, static_cast<int>((notAfter - now) / 86400));

    // The same fields as the display's reading.
    const unsigned char* p = der.data();
    // d2i_X509 moves the pointer it is given past the data it read, so it gets p and not the
    // vector's own pointer.
    X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(parsed, nullptr);
    struct tm fields;
    // The time belongs to the parsed certificate, so it must be read before X509_free and not
    // freed by itself.
    ASSERT_TRUE(CertTimeFields(X509_get0_notAfter(parsed), &fields));
    EXPECT_EQ(fields.tm_year + 1900, 2069);
    EXPECT_EQ(timegm(&fields), notAfter);
    X509_free(parsed);
}

TEST(CertReader, ValidDaysNowAndFailures)
{
    const Cert& cert = certs().rsa2048();
    int toStart = 99;
    int left = 99;
    ASSERT_EQ(
        GetValidDaysFromCert(cert.der.data(), static_cast<int>(cert.der.size()), &toStart, &left),
        0);
    EXPECT_EQ(toStart, 99); // made just now: already started
    // The certificate has 30 days in all and was made moments ago: within the same second 30 are
    // left, and after that the part day is cut off and 29 remain.
    EXPECT_TRUE(left == 29 || left == 30) << left;

    const int before = left;
    EXPECT_EQ(GetValidDaysFromCert(kNotACert.data(), 5, &toStart, &left), 1);
    // toStart is required even for a certificate that has already started, where nothing would be
    // written to it.
    EXPECT_EQ(
        GetValidDaysFromCert(cert.der.data(), static_cast<int>(cert.der.size()), nullptr, &left),
        1);
    EXPECT_EQ(left, before);
}

} // namespace
