// The DER form of SM2 signatures: minimal INTEGERs whatever the halves'
// first octets, sizes, refusals.
#include "bankapi/der/Sm2Signature.h"

#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kqtest::Bytes;
using kqtest::fromHex;
using kqtest::toHex;

// Expands the leading octets in head to a full 32-octet half by padding at the end with fill.
// "0080" gives 00 80 and then thirty octets of 11, and an empty head gives 32 octets of 11.
Bytes half(const char* head, uint8_t fill = 0x11)
{
    Bytes b = fromHex(head);
    b.resize(32, fill);
    return b;
}

// Hex of b from octet from onward; from must not exceed b.size(), or the range is invalid.
std::string rest(const Bytes& b, size_t from)
{
    return toHex(Bytes(b.begin() + from, b.end()));
}

TEST(Sm2Signature, MinimalIntegersForEveryFirstOctet)
{
    const std::string tail31 = rest(half(""), 1);  // 31 octets 11
    const std::string tail30 = rest(half(""), 2);
    // Each expected string is SEQUENCE, length, then two INTEGERs. With r at 7F and s at 80, r
    // takes 2 + 32 octets and s takes 2 + 33 because of its 00 sign octet, so the length is 69, or
    // 45 in hex. A leading zero is dropped only when the next octet stays below 80, which is why
    // 007F shrinks to 31 octets but 0080 keeps all 32.
    const struct {
        const char* name;
        Bytes r, s;
        std::string der;
    } cases[] = {
        {"r below 80, s at 80", half("7F"), half("80"),
         "3045" "0220" "7F" + tail31 + "022100" "80" + tail31},
        {"both below 80", half("01"), half("7F"), "3044" "0220" "01" + tail31 + "0220" "7F" + tail31},
        {"both at or above 80", half("FF"), half("80"),
         "3046" "022100" "FF" + tail31 + "022100" "80" + tail31},
        {"r with a leading zero octet", half("007F"), half("01"),
         "3043" "021F" "7F" + tail30 + "0220" "01" + tail31},
        {"s with a leading zero before a set bit", half("01"), half("0080"),
         "3044" "0220" "01" + tail31 + "0220" "0080" + tail30},
        {"s of zero", half("01"), Bytes(32, 0), "3025" "0220" "01" + tail31 + "020100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned long size = 0;
        // A null output with no room is a size query: it succeeds and reports the length that the
        // real call must then match.
        ASSERT_EQ(0, der_encode_SM2Sig(c.r.data(), 32, c.s.data(), 32, nullptr, 0, &size));
        // The four spare octets keep out[written] in range even for a signature of the maximum
        // size, and their EE shows whether the octet after the end was touched.
        Bytes out(kSm2DerSignatureMax + 4, 0xEE);
        unsigned long written = 0;
        ASSERT_EQ(0, der_encode_SM2Sig(c.r.data(), 32, c.s.data(), 32, out.data(), out.size(),
                                       &written));
        EXPECT_EQ(size, written);
        EXPECT_LE(written, kSm2DerSignatureMax);
        EXPECT_EQ(c.der, toHex(out.data(), written));
        EXPECT_EQ(0xEE, out[written]);
    }
}

TEST(Sm2Signature, Refusals)
{
    const Bytes r = half("80");
    const Bytes s = half("80");
    Bytes out(100);
    unsigned long size = 0;
    // Both halves start at 80, so each INTEGER takes 35 octets and the whole 2 + 70 = 72; room for
    // 71 is one short.
    EXPECT_EQ(6, der_encode_SM2Sig(r.data(), 32, s.data(), 32, out.data(), 71, &size));
    EXPECT_EQ(72u, size) << "the size is stored before the room is checked";
    EXPECT_EQ(6, der_encode_SM2Sig(nullptr, 32, s.data(), 32, out.data(), out.size(), &size));
    EXPECT_EQ(6, der_encode_SM2Sig(r.data(), 32, s.data(), 32, out.data(), out.size(), nullptr));
    EXPECT_EQ(6, der_encode_SM2Sig(r.data(), 0, s.data(), 32, out.data(), out.size(), &size));
    const Bytes long64(64, 0x80);
    EXPECT_EQ(6, der_encode_SM2Sig(long64.data(), 64, s.data(), 32, out.data(), out.size(), &size));

    // Halves of 63 octets with their top bit set: the SEQUENCE takes 81 nn.
    const Bytes long63(63, 0x80);
    // The encoding below needs 135 octets, more than the 100 allocated so far.
    out.resize(200);
    ASSERT_EQ(0, der_encode_SM2Sig(long63.data(), 63, long63.data(), 63, out.data(), out.size(),
                                   &size));
    // Each INTEGER is 02 40 00 plus 63 octets, 66 in all. Two make 132, or 84 in hex, which is
    // over 127 and so needs the header 30 81 84.
    EXPECT_EQ(3u + 2 * 66, size);
    EXPECT_EQ("308184024000", toHex(out.data(), 6));
}

} // namespace
