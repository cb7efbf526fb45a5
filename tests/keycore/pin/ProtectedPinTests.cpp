// The protected PIN against the staged algorithm library: its serial form and
// holders, editing and comparing, digests checked with the openssl command
// line, and challenge responses checked with OpenSSL's own ciphers.
#include "keycore/pin/ProtectedPIN.h"

#include "common/algfun.h"
#include "tests/clientlibs/TestSupport.h"
#include "tests/keycore/pin/OpensslTool.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Hex.h"
#include "tests/support/StagedTree.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace {

using kqtest::Bytes;

// Loading the algorithm library is done once for the suite, before the first test, and must return
// 1. It stays loaded until the last test ends, so PINs in the tests are created and destroyed
// while it is present.
class ProtectedPin : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(1u, LoadLib_Alg(0, kqtest::StagedTree::libDir().c_str())); }
    static void TearDownTestSuite() { FreeLib_Alg(); }
};

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

/// A PIN loaded from its plain bytes (an input under 65 bytes).
std::unique_ptr<CProtectedPIN> plainPin(const std::string& text)
{
    // A named, writable copy gives Unserialize a buffer that lasts through the call.
    Bytes b = bytesOf(text);
    auto pin = std::make_unique<CProtectedPIN>();
    // Unserialize answers 0 for a zero size, so an empty text skips the call and the PIN stays as
    // constructed.
    if (!b.empty()) {
        EXPECT_EQ(1u, pin->Unserialize(b.data(), b.size()));
    }
    return pin;
}

/// A PIN typed in under a random mask key, as a PIN dialog builds it.
std::unique_ptr<CProtectedPIN> typedPin(const std::string& text)
{
    auto pin = std::make_unique<CProtectedPIN>();
    // Clear also empties the PIN, so the key has to be set before the first character goes in.
    pin->Clear(1);
    for (char c : text)
        EXPECT_EQ(1u, pin->AddChar(static_cast<unsigned char>(c)));
    return pin;
}

// Reads each place back through operator[], which returns the unmasked character. The loop stops
// at GetLength because places past the end read as 255, which would look like data.
std::string plainOf(CProtectedPIN& pin)
{
    std::string out;
    for (unsigned long i = 0; i < pin.GetLength(); ++i)
        out += static_cast<char>(pin[i]);
    return out;
}

// Serialize reports the size only once it has written, so the buffer starts at the largest form
// and is cut to the returned length afterwards.
Bytes serialOf(CProtectedPIN& pin)
{
    Bytes out(CProtectedPIN::kMaxSerialSize);
    out.resize(pin.Serialize(out.data()));
    return out;
}

TEST_F(ProtectedPin, PlainPinSerialisesAndReadsBack)
{
    auto pin = plainPin("123456");
    const Bytes serial = serialOf(*pin);
    // One count byte, 64 key bytes and a 257-byte record per character: 1 + 64 + 6 * 257 = 1607.
    ASSERT_EQ(1607u, serial.size());
    EXPECT_EQ(6, serial[0]);
    EXPECT_EQ(Bytes(64, 0), Bytes(serial.begin() + 1, serial.begin() + 65)); // zero mask key
    EXPECT_EQ(0, serial[65]); // a simple character's record: place 0

    // The constructor takes a non-const pointer, hence the cast on the const serial.
    CProtectedPIN back(const_cast<unsigned char*>(serial.data()), serial.size());
    EXPECT_EQ(0, back.Compare(pin.get()));
    EXPECT_EQ("123456", plainOf(back));
    // Read back as hidden characters, the form keeps its length.
    EXPECT_EQ(1607u, serialOf(back).size());
}

TEST_F(ProtectedPin, TypedPinRoundTripsUnderItsOwnKey)
{
    auto pin = typedPin("secret-PIN-0123456789");
    const Bytes serial = serialOf(*pin);
    // The same layout with 21 characters gives 65 + 5397 = 5462 bytes.
    ASSERT_EQ(65u + 21u * 257u, serial.size());
    EXPECT_NE(Bytes(64, 0), Bytes(serial.begin() + 1, serial.begin() + 65));
    // The records do not carry the plain characters at their places.
    int plainSeen = 0;
    // Byte 0 of a record is the place of its character, counted from the byte after it, so place p
    // is found at record[p + 1]. A hidden character has a place other than 0.
    for (unsigned long i = 0; i < 21; ++i) {
        const unsigned char* record = serial.data() + 65 + 257 * i;
        EXPECT_NE(0, record[0]);
        plainSeen += record[record[0] + 1] == static_cast<unsigned char>("secret-PIN-0123456789"[i]);
    }
    // A random mask may leave a character unchanged by chance, so single matches are tolerated;
    // only 21 matches out of 21 would mean the characters went out unmasked.
    EXPECT_LT(plainSeen, 21);

    CProtectedPIN back(const_cast<unsigned char*>(serial.data()), serial.size());
    EXPECT_EQ("secret-PIN-0123456789", plainOf(back));
}

