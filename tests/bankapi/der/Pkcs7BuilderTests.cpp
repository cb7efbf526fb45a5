// The PKCS#7 builders on certificates made here byte by byte: layouts,
// refused arguments and certificates, size queries, the SM2 log lines.
// Pkcs7OpensslTests.cpp checks the messages with the openssl tool.
#include "bankapi/der/Pkcs7Builder.h"

#include "common/loglibfun.h"
#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Shared by the whole program and filled by each logged line, so a test that looks at it must
// clear it first.
std::vector<std::string> g_log;

// Stands in for the logging library and must keep the parameter list of PFN_LogA. The two integers
// are ignored, so tests can't check them.
void captureLog(const char* tag, int, int, const char* format, ...)
{
    // %B (pointer, length) is the logging library's own: shown here as its
    // length, which is what the tests look at.
    std::string fmt(format);
    // The replacement takes the same two arguments, the pointer and then the length, so later
    // arguments still line up with their conversions. It contains no %B itself, which lets the
    // loop end. Four octets of data appear as a pointer followed by ":4".
    for (std::size_t at = fmt.find("%B"); at != std::string::npos; at = fmt.find("%B"))
        fmt.replace(at, 2, "%p:%d");
    // A longer line is cut to 511 characters by vsnprintf, not written past the end.
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, fmt.c_str(), ap);
    va_end(ap);
    g_log.push_back(std::string(tag) + "|" + text);
}

} // namespace

// Defined between the two unnamed namespaces because it needs external linkage: the builders log
// through this pointer, and the linker has to find it here.
PFN_LogA LogA = captureLog;

namespace {

using kqtest::Bytes;
using kqtest::fromHex;
using kqtest::toHex;

// Takes the left side by value and appends to it, so a chain of + builds an element's content in
// reading order.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Takes the length from the array's type, so header constants keep their full size without a
// separate count. It does not accept a plain pointer.
template <std::size_t N> Bytes bytes(const unsigned char (&a)[N])
{
    return Bytes(a, a + N);
}

// An element in the shortest length form.
Bytes tlv(uint8_t tag, const Bytes& content)
{
    // With braces this is one octet holding the tag; with parentheses it would be that many zero
    // octets.
    Bytes out{tag};
    const std::size_t n = content.size();
    // The short form ends at 127 (7F); 128 already needs 81 80.
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n <= 0xFF) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else if (n <= 0xFFFF) {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    } else {
        // 70,000 is 0x11170 and becomes 83 01 11 70. Content of 2^24 octets or more would lose its
        // upper bits here, so tests must stay below that.
        out.insert(out.end(), {0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                               static_cast<uint8_t>(n)});
    }
    return out + content;
}

Bytes seq(const Bytes& content)
{
    return tlv(0x30, content);
}

// A Name of one commonName entry whose value has the given length.
Bytes name(std::size_t valueLen, uint8_t fill)
{
    const Bytes cnType = fromHex("06 03 55 04 03");
    // SEQUENCE, SET and SEQUENCE around the type and a UTF8String. A value of 16 octets gives 18
    // with its header, 23 with the type, then 25, 27 and 29 with the three wrappers.
    return seq(tlv(0x31, seq(cnType + tlv(0x0C, Bytes(valueLen, fill)))));
}

// What a test may vary in a certificate. The defaults describe a version 3 certificate that the
// builders accept.
struct CertShape
{
    bool v3 = true;
    // The complete element with tag and length, not just the number, so that a test can put in a
    // wrong tag or an oversized one. The issuer below works the same way.
    Bytes serial = fromHex("02 03 01 02 03");
    Bytes issuer = name(16, 'I');
    // With the defaults the whole certificate is 445 octets and starts with 30 82; larger or
    // smaller values move it to another length form.
    std::size_t subjectLen = 200; // these two size the whole certificate
    std::size_t keyLen = 64;
};

// A certificate as the builders see it: the fields they walk are real, the
// key and signature are filler.
Bytes certificate(const CertShape& shape = {})
{
    // Used twice, inside the signed part and again behind it, as X.509 lays out a certificate.
    const Bytes algorithm = seq(fromHex("06 09 2A 86 48 86 F7 0D 01 01 0B 05 00"));
    // Thirteen characters is the length of a UTCTime, but the digits are filler and not dates.
    const Bytes validity = seq(tlv(0x17, Bytes(13, '0')) + tlv(0x17, Bytes(13, '1')));
    // The single zero octet in front of the key is the BIT STRING's unused-bits octet.
    const Bytes spki = seq(seq(fromHex("06 09 2A 86 48 86 F7 0D 01 01 01 05 00")) +
                           tlv(0x03, Bytes(1, 0) + Bytes(shape.keyLen, 0x5A)));
    Bytes tbs;
    // Version 1 is the default and is not written, so such a certificate starts directly with its
    // serial number.
    if (shape.v3)
        tbs = fromHex("A0 03 02 01 02");
    // The order is fixed by X.509: the serial comes before the algorithm and the issuer after it,
    // and a walker has to step over the algorithm between the two it needs.
    tbs = tbs + shape.serial + algorithm + shape.issuer + validity + name(shape.subjectLen, 'S') +
          spki;
    return seq(seq(tbs) + algorithm + tlv(0x03, Bytes(1, 0) + Bytes(32, 0xC3)));
}

