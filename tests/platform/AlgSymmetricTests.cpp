// Symmetric encryption: published vectors, agreement with the openssl tool
// for the modes and keys no vector covers, the PIN-masking stream, and
// encryption in steps.
#include "tests/platform/AlgTestSupport.h"

using namespace pftest;

namespace {

// The mode numbers as the cipher calls take them. RefusedCombinations pins the values just outside
// this pair, 0 and 3, as refused.
constexpr int kEcb = 1;
constexpr int kCbc = 2;

// The byte fields are hex text, so a row also fixes its lengths: the key length is half the number
// of key digits. A null iv means the call gets a null pointer. No padding is added, so plain must
// fill whole blocks and cipher has the same length.
struct CipherCase {
    const char* source;
    int algorithm;
    int mode;
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
};

// Algorithm 203 appears with keys of 16, 24 and 32 bytes under one number: the key length alone
// selects the variant. The same holds for 201, where 16 bytes mean two-key and 24 bytes three-key
// triple DES.
const CipherCase kCipherCases[] = {
    {"GB/T 32907-2016 example 1", 208, kEcb, "0123456789abcdeffedcba9876543210", nullptr,
     "0123456789abcdeffedcba9876543210", "681edf34d206965e86b3e94f536e4246"},
    {"FIPS 197 C.1", 203, kEcb, "000102030405060708090a0b0c0d0e0f", nullptr,
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"FIPS 197 C.2", 203, kEcb, "000102030405060708090a0b0c0d0e0f1011121314151617", nullptr,
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"FIPS 197 C.3", 203, kEcb,
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", nullptr,
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"SP 800-38A F.2.1", 203, kCbc, "2b7e151628aed2a6abf7158809cf4f3c",
     "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
    // Two-key triple DES with equal halves is single DES.
    {"FIPS 81 ECB example", 201, kEcb, "0123456789abcdef0123456789abcdef", nullptr, "4e6f772069732074",
     "3fa40e8a984d4815"},
    {"SP 800-67 example", 201, kEcb, "0123456789abcdef23456789abcdef01456789abcdef0123", nullptr,
     "54686520717566636b2062726f776e20666f78206a756d70",
     "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
};

// Adds nothing to AlgTest but the suite name. The library is therefore bound once before the first
// test here and freed after the last, not once per test.
class Symmetric : public AlgTest
{
};

// Encrypts into a separate buffer, then decrypts the result onto itself, so one pass over the
// table covers both directions and both buffer arrangements.
TEST_F(Symmetric, PublishedVectorsBothWaysAndInPlace)
{
    for (const CipherCase& c : kCipherCases) {
        SCOPED_TRACE(c.source);
        const Bytes key = fromHex(c.key);
        const Bytes iv = c.iv ? fromHex(c.iv) : Bytes();
        const Bytes plain = fromHex(c.plain);
        const Bytes expected = fromHex(c.cipher);
        // Null is passed explicitly for ECB rows, because data() of an empty vector is not
        // guaranteed to be null.
        const unsigned char* ivp = c.iv ? iv.data() : nullptr;

        Bytes out(plain.size());
        ASSERT_EQ(1, KQA_Encrypt(c.algorithm, c.mode, key.data(), key.size(), 0, ivp,
                                 plain.data(), plain.size(), out.data()));
        EXPECT_EQ(toHex(expected), toHex(out));

        // The copy keeps out untouched and lets the next call read and write the same buffer. A
        // decryption that wrote a block before it had finished with the ciphertext would show
        // here, above all in the two-block CBC row, where the second block needs the first block's
        // ciphertext.
        Bytes back = out; // in place
        ASSERT_EQ(1, KQA_Decrypt(c.algorithm, c.mode, key.data(), key.size(), 0, ivp,
                                 back.data(), back.size(), back.data()));
        EXPECT_EQ(toHex(plain), toHex(back));
    }
}

// Two-key triple DES and SM4 in CBC mode, and two distinct DES halves: the
// openssl tool is the reference.
TEST_F(Symmetric, AgreesWithOpensslTool)
{
    struct ToolCase {
        int algorithm;
        int mode;
        const char* toolCipher;
        const char* key;
        const char* iv;
    };
    // toolCipher must name the same cipher, mode and key size as the numbers beside it, since
    // nothing else ties the two together. The chaining value is one block long: 8 bytes for DES,
    // 16 bytes for SM4 and AES.
    const ToolCase cases[] = {
        {201, kEcb, "des-ede-ecb", "0123456789abcdeffedcba9876543210", nullptr},
        {201, kCbc, "des-ede-cbc", "0123456789abcdeffedcba9876543210", "1122334455667788"},
        {208, kCbc, "sm4-cbc", "0123456789abcdeffedcba9876543210",
         "000102030405060708090a0b0c0d0e0f"},
        {203, kCbc, "aes-256-cbc",
         "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "000102030405060708090a0b0c0d0e0f"},
    };
    ScratchDir dir;
    // 48 bytes are six 8-byte or three 16-byte blocks, so one plaintext suits each row without
    // padding. The bytes run 1, 8, 15 and so on, wrapping at 256, which makes the blocks differ
    // from one another and exposes swapped or repeated blocks.
    Bytes plain(48);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<unsigned char>(i * 7 + 1);
    writeFile(dir / "plain", plain);

    for (const ToolCase& c : cases) {
        SCOPED_TRACE(c.toolCipher);
        const Bytes key = fromHex(c.key);
        const Bytes iv = c.iv ? fromHex(c.iv) : Bytes();
        // With -nopad the tool writes 48 bytes for 48; by default it would append a whole padding
        // block and the comparison would fail. -K takes the raw key in hex, so no passphrase
        // derivation comes between the two sides.
        std::string command = openssl() + " enc -" + c.toolCipher + " -nopad -K " + c.key;
        if (c.iv)
            command += std::string(" -iv ") + c.iv;
        run(command + " -in " + (dir / "plain") + " -out " + (dir / "cipher"));
        const Bytes expected = readFile(dir / "cipher");

        Bytes out(plain.size());
        ASSERT_EQ(1, KQA_Encrypt(c.algorithm, c.mode, key.data(), key.size(), 0,
                                 c.iv ? iv.data() : nullptr, plain.data(), plain.size(),
                                 out.data()));
        EXPECT_EQ(toHex(expected), toHex(out));
    }
}

// Encrypts the same data once with a null chaining value and once with 16 zero bytes. Equal
// results show that null is accepted in CBC mode and has a defined meaning.
TEST_F(Symmetric, CbcWithoutChainingValueUsesZeros)
{
    const Bytes key = fromHex("0123456789abcdeffedcba9876543210");
    const Bytes zeros(16, 0);
    const Bytes plain = fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    Bytes a(plain.size()), b(plain.size());
    ASSERT_EQ(1, KQA_Encrypt(208, kCbc, key.data(), 16, 0, nullptr, plain.data(), plain.size(), a.data()));
    ASSERT_EQ(1, KQA_Encrypt(208, kCbc, key.data(), 16, 0, zeros.data(), plain.data(), plain.size(), b.data()));
    EXPECT_EQ(a, b);
}

// Each row breaks one condition and must be refused in both directions. The partial SM4 row also
// passes a null chaining value, but CbcWithoutChainingValueUsesZeros shows that this is accepted,
// so the length of 17 is what gets refused.
TEST_F(Symmetric, RefusedCombinations)
{
    // These buffers are larger than any length in the table (at most 32 key bytes and 17 data
    // bytes), so even a call that wrongly went ahead would stay inside them.
    const Bytes key(64, 0x11);
    Bytes data(32, 0x22);
    Bytes out(32);
    struct Refused {
        const char* why;
        int algorithm;
        int mode;
        unsigned long keyLen;
        unsigned long dataLen;
    };
    // The lengths sit next to valid ones: 12 is one and a half DES blocks, 17 is one SM4 block and
    // a byte, and 20 is not an AES key size of 16, 24 or 32. The masking key of 32 bytes is half
    // of the 64 that the masking test uses.
    const Refused cases[] = {
        {"DES key of 8 bytes", 201, kEcb, 8, 16},
        {"DES key of 20 bytes (a SHA-1 digest)", 201, kEcb, 20, 16},
        {"AES key of 20 bytes", 203, kEcb, 20, 16},
        {"SM4 key of 32 bytes", 208, kEcb, 32, 16},
        {"partial DES block", 201, kEcb, 16, 12},
        {"partial SM4 block", 208, kCbc, 16, 17},
        {"unknown mode", 208, 3, 16, 16},
        {"mode 0", 203, 0, 16, 16},
        {"SSF33 has no public implementation", 209, kEcb, 16, 16},
        {"SM1 has no public implementation", 210, kEcb, 16, 16},
        {"unknown algorithm", 211, kEcb, 16, 16},
        {"masking key of 32 bytes", 100, kEcb, 32, 16},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(0, KQA_Encrypt(c.algorithm, c.mode, key.data(), c.keyLen, 0, nullptr,
                                 data.data(), c.dataLen, out.data()));
        EXPECT_EQ(0, KQA_Decrypt(c.algorithm, c.mode, key.data(), c.keyLen, 0, nullptr,
                                 data.data(), c.dataLen, out.data()));
    }
    // Apart from the null pointer these two calls are valid: SM4, ECB, a 16-byte key and one whole
    // block. The first lacks the key, the second the data.
    EXPECT_EQ(0, KQA_Encrypt(208, kEcb, nullptr, 16, 0, nullptr, data.data(), 16, out.data()));
    EXPECT_EQ(0, KQA_Encrypt(208, kEcb, key.data(), 16, 0, nullptr, nullptr, 16, out.data()));
}

TEST_F(Symmetric, BlockSizes)
{
    // A block size does not promise that encryption works: 209 and 210 report 16 although
    // KQA_Encrypt refuses them. Unknown numbers give 0, so a caller must check before dividing by
    // the result. Masking reports 1 because it takes data of any length.
    const std::pair<int, int> sizes[] = {{100, 1}, {201, 8},  {203, 16}, {208, 16},
                                         {209, 16}, {210, 16}, {211, 0}, {0, 0}};
    for (const auto& [algorithm, size] : sizes)
        EXPECT_EQ(size, KQA_GetSymmBlockSize(algorithm)) << algorithm;
}

// The masking stream: what the protected PIN relies on.
TEST_F(Symmetric, PinMaskingIsAPositionWiseInvolution)
{
    // 0xA5 ^ i differs for each of the 64 positions, so key bytes read in the wrong order would
    // not go unnoticed as they could with a constant key.
    Bytes key(64);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(0xA5 ^ i);
    // Masking zeros exposes the stream itself, because 0 ^ s = s. The later checks compare against
    // this copy.
    const Bytes zeroBlock(64, 0);
    Bytes stream(64);
    ASSERT_EQ(1, KQA_Encrypt(100, 1, key.data(), 64, 0, nullptr, zeroBlock.data(), 64, stream.data()));
    EXPECT_NE(zeroBlock, stream);

    // Character c alone at position p masks to stream[p] ^ c, whatever else
    // the block holds, and masking the result gives c back.
    for (size_t p : {0u, 1u, 31u, 32u, 63u}) {
        SCOPED_TRACE(p);
        Bytes block(64, 0);
        block[p] = '7';
        Bytes masked(64);
        ASSERT_EQ(1, KQA_Encrypt(100, 1, key.data(), 64, 0, nullptr, block.data(), 64, masked.data()));
        // Worked example: '7' is 0x37, so if the stream held 0x50 at this position, the masked
        // byte would be 0x67.
        EXPECT_EQ(stream[p] ^ '7', masked[p]);
        Bytes again(64);
        // This calls KQA_Encrypt again, not KQA_Decrypt: applying the same XOR twice cancels it,
        // so 0x67 ^ 0x50 is 0x37 again.
        ASSERT_EQ(1, KQA_Encrypt(100, 1, key.data(), 64, 0, nullptr, masked.data(), 64, again.data()));
        EXPECT_EQ(block, again);
    }

    // Same key, any length: the stream's prefix; a zero key masks too.
    Bytes shorter(10);
    // Ten bytes are not a multiple of a cipher block, yet they are accepted. They must equal the
    // first ten of the long stream, so the stream may not depend on the data length.
    ASSERT_EQ(1, KQA_Encrypt(100, 1, key.data(), 64, 0, nullptr, zeroBlock.data(), 10, shorter.data()));
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 10), shorter);
    const Bytes zeroKey(64, 0);
    Bytes zeroKeyStream(64);
    ASSERT_EQ(1, KQA_Encrypt(100, 1, zeroKey.data(), 64, 0, nullptr, zeroBlock.data(), 64, zeroKeyStream.data()));
    EXPECT_NE(zeroBlock, zeroKeyStream);
    EXPECT_NE(stream, zeroKeyStream);
}

// Feeds the same 96 bytes through Init, Update and Final in uneven pieces and compares the joined
// output with a single KQA_Encrypt call. The chaining value is passed even to the ECB and masking
// rows; both routes get the same arguments, so the comparison still holds.
TEST_F(Symmetric, StepsMatchOneShot)
{
    struct StreamCase {
        int algorithm;
        int mode;
        size_t keyLen;
    };
    // One row each for 8-byte blocks, 16-byte blocks without and with chaining, and the byte-wise
    // stream. Lengths up to 64 are taken from the front of the one key buffer.
    const StreamCase cases[] = {{201, kCbc, 16}, {203, kEcb, 32}, {208, kCbc, 16}, {100, 1, 64}};
    Bytes key(64), iv(16), plain(96);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(i * 3 + 1);
    for (size_t i = 0; i < iv.size(); ++i)
        iv[i] = static_cast<unsigned char>(0xF0 - i);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<unsigned char>(i);

    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.algorithm);
        Bytes whole(plain.size());
        ASSERT_EQ(1, KQA_Encrypt(c.algorithm, c.mode, key.data(), c.keyLen, 0, iv.data(),
                                 plain.data(), plain.size(), whole.data()));
        void* handle = nullptr;
        ASSERT_EQ(1, KQA_StreamEncrypt_Init(c.algorithm, c.mode, key.data(), c.keyLen, iv.data(), &handle));
        Bytes stepped;
        size_t pos = 0;
        // The pieces add up to 96, a whole number of blocks for each row. With 16-byte blocks, 5
        // completes nothing, 11 fills the first block, 16 passes straight through, 1 is held back,
        // and 63 completes the last four blocks, which leaves nothing for Final.
        for (size_t piece : {5u, 11u, 16u, 1u, 63u}) {
            // Update wants room for the piece plus 15 bytes, whatever it then writes;
            // StepsRefuseShortRoomAndPartialEnd checks this bound. outLen carries the room in and
            // the number of bytes written out.
            Bytes out(piece + 15);
            unsigned long outLen = out.size();
            ASSERT_EQ(1, KQA_StreamEncrypt_Update(handle, plain.data() + pos, piece, out.data(), &outLen));
            stepped.insert(stepped.end(), out.begin(), out.begin() + static_cast<long>(outLen));
            pos += piece;
        }
        // Starts at 99 so that the zero expected below must have been written by Final. A null
        // output pointer is accepted here, where no bytes are due.
        unsigned long finalLen = 99;
        ASSERT_EQ(1, KQA_StreamEncrypt_Final(handle, nullptr, &finalLen));
        EXPECT_EQ(0u, finalLen);
        EXPECT_EQ(toHex(whole), toHex(stepped));
        // Spent.
        unsigned long outLen = 32;
        unsigned char out[32];
        EXPECT_EQ(0, KQA_StreamEncrypt_Update(handle, plain.data(), 1, out, &outLen));
    }
}

