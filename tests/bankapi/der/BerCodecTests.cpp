// The BER/DER codec: length forms written and read, the decoders' refusals
// (tags, length forms, elements running past the data), the encoders.
#include "bankapi/der/BerCodec.h"

#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using kqtest::Bytes;
using kqtest::fromHex;
using kqtest::toHex;

// The default 0xA5 differs from the 0xEE that output buffers are prefilled with, so copied content
// and untouched octets can be told apart.
Bytes filled(size_t n, uint8_t value = 0xA5)
{
    return Bytes(n, value);
}

TEST(BerLength, BerlenWritesTheShortestLongForm)
{
    // Rows come in pairs around each step in the number of length octets, such as 255 (81 FF) and
    // 256 (82 01 00). They start at 128 because shorter lengths use the single-octet form, which
    // the berdata test below covers.
    const struct {
        uint64_t len;
        const char* octets;
    } cases[] = {
        {128, "8180"},
        {255, "81FF"},
        {256, "820100"},
        {65535, "82FFFF"},
        {65536, "83010000"},
        {16777215, "83FFFFFF"},
        {16777216, "8401000000"},
        {0xFFFFFFFFull, "84FFFFFFFF"},
        {0x100000005ull, "8400000005"}, // the low 32 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        // Five octets hold the longest result in the table, the 84 prefix and four length octets.
        // The count must come back through the third argument, as the caller can't tell from the
        // octets where they end.
        unsigned char out[5] = {};
        unsigned char count = 0;
        berlen(c.len, out, &count);
        EXPECT_EQ(c.octets, toHex(out, count));
    }
}

