// The simulated key's key store and cryptographic commands, checked against
// the openssl command-line tool: what the key signs or enciphers is verified
// or deciphered there, and what openssl enciphers or signs is handed to the
// key.
#include "keysim/SettingsParser.h"
#include "tests/keysim/KeyTestSupport.h"
#include "tests/keysim/OpensslShell.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

using keytest::Answer;
using keytest::concat;
using keytest::der;
using keytest::derInteger;
using keytest::digest;
using keytest::pattern;
using keytest::Shell;
using keytest::signatureDer;
using keytest::slice;
using kqtest::Bytes;
using kqtest::fromHex;

const std::string kUserPin = "123456";
const char kSettings[] = "user_pin = 123456\ndf = 3F00/3F12\n";

// --- Host-side helpers -----------------------------------------------------------

Bytes sm4Ecb(const Bytes& key, const Bytes& in)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    Bytes out(in.size() + 16);
    int n = 0, tail = 0;
    EXPECT_TRUE(EVP_EncryptInit_ex2(ctx.get(), EVP_sm4_ecb(), key.data(), nullptr, nullptr) == 1 &&
                EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) == 1);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// DER pieces for the files handed to openssl.
/// r | s as the DER ECDSA-Sig-Value openssl verifies.
/// SubjectPublicKeyInfo of an SM2 public key (id-ecPublicKey on the SM2 curve).
Bytes sm2PublicDer(const Bytes& x, const Bytes& y)
{
    return concat({fromHex("3059301306072A8648CE3D020106082A811CCF5501822D03420004"), x, y});
}

/// The contents of the elements of a DER SEQUENCE (lengths of up to 2 bytes).
std::vector<Bytes> derElements(const Bytes& seq)
{
    std::vector<Bytes> out;
    size_t at = 0;
    auto next = [&]() {
        size_t len = seq.at(at + 1), head = 2;
        if (len == 0x81 || len == 0x82) {
            const size_t k = len & 0x7F;
            len = 0;
            for (size_t i = 0; i < k; ++i)
                len = len << 8 | seq.at(at + 2 + i);
            head += k;
        }
        const size_t start = at + head;
        at = start + len;
        return start;
    };
    EXPECT_EQ(seq.at(0), 0x30);
    const size_t contents = next();
    const size_t end = at;
    at = contents;
    while (at < end) {
        const size_t begin = next();
        out.push_back(slice(seq, begin, at - begin));
    }
    return out;
}

/// A DER INTEGER's contents as a 32-byte big-endian number.
Bytes coordinate(Bytes v)
{
    while (v.size() > 32)
        v.erase(v.begin());
    v.insert(v.begin(), 32 - v.size(), 0);
    return v;
}

/// openssl's DER SM2 cipher text as x | y | C3 | C2.
Bytes rawCipher(const Bytes& derText)
{
    const std::vector<Bytes> e = derElements(derText);
    EXPECT_EQ(e.size(), 4u);
    return concat({coordinate(e.at(0)), coordinate(e.at(1)), e.at(2), e.at(3)});
}

/// openssl's DER SM2 signature as r | s.
Bytes rawSignature(const Bytes& derSig)
{
    const std::vector<Bytes> e = derElements(derSig);
    EXPECT_EQ(e.size(), 2u);
    return concat({coordinate(e.at(0)), coordinate(e.at(1))});
}

/// x | y | C3 | C2 as the DER openssl deciphers.
Bytes cipherDer(const Bytes& raw)
{
    return der(0x30, concat({derInteger(slice(raw, 0, 32)), derInteger(slice(raw, 32, 32)),
                             der(0x04, slice(raw, 64, 32)), der(0x04, slice(raw, 96, raw.size() - 96))}));
}

/// The key's PKCS#1 v1.5 block with a SHA-256 DigestInfo.
Bytes signatureBlock(size_t k, const Bytes& hash)
{
    const Bytes info = concat({fromHex("3031300D060960864801650304020105000420"), hash});
    return concat({{0x00, 0x01}, Bytes(k - 3 - info.size(), 0xFF), {0x00}, info});
}

/// The data after the padding of a type-2 block (empty when malformed).
Bytes removeType2(const Bytes& block)
{
    if (block.size() < 11 || block[0] != 0 || block[1] != 2)
        return {};
    for (size_t i = 10; i < block.size(); ++i)
        if (block[i] == 0)
            return slice(block, i + 1, block.size() - i - 1);
    return {};
}