TEST_F(ProtectedPin, UnserializeTable)
{
    Bytes empty65(65, 0x5A);
    empty65[0] = 0;
    // The size is exactly what 65 records need, so the count itself, one above the 64-character
    // limit, is what gets this input refused.
    Bytes tooMany(65 + 257 * 65, 0);
    tooMany[0] = 65;
    // Two characters serialise to 65 + 514 = 579 bytes; dropping the last leaves the second record
    // at 256.
    Bytes shortRecords = serialOf(*typedPin("12"));
    shortRecords.pop_back();
    const struct {
        const char* name;
        Bytes input;
        unsigned long result;
        unsigned long length;
    } rows[] = {
        {"64 bytes are a plain PIN", Bytes(64, '7'), 1, 64},
        {"65 bytes with n = 0: empty, with a key", empty65, 1, 0},
        {"n = 65", tooMany, 0, 0},
        {"a record short by one byte", shortRecords, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Starting from a filled PIN shows that a malformed input returns 0 and also empties what
        // was there: the length falls from 3 to 0.
        auto pin = typedPin("999");
        Bytes input = row.input;
        EXPECT_EQ(row.result, pin->Unserialize(input.data(), input.size()));
        EXPECT_EQ(row.length, pin->GetLength());
        EXPECT_EQ(row.length == 0 ? 1 : 0, pin->IsEmpty());
        if (row.length == 64) {
            EXPECT_EQ(std::string(64, '7'), plainOf(*pin));
        }
    }
    // The 65-byte form brings its mask key.
    CProtectedPIN keyed(empty65.data(), empty65.size());
    // With a count of 0 the serial is just the count and the key, so getting the same 65 bytes
    // back proves the 0x5A key was kept.
    EXPECT_EQ(empty65, serialOf(keyed));
    // Nothing to read is refused without touching the PIN.
    auto pin = typedPin("1");
    // Unlike the malformed inputs in the table, a null pointer or a zero size leaves the old
    // character in place.
    EXPECT_EQ(0u, pin->Unserialize(nullptr, 10));
    EXPECT_EQ(0u, pin->Unserialize(empty65.data(), 0));
    EXPECT_EQ(1u, pin->GetLength());
}

TEST_F(ProtectedPin, EditingAndBounds)
{
    auto pin = typedPin(std::string(64, 'x'));
    // 64 characters is the capacity. The 65th is refused with 0 and must not disturb those already
    // stored.
    EXPECT_EQ(0u, pin->AddChar('y'));
    EXPECT_EQ(std::string(64, 'x'), plainOf(*pin));
    // 255 marks a place outside the PIN; here the valid places are 0 to 63.
    EXPECT_EQ(255, (*pin)[64]);
    EXPECT_EQ(1u, pin->Backspace());
    EXPECT_EQ(63u, pin->GetLength());
    // Backspace freed place 63, so the next character is accepted and lands there.
    EXPECT_EQ(1u, pin->AddChar('y'));
    EXPECT_EQ('y', (*pin)[63]);

    pin->Clear(0);
    EXPECT_NE(0, pin->IsEmpty());
    EXPECT_EQ(0u, pin->Backspace());
    EXPECT_EQ(255, (*pin)[0]);
    EXPECT_EQ(Bytes(65, 0), serialOf(*pin)); // count and key wiped
    EXPECT_EQ(0, pin->CheckComplexities());

    // Masking is its own inverse; no stream past the last place.
    unsigned char masked = 0, plain = 0, beyond = 9;
    pin->Clear(1);
    // Both calls must name the same place, since the mask depends on it: masking '5' at place 3
    // and masking the result at place 3 gives '5' again.
    pin->EncChar('5', 3, &masked);
    pin->EncChar(masked, 3, &plain);
    EXPECT_EQ('5', plain);
    // The output starts at 9, so reading 0 afterwards shows that the call wrote it instead of
    // leaving the buffer alone.
    pin->EncChar('5', 64, &beyond);
    EXPECT_EQ(0, beyond);
}

TEST_F(ProtectedPin, CompareTable)
{
    // For equal lengths the result is the difference at the first differing character: "1239"
    // against "1234" gives '9' - '4' = 5. Where one PIN is the start of the other, the shorter one
    // yields -1 and the longer 1.
    const struct {
        const char* mine;
        const char* theirs;
        int result;
    } rows[] = {
        {"1234", "12345", -1}, {"12345", "1234", 1}, {"1234", "1235", -1},
        {"1239", "1234", 5},   {"1234", "1234", 0},  {"", "", 0},
        {"a", "A", 'a' - 'A'},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.mine) + " vs " + row.theirs);
        // Different mask keys: the plain characters are compared.
        auto mine = typedPin(row.mine);
        auto theirs = plainPin(row.theirs);
        EXPECT_EQ(row.result, mine->Compare(theirs.get()));
    }
}

