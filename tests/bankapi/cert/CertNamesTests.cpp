// DN text of certificate subjects, its comparison with a subject, and the
// name-object conversions, checked against the openssl tool's reading.
#include "bankapi/cert/CertNames.h"

#include "tests/bankapi/cert/CertFixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using certtest::Cert;
using certtest::certs;
using pftest::Bytes;

// The cast keeps sizes up to 65535; a larger certificate would lose its high bits and the call
// would see a shorter length than the data has.
unsigned short len16(const Bytes& der)
{
    return static_cast<unsigned short>(der.size());
}

// Cuts the text to the length the call reports, since the buffer need not hold a NUL. The call's
// own result goes to the caller, because an empty string alone would not tell a failure from an
// empty DN.
std::string dnOf(const Cert& cert, int* result)
{
    char out[2048];
    int len = -1;
    *result = _getdn_xz(cert.der.data(), len16(cert.der), out, sizeof out, &len);
    // After a failure len is still -1, which as size_t would be a huge count, so the string is
    // built only on result 0.
    return *result == 0 ? std::string(out, static_cast<size_t>(len)) : std::string();
}

// The expected texts are written out by hand because the tool's RFC 2253 form differs here: it
// names the type emailAddress where this text has E, and it escapes octets outside ASCII.
TEST(CertNames, DnTextIsTheSubjectLastEntryFirst)
{
    struct Case {
        const char* name;
        // CertSet keeps its certificates in a std::map, whose elements stay in place when others
        // are added, so the references hold while later rows make more certificates.
        const Cert& cert;
        std::string expected;
    };
    const Case cases[] = {
        {"C, O, CN", certs().rsa1024(), "CN=Alice,O=Bank,C=CN"},
        {"two units", certs().rsa2048(), "CN=A,OU=Y,OU=X,C=CN"},
        {"emailAddress as E", certs().sm2(), "E=alice@bank.cn,CN=Alice,O=Bank,C=CN"},
        {"UTF8 octets and a slash in a value", certs().utf8(), "CN=张三,O=A/B,C=CN"},
        {"an item of 511 octets", certs().item511(),
            "description=" + std::string(499, 'd') + ",C=CN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int result = -1;
        EXPECT_EQ(dnOf(c.cert, &result), c.expected);
        EXPECT_EQ(result, 0);
    }
}

// These subjects have only the types C, OU, O and CN and no character that needs escaping, so both
// forms agree octet for octet. The subject of 20 entries is the longest one accepted; 21 fail in
// the next test.
TEST(CertNames, DnTextOfPlainSubjectsIsTheToolsRfc2253Form)
{
    for (const Cert* cert :
        {&certs().rsa1024(), &certs().rsa2048(), &certs().rsa4096(), &certs().entries20()}) {
        SCOPED_TRACE(cert->pem);
        int result = -1;
        EXPECT_EQ(dnOf(*cert, &result), certtest::x509Field(*cert, "-subject", "subject"));
        EXPECT_EQ(result, 0);
    }
}

TEST(CertNames, DnTextFailuresWriteNothing)
{
    const Bytes notACert = {0x30, 0x03, 0x02, 0x01, 0x05};
    const Cert& alice = certs().rsa1024(); // 20 octets of DN text
    struct Case {
        const char* name;
        const Bytes& der;
        int room;
    };
    // The first two rows lie one step past what the other tests accept, 20 entries and an item of
    // 511 octets. Their room of 2048 is ample, so the refusal comes from the limit and not from
    // the buffer.
    const Case cases[] = {
        {"21 entries", certs().entries21().der, 2048},
        {"an item of 512 octets", certs().item512().der, 2048},
        {"not a certificate", notACert, 2048},
        {"room one short", alice.der, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[2048];
        // The fill makes a write at the start of the buffer visible after the failed call.
        std::memset(out, 'x', sizeof out);
        int len = -1;
        EXPECT_EQ(_getdn_xz(c.der.data(), len16(c.der), out, c.room, &len), 1);
        EXPECT_EQ(len, -1);
        EXPECT_EQ(out[0], 'x');
    }
    // A null buffer is refused even with enough room stated; it does not serve as a question for
    // the length, as it does with _parseCert.
    int len = -1;
    EXPECT_EQ(_getdn_xz(alice.der.data(), len16(alice.der), nullptr, 100, &len), 1);
    // The 20 octets of text fill this buffer completely, so no NUL is written or needed, and a
    // caller must go by the length.
    char exact[20];
    EXPECT_EQ(_getdn_xz(alice.der.data(), len16(alice.der), exact, 20, &len), 0);
    EXPECT_EQ(len, 20);
}

// Result 0 is a match and 1 everything else. Order and the case of types do not matter, while
// values must agree exactly and the number of entries must be the same.
TEST(CertNames, CompareDnMatchesTypesAndValues)
{
    struct Case {
        const char* name;
        const Cert& cert;
        std::string dn;
        int expected;
    };
    // Repeated units are not paired one to one: "OU=Y,OU=Y" matches a subject with units X and Y,
    // since the count is right and each value occurs. The text that _getdn_xz gives does not
    // always match its own certificate either: three units, or a type such as description, give 1.
    const Case cases[] = {
        {"own text", certs().rsa1024(), "CN=Alice,O=Bank,C=CN", 0},
        {"order free, types in lower case", certs().rsa1024(), "cn=Alice,c=CN,o=Bank", 0},
        {"values are case-sensitive", certs().rsa1024(), "CN=alice,O=Bank,C=CN", 1},
        {"an entry missing", certs().rsa1024(), "CN=Alice,O=Bank", 1},
        {"an entry too many", certs().rsa1024(), "CN=Alice,O=Bank,C=CN,OU=X", 1},
        {"a space is part of the value", certs().rsa1024(), "CN=Alice, O=Bank,C=CN", 1},
        {"two units", certs().rsa2048(), "CN=A,OU=Y,OU=X,C=CN", 0},
        {"the second unit twice", certs().rsa2048(), "CN=A,OU=Y,OU=Y,C=CN", 0},
        {"a unit the subject lacks", certs().rsa2048(), "CN=A,OU=Y,OU=Z,C=CN", 1},
        {"a third unit never matches", certs().rsa4096(), "CN=A,OU=Z,OU=Y,OU=X,C=CN", 1},
        {"E names emailAddress", certs().sm2(), "E=alice@bank.cn,CN=Alice,O=Bank,C=CN", 0},
        {"UTF8 octets and a slash", certs().utf8(), "CN=张三,O=A/B,C=CN", 0},
        {"a type outside the table", certs().item511(), "description=d,C=CN", 1},
        {"no = after the type", certs().rsa1024(), "CNAlice,O=Bank,C=CN", 1},
        {"an empty item", certs().rsa1024(), "CN=Alice,O=Bank,", 1},
        {"empty text", certs().rsa1024(), "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_compareDN_xz(c.cert.der.data(), len16(c.cert.der), c.dn.data(),
                                static_cast<int>(c.dn.size())),
                  c.expected);
    }
    // The DN text need not end with a NUL: the length bounds it.
    const std::string longer = "CN=Alice,O=Bank,C=CNXYZ";
    EXPECT_EQ(_compareDN_xz(
                  certs().rsa1024().der.data(), len16(certs().rsa1024().der), longer.data(), 20),
        0);
    const Bytes notACert = {0x30, 0x00};
    // An unreadable certificate gives the same 1 as a mismatch, so the result does not tell the
    // two apart.
    EXPECT_EQ(_compareDN_xz(notACert.data(), 2, longer.data(), 20), 1);
}

// The caller owns the name object that _DNString2X509_NAME returns. This deleter frees it also
// when a failed ASSERT leaves the test early.
struct NameFree {
    void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

// The text runs from last entry to first, while the object holds C first, so the conversion turns
// the order round in both directions. A round trip alone would miss an order wrong both ways,
// hence the tool's reading of the DER.
TEST(CertNames, DnTextToNameObjectAndBack)
{
    const std::string dn = "E=a@b.cn,CN=张三,OU=Retail (East),C=CN";
    NamePtr name(_DNString2X509_NAME(dn.data(), static_cast<int>(dn.size())));
    ASSERT_TRUE(name);

    char out[512];
    int len = -1;
    ASSERT_EQ(_X509_NAME2DNString(name.get(), out, sizeof out, &len), 0);
    EXPECT_EQ(std::string(out, static_cast<size_t>(len)), dn);
    ASSERT_EQ(_X509_NAME2DNItemString(name.get(), out, sizeof out, &len), 0);
    EXPECT_EQ(std::string(out, static_cast<size_t>(len)), "张三");

    // The tool reads the entries first to last with their string types.
    unsigned char* der = nullptr;
    // With der null, i2d_X509_NAME allocates the buffer itself, and it must be released with
    // OPENSSL_free once the file is written.
    const int derLen = i2d_X509_NAME(name.get(), &der);
    ASSERT_GT(derLen, 0);
    const std::string file = certtest::scratch() / "name.der";
    pftest::writeFile(file, Bytes(der, der + derLen));
    OPENSSL_free(der);
    const std::string parsed
        = pftest::run(pftest::openssl() + " asn1parse -inform DER -in " + file);
    const char* order[] = {":countryName", "PRINTABLESTRING   :CN", ":organizationalUnitName",
        "PRINTABLESTRING   :Retail (East)", ":commonName", "UTF8STRING        :张三",
        ":emailAddress", "IA5STRING         :a@b.cn"};
    // Each search starts where the last piece was found, so the pieces must occur in this order;
    // starting from 0 each time would accept any order.
    size_t at = 0;
    for (const char* piece : order) {
        SCOPED_TRACE(piece);
        at = parsed.find(piece, at);
        ASSERT_NE(at, std::string::npos) << parsed;
    }
}

TEST(CertNames, NameObjectConversionFailures)
{
    for (const std::string dn : {"", "CN", "=x", "NOSUCHTYPE=1", "CN=a,"}) {
        SCOPED_TRACE(dn);
        EXPECT_EQ(_DNString2X509_NAME(dn.data(), static_cast<int>(dn.size())), nullptr);
    }
    // One C and 20 units make 21 entries, one more than the 20 accepted in a subject.
    std::string many = "C=CN";
    for (int i = 0; i < 20; ++i)
        many += ",OU=U";
    EXPECT_EQ(_DNString2X509_NAME(many.data(), static_cast<int>(many.size())), nullptr);

    const std::string dn = "CN=Alice,O=Bank";
    NamePtr name(_DNString2X509_NAME(dn.data(), static_cast<int>(dn.size())));
    ASSERT_TRUE(name);
    char out[16];
    int len = -1;
    EXPECT_EQ(_X509_NAME2DNString(name.get(), out, 14, &len), 1); // 15 needed
    NamePtr noCommonName(X509_NAME_new());
    EXPECT_EQ(_X509_NAME2DNItemString(noCommonName.get(), out, sizeof out, &len), 1);
    EXPECT_EQ(_X509_NAME2DNString(noCommonName.get(), out, sizeof out, &len), 1);
    // One len serves all three failing calls, so -1 here shows that none of them wrote it.
    EXPECT_EQ(len, -1);
}

// A type without a short name gives empty text, not null. That includes emailAddress, though the
// DN text writes it as E.
TEST(CertNames, ShortNamesOfAttributeTypes)
{
    const std::pair<int, const char*> cases[] = {
        {NID_commonName, "CN"},         {NID_countryName, "C"},
        {NID_localityName, "L"},        {NID_stateOrProvinceName, "ST"},
        {NID_organizationName, "O"},    {NID_organizationalUnitName, "OU"},
        {NID_pkcs9_emailAddress, ""},   {NID_undef, ""},
    };
    for (const auto& [nid, shortName] : cases)
        EXPECT_STREQ(_NID2SN(nid), shortName) << nid;
    EXPECT_STREQ(_objectSN2LN("CN"), "");
    EXPECT_STREQ(_LN2objectSN("commonName"), "");
}

} // namespace