// --- The key ---------------------------------------------------------------------

/// How a command whose data may be long goes to the key.
enum class Form { Short, Chained, Extended };

class KeySimKeyCommandTest : public ::testing::Test
{
protected:
    KeySimKeyCommandTest() { replug(); }

    /// A key powered again from its image file (a new key the first time).
    void replug()
    {
        m_card.reset();
        keysim::CardState initial;
        std::string error;
        ASSERT_TRUE(keysim::SettingsParser::parse(kSettings, initial, error)) << error;
        m_card = keysim::Card::open(m_shell.file("key.image"), std::move(initial), error);
        ASSERT_TRUE(m_card) << error;
        m_card->powerOn();
        ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
    }

    Answer send(const Bytes& cmd) { return keytest::send(*m_card, cmd); }
    Answer send(const std::string& hex) { return keytest::send(*m_card, hex); }

    void verifyPin()
    {
        const Answer challenge = send("0084000010");
        const Bytes d = digest("SM3", Bytes(kUserPin.begin(), kUserPin.end()));
        Bytes key(16);
        for (size_t i = 0; i < 16; ++i)
            key[i] = d[i] ^ d[i + 16];
        ASSERT_EQ(send(concat({fromHex("0420000220"), sm4Ecb(key, concat({challenge.data, Bytes(16, 0)}))})).sw,
                  0x9000);
    }

    /// 80 INS 00 id with @p data in @p form (chained: 240 bytes with class
    /// 90 first).
    Answer sendData(uint8_t ins, uint8_t id, const Bytes& data, Form form = Form::Short)
    {
        const Bytes head = {0x80, ins, 0x00, id};
        if (form == Form::Extended)
            return send(keytest::extended(kqtest::toHex(head), data));
        Bytes rest = data;
        if (form == Form::Chained) {
            const Answer first = send(concat({{0x90, ins, 0x00, id, 0xF0}, slice(data, 0, 240)}));
            EXPECT_EQ(first.sw, 0x9000);
            EXPECT_TRUE(first.data.empty());
            rest = slice(data, 240, data.size() - 240);
        }
        return send(concat({head, {static_cast<uint8_t>(rest.size())}, rest}));
    }

    /// The public-key file of key @p id.
    Bytes publicFile(uint8_t id)
    {
        EXPECT_EQ(send(Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, static_cast<uint8_t>(id + 1)}).sw, 0x9000);
        const Answer a = send(keytest::extended("00B00000", {}, 300));
        EXPECT_EQ(a.sw, 0x9000);
        return a.data;
    }

    /// The RSA public key of @p id as PEM in @p pem.
    void rsaPublicPem(uint8_t id, size_t k, const std::string& pem)
    {
        const Bytes f = publicFile(id);
        ASSERT_EQ(f.size(), k + 7);
        EXPECT_EQ(slice(f, 0, 2), (Bytes{static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)}));
        EXPECT_EQ(slice(f, k + 2, 5), fromHex("0003010001"));
        m_shell.write("rsa.der", der(0x30, concat({derInteger(slice(f, 2, k)), derInteger(slice(f, k + 4, 3))})));
        ASSERT_TRUE(m_shell.openssl("rsa -RSAPublicKey_in -inform DER -in @rsa.der -pubout -out @" + pem))
            << m_shell.text("out.txt");
    }

    /// The SM2 public key of @p id as SubjectPublicKeyInfo DER in @p name.
    void sm2PublicDerFile(uint8_t id, const std::string& name)
    {
        const Bytes f = publicFile(id);
        ASSERT_EQ(f.size(), 68u);
        EXPECT_EQ(slice(f, 0, 2), fromHex("0020"));
        EXPECT_EQ(slice(f, 34, 2), fromHex("0020"));
        m_shell.write(name, sm2PublicDer(slice(f, 2, 32), slice(f, 36, 32)));
    }

    /// An openssl SM2 key pair in @p pem: X, Y and d.
    void opensslSm2Pair(const std::string& pem, Bytes& x, Bytes& y, Bytes& d)
    {
        ASSERT_TRUE(m_shell.openssl("genpkey -algorithm SM2 -out @" + pem)) << m_shell.text("out.txt");
        ASSERT_TRUE(m_shell.openssl("pkey -in @" + pem + " -text -noout")) << m_shell.text("out.txt");
        const std::string t = m_shell.text("out.txt");
        const size_t priv = t.find("priv:"), pub = t.find("pub:"), oid = t.find("ASN1 OID");
        ASSERT_TRUE(priv != std::string::npos && pub != std::string::npos && oid != std::string::npos) << t;
        d = kqtest::tryFromHex(t.substr(priv + 5, pub - priv - 5)).value_or(Bytes());
        const Bytes point = kqtest::tryFromHex(t.substr(pub + 4, oid - pub - 4)).value_or(Bytes());
        d.insert(d.begin(), 32 - std::min<size_t>(32, d.size()), 0);
        ASSERT_EQ(point.size(), 65u);
        x = slice(point, 1, 32);
        y = slice(point, 33, 32);
    }

    Shell m_shell;
    std::unique_ptr<keysim::Card> m_card;
};