// Runs getcertberinfo as a size query and then for real. An empty result means that one of the
// calls refused or that they disagreed on the size.
Bytes issuerAndSerial(const Bytes& cert)
{
    unsigned long size = 0;
    // A null output with no room asks for the size; 1 is success, unlike the codec's 0.
    if (getcertberinfo(cert.data(), cert.size(), nullptr, 0, &size) != 1)
        return {};
    Bytes out(size);
    unsigned long written = 0;
    if (getcertberinfo(cert.data(), cert.size(), out.data(), out.size(), &written) != 1 ||
        written != size)
        return {};
    return out;
}

// The RSA builder through its size query; empty when either call fails.
Bytes rsaMessage(const Bytes& data, int mode, const Bytes& cert, const Bytes& sig, int hash)
{
    unsigned long size = 0;
    // The query gets the signature's length but no signature, because the size depends on the
    // length alone. A refusal here returns empty without a test failure, which lets tests use this
    // helper for certificates that must be refused.
    if (CreatePKCS7Signature(data.data(), data.size(), mode, cert.data(), cert.size(), nullptr,
                             static_cast<long>(sig.size()), nullptr, &size, hash) != 1)
        return {};
    Bytes out(size);
    // Goes in as the room available and comes back as the octets written.
    unsigned long written = size;
    if (CreatePKCS7Signature(data.data(), data.size(), mode, cert.data(), cert.size(), sig.data(),
                             static_cast<long>(sig.size()), out.data(), &written, hash) != 1 ||
        written != size) {
        // Once the query has succeeded, a refusal or another size is an error in itself, so it is
        // reported here and not left to the caller to notice.
        ADD_FAILURE() << "size query " << size << ", real call " << written;
        return {};
    }
    return out;
}

// The SM2 builder: the query's size and the message.
struct Sm2Result
{
    // Stays 0 when the query refuses. It can exceed the size of the message, so the two are kept
    // apart.
    unsigned long queried = 0;
    Bytes message;
};

Sm2Result sm2Message(const Bytes& data, int mode, const Bytes& cert, const Bytes& rs)
{
    Sm2Result result;
    if (CreatePKCS7SignatureforSM2(data.data(), data.size(), mode, cert.data(), cert.size(),
                                   nullptr, static_cast<long>(rs.size()), nullptr,
                                   &result.queried) != 1)
        return result;
    // The query answers an upper bound, which makes the buffer large enough whatever r and s turn
    // out to be.
    Bytes out(result.queried);
    unsigned long written = result.queried;
    if (CreatePKCS7SignatureforSM2(data.data(), data.size(), mode, cert.data(), cert.size(),
                                   rs.data(), static_cast<long>(rs.size()), out.data(),
                                   &written) != 1)
        return result;
    // Cut to what was written: leading zeros dropped from r or s make the message shorter than the
    // bound, and the rest of the buffer would break comparisons at the end.
    out.resize(written);
    result.message = out;
    return result;
}

bool endsWith(const Bytes& all, const Bytes& tail)
{
    // The size is compared first, since otherwise the start position would lie before the
    // beginning of a shorter message.
    return all.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(), all.end() - tail.size());
}

// Matches octets at whatever position they occur, without regard to element boundaries, so callers
// pass patterns long enough to be distinctive.
bool contains(const Bytes& all, const Bytes& part)
{
    return std::search(all.begin(), all.end(), part.begin(), part.end()) != all.end();
}

// Counts up from 80 and wraps to 00 after 128 octets. Neighbouring octets differ, so a shifted or
// cut signature is noticed, and the set first bit would expose a sign octet added in front.
Bytes signature(std::size_t len)
{
    Bytes sig(len);
    for (std::size_t i = 0; i < len; ++i)
        sig[i] = static_cast<uint8_t>(0x80 + i);
    return sig;
}

// --- The RSA message ------------------------------------------------------------

// The whole detached message of an RSA-2048 signature with SHA-256, written
// out from RFC 2315's structures.
TEST(Pkcs7Rsa, DetachedMessageHasTheSignedDataLayout)
{
    const Bytes cert = certificate();
    const Bytes sig = signature(256);
    // The issuer and serial come from the library's own helper here; their layout is checked
    // independently in the certificate tests below.
    const Bytes signerInfo =
        seq(bytes(pkcs7::kVersion1) + issuerAndSerial(cert) + bytes(pkcs7::kSha256Algorithm) +
            bytes(pkcs7::kRsaEncryptionAlgorithm) + tlv(0x04, sig));
    // The content info holds only its type, 30 0B with the eleven octets of the identifier
    // element, because a detached message leaves the data out. The certificate follows under A0
    // and the signer infos in a SET.
    const Bytes signedData = seq(fromHex("02 01 01") + tlv(0x31, bytes(pkcs7::kSha256Algorithm)) +
                                 fromHex("30 0B 06 09 2A 86 48 86 F7 0D 01 07 01") +
                                 tlv(0xA0, cert) + tlv(0x31, signerInfo));
    const Bytes expected = seq(fromHex("06 09 2A 86 48 86 F7 0D 01 07 02") + tlv(0xA0, signedData));

    // The one octet of data is passed in but appears nowhere in the expected message.
    const Bytes message = rsaMessage({0x01}, pkcs7::kDetached, cert, sig, pkcs7::kSha256);
    EXPECT_EQ(toHex(message), toHex(expected));
    // Repeats the end in literal octets, so a wrong algorithm constant can't hide by being used on
    // both sides of the comparison above.
    EXPECT_TRUE(endsWith(message, fromHex("30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 "
                                          "04 82 01 00") +
                                      sig));
}

