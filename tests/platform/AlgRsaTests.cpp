// RSA: signature blocks checked by the openssl tool, verification of the
// tool's signatures under both key forms, encryption and decryption against
// the tool, and generated keys.
#include "tests/platform/AlgTestSupport.h"

#include <cstring>
#include <memory>

using namespace pftest;

namespace {

/// One RSA-1024 key made by the openssl tool for the whole suite, in the
/// library's two key forms.
struct ToolKey {
    // The tests also put their messages, signatures and ciphertexts here. Names such as sig and
    // enc are used by more than one test, so a test must write such a file before it reads it.
    ScratchDir dir;
    std::string pem;    ///< private key file
    std::string pubPem; ///< public key file
    Bytes modulus;
    // Both records start zeroed because putRight writes only the right end of a field and leaves
    // the bytes before it as they are.
    R_RSA_PUBLIC_KEY pub{};
    R_RSA_PRIVATE_KEY pri{};
    Bytes card; ///< card form: header, modulus, tag, exponent length, exponent
};

// Stores a big-endian number at the right end of a fixed field: the 3-byte exponent in a 256-byte
// field lands at indexes 253 to 255. The field must already be zero. The size check comes first
// because a longer value would make the unsigned subtraction wrap; it ends only this function, and
// the caller goes on.
void putRight(unsigned char* field, size_t fieldLen, const Bytes& value)
{
    ASSERT_LE(value.size(), fieldLen);
    std::memcpy(field + fieldLen - value.size(), value.data(), value.size());
}

class Rsa : public AlgTest
{
protected:
    // Runs once before the first test, so one key serves them all. This function hides the one in
    // AlgTest, which therefore has to be called by name. Tests take the key as const and copy a
    // record before they damage it.
    static void SetUpTestSuite()
    {
        AlgTest::SetUpTestSuite();
        s_key = std::make_unique<ToolKey>();
        ToolKey& k = *s_key;
        k.pem = k.dir / "key.pem";
        k.pubPem = k.dir / "pub.pem";
        run(openssl() + " genrsa -out " + k.pem + " 1024 2>/dev/null");
        run(openssl() + " rsa -in " + k.pem + " -pubout -out " + k.pubPem + " 2>/dev/null");
        const std::string text = run(openssl() + " rsa -in " + k.pem + " -text -noout");
        k.modulus = textBlock(text, "modulus:");
        const Bytes e = fromHex("010001");

        k.pub.bits = k.pri.bits = 1024;
        putRight(k.pub.modulus, 256, k.modulus);
        putRight(k.pub.exponent, 256, e);
        putRight(k.pri.modulus, 256, k.modulus);
        putRight(k.pri.publicExponent, 256, e);
        // The tool's number can be shorter than the modulus when its top bytes are zero; aligning
        // it right keeps its value.
        putRight(k.pri.exponent, 256, textBlock(text, "privateExponent:"));
        // The order of the primes matters: primeExponent[0] belongs to prime[0], and the
        // coefficient is the inverse of the second prime modulo the first. Swapping only the
        // primes would break the private operation.
        putRight(k.pri.prime[0], 128, textBlock(text, "prime1:"));
        putRight(k.pri.prime[1], 128, textBlock(text, "prime2:"));
        putRight(k.pri.primeExponent[0], 128, textBlock(text, "exponent1:"));
        putRight(k.pri.primeExponent[1], 128, textBlock(text, "exponent2:"));
        putRight(k.pri.coefficient, 128, textBlock(text, "coefficient:"));

        // The layout by index is 0 to 1 header, 2 to 129 modulus, 130 tag, 131 exponent length,
        // 132 to 134 exponent, 135 bytes in all. Tests below reach the length byte as size - 4.
        k.card = {0x00, 0x80};
        k.card.insert(k.card.end(), k.modulus.begin(), k.modulus.end());
        k.card.insert(k.card.end(), {0x82, 0x03, 0x01, 0x00, 0x01});
    }