// --- RSA -------------------------------------------------------------------------

TEST_F(KeySimKeyCommandTest, RsaKeysSignDecipherAndEncipherAsOpensslExpects)
{
    const struct
    {
        const char* name;
        uint8_t p1, id;
        size_t k;
        Form form;
    } rows[] = {
        {"1024, short commands", 0x00, 1, 128, Form::Short},
        {"2048, chained commands", 0x01, 3, 256, Form::Chained},
        {"2048, extended length", 0x01, 5, 256, Form::Extended},
    };
    verifyPin();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(send(Bytes{0x80, 0xCE, r.p1, r.id, 0x01, 0x06}).sw, 0x9000);
        rsaPublicPem(r.id, r.k, "rsa.pem");
        const uint8_t pubId = static_cast<uint8_t>(r.id + 1);

        // The key's signature over a block padded here verifies in openssl,
        // and its public operation gives the block back.
        const Bytes hash = digest("SHA256", pattern(100, r.id));
        const Bytes block = signatureBlock(r.k, hash);
        const Answer sig = sendData(0xC2, r.id, block, r.form);
        ASSERT_EQ(sig.sw, 0x9000);
        ASSERT_EQ(sig.data.size(), r.k);
        m_shell.write("hash.bin", hash);
        m_shell.write("sig.bin", sig.data);
        EXPECT_TRUE(m_shell.openssl("pkeyutl -verify -pubin -inkey @rsa.pem -in @hash.bin -sigfile @sig.bin "
                                    "-pkeyopt digest:sha256"))
            << m_shell.text("out.txt");
        const Answer recovered = sendData(0xC4, pubId, sig.data, r.form);
        EXPECT_EQ(recovered.sw, 0x9000);
        EXPECT_EQ(recovered.data, block);

        // openssl enciphers; the key deciphers to the padded block.
        const Bytes message = pattern(20, 0x40);
        m_shell.write("msg.bin", message);
        ASSERT_TRUE(m_shell.openssl("pkeyutl -encrypt -pubin -inkey @rsa.pem -in @msg.bin -out @ct.bin"))
            << m_shell.text("out.txt");
        const Answer clear = sendData(0xC8, r.id, m_shell.read("ct.bin"), r.form);
        EXPECT_EQ(clear.sw, 0x9000);
        EXPECT_EQ(removeType2(clear.data), message);

        // The key pads what it enciphers itself (one short command, as the
        // host sends up to 240 bytes), fresh each time; the key deciphers it.
        const Answer ct1 = sendData(0xC6, pubId, message);
        const Answer ct2 = sendData(0xC6, pubId, message);
        ASSERT_EQ(ct1.sw, 0x9000);
        ASSERT_EQ(ct1.data.size(), r.k);
        EXPECT_NE(ct1.data, ct2.data);
        EXPECT_EQ(removeType2(sendData(0xC8, r.id, ct1.data, r.form).data), message);
    }
}

// --- SM2 -------------------------------------------------------------------------