TEST(Pkcs7Rsa, AttachedMessageCarriesTheDataAndEachHashItsAlgorithm)
{
    struct Row
    {
        int hash;
        Bytes algorithm;
    };
    // The algorithms are spelled out instead of taken from the header's constants, which makes
    // this table a check of those constants too.
    const Row rows[] = {
        {pkcs7::kMd5, fromHex("30 0C 06 08 2A 86 48 86 F7 0D 02 05 05 00")},
        {pkcs7::kSha1, fromHex("30 09 06 05 2B 0E 03 02 1A 05 00")},
        {pkcs7::kSha256, fromHex("30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00")},
        {pkcs7::kSha384, fromHex("30 0D 06 09 60 86 48 01 65 03 04 02 02 05 00")},
        {pkcs7::kSha512, fromHex("30 0D 06 09 60 86 48 01 65 03 04 02 03 05 00")},
    };
    const Bytes cert = certificate();
    const Bytes sig = signature(128);
    const Bytes data = fromHex("AA BB CC");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.hash);
        // The content info's 30 12 states 18 octets: 11 for the type, 2 for the A0 05 header and 5
        // for the OCTET STRING 04 03 AA BB CC.
        const Bytes message = rsaMessage(data, pkcs7::kAttached, cert, sig, row.hash);
        // version, digestAlgorithms, then the attached contentInfo
        EXPECT_TRUE(contains(message, fromHex("02 01 01") + tlv(0x31, row.algorithm) +
                                          fromHex("30 12 06 09 2A 86 48 86 F7 0D 01 07 01 "
                                                  "A0 05 04 03 AA BB CC") +
                                          tlv(0xA0, cert)));
        // The hash algorithm has to appear a second time, in the signer info, and match the one in
        // the set at the front. 128 octets of signature take the header 04 81 80.
        EXPECT_TRUE(endsWith(message, row.algorithm + bytes(pkcs7::kRsaEncryptionAlgorithm) +
                                          fromHex("04 81 80") + sig));
    }
}

TEST(Pkcs7Rsa, SignatureOfAnyLengthGetsItsOwnOctetStringHeader)
{
    struct Row
    {
        std::size_t len;
        const char* header;
    };
    // Lengths on both sides of the form changes: 127 still has one length octet, 128 needs 81 80,
    // and 256 needs 82 01 00. The lengths are not limited to those of common RSA keys.
    const Row rows[] = {{1, "04 01"},         {64, "04 40"},       {127, "04 7F"},
                        {128, "04 81 80"},    {200, "04 81 C8"},   {256, "04 82 01 00"},
                        {384, "04 82 01 80"}, {512, "04 82 02 00"}};
    const Bytes cert = certificate();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.len);
        const Bytes sig = signature(row.len);
        // Empty data is accepted in detached mode, where the message does not contain it.
        const Bytes message = rsaMessage({}, pkcs7::kDetached, cert, sig, pkcs7::kSha1);
        EXPECT_TRUE(
            endsWith(message, bytes(pkcs7::kRsaEncryptionAlgorithm) + fromHex(row.header) + sig));
    }
}

TEST(Pkcs7Rsa, LargeContentTakesLongLengthForms)
{
    // 70,000 octets: three length octets in the OCTET STRING and above it.
    const Bytes data(70000, 0x42);
    const Bytes message =
        rsaMessage(data, pkcs7::kAttached, certificate(), signature(256), pkcs7::kSha256);
    // Stops the test here if the builder refused, since the lines below index into the message.
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(toHex(Bytes(message.begin(), message.begin() + 2)), "3083");
    // 70,000 is 0x11170 for the OCTET STRING; its own five header octets make the A0 wrapper's
    // content 70,005, or 0x11175. The first eight data octets suffice to show that the content
    // follows.
    EXPECT_TRUE(contains(message, fromHex("A0 83 01 11 75 04 83 01 11 70") + Bytes(8, 0x42)));
    // Rebuilds the outer length from its three octets and adds the five header octets, so the
    // header must account for the message to the last octet.
    EXPECT_EQ(message.size(), 5u + (message[2] << 16 | message[3] << 8 | message[4]));
}

TEST(Pkcs7Rsa, ModeThreeIsTheSignatureAlone)
{
    const Bytes sig = signature(256);
    unsigned long size = 0;
    // Neither data nor certificate is needed in this mode, so null is accepted for both. The hash
    // number is still checked, as the row "hash 5, mode 3" below shows.
    EXPECT_EQ(CreatePKCS7Signature(nullptr, 0, pkcs7::kBare, nullptr, 0, nullptr, 256, nullptr,
                                   &size, pkcs7::kSha256),
              1);
    EXPECT_EQ(size, 256u);
    Bytes out(256);
    // size still holds the 256 from the query and now serves as the room.
    EXPECT_EQ(CreatePKCS7Signature(nullptr, 0, pkcs7::kBare, nullptr, 0, sig.data(), 256,
                                   out.data(), &size, pkcs7::kSha256),
              1);
    EXPECT_EQ(out, sig);
}