TEST_F(ProtectedPin, HoldersOfTheSameCharacter)
{
    CProtectedChar a('K'), b('K');
    EXPECT_EQ('K', a.GetChar());
    EXPECT_EQ('K', b.GetChar());
    Bytes ra(257), rb(257);
    EXPECT_EQ(257u, a.Serialize(ra.data()));
    EXPECT_EQ(257u, b.Serialize(rb.data()));
    // Two holders of the same character produce different records, so equal characters cannot be
    // spotted by comparing serial bytes.
    EXPECT_NE(ra, rb);
    EXPECT_NE(0, ra[0]);
    EXPECT_EQ('K', ra[ra[0] + 1]);

    // A simple holder reads both kinds of record; a short one is refused.
    CSimpleChar s;
    // Reading a hidden record means following its place byte; taking the byte at place 0 would
    // give filler instead of 'K'.
    EXPECT_EQ(1u, s.Unserialize(ra.data(), 257));
    EXPECT_EQ('K', s.GetChar());
    EXPECT_EQ(0u, s.Unserialize(ra.data(), 256));
    Bytes rs(257);
    CSimpleChar('Q').Serialize(rs.data());
    EXPECT_EQ(0, rs[0]);
    CProtectedChar p;
    // The opposite direction: a protected holder accepts a simple record with place 0.
    EXPECT_EQ(1u, p.Unserialize(rs.data(), 257));
    EXPECT_EQ('Q', p.GetChar());
}

/// A holder that counts its destructions: the PIN must destroy what it owns
/// through the base.
struct CountedChar : CSimpleChar
{
    explicit CountedChar(int* count) : m_count(count) {}
    // The override compiles only because the base destructor is virtual, which is what lets
    // deletion through a base pointer reach this count.
    ~CountedChar() override { ++*m_count; }
    int* m_count;
};

TEST_F(ProtectedPin, OwnedHoldersAreDestroyed)
{
    // Declared outside the inner scope because the last holder still increments it while the PIN
    // is being destroyed.
    int destroyed = 0;
    {
        CProtectedPIN pin;
        for (int i = 0; i < 3; ++i)
            pin.AddChar(new CountedChar(&destroyed));
        // Each way of dropping a holder is counted in turn: Backspace destroys one, Clear the
        // other two (3), and the PIN's own destructor the one added after that (4).
        EXPECT_EQ(1u, pin.Backspace());
        EXPECT_EQ(1, destroyed);
        pin.Clear(0);
        EXPECT_EQ(3, destroyed);
        pin.AddChar(new CountedChar(&destroyed));
    }
    EXPECT_EQ(4, destroyed);
}