TEST_F(KeySimKeyCommandTest, GeneratedSm2KeySignsAndDeciphersForOpenssl)
{
    verifyPin();
    ASSERT_EQ(send("804E00010105").sw, 0x9000);
    sm2PublicDerFile(1, "sm2.der");

    const Bytes e = digest("SM3", pattern(50, 1));
    const Answer rs = send(concat({fromHex("8042000120"), e}));
    ASSERT_EQ(rs.sw, 0x9000);
    ASSERT_EQ(rs.data.size(), 64u);
    m_shell.write("e.bin", e);
    m_shell.write("sig.der", signatureDer(rs.data));
    // Without -rawin pkeyutl hands e to the SM2 verification as it is.
    EXPECT_TRUE(m_shell.openssl("pkeyutl -verify -pubin -keyform DER -inkey @sm2.der -in @e.bin -sigfile @sig.der"))
        << m_shell.text("out.txt");
    EXPECT_EQ(send(concat({fromHex("804800026220"), e, {0x40}, rs.data})).sw, 0x9000);
    Bytes wrong = rs.data;
    wrong[40] ^= 1;
    EXPECT_EQ(send(concat({fromHex("804800026220"), e, {0x40}, wrong})).sw, 0x6300);

    // openssl enciphers (short and extended-length cipher texts); the key
    // deciphers the card form x | y | C3 | C2.
    for (size_t n : {16, 300}) {
        SCOPED_TRACE(n);
        const Bytes message = pattern(n, 9);
        m_shell.write("msg.bin", message);
        ASSERT_TRUE(m_shell.openssl("pkeyutl -encrypt -pubin -keyform DER -inkey @sm2.der -in @msg.bin -out @ct.der"))
            << m_shell.text("out.txt");
        const Bytes raw = rawCipher(m_shell.read("ct.der"));
        ASSERT_EQ(raw.size(), n + 96);
        const Answer clear = sendData(0x54, 1, raw, n + 96 < 256 ? Form::Short : Form::Extended);
        EXPECT_EQ(clear.sw, 0x9000);
        EXPECT_EQ(clear.data, message);
        Bytes broken = raw;
        broken[70] ^= 1; // C3
        EXPECT_EQ(sendData(0x54, 1, broken, n + 96 < 256 ? Form::Short : Form::Extended).sw, 0x6A80);
    }

    // The session key import takes an SM2 cipher text too.
    m_shell.write("session.bin", pattern(16, 3));
    ASSERT_TRUE(m_shell.openssl("pkeyutl -encrypt -pubin -keyform DER -inkey @sm2.der -in @session.bin -out @ct.der"));
    EXPECT_EQ(sendData(0x98, 1, rawCipher(m_shell.read("ct.der"))).sw, 0x9000);
}

TEST_F(KeySimKeyCommandTest, ImportedSm2PairWorksWithItsOpensslHalves)
{
    Bytes x, y, d;
    opensslSm2Pair("pair.pem", x, y, d);
    verifyPin();
    // A pair whose d does not give the point is refused.
    Bytes otherD = d;
    otherD[31] ^= 1;
    EXPECT_EQ(send(concat({fromHex("804D000760"), x, y, otherD})).sw, 0x6A80);
    ASSERT_EQ(send(concat({fromHex("804D000760"), x, y, d})).sw, 0x9000);
    EXPECT_EQ(publicFile(7), concat({fromHex("0020"), x, fromHex("0020"), y}));

    const Bytes e = digest("SM3", pattern(10, 2));
    const Answer rs = send(concat({fromHex("8042000720"), e}));
    ASSERT_EQ(rs.sw, 0x9000);
    m_shell.write("e.bin", e);
    m_shell.write("sig.der", signatureDer(rs.data));
    EXPECT_TRUE(m_shell.openssl("pkeyutl -verify -inkey @pair.pem -in @e.bin -sigfile @sig.der"))
        << m_shell.text("out.txt");

    // What the key enciphers, in chained 128-byte parts, openssl deciphers
    // with the private half.
    const Bytes message = pattern(300, 5);
    EXPECT_EQ(send(concat({fromHex("9056000880"), slice(message, 0, 128)})).sw, 0x9000);
    EXPECT_EQ(send(concat({fromHex("9056000880"), slice(message, 128, 128)})).sw, 0x9000);
    const Answer ct = send(concat({fromHex("805600082C"), slice(message, 256, 44)}));
    ASSERT_EQ(ct.sw, 0x9000);
    ASSERT_EQ(ct.data.size(), 300u + 96u);
    m_shell.write("ct.der", cipherDer(ct.data));
    ASSERT_TRUE(m_shell.openssl("pkeyutl -decrypt -inkey @pair.pem -in @ct.der -out @clear.bin"))
        << m_shell.text("out.txt");
    EXPECT_EQ(m_shell.read("clear.bin"), message);
}

