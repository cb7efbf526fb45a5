// The key's device keys behind INS 9D: device objects, the device signature
// and the attestation signature, told apart by the form of the command.
// Signatures and certificates are checked with the openssl command-line tool.
#include "keysim/SettingsParser.h"
#include "platform/kqalg/Sm2.h"
#include "tests/keysim/OpensslShell.h"

#include <memory>
#include <string>

namespace {

using keytest::Answer;
using keytest::concat;
using keytest::slice;
using kqtest::Bytes;
using kqtest::fromHex;

// Drives a simulated key through INS 9D and has openssl confirm what comes back. The fixture keeps
// the key's image in the shell's directory, so a test can power the key again and find the same
// device keys. Public keys and certificates are read with no PIN; a signature needs the user PIN
// verified first. For SM2 the host puts Z, worked out from the key's own public key, in front of
// the data, and the key refuses a Z that is not its own.
const char kSettings[] = "user_pin = 123456\ndf = 3F00/3F12\n";

class KeySimDeviceKeyTest : public ::testing::Test
{
protected:
    // ASSERT macros return from the function they stand in, so the work sits in a void function. A
    // fatal failure in it makes gtest skip the test body, which may therefore use m_card
    // unchecked.
    KeySimDeviceKeyTest() { replug(); }

    /// The key powered again from its image (a new key the first time).
    void replug(const std::string& settings = kSettings)
    {
        // The old card goes before the image is opened again, so no two cards work on one image.
        // From the second call on, the image exists and supplies the device keys.
        m_card.reset();
        keysim::CardState initial;
        std::string error;
        ASSERT_TRUE(keysim::SettingsParser::parse(settings, initial, error)) << error;
        m_card = keysim::Card::open(m_shell.file("key.image"), std::move(initial), error);
        ASSERT_TRUE(m_card) << error;
        m_card->powerOn();
    }

    Answer send(const Bytes& cmd) { return keytest::send(*m_card, cmd); }
    Answer send(const std::string& hex) { return keytest::send(*m_card, hex); }

    Bytes object(const std::string& p1p2)
    {
        const Answer a = send("809D" + p1p2 + "00");
        EXPECT_EQ(a.sw, 0x9000) << p1p2;
        return a.data;
    }

    /// Z of the SM2 device key, as the host computes it from object 25.
    Bytes deviceZ()
    {
        const Bytes pub = object("0A01");
        Bytes z(32);
        // The object is 00 20, X, 00 20, Y with 32-byte coordinates, so X starts at 2 and Y at 2 +
        // 32 + 2 = 36.
        EXPECT_TRUE(kq::alg::sm2Za(pub.data() + 2, pub.data() + 36, z.data()));
        return z;
    }

    /// The public key in @p certificate, as SubjectPublicKeyInfo DER.
    Bytes certificateKey(const Bytes& certificate)
    {
        // Openssl prints the key as PEM, so a second call turns it into DER that can be compared
        // byte for byte. Each use writes over the same three files.
        m_shell.write("cert.der", certificate);
        EXPECT_TRUE(m_shell.openssl("x509 -inform DER -in @cert.der -noout -pubkey -out @pub.pem"))
            << m_shell.text("out.txt");
        EXPECT_TRUE(m_shell.openssl("pkey -pubin -in @pub.pem -outform DER -out @pub.der")) << m_shell.text("out.txt");
        return m_shell.read("pub.der");
    }