TEST(Pkcs7Rsa, RefusesWhatItCannotBuild)
{
    const Bytes cert = certificate();
    const Bytes sig = signature(128);
    const Bytes data = fromHex("AA BB CC");
    struct Row
    {
        const char* what;
        int mode;
        int hash;
        long sigLen;
        bool nullLength;
    };
    // Each row has one bad argument and is otherwise buildable, so the refusal can be put down to
    // that argument.
    const Row rows[] = {
        {"hash 5", pkcs7::kDetached, 5, 128, false},
        {"hash -1", pkcs7::kDetached, -1, 128, false},
        {"hash 5, mode 3", pkcs7::kBare, 5, 128, false},
        {"mode 0", 0, pkcs7::kSha1, 128, false},
        {"mode 4", 4, pkcs7::kSha1, 128, false},
        {"empty signature", pkcs7::kDetached, pkcs7::kSha1, 0, false},
        {"negative signature length", pkcs7::kBare, pkcs7::kSha1, -128, false},
        {"no length out", pkcs7::kAttached, pkcs7::kSha1, 128, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A value that no message here has by chance, and enough room for one, so these calls are
        // not refused for lack of space.
        unsigned long size = 12345;
        Bytes out(12345);
        // Each row is tried as a size query and as a real call, because a query must not promise a
        // size for something the call would refuse.
        for (unsigned char* o : {static_cast<unsigned char*>(nullptr), out.data()})
            EXPECT_EQ(CreatePKCS7Signature(data.data(), data.size(), row.mode, cert.data(),
                                           cert.size(), sig.data(), row.sigLen, o,
                                           row.nullLength ? nullptr : &size, row.hash),
                      0);
        // A bad argument leaves the length untouched. That differs from too little room, where the
        // needed size is written back.
        EXPECT_EQ(size, 12345u);
    }
    unsigned long size = 4096;
    Bytes out(4096);
    // A length of three with a null pointer: attached mode has to copy the data, whereas detached
    // mode accepts missing data elsewhere in these tests.
    EXPECT_EQ(CreatePKCS7Signature(nullptr, 3, pkcs7::kAttached, cert.data(), cert.size(),
                                   sig.data(), 128, out.data(), &size, pkcs7::kSha1),
              0)
        << "attached without data";
    // The missing signature is fine in a size query; the output buffer makes this a real call,
    // which needs the octets.
    EXPECT_EQ(CreatePKCS7Signature(data.data(), 3, pkcs7::kAttached, cert.data(), cert.size(),
                                   nullptr, 128, out.data(), &size, pkcs7::kSha1),
              0)
        << "real call without signature";
    EXPECT_EQ(CreatePKCS7Signature(data.data(), 3, pkcs7::kDetached, nullptr, cert.size(),
                                   sig.data(), 128, out.data(), &size, pkcs7::kSha1),
              0)
        << "no certificate";
}

// --- The certificate ------------------------------------------------------------------

TEST(Pkcs7Certificate, V1AndV3GiveTheSameIssuerAndSerialNumber)
{
    CertShape v1;
    // Without the version field the first element in the signed part is the serial, so the walk
    // must treat that field as optional.
    v1.v3 = false;
    // The issuer comes first here although the certificate stores the serial first, so the two
    // can't be copied as one block.
    const Bytes expected = seq(name(16, 'I') + fromHex("02 03 01 02 03"));
    EXPECT_EQ(toHex(issuerAndSerial(certificate())), toHex(expected));
    EXPECT_EQ(toHex(issuerAndSerial(certificate(v1))), toHex(expected));
}

TEST(Pkcs7Certificate, LengthMustBeStatedByItsHeaderInAnAcceptedForm)
{
    struct Row
    {
        const char* what;
        std::size_t subjectLen;
        const char* head; // the certificate's first two octets
        long lengthDelta; // certLen given = real length + delta
        bool accepted;
    };
    // A row is refused either because the length given differs from what the header states, or
    // because the header's form is not one the builders take.
    const Row rows[] = {
        {"30 81 form", 1, "3081", 0, true},
        {"30 82 form", 200, "3082", 0, true},
        {"30 83 form", 66000, "3083", 0, true},
        {"30 81, one octet more given", 1, "3081", 1, false},
        {"30 82, one octet less given", 200, "3082", -1, false},
        {"30 82, 100 octets less given", 200, "3082", -100, false},
        {"30 83, one octet more given", 66000, "3083", 1, false},
        {"short form", 0, "307F", 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CertShape shape;
        shape.subjectLen = row.subjectLen;
        // With one octet each for subject and key the outer content is 173 octets, which gives the
        // header 30 81 AD.
        if (row.subjectLen == 1)
            shape.keyLen = 1;
        Bytes cert = certificate(shape);
        if (row.subjectLen == 0) {
            // Below 128 octets: a made-up certificate in the short form.
            cert = seq(seq(fromHex("02 01 01") + seq(fromHex("06 01 01")) + name(1, 'I')) +
                       Bytes(100, 0));
            cert.resize(std::min<std::size_t>(cert.size(), 129));
            cert[1] = 0x7F;
        }
        // Confirms that the sizes chosen really lead to the header form named in the row before
        // anything is concluded from it.
        ASSERT_EQ(toHex(Bytes(cert.begin(), cert.begin() + 2)), row.head);
        Bytes given = cert;
        // Only the length given changes: the header keeps stating the real one. A positive delta
        // appends zeros and a negative one cuts the end.
        given.resize(cert.size() + row.lengthDelta, 0);
        unsigned long size = 0;
        const Bytes sig = signature(128);
        // The same certificate goes through the helper and both builders, which have to agree. The
        // bool compares as 1 or 0, the functions' own results.
        EXPECT_EQ(getcertberinfo(given.data(), given.size(), nullptr, 0, &size), row.accepted);
        EXPECT_EQ(CreatePKCS7Signature(nullptr, 0, pkcs7::kDetached, given.data(), given.size(),
                                       sig.data(), 128, nullptr, &size, pkcs7::kSha1),
                  row.accepted);
        EXPECT_EQ(CreatePKCS7SignatureforSM2(nullptr, 0, pkcs7::kDetached, given.data(),
                                             given.size(), sig.data(), 64, nullptr, &size),
                  row.accepted);
    }
}

TEST(Pkcs7Certificate, RefusesBrokenOrOversizedFields)
{
    struct Row
    {
        const char* what;
        Bytes cert;
        bool accepted;
    };
    // Starts from the default shape and applies one change, so each row differs from an accepted
    // certificate only in the field it names.
    auto with = [](auto change) {
        CertShape shape;
        change(shape);
        return certificate(shape);
    };
    // A Name element of exactly n octets (one CN entry).
    auto nameOf = [](std::size_t n) {
        // The headers grow with the content, so the value length is found by counting down until
        // the element fits. For 512 octets this ends at 491, with 21 octets of type and headers.
        std::size_t value = n;
        while (name(value, 'I').size() > n)
            --value;
        return name(value, 'I');
    };
    auto serialOf = [](std::size_t n) {
        // Some sizes can't be reached: a value of 127 octets gives 129 and one of 128 gives 131,
        // so asking for 130 would return 129.
        std::size_t value = n;
        while (tlv(0x02, Bytes(value, 0x11)).size() > n)
            --value;
        return tlv(0x02, Bytes(value, 0x11));
    };
    std::vector<Row> rows;
    // The search may end below the size asked for, which would turn a row beyond the limit into
    // one within it. These checks rule that out for the sizes used.
    ASSERT_EQ(nameOf(512).size(), 512u);
    ASSERT_EQ(nameOf(513).size(), 513u);
    ASSERT_EQ(serialOf(257).size(), 257u);
    rows.push_back(
        {"issuer of 512 octets", with([&](CertShape& s) { s.issuer = nameOf(512); }), true});
    rows.push_back(
        {"issuer of 513 octets", with([&](CertShape& s) { s.issuer = nameOf(513); }), false});
    // The bound applies to the whole element: 256 octets are a three-octet header and a value of
    // 253.
    rows.push_back(
        {"serial of 256 octets", with([&](CertShape& s) { s.serial = serialOf(256); }), true});
    rows.push_back(
        {"serial of 257 octets", with([&](CertShape& s) { s.serial = serialOf(257); }), false});
    rows.push_back({"serial not an INTEGER",
                    with([](CertShape& s) { s.serial = fromHex("04 01 01"); }), false});
    rows.push_back(
        {"issuer not a SEQUENCE", with([](CertShape& s) { s.issuer = fromHex("31 00"); }), false});
    Bytes versionTooLong = certificate();
    // A0 03 with an INTEGER of two octets inside: the header and the content disagree.
    const Bytes v3 = fromHex("A0 03 02 01 02");
    auto at = std::search(versionTooLong.begin(), versionTooLong.end(), v3.begin(), v3.end());
    // The fourth octet of the field is the inner INTEGER's length. Raised from 1 to 2, it reaches
    // past the three octets that A0 03 encloses.
    at[3] = 0x02;
    rows.push_back({"version field not of 3 octets", versionTooLong, false});
    Bytes indefinite = certificate();
    // Overwrites the 82 of the outer header with 80, the indefinite form, which DER does not
    // permit.
    indefinite[1] = 0x80;
    rows.push_back({"indefinite length", indefinite, false});

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.accepted) {
            ASSERT_EQ(issuerAndSerial(row.cert).size() > 0, true);
        }
        unsigned long size = 0;
        EXPECT_EQ(getcertberinfo(row.cert.data(), row.cert.size(), nullptr, 0, &size) == 1,
                  row.accepted);
        // A refused certificate fails at the helper's size query, so the result is empty without
        // an extra failure being reported.
        EXPECT_EQ(rsaMessage({}, pkcs7::kDetached, row.cert, signature(128), pkcs7::kSha1).empty(),
                  !row.accepted);
    }
    // Issuer and serial at their bounds: exactly the sizes said.
    const Bytes big = issuerAndSerial(with([&](CertShape& s) {
        s.issuer = nameOf(512);
        s.serial = serialOf(256);
    }));
    // 768 octets of content need the four-octet header 30 82 03 00.
    EXPECT_EQ(big.size(), 4u + 512 + 256);
}