// Uses SM4 in ECB mode, where 20 bytes are one block and four bytes over, to pin the room rule of
// Update and the refusal of an incomplete last block.
TEST_F(Symmetric, StepsRefuseShortRoomAndPartialEnd)
{
    const Bytes key(16, 0x42);
    void* handle = nullptr;
    ASSERT_EQ(1, KQA_StreamEncrypt_Init(208, kEcb, key.data(), 16, nullptr, &handle));
    unsigned char in[20] = {}, out[64];
    // The refused call reports the room it needs, 20 + 15 = 35, in the same variable, which then
    // serves as the room for the repeated call.
    unsigned long outLen = 20; // needs 20 + 15
    EXPECT_EQ(0, KQA_StreamEncrypt_Update(handle, in, 20, out, &outLen));
    EXPECT_EQ(35u, outLen);
    // The same 20 bytes are sent again because the refused call took nothing in. Had it kept them,
    // 40 bytes would be pending and 32, not 16, would come out.
    ASSERT_EQ(1, KQA_StreamEncrypt_Update(handle, in, 20, out, &outLen));
    EXPECT_EQ(16u, outLen);
    // Four bytes are left over: no padding is added, the stream fails and is gone.
    EXPECT_EQ(0, KQA_StreamEncrypt_Final(handle, out, &outLen));
    EXPECT_EQ(0, KQA_StreamEncrypt_Final(handle, out, &outLen));
    // An algorithm that KQA_Encrypt refuses is refused already at Init, before any data is handed
    // over.
    EXPECT_EQ(0, KQA_StreamEncrypt_Init(209, kEcb, key.data(), 16, nullptr, &handle));
}

} // namespace