TEST_F(KeySimKeyCommandTest, TemporaryKeysLiveUntilPowerOff)
{
    verifyPin();
    // A temporary pair answers its public key and signs under key id 0.
    const Answer pub = send("804E000000");
    ASSERT_EQ(pub.sw, 0x9000);
    ASSERT_EQ(pub.data.size(), 68u);
    m_shell.write("tmp.der", sm2PublicDer(slice(pub.data, 2, 32), slice(pub.data, 36, 32)));
    const Bytes e = pattern(32, 8);
    const Answer rs = send(concat({fromHex("8042000020"), e}));
    ASSERT_EQ(rs.sw, 0x9000);
    m_shell.write("e.bin", e);
    m_shell.write("sig.der", signatureDer(rs.data));
    EXPECT_TRUE(m_shell.openssl("pkeyutl -verify -pubin -keyform DER -inkey @tmp.der -in @e.bin -sigfile @sig.der"));

    // A temporary public key given by the host verifies an openssl signature.
    Bytes x, y, d;
    opensslSm2Pair("other.pem", x, y, d);
    ASSERT_TRUE(m_shell.openssl("pkeyutl -sign -inkey @other.pem -in @e.bin -out @sig.der"));
    const Bytes rsOther = rawSignature(m_shell.read("sig.der"));
    ASSERT_EQ(send(concat({fromHex("809E020044"), fromHex("0020"), x, fromHex("0020"), y})).sw, 0x9000);
    EXPECT_EQ(send(concat({fromHex("804800006220"), e, {0x40}, rsOther})).sw, 0x9000);

    m_card->powerOn();
    ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
    EXPECT_EQ(send(concat({fromHex("804800006220"), e, {0x40}, rsOther})).sw, 0x6A82);
}

// --- Persistence -------------------------------------------------------------------

TEST_F(KeySimKeyCommandTest, ReplugKeepsKeyPairsAndTheirFiles)
{
    verifyPin();
    ASSERT_EQ(send("804E00010105").sw, 0x9000);
    ASSERT_EQ(send("80CE00030106").sw, 0x9000);
    const Bytes sm2File = publicFile(1), rsaFile = publicFile(3);
    const Bytes e = pattern(32, 4);
    const Answer rs = send(concat({fromHex("8042000120"), e}));
    ASSERT_EQ(rs.sw, 0x9000);
    const Bytes block = signatureBlock(128, digest("SHA256", e));
    const Answer sig = sendData(0xC2, 3, block);
    ASSERT_EQ(sig.sw, 0x9000);

    replug();
    EXPECT_EQ(publicFile(1), sm2File);
    EXPECT_EQ(publicFile(3), rsaFile);
    EXPECT_EQ(send(concat({fromHex("804800026220"), e, {0x40}, rs.data})).sw, 0x9000);
    // The private halves came back too, and need the PIN again.
    EXPECT_EQ(sendData(0xC2, 3, block).sw, 0x6982);
    verifyPin();
    EXPECT_EQ(sendData(0xC2, 3, block).data, sig.data);
    EXPECT_EQ(send(concat({fromHex("8042000120"), e})).sw, 0x9000);
}

TEST_F(KeySimKeyCommandTest, ErasingAPrivateKeyIdDestroysThePair)
{
    verifyPin();
    ASSERT_EQ(send("804E00030105").sw, 0x9000);
    const Bytes e(32, 0x11);
    ASSERT_EQ(send(concat({fromHex("8042000320"), e})).sw, 0x9000);
    EXPECT_EQ(send("807A0003").sw, 0x9000); // the private key
    EXPECT_EQ(send("807A0004").sw, 0x9000); // its public-key file
    EXPECT_EQ(send(concat({fromHex("8042000320"), e})).sw, 0x6A82);
    EXPECT_EQ(send("00A40000020004").sw, 0x6A82);
    EXPECT_EQ(send("807A0003").sw, 0x6A82) << "nothing left to erase";
}