TEST(Pkcs7Certificate, HelpersRefuseTooLittleRoom)
{
    const Bytes cert = certificate();
    unsigned long size = 0;
    ASSERT_EQ(getcertberinfo(cert.data(), cert.size(), nullptr, 0, &size), 1);
    Bytes out(size);
    // Exactly one octet short, the closest case that must fail.
    EXPECT_EQ(getcertberinfo(cert.data(), cert.size(), out.data(), size - 1, &size), 0);
    // The room is sufficient here; the call is refused for the missing length pointer alone.
    EXPECT_EQ(getcertberinfo(cert.data(), cert.size(), out.data(), size, nullptr), 0);

    const Bytes sig = signature(128);
    // The room is a separate argument in these helpers, whereas the builders read it from the
    // length they also write.
    ASSERT_EQ(getbersignerinfo(sig.data(), 128, cert.data(), cert.size(), nullptr, 0, &size,
                               pkcs7::kSha1),
              1);
    out.assign(size, 0);
    EXPECT_EQ(getbersignerinfo(sig.data(), 128, cert.data(), cert.size(), out.data(), size - 1,
                               &size, pkcs7::kSha1),
              0);

    const Bytes data = fromHex("AA BB CC");
    ASSERT_EQ(getberdatainfo(data.data(), 3, nullptr, 0, &size), 1);
    // The header 30 12 and its 18 octets.
    EXPECT_EQ(size, 20u);
    out.assign(size, 0);
    EXPECT_EQ(getberdatainfo(data.data(), 3, out.data(), size - 1, &size), 0);
    EXPECT_EQ(getberdatainfo(data.data(), 3, out.data(), size, &size), 1);
    EXPECT_EQ(toHex(out), "301206092A864886F70D010701A0050403AABBCC");
    // The 20 octets that were just enough above are too few here, as the SM2 identifier has ten
    // octets where the PKCS#7 one has nine.
    EXPECT_EQ(getberdatainfoforsm2(data.data(), 3, out.data(), size, &size), 0)
        << "its type is one octet longer";
    out.assign(21, 0);
    EXPECT_EQ(getberdatainfoforsm2(data.data(), 3, out.data(), out.size(), &size), 1);
    // The two literals join into one string. 30 13 states 19 octets: 12 for the type and 7 for the
    // wrapped data.
    EXPECT_EQ(toHex(out), "3013060A2A811CCF5506010402"
                          "01A0050403AABBCC");
}

