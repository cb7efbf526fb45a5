// Base64, random bytes, byte-order reversal and certificate decoding.
#include "tests/platform/AlgTestSupport.h"

#include <cstring>
#include <set>

using namespace pftest;

namespace {

// The tests here share no data of their own: each builds its buffers locally, and the certificate
// test makes its own scratch directory, so each can run alone and in any order.
class AlgMisc : public AlgTest
{
};

TEST_F(AlgMisc, Base64Rfc4648Vectors)
{
    // RFC 4648 section 10.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : vectors) {
        SCOPED_TRACE(plain);
        const Bytes in = bytesOf(plain);
        // A null output asks only for the size, and that size counts the closing NUL. For "foob"
        // the text has 8 characters, so need becomes 9, while the writing call below reports 8,
        // without the NUL. Callers must not mix up the two lengths.
        unsigned long need = 0;
        ASSERT_EQ(1, KQA_Base64_Encode(in.data(), in.size(), nullptr, &need));
        EXPECT_EQ(std::strlen(text) + 1, need);
        char out[16];
        unsigned long outLen = sizeof out;
        ASSERT_EQ(1, KQA_Base64_Encode(in.data(), in.size(), out, &outLen));
        EXPECT_STREQ(text, out);
        EXPECT_EQ(std::strlen(text), outLen);

        // The decoder is given the text length without the NUL and returns plain bytes with no
        // terminator, so backLen alone says where the result ends. The empty row must give a
        // length of 0.
        unsigned char back[16];
        unsigned long backLen = sizeof back;
        ASSERT_EQ(1, KQA_Base64_Decode(text, std::strlen(text), back, &backLen));
        EXPECT_EQ(in, Bytes(back, back + backLen));
    }
}

TEST_F(AlgMisc, Base64RoomAndRoundTrip)
{
    Bytes data(1000);
    // 131 is odd, so the low byte of i * 131 takes all 256 values before it repeats; i = 2 gives
    // 262, stored as 6. The 1000 bytes are 333 groups of three and one byte over, so the text is
    // 334 * 4 = 1336 characters and ends in padding.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 131);
    std::string text(1336, '\0'); // 1336 characters + NUL needed
    unsigned long len = text.size();
    // Room for the characters but not for the NUL is refused, and len is overwritten with the size
    // needed. That value then sizes the buffer for the second call.
    EXPECT_EQ(0, KQA_Base64_Encode(data.data(), data.size(), &text[0], &len));
    EXPECT_EQ(1337u, len);
    text.resize(len);
    ASSERT_EQ(1, KQA_Base64_Encode(data.data(), data.size(), &text[0], &len));
    EXPECT_EQ(1336u, len);
    // At this length an encoder that wraps its lines, as PEM does, would have inserted breaks. The
    // decoder refuses them, so the two would no longer fit together.
    EXPECT_EQ(std::string::npos, text.find_first_of("\r\n")) << "no line breaks";

    unsigned long need = 0;
    // The length is given as 1336, not text.size(), because the string now has 1337 elements and
    // the last one is the NUL.
    ASSERT_EQ(1, KQA_Base64_Decode(text.c_str(), 1336, nullptr, &need));
    EXPECT_EQ(1000u, need);
    Bytes back(999);
    unsigned long backLen = back.size();
    // The refused call leaves the needed size in backLen, which is why the retry after the resize
    // can use it without setting it again.
    EXPECT_EQ(0, KQA_Base64_Decode(text.c_str(), 1336, back.data(), &backLen));
    EXPECT_EQ(1000u, backLen);
    back.resize(1000);
    ASSERT_EQ(1, KQA_Base64_Decode(text.c_str(), 1336, back.data(), &backLen));
    EXPECT_EQ(data, back);
}