// --- Refusals ----------------------------------------------------------------------

TEST_F(KeySimKeyCommandTest, RefusesWithoutPinUnknownKeysAndWrongLengths)
{
    verifyPin();
    ASSERT_EQ(send("80CE00010106").sw, 0x9000); // RSA-1024 under 1
    ASSERT_EQ(send("804E00030105").sw, 0x9000); // SM2 under 3
    // A file of the host's where a public-key file would go is left alone.
    ASSERT_EQ(send("80E0000607280020F1F1FFFF").sw, 0x9000);

    const Bytes block(128, 0x01);
    const struct
    {
        const char* name;
        Bytes cmd;
        uint16_t sw;
    } withPin[] = {
        {"no key under 9", concat({fromHex("80C2000980"), block}), 0x6A82},
        {"no SM2 key under 9", concat({fromHex("8042000920"), Bytes(32, 1)}), 0x6A82},
        {"RSA command on the SM2 key", concat({fromHex("80C2000380"), block}), 0x6981},
        {"SM2 command on the RSA key", concat({fromHex("8042000120"), Bytes(32, 1)}), 0x6981},
        {"short RSA block", concat({fromHex("80C200017F"), Bytes(127, 1)}), 0x6700},
        {"RSA encryption without room for padding", concat({fromHex("80C6000276"), Bytes(118, 1)}), 0x6700},
        {"block above the modulus", concat({fromHex("80C2000180"), Bytes(128, 0xFF)}), 0x6A80},
        {"SM2 value of 31 bytes", concat({fromHex("804200031F"), Bytes(31, 1)}), 0x6700},
        {"SM2 verification without tags", concat({fromHex("8048000462"), Bytes(98, 1)}), 0x6A80},
        {"SM2 cipher text without C2", concat({fromHex("8054000360"), Bytes(96, 1)}), 0x6700},
        {"generation data of 2 bytes", fromHex("80CE0007020106"), 0x6700},
        {"unknown usage", fromHex("80CE00070107"), 0x6A80},
        {"private key id 24", fromHex("80CE00180106"), 0x6A86},
        {"public-key file taken by the host", fromHex("80CE00050106"), 0x6A89},
        {"SM2 import of 95 bytes", concat({fromHex("804D00075F"), Bytes(95, 1)}), 0x6700},
        {"temporary key of the wrong size", concat({fromHex("809E020043"), Bytes(67, 1)}), 0x6700},
        {"key load", concat({fromHex("808602FF10"), Bytes(16, 1)}), 0x9000},
        {"key load of 15 bytes", concat({fromHex("807915FF0F"), Bytes(15, 1)}), 0x6700},
        {"key load with another P1", concat({fromHex("807810FF10"), Bytes(16, 1)}), 0x6A86},
        {"wrapped key import", concat({fromHex("804A11FF0400010101")}), 0x6D00},
        {"key exchange", fromHex("804B800401AA"), 0x6D00},
        {"session key export", fromHex("804C00020100"), 0x6D00},
    };
    for (const auto& r : withPin) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(send(r.cmd).sw, r.sw);
    }

    // Generation and private-key use without the PIN; public-key use goes on.
    m_card->powerOn();
    ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
    const struct
    {
        const char* name;
        Bytes cmd;
        uint16_t sw;
    } withoutPin[] = {
        {"RSA generation", fromHex("80CE00070106"), 0x6982},
        {"SM2 generation", fromHex("804E00070105"), 0x6982},
        {"temporary pair", fromHex("804E000000"), 0x6982},
        {"RSA signature", concat({fromHex("80C2000180"), block}), 0x6982},
        {"RSA decryption", concat({fromHex("80C8000180"), block}), 0x6982},
        {"RSA decryption, first part", concat({fromHex("90C80001F0"), Bytes(240, 1)}), 0x6982},
        {"SM2 signature", concat({fromHex("8042000320"), Bytes(32, 1)}), 0x6982},
        {"SM2 decryption", concat({fromHex("8054000361"), Bytes(97, 1)}), 0x6982},
        {"SM2 import", concat({fromHex("804D000760"), Bytes(96, 1)}), 0x6982},
        {"session key import", concat({fromHex("8198000180"), block}), 0x6982},
        {"RSA encryption", concat({fromHex("80C6000210"), Bytes(16, 1)}), 0x9000},
        {"SM2 encryption", concat({fromHex("8056000410"), Bytes(16, 1)}), 0x9000},
    };
    for (const auto& r : withoutPin) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(send(r.cmd).sw, r.sw);
    }
}