    // Declared ahead of m_card, so it outlives the card whose image file it holds.
    keytest::Shell m_shell;
    std::unique_ptr<keysim::Card> m_card;
};

TEST_F(KeySimDeviceKeyTest, DeviceObjectsAreTheDeviceKeysAndTheirCertificates)
{
    const Bytes sm2Public = object("0A01");
    ASSERT_EQ(sm2Public.size(), 68u);
    EXPECT_EQ(slice(sm2Public, 0, 2), fromHex("0020"));
    EXPECT_EQ(slice(sm2Public, 34, 2), fromHex("0020"));
    const Bytes rsaPublic = object("0901");
    // 0080 is the modulus length, 128 bytes for RSA-1024; 135 - 2 - 128 leaves 5 bytes for what
    // follows the modulus.
    ASSERT_EQ(rsaPublic.size(), 135u);
    EXPECT_EQ(slice(rsaPublic, 0, 2), fromHex("0080"));

    // Each certificate holds its device public key.
    const Bytes sm2Cert = object("0600");
    const Bytes rsaCert = object("0200");
    EXPECT_EQ(certificateKey(sm2Cert), keytest::sm2PublicDer(sm2Public));
    // rsaPublicDer gives the bare RSAPublicKey form, while certificateKey returns
    // SubjectPublicKeyInfo. Openssl wraps the first into the second, as the bytes would not match
    // otherwise.
    m_shell.write("rsa.der", keytest::rsaPublicDer(rsaPublic));
    ASSERT_TRUE(m_shell.openssl("rsa -RSAPublicKey_in -inform DER -in @rsa.der -pubout -outform DER -out @spki.der"));
    EXPECT_EQ(certificateKey(rsaCert), m_shell.read("spki.der"));
    // The SM2 certificate is signed over Z with the default identity.
    m_shell.write("sm2cert.der", sm2Cert);
    ASSERT_TRUE(m_shell.openssl("x509 -inform DER -in @sm2cert.der -out @sm2cert.pem"));
    EXPECT_TRUE(m_shell.openssl("verify -CAfile @sm2cert.pem -vfyopt distid:1234567812345678 @sm2cert.pem"))
        << m_shell.text("out.txt");

    // A certificate in parts of 240 bytes (90 ... 90, then 80) is the same
    // certificate; a lone 80 gives the whole of it.
    for (const std::string p1 : {"02", "06"}) {
        SCOPED_TRACE(p1);
        const Bytes whole = object(p1 + "00");
        ASSERT_GT(whole.size(), 240u);
        // Rounded up: 500 bytes make (500 + 239) / 240 = 3 parts of 240, 240 and 20. The size
        // check above ensures at least two parts, so both class bytes are used.
        const size_t parts = (whole.size() + 239) / 240;
        Bytes joined;
        for (size_t i = 0; i < parts; ++i) {
            const Answer a = send((i + 1 < parts || parts == 1 ? "909D" : "809D") + p1 + "0000");
            ASSERT_EQ(a.sw, 0x9000);
            EXPECT_EQ(a.data.size(), std::min<size_t>(240, whole.size() - 240 * i));
            joined = concat({joined, a.data});
        }
        EXPECT_EQ(joined, whole);
        // The part sent with 80 ended the sequence, so this 80 stands alone again and is not taken
        // for another last part.
        EXPECT_EQ(object(p1 + "00"), whole);
    }

    // The device keys are made once and kept in the image.
    replug();
    EXPECT_EQ(object("0A01"), sm2Public);
    EXPECT_EQ(object("0600"), sm2Cert);
    EXPECT_EQ(object("0200"), rsaCert);
}

TEST_F(KeySimDeviceKeyTest, DeviceKeyFromSettingsGetsACertificateAtFirstUse)
{
    keysim::CardState seeded;
    std::string error;
    const std::string xyd = "device_key = sm2 " + kqtest::toHex(fromHex(
        "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020"
        "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13"
        "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8"));
    ASSERT_TRUE(keysim::SettingsParser::parse(std::string(kSettings) + xyd + "\n", seeded, error)) << error;
    m_card = std::make_unique<keysim::Card>(std::move(seeded));
    m_card->powerOn();
    const Bytes pub = object("0A01");
    EXPECT_EQ(slice(pub, 2, 32), fromHex("09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020"));
    EXPECT_EQ(certificateKey(object("0600")), keytest::sm2PublicDer(pub));
    // The image writes the pair with its certificate and reads it back.
    const std::string image = m_card->stateText();
    // The state is taken after the certificate was read. The pair's line must go on with it, and a
    // DER certificate begins with the SEQUENCE tag 30.
    EXPECT_NE(image.find(xyd + " 30"), std::string::npos);
    keysim::CardState again;
    EXPECT_TRUE(keysim::SettingsParser::parse(image, again, error)) << error;

    const struct
    {
        std::string line;
        const char* why;
    } bad[] = {
        {"device_key = sm2 00", "device_key key is not a valid sm2 private key"},
        {"device_key = ecc 00", "device_key kind must be sm2 or rsa1024"},
        {"device_key = sm2", "device_key needs KIND KEY [CERT]"},
        {xyd + " 3000", "device_key certificate is not DER X.509"},
        {xyd + "\n" + xyd, "device_key sm2 given twice"},
    };
    for (const auto& b : bad) {
        // A fresh state for each row keeps a key from one line from making the next a duplicate;
        // the last row alone gives the pair twice.
        keysim::CardState s;
        EXPECT_FALSE(keysim::SettingsParser::parse(b.line, s, error)) << b.line;
        EXPECT_NE(error.find(b.why), std::string::npos) << error;
    }
}

TEST_F(KeySimDeviceKeyTest, DeviceAndAttestationSignaturesVerifyInOpenssl)
{
    const Bytes sm2Public = keytest::sm2PublicDer(object("0A01"));
    const Bytes rsaPublic = keytest::rsaPublicDer(object("0901"));
    const Bytes z = deviceZ();
    const Bytes message = keytest::pattern(300, 3);
    const Bytes publicKey = keytest::pattern(64, 9);
    keytest::verifyUserPin(*m_card, "123456");

    // P1 does not name the key by itself: with a hash id in P2, 0B is SM2 and 0C is RSA, while in
    // attestation 0B is RSA and 0C and 0D are SM2.
    const struct
    {
        const char* name;
        Bytes cmd;
        bool sm2;
        const char* hash;
        // Without Z, although the SM2 commands carry it: the verifier works Z out again from the
        // public key, so including it here would count it twice.
        Bytes signedMessage;
    } rows[] = {
        // Device signature: extended Lc, P2 = hash id x 16.
        {"device SM2, SM3", keytest::extended("809D0B80", concat({z, message})), true, "sm3", message},
        {"device RSA, SHA-256", keytest::extended("809D0C50", message), false, "sha256", message},
        {"device RSA, MD5", keytest::extended("809D0C30", message), false, "md5", message},
        // Attestation: extended Lc, P2 the request's key id.
        {"attestation SM2", keytest::extended("809D0C02", concat({z, message})), true, "sm3", message},
        {"attestation SM2 public key", keytest::extended("809D0D04", concat({z, publicKey})), true, "sm3",
         publicKey},
        {"attestation RSA, SHA-1", keytest::extended("809D0B02", message), false, "sha1", message},
        // Attestation, data alone in one short command.
        {"attestation RSA, one block", concat({fromHex("809D0B0064"), slice(message, 0, 100)}), false, "sha1",
         slice(message, 0, 100)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const Answer sig = send(r.cmd);
        ASSERT_EQ(sig.sw, 0x9000);
        EXPECT_EQ(sig.data.size(), r.sm2 ? 64u : 128u);
        EXPECT_TRUE(m_shell.verifies(r.sm2, r.sm2 ? sm2Public : rsaPublic, r.hash, r.signedMessage, sig.data))
            << m_shell.text("out.txt");
    }

    // Attestation in blocks of 128 (P2 01, 02, ..., 03 last): 300 bytes go
    // as 80, 80, 2C; SM2 data as Z | message.
    const struct
    {
        const char* p1;
        Bytes data;
        bool sm2;
    } blocked[] = {{"0B", message, false}, {"0C", concat({z, message}), true}};
    for (const auto& b : blocked) {
        SCOPED_TRACE(b.p1);
        Answer last;
        // Rounded up again: (300 + 127) / 128 = 3. With Z in front the data is 332 bytes, still 3
        // blocks, the last of 332 - 256 = 76.
        const size_t n = (b.data.size() + 127) / 128;
        for (size_t i = 0; i < n; ++i) {
            const Bytes part = slice(b.data, 128 * i, std::min<size_t>(128, b.data.size() - 128 * i));
            const std::string p2 = i + 1 == n ? "03" : i == 0 ? "01" : "02";
            last = send(concat({fromHex(std::string("809D") + b.p1 + p2), {static_cast<uint8_t>(part.size())}, part}));
            if (i + 1 < n) {
                ASSERT_EQ(last.sw, 0x9000);
                EXPECT_TRUE(last.data.empty());
            }
        }
        ASSERT_EQ(last.sw, 0x9000);
        EXPECT_TRUE(m_shell.verifies(b.sm2, b.sm2 ? sm2Public : rsaPublic, b.sm2 ? "sm3" : "sha1", message, last.data))
            << m_shell.text("out.txt");
    }
}

TEST_F(KeySimDeviceKeyTest, CommandFormsOutsideTheThreeUsesAreRefused)
{
    const Bytes z = deviceZ();
    const Bytes data = concat({z, keytest::pattern(40, 1)});
    Bytes wrongZ = data;
    // One bit changed in Z and nothing else, so length and form stay right and only the comparison
    // of Z can refuse it.
    wrongZ[0] ^= 1;

    // None of these has the PIN behind it. The first is well formed and fails for want of it; the
    // signature forms answered with 6A86 show that the form is judged before the PIN.
    const struct
    {
        const char* name;
        Bytes cmd;
        uint16_t sw;
    } rows[] = {
        {"device signature without the user PIN", keytest::extended("809D0B80", data), 0x6982},
        {"unknown device object", fromHex("809D030100"), 0x6A86},
        {"public key in parts", fromHex("909D0A0100"), 0x6A86},
        {"short Lc with a hash P2", concat({fromHex("809D0B80"), {static_cast<uint8_t>(data.size())}, data}), 0x6A86},
        {"extended Lc with P2 00", keytest::extended("809D0C00", data), 0x6A86},
        {"extended Lc with P2 above the key ids", keytest::extended("809D0C3F", data), 0x6A86},
        {"hash id 9", keytest::extended("809D0C90", data), 0x6A86},
        {"device signature P1 0D", keytest::extended("809D0D80", data), 0x6A86},
        {"attestation P1 0A", keytest::extended("809D0A02", data), 0x6A86},
        {"block P2 04", concat({fromHex("809D0C0410"), slice(data, 0, 16)}), 0x6A86},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(send(r.cmd).sw, r.sw);
    }

    keytest::verifyUserPin(*m_card, "123456");
    // With the PIN verified, most refusals concern content, length and block order. Z alone leaves
    // no message, 32 + 63 = 95 is one byte short of Z and a public key, and hex 81 is 129. The
    // first block of 16 bytes must not open a sequence, or the rows after it would not get 6985.
    const struct
    {
        const char* name;
        Bytes cmd;
        uint16_t sw;
    } signing[] = {
        {"SM2 device signature over SHA-256", keytest::extended("809D0B50", data), 0x6A86},
        {"SM2 device signature with a foreign Z", keytest::extended("809D0B80", wrongZ), 0x6A80},
        {"SM2 attestation with a foreign Z", keytest::extended("809D0C02", wrongZ), 0x6A80},
        {"SM2 device signature of Z alone", keytest::extended("809D0B80", z), 0x6700},
        {"public-key attestation of 95 bytes", keytest::extended("809D0D02", concat({z, keytest::pattern(63, 1)})),
         0x6700},
        {"single block over 128 bytes", concat({fromHex("809D0B0081"), keytest::pattern(129, 0)}), 0x6700},
        {"first block not full", concat({fromHex("809D0B0110"), keytest::pattern(16, 0)}), 0x6700},
        {"middle block without a first", concat({fromHex("809D0B0280"), keytest::pattern(128, 0)}), 0x6985},
        {"last block without a first", concat({fromHex("809D0B0310"), keytest::pattern(16, 0)}), 0x6985},
    };
    for (const auto& r : signing) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(send(r.cmd).sw, r.sw);
    }

    // A first block of one key followed by a block for the other key.
    ASSERT_EQ(send(concat({fromHex("809D0B0180"), keytest::pattern(128, 0)})).sw, 0x9000);
    EXPECT_EQ(send(concat({fromHex("809D0C0310"), keytest::pattern(16, 0)})).sw, 0x6985);
}

} // namespace