TEST_F(ProtectedPin, PaddingTable)
{
    // Padding adds at least one byte, so a full block grows by another: 16 bytes become 32 for SM4
    // and 8 become 16 for 3DES, while 15 only become 16.
    const struct {
        KQA_SymmAID symm;
        unsigned long len;
        unsigned long padded;
    } rows[] = {
        {KQA_SYMM_SM4, 16, 32}, {KQA_SYMM_SM4, 5, 16}, {KQA_SYMM_SM4, 15, 16},
        {KQA_SYMM_DES3, 8, 16}, {KQA_SYMM_DES3, 3, 8}, {KQA_SYMM_PINMASK, 3, 4},
        {static_cast<KQA_SymmAID>(202), 3, 0}, // no such algorithm
    };
    CProtectedPIN pin;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.symm) + "/" + std::to_string(row.len));
        // The 0xEE fill makes sure the zeros after 0x80 are written by the call and were not
        // already in the buffer.
        Bytes in(row.len, 0x11), out(64, 0xEE);
        ASSERT_EQ(row.padded, pin._PaddingData(row.symm, in.data(), row.len, out.data()));
        if (row.padded == 0)
            continue;
        Bytes expected = in;
        expected.push_back(0x80);
        expected.resize(row.padded, 0);
        EXPECT_EQ(expected, Bytes(out.begin(), out.begin() + row.padded));
    }
}

// The scratch directory must outlive the openssl run, which reads the PIN text from a file inside
// it.
Bytes opensslDigest(const std::string& pinText, const char* option)
{
    kqtest::ScratchDir dir("kqppin");
    const std::string file = dir / "pin";
    kqtest::writeFile(file, pinText);
    return kctest::opensslHex({KC_OPENSSL, "dgst", option, "-r", file});
}

TEST_F(ProtectedPin, DigestsAgreeWithOpenssl)
{
    const struct {
        KQA_HashAID hash;
        const char* option;
        size_t size;
    } rows[] = {
        {KQA_HASH_SM3, "-sm3", 32}, {KQA_HASH_SHA256, "-sha256", 32}, {KQA_HASH_SHA1, "-sha1", 20},
    };
    for (const std::string& text : std::vector<std::string>{"", "1", "12345678", std::string(64, 'z')}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.option) + " of " + std::to_string(text.size()) + " bytes");
            auto pin = typedPin(text);
            // The buffer is larger than the digests in the table and is cut to the row's size
            // before comparing.
            Bytes digest(128, 0);
            pin->GetDigest(row.hash, digest.data());
            digest.resize(row.size);
            EXPECT_EQ(opensslDigest(text, row.option), digest);
        }
    }
}

/// ECB encryption of whole blocks with OpenSSL, no padding.
Bytes ecb(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& data)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr));
    // Callers pass whole blocks that already carry any padding they need. With OpenSSL's padding
    // left on, an extra block would be appended and the lengths would no longer match.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(data.size() + 32);
    int len = 0, tail = 0;
    EXPECT_EQ(1, EVP_EncryptUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())));
    EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail));
    out.resize(static_cast<size_t>(len + tail));
    return out;
}

Bytes digestOf(const std::string& text, const EVP_MD* md)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EXPECT_EQ(1, EVP_Digest(text.data(), text.size(), out.data(), &len, md, nullptr));
    out.resize(len);
    return out;
}

struct ResponseRow
{
    const char* name;
    KQA_SymmAID symm;
    KQA_HashAID hash;
    const EVP_CIPHER* cipher;
    const EVP_MD* md;
    // How many leading digest bytes form the cipher key; the expected values are computed with the
    // digest cut to this size.
    size_t keyLen;
};

const ResponseRow kResponseRows[] = {
    // SM4 takes the digest's first 16 bytes, the others the whole digest.
    {"SM4 / SM3", KQA_SYMM_SM4, KQA_HASH_SM3, EVP_sm4_ecb(), EVP_sm3(), 16},
    {"SM4 / SHA-256", KQA_SYMM_SM4, KQA_HASH_SHA256, EVP_sm4_ecb(), EVP_sha256(), 16},
    {"AES-256 / SM3", KQA_SYMM_AES, KQA_HASH_SM3, EVP_aes_256_ecb(), EVP_sm3(), 32},
    {"3DES / MD5", KQA_SYMM_DES3, KQA_HASH_MD5, EVP_des_ede_ecb(), EVP_md5(), 16},
};