TEST(Pkcs7Builders, RoomBelowTheMessageIsRefusedWithItsSize)
{
    const Bytes cert = certificate();
    const Bytes data = fromHex("AA BB CC");
    const Bytes sig = signature(128);
    unsigned long needed = 0;
    ASSERT_EQ(CreatePKCS7Signature(data.data(), 3, pkcs7::kAttached, cert.data(), cert.size(),
                                   sig.data(), 128, nullptr, &needed, pkcs7::kSha1),
              1);
    // 64 octets of 88, so r and s both have their first bit set and the message really takes the
    // largest size, the one the query answers. With smaller values, the needed size and the
    // query's bound would differ.
    const Bytes rs = fromHex(std::string(128, '8'));
    unsigned long sm2Needed = 0;
    ASSERT_EQ(CreatePKCS7SignatureforSM2(data.data(), 3, pkcs7::kAttached, cert.data(),
                                         cert.size(), rs.data(), 64, nullptr, &sm2Needed),
              1);
    const struct {
        const char* what;
        int mode;
        bool sm2;
        // In bare mode this is the signature's own length, as nothing is put around it.
        unsigned long needed;
    } rows[] = {
        {"RSA attached", pkcs7::kAttached, false, needed},
        {"RSA bare", pkcs7::kBare, false, 128},
        {"SM2 attached", pkcs7::kAttached, true, sm2Needed},
        {"SM2 bare", pkcs7::kBare, true, 64},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Eight octets more than needed, so a write beyond the stated room lands in memory the
        // test can inspect.
        Bytes out(row.needed + 8, 0xEE);
        unsigned long room = row.needed - 1;
        const int result = row.sm2
            ? CreatePKCS7SignatureforSM2(data.data(), 3, row.mode, cert.data(), cert.size(),
                                         rs.data(), 64, out.data(), &room)
            : CreatePKCS7Signature(data.data(), 3, row.mode, cert.data(), cert.size(), sig.data(),
                                   128, out.data(), &room, pkcs7::kSha1);
        EXPECT_EQ(result, 0);
        // The length comes back as the size needed, so a caller can allocate that much and call
        // again.
        EXPECT_EQ(room, row.needed);
        EXPECT_EQ(out, Bytes(row.needed + 8, 0xEE)) << "nothing written";
    }
}