TEST(BerLength, BerdataWritesLengthAndContentAfterTheTagOctet)
{
    const struct {
        size_t len;
        const char* header; // octets 1.. before the content
    } cases[] = {
        {0, "00"}, {1, "01"}, {127, "7F"}, {128, "8180"}, {256, "820100"}, {65536, "83010000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        const Bytes content = filled(c.len);
        const size_t headerLen = std::string(c.header).size() / 2;
        // Room for the tag octet, the length octets, the content and four guard octets. With 128
        // octets of content the header is 81 80, so the element takes 1 + 2 + 128 = 131 octets and
        // out has 135.
        Bytes out(1 + headerLen + c.len + 4, 0xEE);
        uint64_t total = 0;
        ASSERT_EQ(0, berdata(content.data(), content.size(), out.data(), out.size(), &total));
        EXPECT_EQ(1 + headerLen + c.len, total);
        EXPECT_EQ(c.len + 1 + headerLen, berElementSize(c.len));
        EXPECT_EQ(0xEE, out[0]) << "the tag octet is the caller's";
        EXPECT_EQ(c.header, toHex(out.data() + 1, headerLen));
        EXPECT_EQ(content, Bytes(out.begin() + 1 + headerLen, out.begin() + total));
        // The first guard octet still holds its fill, so nothing was written just behind the
        // element.
        EXPECT_EQ(0xEE, out[total]);
    }
}

TEST(BerLength, BerdataSizeQueryAndShortRoom)
{
    const Bytes content = filled(200);
    uint64_t total = 0;
    // A null output with no room is a size query that succeeds: 200 octets need the header 81 C8,
    // so 1 + 2 + 200 = 203.
    EXPECT_EQ(0, berdata(content.data(), content.size(), nullptr, 0, &total));
    EXPECT_EQ(203u, total);

    // One octet short of the 203 needed. The call fails with 1 but still reports the full size,
    // and total is cleared first so that the value checked comes from this call.
    Bytes out(202, 0xEE);
    total = 0;
    EXPECT_EQ(1, berdata(content.data(), content.size(), out.data(), out.size(), &total));
    EXPECT_EQ(203u, total);
    EXPECT_EQ(Bytes(202, 0xEE), out) << "nothing written without room";
}

TEST(BerLength, BerdataWrapsContentAlreadyInItsBuffer)
{
    // The builders wrap a body where it stands: content at out + 3.
    Bytes buffer = fromHex("EEEEEE 0102030405");
    // Five octets need only a tag and one length octet, so the content moves from offset 3 down to
    // offset 2. Source and destination overlap, and a copy that can't cope with that would damage
    // the body.
    Bytes expected = fromHex("EE05 0102030405");
    uint64_t total = 0;
    ASSERT_EQ(0, berdata(buffer.data() + 3, 5, buffer.data(), buffer.size(), &total));
    EXPECT_EQ(7u, total);
    EXPECT_EQ(toHex(expected), toHex(buffer.data(), total));
}

enum class Decoder { Sequence, Integer, OctetString, BitString };

// Lets one table drive the four decoders, passing on their result codes unchanged. Empty input is
// turned into an explicit null, since data() of an empty vector need not be null.
int decode(Decoder which, const Bytes& in, uint64_t avail, BerElement* out)
{
    const unsigned char* p = in.empty() ? nullptr : in.data();
    switch (which) {
    case Decoder::Sequence: return ber_decode_SEQUENCE(p, avail, out);
    case Decoder::Integer: return ber_decode_INTEGER(p, avail, out);
    case Decoder::OctetString: return ber_decode_OCTET_STRING(p, avail, out);
    case Decoder::BitString: return pass_bit_string(p, avail, out);
    }
    // Not reached for the four enumerators; -1 matches no result expected in the table.
    return -1;
}

TEST(BerDecoders, TableOfElements)
{
    // The smallest content that needs three length octets: 0x10000 octets behind the five header
    // octets 30 83 01 00 00.
    const Bytes bigSequence = [] {
        Bytes b = fromHex("3083010000");
        b.resize(5 + 0x10000, 0x11);
        return b;
    }();
    const struct {
        const char* name;
        Decoder decoder;
        Bytes in;
        int avail; // -1: the input's size
        // Failure codes differ by decoder: the OCTET STRING decoder answers 6, while the other
        // three answer 1.
        int result;
        size_t contentOffset;
        uint64_t contentLen;
        // Header and content together, which is the step to the next element. For the BIT STRING
        // 03 03 00 AB CD the unused-bits octet counts here but not in contentLen, giving offset 3,
        // content 2 and total 5.
        uint64_t totalLen;
    } cases[] = {
        {"short form", Decoder::Sequence, fromHex("3003020105"), -1, 0, 2, 3, 5},
        {"empty sequence", Decoder::Sequence, fromHex("3000"), -1, 0, 2, 0, 2},
        {"81 form", Decoder::OctetString, [] { Bytes b = fromHex("048180"); b.resize(3 + 128); return b; }(), -1, 0, 3, 128, 131},
        {"82 form", Decoder::Integer, [] { Bytes b = fromHex("02820100"); b.resize(4 + 256); return b; }(), -1, 0, 4, 256, 260},
        {"83 form", Decoder::Sequence, bigSequence, -1, 0, 5, 0x10000, 5 + 0x10000},
        {"non-minimal long form is read", Decoder::OctetString, fromHex("048103AABBCC"), -1, 0, 3, 3, 6},
        {"integer content as stored", Decoder::Integer, fromHex("020105"), -1, 0, 2, 1, 3},
        {"octet string decoder on an integer", Decoder::OctetString, fromHex("020105"), -1, 6, 0, 0, 0},
        {"integer decoder on a sequence", Decoder::Integer, fromHex("3000"), -1, 1, 0, 0, 0},
        {"bit string past its unused-bits octet", Decoder::BitString, fromHex("030300ABCD"), -1, 0, 3, 2, 5},
        {"bit string without unused-bits octet", Decoder::BitString, fromHex("0300"), -1, 1, 0, 0, 0},
        {"indefinite length", Decoder::Sequence, fromHex("30800000"), -1, 1, 0, 0, 0},
        {"four length octets", Decoder::Sequence, fromHex("308400000100"), -1, 1, 0, 0, 0},
        {"content past the data", Decoder::Sequence, fromHex("300502010502"), -1, 1, 0, 0, 0},
        {"content past the data (octet string)", Decoder::OctetString, fromHex("0405AABB"), -1, 6, 0, 0, 0},
        {"length octets past the data", Decoder::Integer, fromHex("028201"), -1, 1, 0, 0, 0},
        {"only the tag", Decoder::Sequence, fromHex("30"), -1, 1, 0, 0, 0},
        {"no data", Decoder::Sequence, fromHex("3000"), 0, 1, 0, 0, 0},
        {"element past the parent's rest", Decoder::Integer, fromHex("0203010203"), 4, 1, 0, 0, 0},
        {"null input", Decoder::Sequence, Bytes(), 10, 1, 0, 0, 0},
        {"null input (octet string)", Decoder::OctetString, Bytes(), 10, 6, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The explicit values cover what the input's size can't express: no data although octets
        // exist, a parent that ends one octet early (4 of 5), and a null pointer with a length of
        // 10.
        const uint64_t avail = c.avail < 0 ? c.in.size() : static_cast<uint64_t>(c.avail);
        // The address of a local gives the content pointer a start value that lies outside the
        // input, so a decoder that writes it before refusing is noticed.
        const unsigned char sentinel = 0;
        BerElement element{&sentinel, 77, 88};
        ASSERT_EQ(c.result, decode(c.decoder, c.in, avail, &element));
        if (c.result != 0) {
            EXPECT_EQ(&sentinel, element.content) << "outputs unchanged";
            EXPECT_EQ(77u, element.contentLen);
            EXPECT_EQ(88u, element.totalLen);
            continue;
        }
        // The content is a pointer into the caller's input and not a copy, so it is usable only
        // while that buffer lives.
        EXPECT_EQ(c.in.data() + c.contentOffset, element.content);
        EXPECT_EQ(c.contentLen, element.contentLen);
        EXPECT_EQ(c.totalLen, element.totalLen);
    }
}

TEST(BerDecoders, PointerFormsAgreeAndLeaveOutputsOnFailure)
{
    // As an OCTET STRING the leading 00 belongs to the content, which is therefore three octets.
    // The same body under tag 03 below loses it as the unused-bits octet and leaves two.
    const Bytes in = fromHex("040300ABCD");
    const unsigned char* content = nullptr;
    uint64_t contentLen = 0;
    uint64_t total = 0;
    ASSERT_EQ(0, ber_decode_OCTET_STRING(in.data(), in.size(), &content, &contentLen, &total));
    EXPECT_EQ(in.data() + 2, content);
    EXPECT_EQ(3u, contentLen);
    EXPECT_EQ(5u, total);

    const Bytes bits = fromHex("030300ABCD");
    ASSERT_EQ(0, pass_bit_string(bits.data(), bits.size(), &content, &contentLen, &total));
    EXPECT_EQ(bits.data() + 3, content);
    EXPECT_EQ(2u, contentLen);
    EXPECT_EQ(5u, total);

    // New start values for the four refusals that follow. They share the variables, so one check
    // at the end catches a write by whichever call made it.
    content = nullptr;
    contentLen = total = 99;
    EXPECT_EQ(1, ber_decode_SEQUENCE(in.data(), in.size(), &content, &contentLen, &total));
    EXPECT_EQ(1, ber_decode_INTEGER(in.data(), in.size(), &content, &contentLen, &total));
    EXPECT_EQ(1, pass_bit_string(in.data(), in.size(), &content, &contentLen, &total));
    EXPECT_EQ(6, ber_decode_OCTET_STRING(bits.data(), bits.size(), &content, &contentLen, &total));
    EXPECT_EQ(nullptr, content);
    EXPECT_EQ(99u, contentLen);
    EXPECT_EQ(99u, total);
}

TEST(BerDecoders, WalkingAStructureStaysInsideEachParent)
{
    // SEQUENCE { INTEGER 1, OCTET STRING AA BB } and the same with the
    // OCTET STRING claiming one octet more than its parent holds (the outer
    // SEQUENCE is followed by octets that must not be read as its content).
    const Bytes good = fromHex("3007 020101 0402AABB FFFF");
    const Bytes bad = fromHex("3007 020101 0403AABB FFFF");
    for (const Bytes* in : {&good, &bad}) {
        BerElement seq, integer, octets;
        // Succeeds for both inputs: the outer header and its seven octets are the same, and the
        // trailing FF FF lies outside them.
        ASSERT_EQ(0, ber_decode_SEQUENCE(in->data(), in->size(), &seq));
        ASSERT_EQ(0, ber_decode_INTEGER(seq.content, seq.contentLen, &integer));
        // The limit is what is left of the parent, 7 - 3 = 4 octets, and not what is left of the
        // buffer. 04 02 AA BB fits exactly; 04 03 claims five octets and is refused, although the
        // buffer does hold a fifth.
        const int result = ber_decode_OCTET_STRING(seq.content + integer.totalLen,
                                                   seq.contentLen - integer.totalLen, &octets);
        if (in == &good) {
            ASSERT_EQ(0, result);
            EXPECT_EQ("AABB", toHex(octets.content, octets.contentLen));
        } else {
            EXPECT_EQ(6, result);
        }
    }
}

TEST(BerEncoders, ElementsLengthFormsAndRefusals)
{
    const struct {
        size_t len;
        const char* header;
    } cases[] = {
        {0, "00"}, {127, "7F"}, {128, "8180"}, {255, "81FF"}, {256, "820100"}, {65536, "83010000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        // Content starting with 80 has its first bit set, so an encoder that put a 00 in front to
        // keep the number positive would show up in both length and content.
        const Bytes content = filled(c.len, 0x80);
        const size_t headerLen = std::string(c.header).size() / 2;
        for (const bool sequence : {false, true}) {
            unsigned char* out = nullptr;
            uint64_t total = 0;
            const int result = sequence
                ? ber_encode_SEQUENCE(0, &out, &total, content.data(), content.size())
                : ber_encode_INTEGER(0, &out, &total, content.data(), content.size());
            ASSERT_EQ(0, result);
            ASSERT_NE(nullptr, out);
            EXPECT_EQ(1 + headerLen + c.len, total);
            EXPECT_EQ(sequence ? 0x30 : 0x02, out[0]);
            EXPECT_EQ(c.header, toHex(out + 1, headerLen));
            EXPECT_EQ(content, Bytes(out + 1 + headerLen, out + total)) << "no sign octet added";
            // The encoder allocates the output and the caller owns it; it is released with free,
            // not delete.
            std::free(out);
        }
    }
}

TEST(BerEncoders, SizeQueryAndTooLongContent)
{
    const Bytes content = filled(300);
    unsigned char* out = nullptr;
    uint64_t total = 0;
    // With the first argument set to 1 only the size is computed: 1 + 3 + 300 = 304, and the
    // output pointer stays null.
    EXPECT_EQ(0, ber_encode_INTEGER(1, &out, &total, content.data(), content.size()));
    EXPECT_EQ(304u, total);
    EXPECT_EQ(nullptr, out);

    // Content of 2^24 octets: refused before anything is read or allocated.
    const uint64_t tooLong = 16777216;
    // The limit holds for the size query as well as for the real call. The content buffer has just
    // 300 octets, so the refusal has to come before the stated length is used for reading.
    for (const unsigned char lengthOnly : {0, 1}) {
        total = 0;
        EXPECT_EQ(6, ber_encode_INTEGER(lengthOnly, &out, &total, content.data(), tooLong));
        EXPECT_EQ(6, ber_encode_SEQUENCE(lengthOnly, &out, &total, content.data(), tooLong));
        EXPECT_EQ(nullptr, out);
    }
    // 16777215 is the largest length that three octets can state. The header is then five octets,
    // the tag, 83 and the three; as a query, the call must not touch the content it was told
    // about.
    EXPECT_EQ(0, ber_encode_SEQUENCE(1, &out, &total, content.data(), tooLong - 1));
    EXPECT_EQ(tooLong - 1 + 5, total);

    unsigned char* encoded = nullptr;
    // The value goes in as given, so 80 01 comes out as a negative INTEGER. A caller who means a
    // positive number has to supply the leading 00.
    const Bytes value = fromHex("8001");
    ASSERT_EQ(0, ber_encode_INTEGER(0, &encoded, &total, value.data(), value.size()));
    EXPECT_EQ("02028001", toHex(encoded, total));
    std::free(encoded);
}

} // namespace