TEST_F(ProtectedPin, VerifyResponseIsTheChallengeUnderTheDigest)
{
    const Bytes challenge = kqtest::fromHex("00112233445566778899AABBCCDDEEFF0123456789ABCDEF0011223344556677");
    for (const auto& row : kResponseRows) {
        SCOPED_TRACE(row.name);
        auto pin = typedPin("147258");
        Bytes in = challenge, out(64, 0);
        // The 32-byte challenge is a whole number of blocks for both 16-byte and 8-byte ciphers
        // and is encrypted without padding, so the response is 32 bytes too.
        ASSERT_EQ(32, pin->GetChallengeResponse_VerifyPIN(row.symm, row.hash, in.data(), in.size(), out.data()));
        Bytes key = digestOf("147258", row.md);
        key.resize(row.keyLen);
        EXPECT_EQ(ecb(row.cipher, key, challenge), Bytes(out.begin(), out.begin() + 32));
    }
}

TEST_F(ProtectedPin, ChangeAndUnlockResponsesCarryTheNewPin)
{
    const Bytes challenge = kqtest::fromHex("0F1E2D3C4B5A6978");
    for (const auto& row : kResponseRows) {
        for (const std::string& newText : std::vector<std::string>{"", "9", "87654321", std::string(23, 'n')}) {
            SCOPED_TRACE(std::string(row.name) + ", new PIN of " + std::to_string(newText.size()));
            auto pin = typedPin("147258");
            auto newPin = typedPin(newText);
            // The clear block is a length byte, the challenge, the new PIN, then 0x80 and zeros.
            // The length byte counts challenge and PIN but not itself or the padding: 8 + 8 = 16
            // for "87654321".
            Bytes block{static_cast<uint8_t>(newText.size() + challenge.size())};
            block.insert(block.end(), challenge.begin(), challenge.end());
            block.insert(block.end(), newText.begin(), newText.end());
            const size_t bs = EVP_CIPHER_block_size(row.cipher);
            block.push_back(0x80);
            // Rounds up to whole blocks. With 23 characters, 1 + 8 + 23 + 1 = 33 bytes become 48
            // for a 16-byte block and 40 for an 8-byte one.
            block.resize((block.size() + bs - 1) / bs * bs, 0);
            Bytes key = digestOf("147258", row.md);
            key.resize(row.keyLen);
            const Bytes expected = ecb(row.cipher, key, block);

            Bytes in = challenge, out(256, 0);
            // The response length is signed, so the expected size is cast to match.
            ASSERT_EQ(static_cast<long>(block.size()),
                      pin->GetChallengeResponse_ChangePIN(row.symm, row.hash, in.data(), in.size(),
                                                          newPin.get(), out.data()));
            EXPECT_EQ(expected, Bytes(out.begin(), out.begin() + block.size()));
            Bytes unlock(256, 0);
            pin->GetChallengeResponse_UnlockPIN(row.symm, row.hash, in.data(), in.size(), newPin.get(),
                                                unlock.data());
            // Both buffers start zeroed and are compared over their full 256 bytes, so the two
            // responses must agree in content and in where they end.
            EXPECT_EQ(out, unlock);
        }
    }
}

// Combinations whose key length the algorithm library refuses give no response.
TEST_F(ProtectedPin, RefusedCombinationsAnswerZero)
{
    // The digests offered as keys here are 20 bytes for SHA-1 and 32 for SM3. Two-key 3DES works
    // with the 16 bytes of MD5, and AES-256 with 32, which is why those pairs succeed in the
    // response table.
    const struct {
        KQA_SymmAID symm;
        KQA_HashAID hash;
    } rows[] = {
        {KQA_SYMM_DES3, KQA_HASH_SHA1},   {KQA_SYMM_DES3, KQA_HASH_SM3}, {KQA_SYMM_AES, KQA_HASH_SHA1},
        {KQA_SYMM_SSF33, KQA_HASH_SM3},   {KQA_SYMM_SM1, KQA_HASH_SM3},
    };
    auto pin = typedPin("147258");
    auto newPin = typedPin("1111");
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.symm) + "/" + std::to_string(row.hash));
        // The change request uses only the first 8 of these 16 bytes, so a challenge of each size
        // is tried against the refused key.
        Bytes challenge(16, 0x42), out(256, 0);
        EXPECT_EQ(0, pin->GetChallengeResponse_VerifyPIN(row.symm, row.hash, challenge.data(), 16, out.data()));
        EXPECT_EQ(0, pin->GetChallengeResponse_ChangePIN(row.symm, row.hash, challenge.data(), 8, newPin.get(),
                                                         out.data()));
    }
}

} // namespace
