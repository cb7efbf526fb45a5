// SM3 and HMAC-SM3 compiled in: the published example digests, pieces equal
// one call, long HMAC keys, random inputs against the openssl command line,
// and digests of files.
#include "keycore/pin/Sm3.h"

#include "tests/clientlibs/TestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/keycore/pin/OpensslTool.h"
#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>

namespace {

using kctest::opensslHex;
using kqtest::Bytes;

Bytes digestOf(const Bytes& data)
{
    Bytes out(32);
    sm3(data.data(), static_cast<int>(data.size()), out.data());
    return out;
}

Bytes hmacOf(const Bytes& key, const Bytes& data)
{
    Bytes out(32);
    sm3_hmac(key.data(), static_cast<int>(key.size()), data.data(), static_cast<int>(data.size()),
             out.data());
    return out;
}

Bytes randomBytes(std::mt19937& random, size_t size)
{
    Bytes out(size);
    for (uint8_t& b : out)
        b = static_cast<uint8_t>(random());
    return out;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(Sm3, PublishedExamples)
{
    std::string abcd16;
    for (int i = 0; i < 16; ++i)
        abcd16 += "abcd";
    const struct {
        std::string message;
        const char* digest;
    } rows[] = {
        {"abc", "66c7f0f4 62eeedd9 d1f2d46b dc10e4e2 4167c487 5cf2f7a2 297da02b 8f4ba8e0"},
        {abcd16, "debe9ff9 2275b8a1 38604889 c18e5a4d 6fdb70e5 387e5765 293dcba3 9c0c5732"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(digestOf(bytesOf(row.message)), kqtest::fromHex(row.digest));
    }
}

TEST(Sm3, PiecesGiveTheDigestOfOneCall)
{
    std::mt19937 random(7);
    const Bytes message = randomBytes(random, 1000);
    const Bytes whole = digestOf(message);
    for (int piece : {1, 63, 64, 65, 1000}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        sm3_context ctx;
        sm3_starts(&ctx);
        for (size_t at = 0; at < message.size(); at += piece) {
            const int n = static_cast<int>(std::min<size_t>(piece, message.size() - at));
            sm3_update(&ctx, message.data() + at, n);
            sm3_update(&ctx, message.data(), 0);  // adds nothing
            sm3_update(&ctx, message.data(), -1); // nor does a negative length
        }
        Bytes out(32);
        sm3_finish(&ctx, out.data());
        EXPECT_EQ(out, whole);

        // The HMAC the same way.
        const Bytes key = bytesOf("piecewise key");
        sm3_hmac_starts(&ctx, key.data(), static_cast<int>(key.size()));
        for (size_t at = 0; at < message.size(); at += piece) {
            const int n = static_cast<int>(std::min<size_t>(piece, message.size() - at));
            sm3_hmac_update(&ctx, message.data() + at, n);
        }
        sm3_hmac_finish(&ctx, out.data());
        EXPECT_EQ(out, hmacOf(key, message));
    }
}

TEST(Sm3, LongHmacKeyActsAsItsDigest)
{
    std::mt19937 random(11);
    const Bytes message = bytesOf("message");
    for (size_t keySize : {65, 200}) {
        SCOPED_TRACE("key of " + std::to_string(keySize));
        const Bytes key = randomBytes(random, keySize);
        EXPECT_EQ(hmacOf(key, message), hmacOf(digestOf(key), message));
    }
    // A key of exactly 64 bytes is used as it is.
    const Bytes key64 = randomBytes(random, 64);
    EXPECT_NE(hmacOf(key64, message), hmacOf(digestOf(key64), message));
}

// Lengths around the padding's limits (55 bytes leave room for the length in
// the last block, 56 do not) and the block size.
TEST(Sm3, RandomInputsAgreeWithOpenssl)
{
    std::mt19937 random(3);
    kqtest::ScratchDir dir("kqsm3");
    const std::string file = dir / "message";
    for (size_t size : {0, 1, 55, 56, 63, 64, 65, 1000}) {
        SCOPED_TRACE("length " + std::to_string(size));
        const Bytes message = randomBytes(random, size);
        kqtest::writeFile(file, std::string(message.begin(), message.end()));
        EXPECT_EQ(digestOf(message), opensslHex({KC_OPENSSL, "dgst", "-sm3", "-r", file}));

        // Keys shorter than, as long as and longer than a block.
        const Bytes key = randomBytes(random, size % 3 == 0 ? 16 : size % 3 == 1 ? 64 : 100);
        EXPECT_EQ(hmacOf(key, message),
                  opensslHex({KC_OPENSSL, "mac", "-digest", "SM3", "-macopt",
                              "hexkey:" + kqtest::toHex(key), "-in", file, "HMAC"}));
    }
}

TEST(Sm3, FileDigests)
{
    std::mt19937 random(5);
    kqtest::ScratchDir dir("kqsm3");
    // Sizes around the 1024-byte read pieces.
    for (size_t size : {0, 1023, 1024, 3000}) {
        SCOPED_TRACE("file of " + std::to_string(size));
        const Bytes content = randomBytes(random, size);
        const std::string path = dir / ("f" + std::to_string(size));
        kqtest::writeFile(path, std::string(content.begin(), content.end()));
        Bytes out(32);
        EXPECT_EQ(sm3_file(path.c_str(), out.data()), 0);
        EXPECT_EQ(out, digestOf(content));
    }
    Bytes out(32);
    EXPECT_EQ(sm3_file((dir / "missing").c_str(), out.data()), 1);
    // A directory opens but cannot be read.
    EXPECT_EQ(sm3_file(dir.path().c_str(), out.data()), 2);
}

} // namespace
