// Digests: published vectors for every hash id, steps equal to one shot,
// and the handle rules.
#include "tests/platform/AlgTestSupport.h"

#include <cstring>

using namespace pftest;

namespace {

// The digest is hex, and its length also gives the expected size: 32 digits for id 3 mean 16
// bytes.
struct HashCase {
    int id;
    const char* input;
    const char* digest;
};

// Sources: MD5 RFC 1321 A.5; SHA-1 and SHA-2 FIPS 180-2 appendices ("abc");
// SM3 GB/T 32905-2016 appendix A, examples 1 and 2.
const HashCase kHashCases[] = {
    {2, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {3, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {4, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {5, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {6, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
     "34c825a7"},
    {7, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
     "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {8, "abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
    {8, "abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd",
     "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
    {3, "", "d41d8cd98f00b204e9800998ecf8427e"},
};

class Hash : public AlgTest
{
};

// Holds the size query, the one-shot call and the stepped calls to the same vector, so a failure
// shows which of the three paths is wrong.
TEST_F(Hash, PublishedVectorsOneShotAndInSteps)
{
    for (const HashCase& c : kHashCases) {
        SCOPED_TRACE(std::to_string(c.id) + " \"" + c.input + "\"");
        const Bytes input = bytesOf(c.input);
        const Bytes expected = fromHex(c.digest);
        ASSERT_EQ(static_cast<int>(expected.size()), KQA_GetHashValueSize(c.id));

        // 64 bytes hold the longest digest in the table, that of id 7. The 0xEE fill makes bytes
        // the call failed to write stand out in the comparison.
        Bytes out(64, 0xEE);
        EXPECT_EQ(static_cast<int>(expected.size()),
                  KQA_Hash(c.id, input.data(), static_cast<int>(input.size()), out.data()));
        out.resize(expected.size());
        EXPECT_EQ(toHex(expected), toHex(out));

        // One byte at a time, as protected PINs feed their characters.
        void* handle = nullptr;
        // For the empty input the loop below does not run, so Final directly after Init must still
        // give the digest of no data.
        ASSERT_EQ(1, KQA_Hash_Init(c.id, &handle));
        for (unsigned char b : input)
            ASSERT_EQ(1, KQA_Hash_Update(handle, &b, 1));
        Bytes stepped(64, 0);
        EXPECT_EQ(static_cast<int>(expected.size()), KQA_Hash_Final(handle, stepped.data()));
        stepped.resize(expected.size());
        EXPECT_EQ(toHex(expected), toHex(stepped));
    }
}

TEST_F(Hash, UnknownIdsAndBadLengthsAreRefused)
{
    unsigned char out[64];
    const unsigned char data[] = {1, 2, 3};
    void* handle = nullptr;
    // 0, 1 and 9 lie just outside the accepted range of 2 to 8. 201 is an id that KQA_CMAC takes
    // for a cipher, so it must not pass as a hash.
    for (int id : {0, 1, 9, 201, -1}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(0, KQA_GetHashValueSize(id));
        EXPECT_EQ(0, KQA_Hash(id, data, 3, out));
        EXPECT_EQ(0, KQA_Hash_Init(id, &handle));
    }
    // Id 5 is valid, so each of these calls has exactly one bad argument and the refusal can only
    // come from that one.
    EXPECT_EQ(0, KQA_Hash(5, data, -1, out));
    EXPECT_EQ(0, KQA_Hash(5, nullptr, 3, out));
    EXPECT_EQ(0, KQA_Hash(5, data, 3, nullptr));
    EXPECT_EQ(0, KQA_Hash_Init(5, nullptr));
}

TEST_F(Hash, HandlesAreSpentByFinalAndForeignHandlesRefused)
{
    unsigned char out[64];
    void* handle = nullptr;
    ASSERT_EQ(1, KQA_Hash_Init(4, &handle));
    ASSERT_EQ(20, KQA_Hash_Final(handle, out));
    // Spent: neither usable nor releasable twice.
    const unsigned char b = 'x';
    // Final takes the handle by value, so the variable still holds the old value. The library
    // itself has to recognise it as spent and answer 0.
    EXPECT_EQ(0, KQA_Hash_Update(handle, &b, 1));
    EXPECT_EQ(0, KQA_Hash_Final(handle, out));

    // The address of a live local is neither null nor a value Init gave out, so a null check alone
    // would not refuse it.
    int notAHandle = 0;
    EXPECT_EQ(0, KQA_Hash_Update(&notAHandle, &b, 1));
    EXPECT_EQ(0, KQA_Hash_Final(&notAHandle, out));
    EXPECT_EQ(0, KQA_Hash_Final(nullptr, out));

    // A null output abandons a digest: the handle is released.
    ASSERT_EQ(1, KQA_Hash_Init(8, &handle));
    // The result is 0 although the handle is released, so only the refused Update that follows
    // shows the release.
    EXPECT_EQ(0, KQA_Hash_Final(handle, nullptr));
    EXPECT_EQ(0, KQA_Hash_Update(handle, &b, 1));
}

TEST_F(Hash, SplitUpdatesMatchOneShotForLongInput)
{
    // The pattern repeats every 256 bytes, so neighbouring 64-byte or 128-byte blocks differ and a
    // block that is skipped or taken twice changes the digest.
    Bytes data(100000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 31 + 7);
    for (int id = 2; id <= 8; ++id) {
        SCOPED_TRACE(id);
        unsigned char whole[64], parts[64];
        const int size = KQA_Hash(id, data.data(), static_cast<int>(data.size()), whole);
        ASSERT_GT(size, 0);
        void* handle = nullptr;
        ASSERT_EQ(1, KQA_Hash_Init(id, &handle));
        // The pieces end at 0, 1, 64, 128, 193 and 4289. With 64-byte blocks that covers an empty
        // update, a block filled exactly from two parts, a whole block, one byte left over, and a
        // long piece starting off a boundary. The last update takes the remaining 95711 bytes.
        size_t pos = 0;
        for (size_t piece : {0u, 1u, 63u, 64u, 65u, 4096u}) {
            ASSERT_EQ(1, KQA_Hash_Update(handle, data.data() + pos, static_cast<int>(piece)));
            pos += piece;
        }
        ASSERT_EQ(1, KQA_Hash_Update(handle, data.data() + pos, static_cast<int>(data.size() - pos)));
        ASSERT_EQ(size, KQA_Hash_Final(handle, parts));
        // Only the first size bytes are compared, as the rest of both arrays is never set by the
        // test.
        EXPECT_EQ(0, std::memcmp(whole, parts, static_cast<size_t>(size)));
    }
}

} // namespace