TEST_F(AlgMisc, Base64DecodingIsStrict)
{
    const char* refused[] = {
        "Zg=",      // not a whole group
        "Zg==Zm8=", // padding before the end
        "Z===",     // too much padding
        "Zh==",     // bits left over in the last character
        "Zm9=",     // bits left over
        "Zm9v\n",   // line break
        "Zm 9v",    // blank
        "Zm9v\r\n",
        "Zm-v",     // URL-safe alphabet
        "Z=9v",
    };
    // The longest text has 8 characters and could give 6 bytes at most, so 16 bytes of room never
    // cause the refusal. In "Zh==" the h is 33, binary 100001, and its low four bits belong to no
    // byte. Only g, binary 100000, leaves them zero.
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        unsigned char out[16];
        unsigned long len = sizeof out;
        EXPECT_EQ(0, KQA_Base64_Decode(text, std::strlen(text), out, &len));
    }
}

TEST_F(AlgMisc, RandomFillsAndDiffers)
{
    // The set drops duplicates, so four entries mean four different fills. A call that reported
    // success but left the zeroed buffer alone would give equal entries.
    std::set<Bytes> seen;
    for (int i = 0; i < 4; ++i) {
        Bytes buf(32, 0);
        ASSERT_EQ(1, KQA_Random(buf.data(), buf.size()));
        seen.insert(buf);
    }
    EXPECT_EQ(4u, seen.size());
    // A null pointer is accepted only together with length 0; with a length of 8 there is nowhere
    // to write.
    EXPECT_EQ(1, KQA_Random(nullptr, 0));
    EXPECT_EQ(0, KQA_Random(nullptr, 8));
}

TEST_F(AlgMisc, Reversal)
{
    const Bytes src = {1, 2, 3, 4, 5, 6};
    Bytes dst(6);
    ASSERT_EQ(1, KQA_ReverseMemCopy(dst.data(), src.data(), 6));
    EXPECT_EQ((Bytes{6, 5, 4, 3, 2, 1}), dst);

    // Overlapping ranges, both ways, and in place.
    Bytes buf = {1, 2, 3, 4, 5, 6, 7, 8};
    // Bytes 0 to 4 go reversed to 2 to 6, so bytes 2 to 4 are both read and written. A simple
    // forward loop would store 5 at index 2 before reading the 3 there.
    ASSERT_EQ(1, KQA_ReverseMemCopy(buf.data() + 2, buf.data(), 5));
    EXPECT_EQ((Bytes{1, 2, 5, 4, 3, 2, 1, 8}), buf);
    buf = {1, 2, 3, 4, 5, 6, 7, 8};
    // Here the target lies below the source and they share indexes 3 and 4. Bytes 5 to 7 are
    // outside the target and keep their values.
    ASSERT_EQ(1, KQA_ReverseMemCopy(buf.data(), buf.data() + 3, 5));
    EXPECT_EQ((Bytes{8, 7, 6, 5, 4, 6, 7, 8}), buf);
    buf = {1, 2, 3};
    ASSERT_EQ(1, KQA_ReverseMemCopy(buf.data(), buf.data(), 3));
    EXPECT_EQ((Bytes{3, 2, 1}), buf);

    Bytes data = {0xA1, 0xB2, 0xC3, 0xD4};
    ASSERT_EQ(1, KQA_ReverseData(data.data(), 4));
    EXPECT_EQ((Bytes{0xD4, 0xC3, 0xB2, 0xA1}), data);
    EXPECT_EQ(1, KQA_ReverseData(nullptr, 0));
    EXPECT_EQ(0, KQA_ReverseData(nullptr, 4));
    EXPECT_EQ(0, KQA_ReverseMemCopy(nullptr, src.data(), 4));
}