    static void TearDownTestSuite()
    {
        // The key goes before the base class is torn down, the reverse of the setup order.
        s_key.reset();
        AlgTest::TearDownTestSuite();
    }

    // Null until SetUpTestSuite has run and again after TearDownTestSuite, so only code running
    // between the two may follow it.
    static std::unique_ptr<ToolKey> s_key;
};

std::unique_ptr<ToolKey> Rsa::s_key;

TEST_F(Rsa, ToolKeyIsInCardForm)
{
    // The other tests rely on these sizes for their offsets. A leading 00 sign byte left in the
    // modulus would make it 129 bytes and shift everything behind it.
    ASSERT_EQ(128u, s_key->modulus.size());
    ASSERT_EQ(135u, s_key->card.size());
}

// The block, put through the tool's raw private-key operation, must verify
// as an ordinary PKCS#1 signature of the message: this checks every DigestInfo
// the tool signs with. OpenSSL refuses SM3 with RSA, so for SM3 the tool's
// ASN.1 encoder builds the DigestInfo from the OID of GB/T 32905 instead.
TEST_F(Rsa, SignatureBlocksCheckedByTool)
{
    // Each pair is the library's hash number and the tool's name for the same hash. The null name
    // selects the separate check for SM3.
    const std::pair<int, const char*> hashes[] = {{2, "sha224"}, {3, "md5"},    {4, "sha1"},
                                                  {5, "sha256"}, {6, "sha384"}, {7, "sha512"},
                                                  {8, nullptr}};
    const ToolKey& k = *s_key;
    const Bytes message = bytesOf("message to be signed");
    writeFile(k.dir / "msg", message);
    for (const auto& [id, name] : hashes) {
        SCOPED_TRACE(id);
        // 64 bytes hold the longest digest, SHA-512. KQA_Hash returns the real length, and the
        // buffer is cut to it because the signing call checks the length against the hash.
        Bytes digest(64);
        const int size = KQA_Hash(id, message.data(), static_cast<int>(message.size()), digest.data());
        ASSERT_GT(size, 0);
        digest.resize(static_cast<size_t>(size));
        Bytes block(128);
        ASSERT_EQ(1, KQA_RSA_Sign_PKCS1Padding(id, digest.data(), digest.size(), 128, block.data()));
        EXPECT_EQ(0x00, block[0]);
        EXPECT_EQ(0x01, block[1]);
        EXPECT_EQ(0xFF, block[2]);

        if (name == nullptr) {
            // The configuration describes a DigestInfo: a sequence of the algorithm, itself an OID
            // and a NULL, and the digest as an octet string. The tool turns it into DER for the
            // comparison.
            writeFile(k.dir / "di.cnf", "asn1 = SEQUENCE:di\n[di]\nalg = SEQUENCE:alg\n"
                                        "digest = FORMAT:HEX,OCTETSTRING:" + toHex(digest) + "\n"
                                        "[alg]\noid = OID:1.2.156.10197.1.401\nnull = NULL\n");
            run(openssl() + " asn1parse -genconf " + (k.dir / "di.cnf") + " -noout -out " + (k.dir / "di.der"));
            const Bytes info = readFile(k.dir / "di.der");
            // Makes sure the DigestInfo and the bytes around the padding fit, so the subtractions
            // below cannot run past the front of the block.
            ASSERT_LT(info.size() + 3, block.size());
            // The DigestInfo must fill the end of the block exactly, and the byte before it must
            // be the 00 that closes the FF padding.
            EXPECT_EQ(toHex(info), toHex(Bytes(block.end() - static_cast<long>(info.size()), block.end())));
            EXPECT_EQ(0x00, block[block.size() - info.size() - 1]);
            continue;
        }
        writeFile(k.dir / "block", block);
        // Without padding, decryption is just the private-key power of the block, which is the
        // last step of signing. The input must be as long as the modulus, and its leading 00 keeps
        // the number below the modulus.
        run(openssl() + " pkeyutl -decrypt -inkey " + k.pem + " -pkeyopt rsa_padding_mode:none -in "
            + (k.dir / "block") + " -out " + (k.dir / "sig"));
        // The tool hashes the message file itself, so success also confirms the digest from
        // KQA_Hash. Exit status 0 means verified.
        EXPECT_EQ(0, status(openssl() + " dgst -" + name + " -verify " + k.pubPem + " -signature "
                            + (k.dir / "sig") + " " + (k.dir / "msg")));
    }
}

TEST_F(Rsa, SignatureBlockRefusals)
{
    unsigned char digest[32] = {}, out[512];
    EXPECT_EQ(0, KQA_RSA_Sign_PKCS1Padding(5, digest, 20, 128, out)) << "digest of the wrong length";
    EXPECT_EQ(0, KQA_RSA_Sign_PKCS1Padding(9, digest, 32, 128, out)) << "unknown hash";
    // SHA-256 DigestInfo is 51 bytes: 62 is the shortest block (8 bytes FF).
    EXPECT_EQ(0, KQA_RSA_Sign_PKCS1Padding(5, digest, 32, 61, out));
    // Two bytes 00 01, eight of FF, one 00 and the 51 of DigestInfo make 62. A block of 61 would
    // leave seven FF bytes, below the minimum PKCS#1 sets.
    EXPECT_EQ(1, KQA_RSA_Sign_PKCS1Padding(5, digest, 32, 62, out));
    EXPECT_EQ(0, KQA_RSA_Sign_PKCS1Padding(5, nullptr, 32, 128, out));
    EXPECT_EQ(0, KQA_RSA_Sign_PKCS1Padding(5, digest, 0, 128, out)) << "empty digest";
}

TEST_F(Rsa, VerifiesToolSignaturesUnderBothKeyForms)
{
    const ToolKey& k = *s_key;
    // What line negotiation does: a SHA-1 signature over a 135-byte key.
    Bytes data = k.card;
    writeFile(k.dir / "data", data);
    run(openssl() + " dgst -sha1 -sign " + k.pem + " -out " + (k.dir / "sig") + " " + (k.dir / "data"));
    Bytes sig = readFile(k.dir / "sig");
    ASSERT_EQ(128u, sig.size());
    Bytes digest(20);
    ASSERT_EQ(20, KQA_Hash(4, data.data(), static_cast<int>(data.size()), digest.data()));

    // Verification returns 0 for a valid signature, 2 for one that does not match and 1 for bad
    // arguments, unlike the other RSA calls here, where 1 is success. The argument after the data
    // length says what the data is: 1 for a message still to be hashed, 0 for a finished digest.
    EXPECT_EQ(0, KQA_RSA_Verify_RSAEuro(&k.pub, 4, data.data(), data.size(), 1, sig.data(), sig.size()));
    EXPECT_EQ(0, KQA_RSA_Verify_RSAEuro(&k.pub, 4, digest.data(), 20, 0, sig.data(), sig.size()));
    EXPECT_EQ(0, KQA_RSA_Verify_KQKey(k.card.data(), k.card.size(), 4, data.data(), data.size(), 1, sig.data(), sig.size()));

    // Not valid: another message, another hash, a changed signature.
    Bytes other = data;
    other[0] ^= 1;
    EXPECT_EQ(2, KQA_RSA_Verify_RSAEuro(&k.pub, 4, other.data(), other.size(), 1, sig.data(), sig.size()));
    EXPECT_EQ(2, KQA_RSA_Verify_RSAEuro(&k.pub, 5, data.data(), data.size(), 1, sig.data(), sig.size()));
    Bytes bent = sig;
    bent[100] ^= 0x10;
    EXPECT_EQ(2, KQA_RSA_Verify_KQKey(k.card.data(), k.card.size(), 4, data.data(), data.size(), 1, bent.data(), bent.size()));
    // A signature one byte short counts as not valid, 2, and not as a bad argument.
    EXPECT_EQ(2, KQA_RSA_Verify_RSAEuro(&k.pub, 4, data.data(), data.size(), 1, sig.data(), 127));

    // Bad arguments.
    EXPECT_EQ(1, KQA_RSA_Verify_RSAEuro(&k.pub, 4, digest.data(), 19, 0, sig.data(), sig.size()));
    // The flag must be 0 or 1; 7 is refused before the signature matters.
    EXPECT_EQ(1, KQA_RSA_Verify_RSAEuro(&k.pub, 4, data.data(), data.size(), 7, sig.data(), sig.size()));
    EXPECT_EQ(1, KQA_RSA_Verify_RSAEuro(nullptr, 4, data.data(), data.size(), 1, sig.data(), sig.size()));
    R_RSA_PUBLIC_KEY wrongBits = k.pub;
    wrongBits.bits = 1023;
    EXPECT_EQ(1, KQA_RSA_Verify_RSAEuro(&wrongBits, 4, data.data(), data.size(), 1, sig.data(), sig.size()));
    // Without its last byte the card key has no room for the three exponent bytes that its length
    // byte announces.
    EXPECT_EQ(1, KQA_RSA_Verify_KQKey(k.card.data(), k.card.size() - 1, 4, data.data(), data.size(), 1, sig.data(), sig.size()));
}

TEST_F(Rsa, CardKeyFormReadsExponentFromItsLengthByte)
{
    const ToolKey& k = *s_key;
    const Bytes message = bytesOf("session key 16 b");
    // Exponent 3 in one byte, 65537 in three: the modulus stays at bytes 2..len-6.
    Bytes shortExponent = k.card;
    // Index 131 becomes length 1 and index 134 becomes 3, while 132 and 133 keep their old values.
    // Only acceptance is checked, because the tool's private key belongs to exponent 65537 and
    // could not undo this encryption.
    shortExponent[shortExponent.size() - 4] = 1;
    shortExponent[shortExponent.size() - 1] = 0x03;
    unsigned char out[128];
    unsigned long outLen = sizeof out;
    EXPECT_EQ(1, KQA_RSA_PubKey_Encrypt_KQKey(shortExponent.data(), shortExponent.size(), message.data(), message.size(), out, &outLen, 1));
    Bytes badLength = k.card;
    // Only three bytes follow the length byte, so a length of 4 would reach past the end of the
    // key.
    badLength[badLength.size() - 4] = 4;
    // outLen carries the room in and the size out, so it is set again before the next call.
    outLen = sizeof out;
    EXPECT_EQ(0, KQA_RSA_PubKey_Encrypt_KQKey(badLength.data(), badLength.size(), message.data(), message.size(), out, &outLen, 1));
}

TEST_F(Rsa, EncryptionDecryptsWithTool)
{
    const ToolKey& k = *s_key;
    const Bytes session = fromHex("00112233445566778899aabbccddeeff");
    unsigned char out[128];

    unsigned long outLen = 127; // one byte short
    // The refusal still reports the size needed, one modulus length, so a caller can retry with
    // enough room.
    EXPECT_EQ(0, KQA_RSA_PubKey_Encrypt_KQKey(k.card.data(), k.card.size(), session.data(), 16, out, &outLen, 1));
    EXPECT_EQ(128u, outLen);

    for (int form = 0; form < 2; ++form) {
        SCOPED_TRACE(form == 0 ? "card form" : "record form");
        outLen = sizeof out;
        const int rc = form == 0
                           ? KQA_RSA_PubKey_Encrypt_KQKey(k.card.data(), k.card.size(), session.data(), 16, out, &outLen, 1)
                           : KQA_RSA_PubKey_Encrypt_RSAEuro(&k.pub, session.data(), 16, out, &outLen, 1);
        ASSERT_EQ(1, rc);
        ASSERT_EQ(128u, outLen);
        // The padding holds random bytes, so the ciphertext differs from run to run and cannot be
        // compared with a fixed value. The tool has to decrypt it, with PKCS#1 padding as its
        // default.
        writeFile(k.dir / "enc", Bytes(out, out + 128));
        run(openssl() + " pkeyutl -decrypt -inkey " + k.pem + " -in " + (k.dir / "enc") + " -out " + (k.dir / "dec"));
        EXPECT_EQ(session, readFile(k.dir / "dec"));
    }

    outLen = sizeof out;
    // The 11 bytes are 00 02, at least eight nonzero random bytes and a closing 00.
    const Bytes tooLong(118, 1); // 128 - 11 = 117 at most
    EXPECT_EQ(0, KQA_RSA_PubKey_Encrypt_RSAEuro(&k.pub, tooLong.data(), tooLong.size(), out, &outLen, 1));
    EXPECT_EQ(0, KQA_RSA_PubKey_Encrypt_RSAEuro(&k.pub, session.data(), 16, out, &outLen, 0)) << "raw needs a whole block";
    // The last argument knows 1 for PKCS#1 padding and 0 for raw; other values such as 2 are
    // refused.
    EXPECT_EQ(0, KQA_RSA_PubKey_Encrypt_RSAEuro(&k.pub, session.data(), 16, out, &outLen, 2));
}

TEST_F(Rsa, DecryptsToolCiphertext)
{
    const ToolKey& k = *s_key;
    const Bytes secret = bytesOf("a secret of twenty-nine bytes");
    writeFile(k.dir / "secret", secret);
    run(openssl() + " pkeyutl -encrypt -pubin -inkey " + k.pubPem + " -in " + (k.dir / "secret") + " -out " + (k.dir / "enc"));
    const Bytes enc = readFile(k.dir / "enc");

    unsigned char out[128];
    unsigned long outLen = sizeof out;
    // With padding mode 1 the call strips the padding and sets outLen to the length of the
    // message, here 29.
    ASSERT_EQ(1, KQA_RSA_PriKey_Decrypt_RSAEuro(&k.pri, enc.data(), enc.size(), out, &outLen, 1));
    EXPECT_EQ(secret, Bytes(out, out + outLen));

    // Raw: the whole padded block, 00 02 ... 00 secret.
    outLen = sizeof out;
    ASSERT_EQ(1, KQA_RSA_PriKey_Decrypt_RSAEuro(&k.pri, enc.data(), enc.size(), out, &outLen, 0));
    EXPECT_EQ(128u, outLen);
    EXPECT_EQ(0x02, out[1]);

    outLen = 28; // room one byte short of the message
    EXPECT_EQ(0, KQA_RSA_PriKey_Decrypt_RSAEuro(&k.pri, enc.data(), enc.size(), out, &outLen, 1));
    outLen = sizeof out;
    // The ciphertext must be as long as the modulus; 127 bytes are refused although the buffer has
    // room.
    EXPECT_EQ(0, KQA_RSA_PriKey_Decrypt_RSAEuro(&k.pri, enc.data(), 127, out, &outLen, 1));

    // A block that does not decrypt to type 2 padding.
    Bytes bent = enc;
    // One changed bit in the ciphertext alters the whole decrypted block, not one byte of it, so
    // the expected 00 02 start is lost.
    bent[5] ^= 0x40;
    outLen = sizeof out;
    EXPECT_EQ(0, KQA_RSA_PriKey_Decrypt_RSAEuro(&k.pri, bent.data(), bent.size(), out, &outLen, 1));

    R_RSA_PRIVATE_KEY wrongPrime = k.pri;
    // Index 127 is the lowest byte of the right-aligned prime. Changing it by 2 keeps the number
    // odd, but the primes no longer multiply to the modulus.
    wrongPrime.prime[0][127] ^= 2;
    outLen = sizeof out;
    EXPECT_EQ(0, KQA_RSA_PriKey_Decrypt_RSAEuro(&wrongPrime, enc.data(), enc.size(), out, &outLen, 1));
}

// A generated pair: the raw private operation on a signature block is a
// signature that the public key verifies.
TEST_F(Rsa, GeneratedKeysWorkTogether)
{
    for (unsigned bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        auto pub = std::make_unique<R_RSA_PUBLIC_KEY>();
        auto pri = std::make_unique<R_RSA_PRIVATE_KEY>();
        ASSERT_EQ(1, KQA_RSA_GenKey(bits, pub.get(), pri.get()));
        EXPECT_EQ(bits, pub->bits);
        const size_t bytes = bits / 8;
        // The exponent is right-aligned in its 256 bytes, so 01 00 01 at the end reads as 65537.
        EXPECT_EQ(0x010001u, (unsigned(pub->exponent[253]) << 16) | (pub->exponent[254] << 8) | pub->exponent[255]);

        unsigned char digest[32] = {1, 2, 3};
        Bytes block(bytes), sig(bytes);
        ASSERT_EQ(1, KQA_RSA_Sign_PKCS1Padding(5, digest, 32, bytes, block.data()));
        unsigned long sigLen = sig.size();
        // Mode 0 raises the block to the private exponent without looking at its padding. That
        // makes it a signing step, since the library's own signing call only builds the block.
        ASSERT_EQ(1, KQA_RSA_PriKey_Decrypt_RSAEuro(pri.get(), block.data(), bytes, sig.data(), &sigLen, 0));
        EXPECT_EQ(0, KQA_RSA_Verify_RSAEuro(pub.get(), 5, digest, 32, 0, sig.data(), sigLen));

        const Bytes secret = bytesOf("generated");
        Bytes enc(bytes), dec(bytes);
        unsigned long encLen = enc.size(), decLen = dec.size();
        ASSERT_EQ(1, KQA_RSA_PubKey_Encrypt_RSAEuro(pub.get(), secret.data(), secret.size(), enc.data(), &encLen, 1));
        // The ciphertext length comes from the encryption call. decLen starts as the room and ends
        // as the message length, 9 bytes, which cuts off the unused rest of dec.
        ASSERT_EQ(1, KQA_RSA_PriKey_Decrypt_RSAEuro(pri.get(), enc.data(), encLen, dec.data(), &decLen, 1));
        EXPECT_EQ(secret, Bytes(dec.begin(), dec.begin() + static_cast<long>(decLen)));
    }
    R_RSA_PUBLIC_KEY pub;
    R_RSA_PRIVATE_KEY pri;
    // The modulus field has 256 bytes, enough for 2048 bits, while 4096 bits would need 512.
    EXPECT_EQ(0, KQA_RSA_GenKey(4096, &pub, &pri)) << "does not fit the record";
    // 1028 bits are not a whole number of bytes.
    EXPECT_EQ(0, KQA_RSA_GenKey(1028, &pub, &pri));
    EXPECT_EQ(0, KQA_RSA_GenKey(1024, nullptr, &pri));
}

TEST_F(Rsa, AsymmetricKeyBits)
{
    // Numbers 3, 6 and 10 are also the ones the certificate decoder reports in asymAlg, with the
    // same sizes. A number the library does not know, such as 11 or 0, gives 0 bits.
    const std::pair<int, int> bits[] = {{2, 1024}, {3, 2048}, {4, 4096}, {6, 256},
                                        {7, 384},  {8, 521},  {10, 256}, {11, 0}, {0, 0}};
    for (const auto& [id, expected] : bits)
        EXPECT_EQ(expected, KQA_GetAsymKeyBits(id)) << id;
}

} // namespace