TEST(Pkcs7Certificate, SignerInfoTakesAnyOtherHashAsMd5)
{
    const Bytes cert = certificate();
    const Bytes sig = signature(128);
    // CreatePKCS7Signature refuses 5 and -1, so that check belongs to the builder. This helper
    // does not refuse unknown numbers, and a direct caller gets a signer info naming MD5.
    for (int hash : {0, 5, -1, 99}) {
        SCOPED_TRACE(hash);
        unsigned long size = 0;
        ASSERT_EQ(
            getbersignerinfo(sig.data(), 128, cert.data(), cert.size(), nullptr, 0, &size, hash),
            1);
        Bytes out(size);
        ASSERT_EQ(getbersignerinfo(sig.data(), 128, cert.data(), cert.size(), out.data(), size,
                                   &size, hash),
                  1);
        EXPECT_TRUE(
            contains(out, bytes(pkcs7::kMd5Algorithm) + bytes(pkcs7::kRsaEncryptionAlgorithm)));
    }
}

// --- The SM2 message --------------------------------------------------------------------

Bytes rs(const char* rHex, const char* sHex)
{
    // r and s are simply joined, 32 octets each, which is the form in which the builder takes an
    // SM2 signature.
    return fromHex(rHex) + fromHex(sHex);
}

// The first bit is set, so as a positive INTEGER it needs a 00 in front and takes 33 octets of
// content.
const char* const kHigh = "80112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
// 7F leaves the first bit clear: the 32 octets are already minimal.
const char* const kLow = "7F112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
// The 00 is followed by 11, so it is redundant and has to go, leaving 31 octets.
const char* const kZeroLed = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
// Both zeros go, but A2 has its first bit set and one 00 must come back: 30 + 1 = 31 octets.
const char* const kTwoZeros = "0000A233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

TEST(Pkcs7Sm2, EncryptedDigestHoldsMinimalIntegers)
{
    struct Row
    {
        const char* what;
        Bytes signature;
        Bytes rInteger;
        Bytes sInteger;
    };
    // Adding 2 or 4 to a constant skips that many hex digits, which is one or two octets of the
    // value.
    const Row rows[] = {
        {"both below 80", rs(kLow, kLow), tlv(0x02, fromHex(kLow)), tlv(0x02, fromHex(kLow))},
        {"r with its first bit set", rs(kHigh, kLow), tlv(0x02, fromHex(std::string("00") + kHigh)),
         tlv(0x02, fromHex(kLow))},
        {"both with their first bit set", rs(kHigh, kHigh),
         tlv(0x02, fromHex(std::string("00") + kHigh)),
         tlv(0x02, fromHex(std::string("00") + kHigh))},
        {"r with a leading zero", rs(kZeroLed, kLow), tlv(0x02, fromHex(kZeroLed + 2)),
         tlv(0x02, fromHex(kLow))},
        {"s with two leading zeros, then a first bit set", rs(kLow, kTwoZeros),
         tlv(0x02, fromHex(kLow)), tlv(0x02, fromHex(std::string("00") + (kTwoZeros + 4)))},
    };
    const Bytes cert = certificate();
    // Two halves with their first bit set give INTEGERs of 35 octets each, 72 with the SEQUENCE
    // header and 74 as an OCTET STRING. Two halves like kLow take 72 in the end, so the message is
    // two octets shorter.
    const unsigned long longest =
        sm2Message(fromHex("AA BB CC"), pkcs7::kAttached, cert, rs(kHigh, kHigh)).message.size();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Sm2Result result =
            sm2Message(fromHex("AA BB CC"), pkcs7::kAttached, cert, row.signature);
        // Unlike the RSA signature, which is copied as it is, r and s are wrapped as a SEQUENCE of
        // two INTEGERs before they go into the OCTET STRING.
        const Bytes der = seq(row.rInteger + row.sInteger);
        EXPECT_TRUE(endsWith(result.message, bytes(pkcs7::kSm3Algorithm) +
                                                 bytes(pkcs7::kSm2SignatureAlgorithm) +
                                                 tlv(0x04, der)));
        EXPECT_TRUE(contains(result.message, bytes(pkcs7::kSm2SignedDataOid)));
        EXPECT_TRUE(contains(result.message,
                             fromHex("02 01 01") + tlv(0x31, bytes(pkcs7::kSm3Algorithm)) +
                                 seq(bytes(pkcs7::kSm2DataOid) + fromHex("A0 05 04 03 AA BB CC")) +
                                 tlv(0xA0, cert)));
        // The query answers the largest message, reached when both halves
        // have their first bit set.
        EXPECT_EQ(result.queried, longest);
        // Checks both directions: the one row reaches the bound and the others stay below it.
        // Comparing with a std::string compares the text and not the pointers.
        EXPECT_EQ(result.message.size() == result.queried,
                  row.what == std::string("both with their first bit set"));
    }
}

