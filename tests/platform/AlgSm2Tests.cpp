// SM2 and the Z value: a hand-built Z over the published curve, signatures
// and ciphertexts exchanged with the openssl tool in both directions.
#include "tests/platform/AlgTestSupport.h"

#include <memory>

using namespace pftest;

namespace {

// GB/T 32918.5-2017: the recommended curve.
const char kCurveA[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC";
// Each constant is 64 hex digits, a 32-byte big-endian number. Leading zeros would have to be
// kept, since the values are joined without separators when Z is hashed.
const char kCurveB[] = "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93";
const char kGx[] = "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7";
const char kGy[] = "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";
// The library takes no identity and uses this one, so the tool must be given the same text as
// distid. With another identity Z would differ and no signature would verify across the two.
const char kDefaultId[] = "1234567812345678";

struct Sm2Key {
    ScratchDir dir;
    std::string pem;
    std::string pubPem;
    Bytes priv; ///< 32 bytes
    Bytes pub;  ///< X || Y
};

// One key pair from the tool serves all tests, kept as PEM files for the tool and as raw bytes for
// the library. The library signs and verifies a digest e, not a message, so tests pass through
// digestOf first.
class Sm2 : public AlgTest
{
protected:
    static void SetUpTestSuite()
    {
        AlgTest::SetUpTestSuite();
        s_key = std::make_unique<Sm2Key>();
        Sm2Key& k = *s_key;
        k.pem = k.dir / "sm2.pem";
        k.pubPem = k.dir / "sm2pub.pem";
        run(openssl() + " genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + k.pem);
        run(openssl() + " pkey -in " + k.pem + " -pubout -out " + k.pubPem);
        const std::string text = run(openssl() + " pkey -in " + k.pem + " -text -noout");
        k.priv = textBlock(text, "priv:");
        // Puts zeros in front when the tool's number is short: 31 bytes get one. The subtraction
        // is unsigned, so the block must not be longer than 32 bytes.
        k.priv.insert(k.priv.begin(), 32 - k.priv.size(), 0);
        const Bytes point = textBlock(text, "pub:");
        // The tool prints 65 bytes, and the 04 only marks an uncompressed point. What remains has
        // X at 0 to 31 and Y at 32 to 63, the split used in the calls to KQA_SM3ZA.
        k.pub.assign(point.begin() + 1, point.end()); // without 04
    }

    static void TearDownTestSuite()
    {
        s_key.reset();
        AlgTest::TearDownTestSuite();
    }

    /// e = SM3(Z || message), Z by the library.
    static Bytes digestOf(const Bytes& pub, const Bytes& message)
    {
        unsigned char z[32];
        // The call succeeds with 0 here, so the value is only an output and does not state the
        // room in z.
        unsigned long zLen = 0;
        EXPECT_EQ(1, KQA_SM3ZA(pub.data(), 32, pub.data() + 32, 32, z, &zLen));
        Bytes joined(z, z + 32);
        joined.insert(joined.end(), message.begin(), message.end());
        Bytes e(32);
        // Hash 8 is SM3. An EXPECT is used because a fatal ASSERT cannot stand in a function that
        // returns a value.
        EXPECT_EQ(32, KQA_Hash(8, joined.data(), static_cast<int>(joined.size()), e.data()));
        return e;
    }

    static std::unique_ptr<Sm2Key> s_key;
};

std::unique_ptr<Sm2Key> Sm2::s_key;

TEST_F(Sm2, ZaMatchesHandBuiltValue)
{
    const Sm2Key& k = *s_key;
    Bytes input = fromHex("0080"); // ENTL: 128 bits of identity
    const Bytes id = bytesOf(kDefaultId);
    input.insert(input.end(), id.begin(), id.end());
    // The order is fixed by the definition of Z: identity length, identity, a, b, base point, then
    // the public key. That makes 2 + 16 + 128 + 64 = 210 bytes; swapping any two parts would
    // change the hash.
    for (const char* hex : {kCurveA, kCurveB, kGx, kGy}) {
        const Bytes b = fromHex(hex);
        input.insert(input.end(), b.begin(), b.end());
    }
    input.insert(input.end(), k.pub.begin(), k.pub.end());
    writeFile(k.dir / "za-input", input);
    // With -r the tool prints the digest before the file name, so the first 64 characters are the
    // 32 bytes in hex.
    const std::string line = run(openssl() + " dgst -sm3 -r " + (k.dir / "za-input"));
    const Bytes expected = fromHex(line.substr(0, 64));

    unsigned char z[32];
    unsigned long zLen = 0;
    ASSERT_EQ(1, KQA_SM3ZA(k.pub.data(), 32, k.pub.data() + 32, 32, z, &zLen));
    EXPECT_EQ(32u, zLen);
    EXPECT_EQ(toHex(expected), toHex(Bytes(z, z + 32)));

    EXPECT_EQ(0, KQA_SM3ZA(k.pub.data(), 31, k.pub.data() + 32, 32, z, &zLen));
    EXPECT_EQ(0, KQA_SM3ZA(k.pub.data(), 32, nullptr, 32, z, &zLen));
}

TEST_F(Sm2, VerifiesToolSignatureWithDefaultIdentity)
{
    const Sm2Key& k = *s_key;
    const Bytes message = bytesOf("trade: pay 100.00 to account 6222");
    writeFile(k.dir / "msg", message);
    // With -rawin the tool gets the plain message and works out Z and the SM3 digest itself, so a
    // match also checks digestOf.
    run(openssl() + " pkeyutl -sign -rawin -digest sm3 -inkey " + k.pem + " -pkeyopt distid:"
        + kDefaultId + " -in " + (k.dir / "msg") + " -out " + (k.dir / "sig"));
    // The tool writes its signature as DER, while the library takes the two 32-byte numbers one
    // after the other.
    const Bytes sig = signatureToRaw(readFile(k.dir / "sig"));
    const Bytes e = digestOf(k.pub, message);

    // Here 1 means valid and 0 means not, the other way round from the RSA verification calls.
    EXPECT_EQ(1, KQA_SM2_VerifySignature(k.pub.data(), 64, e.data(), 32, sig.data(), 64));
    Bytes withPrefix{0x04};
    withPrefix.insert(withPrefix.end(), k.pub.begin(), k.pub.end());
    EXPECT_EQ(1, KQA_SM2_VerifySignature(withPrefix.data(), 65, e.data(), 32, sig.data(), 64));

    Bytes otherE = e;
    otherE[31] ^= 1;
    EXPECT_EQ(0, KQA_SM2_VerifySignature(k.pub.data(), 64, otherE.data(), 32, sig.data(), 64));
    Bytes bent = sig;
    // Byte 40 lies in the second number of the signature, which covers bytes 32 to 63.
    bent[40] ^= 1;
    EXPECT_EQ(0, KQA_SM2_VerifySignature(k.pub.data(), 64, e.data(), 32, bent.data(), 64));
    Bytes offCurve = k.pub;
    // For one X only two values of Y lie on the curve, so changing the last bit of Y moves the
    // point off it.
    offCurve[63] ^= 1;
    EXPECT_EQ(0, KQA_SM2_VerifySignature(offCurve.data(), 64, e.data(), 32, sig.data(), 64));
    EXPECT_EQ(0, KQA_SM2_VerifySignature(k.pub.data(), 63, e.data(), 32, sig.data(), 64));
}

TEST_F(Sm2, ToolVerifiesLibrarySignature)
{
    const Sm2Key& k = *s_key;
    const Bytes message = bytesOf("certificate request body");
    const Bytes e = digestOf(k.pub, message);
    unsigned char sig[64];
    unsigned long sigLen = sizeof sig;
    ASSERT_EQ(1, KQA_SM2_Sign(k.priv.data(), 32, e.data(), 32, sig, &sigLen));
    ASSERT_EQ(64u, sigLen);
    // The library accepting its own signature would not reveal a mistake shared by both
    // directions; the tool's check below does.
    EXPECT_EQ(1, KQA_SM2_VerifySignature(k.pub.data(), 64, e.data(), 32, sig, 64));

    writeFile(k.dir / "msg2", message);
    writeFile(k.dir / "sig2", rawToSignature(Bytes(sig, sig + 64)));
    EXPECT_EQ(0, status(openssl() + " pkeyutl -verify -rawin -digest sm3 -pubin -inkey " + k.pubPem
                        + " -pkeyopt distid:" + kDefaultId + " -in " + (k.dir / "msg2")
                        + " -sigfile " + (k.dir / "sig2")));

    sigLen = 63;
    // The refusal writes the needed 64 into sigLen, which is why it is set again before the next
    // call.
    EXPECT_EQ(0, KQA_SM2_Sign(k.priv.data(), 32, e.data(), 32, sig, &sigLen));
    EXPECT_EQ(64u, sigLen);
    // An SM2 private key has to be at least 1, so a key of zeros must be refused although its
    // length is right.
    const Bytes zero(32, 0);
    sigLen = sizeof sig;
    EXPECT_EQ(0, KQA_SM2_Sign(zero.data(), 32, e.data(), 32, sig, &sigLen)) << "private key 0";
    // The digest must have the 32 bytes of SM3; 20 are refused.
    EXPECT_EQ(0, KQA_SM2_Sign(k.priv.data(), 32, e.data(), 20, sig, &sigLen));
}

TEST_F(Sm2, EncryptionInteroperatesWithTool)
{
    const Sm2Key& k = *s_key;
    const Bytes secret = bytesOf("sixteen byte key and some more text");

    // Library encrypts (C1 || C3 || C2), the tool decrypts (its DER form).
    unsigned long needed = 0;
    ASSERT_EQ(1, KQA_SM2_Encrypt(k.pub.data(), 64, secret.data(), secret.size(), nullptr, &needed));
    // C1 takes 65 bytes with its 04, C3 takes 32 and C2 is as long as the message, so 35 bytes of
    // text need 132.
    ASSERT_EQ(secret.size() + 97, needed);
    Bytes cipher(needed);
    unsigned long cipherLen = cipher.size();
    ASSERT_EQ(1, KQA_SM2_Encrypt(k.pub.data(), 64, secret.data(), secret.size(), cipher.data(), &cipherLen));
    ASSERT_EQ(needed, cipherLen);
    EXPECT_EQ(0x04, cipher[0]);
    writeFile(k.dir / "c1", sm2RawToDer(cipher));
    run(openssl() + " pkeyutl -decrypt -inkey " + k.pem + " -in " + (k.dir / "c1") + " -out " + (k.dir / "p1"));
    EXPECT_EQ(secret, readFile(k.dir / "p1"));

    // The tool encrypts, the library decrypts.
    writeFile(k.dir / "p2", secret);
    run(openssl() + " pkeyutl -encrypt -pubin -inkey " + k.pubPem + " -in " + (k.dir / "p2") + " -out " + (k.dir / "c2"));
    // The tool's DER form is taken apart and joined in the library's order, C1, C3, C2.
    const Bytes toolCipher = sm2DerToRaw(readFile(k.dir / "c2"));
    Bytes plain(secret.size());
    unsigned long plainLen = plain.size();
    ASSERT_EQ(1, KQA_SM2_Decrypt(k.priv.data(), 32, toolCipher.data(), toolCipher.size(), plain.data(), &plainLen));
    EXPECT_EQ(secret, Bytes(plain.begin(), plain.begin() + static_cast<long>(plainLen)));

    // A changed C3 or C2 is refused.
    for (size_t at : {70u, 100u}) {
        SCOPED_TRACE(at);
        Bytes bent = cipher;
        // Index 70 lies in C3, which covers 65 to 96, and index 100 in C2, which starts at 97. C3
        // is a hash over the message, so a change on either side breaks the match.
        bent[at] ^= 1;
        plainLen = plain.size();
        EXPECT_EQ(0, KQA_SM2_Decrypt(k.priv.data(), 32, bent.data(), bent.size(), plain.data(), &plainLen));
    }
    plainLen = secret.size() - 1;
    // One byte too little room is refused, and plainLen then reports the full message length.
    EXPECT_EQ(0, KQA_SM2_Decrypt(k.priv.data(), 32, cipher.data(), cipher.size(), plain.data(), &plainLen));
    EXPECT_EQ(secret.size(), plainLen);
    unsigned long emptyLen = 200;
    EXPECT_EQ(0, KQA_SM2_Encrypt(k.pub.data(), 64, secret.data(), 0, cipher.data(), &emptyLen));
    // 97 bytes are just C1 and C3, which leaves no message to decrypt.
    EXPECT_EQ(0, KQA_SM2_Decrypt(k.priv.data(), 32, cipher.data(), 97, plain.data(), &plainLen));
}

} // namespace