TEST_F(KeySimKeyCommandTest, ChainedPartsAddUpOrAreDropped)
{
    verifyPin();
    ASSERT_EQ(send("80CE01010106").sw, 0x9000);
    rsaPublicPem(1, 256, "rsa.pem");
    m_shell.write("key.bin", pattern(16, 1));
    ASSERT_TRUE(m_shell.openssl("pkeyutl -encrypt -pubin -inkey @rsa.pem -in @key.bin -out @ct.bin"));
    const Bytes ct = m_shell.read("ct.bin");

    // The session key import's own classes: 92 then 82.
    EXPECT_EQ(send(concat({fromHex("92980001F0"), slice(ct, 0, 240)})).sw, 0x9000);
    EXPECT_EQ(send(concat({fromHex("8298000110"), slice(ct, 240, 16)})).sw, 0x9000);
    // A last part that follows a part of another command stands alone.
    EXPECT_EQ(send(concat({fromHex("90C40002F0"), slice(ct, 0, 240)})).sw, 0x9000);
    EXPECT_EQ(send(concat({fromHex("80C8000110"), slice(ct, 240, 16)})).sw, 0x6700);
    // More parts than one block holds.
    EXPECT_EQ(send(concat({fromHex("90C80001F0"), slice(ct, 0, 240)})).sw, 0x9000);
    EXPECT_EQ(send(concat({fromHex("90C80001F0"), slice(ct, 0, 240)})).sw, 0x6700);
    EXPECT_EQ(removeType2(sendData(0xC8, 1, ct, Form::Chained).data), pattern(16, 1));
}

// --- SM3 ---------------------------------------------------------------------------

TEST_F(KeySimKeyCommandTest, Sm3OverBlocksEndsInTheMessageLength)
{
    auto withLength = [](const Bytes& m) {
        const size_t n = m.size();
        return concat({m, {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}});
    };
    // Blocks as the host cuts them: 192 bytes, the last one with the rest.
    auto inBlocks = [&](const Bytes& m) {
        const Bytes all = withLength(m);
        Answer a;
        for (size_t at = 0; at < all.size(); at += 192) {
            const size_t n = std::min<size_t>(192, all.size() - at);
            const uint8_t p2 = at == 0 ? 0x3F : at + n == all.size() ? 0x80 : 0xBF;
            a = send(concat({{0x80, 0xAB, 0x00, p2, static_cast<uint8_t>(n)}, slice(all, at, n)}));
        }
        return a;
    };
    const Bytes short100 = pattern(100, 1);
    m_shell.write("m.bin", short100);
    ASSERT_TRUE(m_shell.openssl("dgst -sm3 -binary -out @d.bin @m.bin"));
    EXPECT_EQ(send(concat({fromHex("80AB000064"), short100})).data, m_shell.read("d.bin"));

    // 300 bytes: two blocks; 190 bytes: the length straddles the blocks;
    // 572 bytes: a block between.
    for (size_t n : {300, 190, 572}) {
        SCOPED_TRACE(n);
        const Bytes m = pattern(n, 3);
        m_shell.write("m.bin", m);
        ASSERT_TRUE(m_shell.openssl("dgst -sm3 -binary -out @d.bin @m.bin"));
        const Answer a = inBlocks(m);
        EXPECT_EQ(a.sw, 0x9000);
        EXPECT_EQ(a.data, m_shell.read("d.bin"));
    }

    Bytes wrongLength = withLength(pattern(150, 1));
    wrongLength.back() ^= 1;
    EXPECT_EQ(send(concat({fromHex("80AB003F10"), slice(wrongLength, 0, 16)})).sw, 0x9000);
    EXPECT_EQ(send(concat({{0x80, 0xAB, 0x00, 0x80, 0x8A}, slice(wrongLength, 16, 138)})).sw, 0x6A80);
    EXPECT_EQ(send(concat({fromHex("80AB00BF10"), Bytes(16, 1)})).sw, 0x6985);
}

} // namespace