TEST(Pkcs7Sm2, DetachedContentInfoAndBareSignature)
{
    const Bytes cert = certificate();
    const Bytes sig = rs(kLow, kHigh);
    const Sm2Result detached = sm2Message(fromHex("01 02"), pkcs7::kDetached, cert, sig);
    // 30 0C covers just the twelve octets of the type. The A0 that follows directly belongs to the
    // certificate, so no data got in between.
    EXPECT_TRUE(contains(detached.message,
                         fromHex("30 0C 06 0A 2A 81 1C CF 55 06 01 04 02 01") + tlv(0xA0, cert)));
    // Skips the four octets of the outer 30 82 header; the certificate alone makes the message
    // long enough for that form. The identifier element is the next twelve octets.
    EXPECT_EQ(toHex(Bytes(detached.message.begin() + 4, detached.message.begin() + 16)),
              toHex(bytes(pkcs7::kSm2SignedDataOid)));

    unsigned long size = 0;
    EXPECT_EQ(CreatePKCS7SignatureforSM2(nullptr, 0, pkcs7::kBare, nullptr, 0, nullptr, 64, nullptr,
                                         &size),
              1);
    EXPECT_EQ(size, 64u);
    Bytes out(64);
    EXPECT_EQ(CreatePKCS7SignatureforSM2(nullptr, 0, pkcs7::kBare, nullptr, 0, sig.data(), 64,
                                         out.data(), &size),
              1);
    // The bare form stays r and s as given: although s has its first bit set, no 00 is added and
    // the size remains 64.
    EXPECT_EQ(out, sig);
}

TEST(Pkcs7Sm2, RefusesWhatItCannotBuild)
{
    const Bytes cert = certificate();
    const Bytes sig = rs(kLow, kLow);
    struct Row
    {
        const char* what;
        int mode;
        long sigLen;
    };
    // The signature must be exactly 64 octets, and this holds in bare mode too, where an RSA
    // signature may have other lengths.
    const Row rows[] = {{"mode 0", 0, 64},
                        {"mode 4", 4, 64},
                        {"63 octets", pkcs7::kDetached, 63},
                        {"65 octets", pkcs7::kDetached, 65},
                        {"bare, 32 octets", pkcs7::kBare, 32}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        unsigned long size = 777;
        Bytes out(777);
        for (unsigned char* o : {static_cast<unsigned char*>(nullptr), out.data()})
            EXPECT_EQ(CreatePKCS7SignatureforSM2(sig.data(), 3, row.mode, cert.data(), cert.size(),
                                                 sig.data(), row.sigLen, o, &size),
                      0);
        EXPECT_EQ(size, 777u);
    }
    unsigned long size = 4096;
    Bytes out(4096);
    // Detached mode accepts the missing data, which leaves the null signature in a real call as
    // the reason to refuse.
    EXPECT_EQ(CreatePKCS7SignatureforSM2(nullptr, 0, pkcs7::kDetached, cert.data(), cert.size(),
                                         nullptr, 64, out.data(), &size),
              0)
        << "real call without signature";
}

// --- The SM2 builder's log --------------------------------------------------------------

TEST(Pkcs7Sm2Log, LinesOfADetachedBuild)
{
    const Bytes cert = certificate();
    // Both halves are at their longest, so the size logged by the query equals that of the
    // finished message and one list of lines serves both passes.
    const Bytes sig = rs(kHigh, kHigh);
    // Other tests log into the same vector, so what they left behind has to go before the lines
    // are counted.
    g_log.clear();
    const Sm2Result result = sm2Message(fromHex("01 02 03 04"), pkcs7::kDetached, cert, sig);
    ASSERT_FALSE(result.message.empty());
    // The size query and the real call log the same lines; with both halves
    // of the signature at their longest, the same sizes too.
    const std::string total = std::to_string(result.message.size());
    const std::vector<std::string> lines = {
        "NPAPI|detachedMode = 2", " pPlainText=", " pbsignerberinfo=", " pksc7datalen=",
        " cberpksc7len=",         " cbtmpdata1=", " cbtmpdata1=",      " cSignedMsg=" + total};
    // Eight lines for the query and eight for the real call. It is an assertion because the checks
    // at the end index into the log directly.
    ASSERT_EQ(g_log.size(), 2 * lines.size());
    for (std::size_t i = 0; i < g_log.size(); ++i) {
        SCOPED_TRACE(g_log[i]);
        EXPECT_NE(g_log[i].find(lines[i % lines.size()]), std::string::npos);
        // The first line of each pass has no "Line" prefix. For the rest, rfind from position 0
        // tests whether the text starts with it.
        if (i % lines.size() != 0) {
            EXPECT_EQ(g_log[i].rfind("NPAPI|Line ", 0), 0u);
        }
    }
    // Entry 1 is the data line, where captureLog shows the octets as pointer and length.
    EXPECT_NE(g_log[1].find(":4"), std::string::npos) << "the data's 4 octets";
    EXPECT_NE(g_log[2].find(", cbsignerlen="), std::string::npos);
}

TEST(Pkcs7Sm2Log, NullOutputOfTheSignerInfoIsLogged)
{
    const Bytes cert = certificate();
    const Bytes sig = rs(kLow, kLow);
    g_log.clear();
    unsigned long size = 0;
    // A null output is refused here and is not a size query, unlike in getbersignerinfo, so a
    // caller of the SM2 helper must bring a buffer.
    EXPECT_EQ(getbersignerinfoforsm2(sig.data(), 64, cert.data(), cert.size(), nullptr, 0, &size),
              0);
    // Exactly one line: the call stops at this check without logging anything further.
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_NE(g_log[0].find("NPAPI|Line "), std::string::npos);
    EXPECT_NE(g_log[0].find(", psignerberinfo or plen is NULL"), std::string::npos);
}

} // namespace