/// Certificates made by the tool; the expected fields come from the tool too.
TEST_F(AlgMisc, DecodesCertificates)
{
    // Each case overwrites key.pem and cert.der in this one directory, so after the loop the files
    // of the last case, P-256, remain for the checks below.
    ScratchDir dir;
    struct CertCase {
        const char* name;
        std::string makeKey;
        const char* digest;
        unsigned long asymAlg;
        unsigned long keyBits;
    };
    const CertCase cases[] = {
        {"RSA-2048", openssl() + " genrsa -out " + (dir / "key.pem") + " 2048 2>/dev/null", "sha256", 3, 2048},
        {"SM2", openssl() + " genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + (dir / "key.pem"), "sm3", 10, 256},
        {"P-256", openssl() + " genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + (dir / "key.pem"), "sha256", 6, 256},
    };
    for (const CertCase& c : cases) {
        SCOPED_TRACE(c.name);
        run(c.makeKey);
        run(openssl() + " req -x509 -new -key " + (dir / "key.pem") + " -" + c.digest
            + " -subj /C=CN/O=Bank/CN=Alice -days 30 -set_serial 0x00A1B2C3D4E5 -outform DER -out "
            + (dir / "cert.der"));
        const Bytes der = readFile(dir / "cert.der");
        KQA_CERT_INFO info;
        ASSERT_EQ(1, KQA_DecodeX509Cert(der.data(), der.size(), &info));

        EXPECT_EQ(c.asymAlg, info.asymAlg);
        EXPECT_EQ(c.keyBits, info.keyBits);
        // The first serial byte, A1, has its top bit set, so DER puts a 00 before it to keep the
        // number positive. The decoded field must come without that byte.
        EXPECT_EQ("a1b2c3d4e5", toHex(info.serialNumber, info.serialNumberLen, HexCase::Lower));
        // The names come out in the reverse of the order given to -subj. The certificate is
        // self-signed, so the issuer equals the subject.
        EXPECT_STREQ("CN=Alice,O=Bank,C=CN", info.subject);
        EXPECT_STREQ("CN=Alice,O=Bank,C=CN", info.issuer);

        const std::string dates = run(openssl() + " x509 -inform DER -in " + (dir / "cert.der")
                                      + " -noout -startdate -enddate -dateopt iso_8601");
        // Keeping only the digits turns the two printed dates into 14 each, year to second, with
        // the start first. The labels contain no digits, so the total must be 28.
        std::string digits;
        for (char ch : dates)
            if (ch >= '0' && ch <= '9')
                digits += ch;
        ASSERT_EQ(28u, digits.size());
        EXPECT_EQ(digits.substr(0, 14), info.notBefore);
        EXPECT_EQ(digits.substr(14), info.notAfter);

        const std::string text = run(openssl() + " pkey -in " + (dir / "key.pem") + " -pubout -text -noout");
        // For the curve keys the block keeps its leading 04 byte, so publicKey must hold the whole
        // uncompressed point, not only X and Y.
        const Bytes key = c.asymAlg == 3 ? textBlock(text, "Modulus:") : textBlock(text, "pub:");
        EXPECT_EQ(toHex(key), toHex(Bytes(info.publicKey, info.publicKey + info.publicKeyLen)));
        if (c.asymAlg == 3) {
            EXPECT_EQ(65537u, info.publicExponent);
        }
    }

    // The PEM form of the last one decodes alike; damaged or trailing bytes do not.
    const Bytes pem = bytesOf(run(openssl() + " x509 -inform DER -in " + (dir / "cert.der")));
    KQA_CERT_INFO info;
    EXPECT_EQ(1, KQA_DecodeX509Cert(pem.data(), pem.size(), &info));
    Bytes der = readFile(dir / "cert.der");
    der.push_back(0);
    EXPECT_EQ(0, KQA_DecodeX509Cert(der.data(), der.size(), &info));
    // Half the length cuts the certificate off inside its outer structure, so the decoder must
    // respect the given size and not the lengths stored in the data.
    EXPECT_EQ(0, KQA_DecodeX509Cert(der.data(), der.size() / 2, &info));
    EXPECT_EQ(0, KQA_DecodeX509Cert(der.data(), der.size(), nullptr));
}

} // namespace
