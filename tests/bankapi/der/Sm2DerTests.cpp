// SM2 DER structures: cipher texts and enveloped keys made by the openssl
// tool decoded and compared with its own parse; the dual request body and
// the final request parsed by it, and the request's signature, made by the
// tool over the body, verified by it after assembly.
#include "bankapi/der/Sm2Der.h"

#include "tests/platform/PlatformTestSupport.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using pftest::Bytes;
using pftest::fromHex;
using pftest::toHex;

// --- openssl asn1parse output -------------------------------------------------

struct Asn1Line {
    // Counted from the start of the parsed input to the element's tag, so offset + headerLen is
    // where the content begins.
    uint64_t offset = 0;
    int depth = 0;
    int headerLen = 0;
    uint64_t len = 0;
    std::string type;  // "INTEGER", "OCTET STRING", ...
    std::string value; // the text after the type's colon
    bool hexDump = false;

    // INTEGER values are printed as hex without the sign octet; OCTET
    // STRINGs as a hex dump, or as text when every octet is printable.
    Bytes bytes() const
    {
        return hexDump || type == "INTEGER" ? fromHex(value) : Bytes(value.begin(), value.end());
    }
};

// Turns the tool's listing into one Asn1Line per element, in the order printed, so index 0 is the
// outermost one. Lines of another shape, such as error messages, are dropped silently; a test that
// must notice them searches the text itself.
std::vector<Asn1Line> parseAsn1(const std::string& text)
{
    std::vector<Asn1Line> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        Asn1Line l;
        int consumed = 0;
        // For "    2:d=1  hl=2 l=  31 prim: INTEGER" this stores 2, 1, 2 and 31. %*4s steps over
        // prim or cons, limited to four characters because the colon follows without a space, and
        // %n then stores 27, the index of that colon. Neither counts in sscanf's result, so the
        // result proves just the four numbers; consumed staying 0 shows that the word was missing.
        if (std::sscanf(line.c_str(), " %" SCNu64 ":d=%d hl=%d l=%" SCNu64 " %*4s%n", &l.offset,
                        &l.depth, &l.headerLen, &l.len, &consumed) < 4 ||
            consumed == 0 || line.compare(consumed, 1, ":") != 0)
            continue;
        std::string rest = line.substr(consumed + 1);
        // The first colon separates type from value, so a value with colons of its own stays
        // whole. An element such as a SEQUENCE has none, and the entire rest is its type.
        const size_t colon = rest.find(':');
        l.type = rest.substr(0, colon);
        if (colon != std::string::npos)
            l.value = rest.substr(colon + 1);
        // The marker stands before the colon, as in OCTET STRING [HEX DUMP]:3333, so it is found
        // in the type. It is removed before the trimming, which then also takes the blanks in
        // front of it.
        const size_t dump = l.type.find("[HEX DUMP]");
        if (dump != std::string::npos) {
            l.hexDump = true;
            l.type.erase(dump);
        }
        l.type.erase(l.type.find_last_not_of(' ') + 1);
        l.type.erase(0, l.type.find_first_not_of(' '));
        lines.push_back(l);
    }
    return lines;
}

Bytes leftPad(const Bytes& value, size_t size)
{
    // The comparison comes first because the sizes are unsigned and the difference would wrap. A
    // value of 31 octets padded to 32 gains one zero; a longer one is returned whole, not cut, so
    // it shows up as a mismatch.
    Bytes out(size > value.size() ? size - value.size() : 0, 0x00);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A DER element with a short or one/two-octet long length.
Bytes tlv(uint8_t tag, const Bytes& content)
{
    Bytes out{tag};
    const size_t n = content.size();
    // Picks the shortest form, as DER demands: 3 octets of content give 03, 192 give 81 C0 and 309
    // give 82 01 35. Content above 65535 octets does not fit, since the casts keep just the low 16
    // bits of the length.
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes filled(size_t n, uint8_t value)
{
    return Bytes(n, value);
}

// Fills output buffers before a call, so that a refused call can be shown to have written nothing,
// and a successful one to have stopped at the end of its result.
constexpr uint8_t kUntouched = 0xEE;

// --- The suite's keys, made once ------------------------------------------------

class Sm2Der : public ::testing::Test
{
protected:
    // Two separate keys, so that a request with the signing and encryption keys swapped would be
    // noticed. The public halves are kept as PEM for the tool's own commands and as DER for
    // reading the point out.
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<pftest::ScratchDir>();
        const std::string o = pftest::openssl();
        for (const char* name : {"sign", "enc"}) {
            const std::string key = file(std::string(name) + ".pem");
            pftest::run(o + " genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + key);
            pftest::run(o + " pkey -in " + key + " -pubout -out " +
                        file(std::string(name) + "-pub.pem"));
            pftest::run(o + " pkey -in " + key + " -pubout -outform DER -out " +
                        file(std::string(name) + "-pub.der"));
        }
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    static std::string file(const std::string& name) { return *s_dir / name; }
    static std::string asn1parse(const std::string& der, const std::string& extra = "")
    {
        return pftest::run(pftest::openssl() + " asn1parse -inform DER -in " + der + " " + extra);
    }
    // X || Y of a key: the last 64 octets of its subjectPublicKeyInfo.
    static Bytes point(const char* name)
    {
        // An uncompressed point ends the structure: of its 91 octets the first 27 are headers,
        // identifiers and the 04 mark, the rest X and Y of 32 each.
        const Bytes spki = pftest::readFile(file(std::string(name) + "-pub.der"));
        return Bytes(spki.end() - 64, spki.end());
    }

    static std::unique_ptr<pftest::ScratchDir> s_dir;
};

std::unique_ptr<pftest::ScratchDir> Sm2Der::s_dir;

// --- Cipher texts ------------------------------------------------------------

// What the decoder must give for a cipher text, taken from openssl's parse.
Bytes expectedRaw(const std::string& parse)
{
    // Depth 0 is the SEQUENCE itself; x, y, hash and cipher are the four elements at depth 1. A
    // wrong count returns an empty result, because ASSERT cannot be used in a function that
    // returns a value and the indexing below would run off the vector.
    std::vector<Asn1Line> items;
    for (const Asn1Line& l : parseAsn1(parse))
        if (l.depth == 1)
            items.push_back(l);
    EXPECT_EQ(4u, items.size()) << parse;
    if (items.size() != 4)
        return {};
    EXPECT_EQ("INTEGER", items[0].type);
    EXPECT_EQ("INTEGER", items[1].type);
    EXPECT_EQ("OCTET STRING", items[2].type);
    EXPECT_EQ("OCTET STRING", items[3].type);
    // The raw form has no lengths, so its fields are found by position: x at 0, y at 32, hash at
    // 64, cipher from 96. That works only with both coordinates padded to 32.
    return concat({leftPad(items[0].bytes(), 32), leftPad(items[1].bytes(), 32), items[2].bytes(),
                   items[3].bytes()});
}

// Decodes twice, once as a size query without a buffer and once for real, and requires the same
// size from both. A failed ASSERT returns from this helper alone, not from the test that called
// it.
void expectDecodesAsOpensslParses(const Bytes& der, const std::string& parse)
{
    const Bytes expected = expectedRaw(parse);
    int size = 0;
    ASSERT_EQ(
        0, ber_Decode_SM2CipherData(der.data(), static_cast<int>(der.size()), nullptr, 0, &size));
    EXPECT_EQ(static_cast<int>(expected.size()), size);
    Bytes out(der.size() + 8, kUntouched);
    int written = 0;
    ASSERT_EQ(0, ber_Decode_SM2CipherData(der.data(), static_cast<int>(der.size()), out.data(),
                                          static_cast<int>(out.size()), &written));
    ASSERT_EQ(size, written);
    EXPECT_EQ(toHex(expected), toHex(out.data(), static_cast<size_t>(written)));
    EXPECT_EQ(kUntouched, out[static_cast<size_t>(written)]);
}

TEST_F(Sm2Der, CipherTextsOfTheOpensslToolDecodeAsItParsesThem)
{
    const std::string o = pftest::openssl();
    // Plain texts of 16 octets and more: a cipher whose octets are all
    // printable would be shown as text.
    std::set<uint64_t> xSizes, ySizes;
    bool x33 = false, y33 = false;
    // At least three rounds for the three kinds of plain text size, then on until x and y have
    // each needed 33 octets. That happens when the top bit is set, about every second time, so 64
    // rounds without both is practically impossible.
    for (int i = 0; i < 64 && (i < 3 || !x33 || !y33); ++i) {
        SCOPED_TRACE("encryption " + std::to_string(i));
        // The cipher is as long as the plain text, so 1000 octets need the length 82 03 E8, 200
        // need 81 C8, and the later rounds, 18 octets upward, fit the single-octet form.
        const size_t plainSize = i == 0 ? 1000 : i == 1 ? 200 : 16 + i;
        pftest::writeFile(file("plain"), Bytes(plainSize, static_cast<uint8_t>('a' + i % 26)));
        pftest::run(o + " pkeyutl -encrypt -pubin -inkey " + file("sign-pub.pem") + " -in " +
                    file("plain") + " -out " + file("cipher.der"));
        const std::string parse = asn1parse(file("cipher.der"));
        expectDecodesAsOpensslParses(pftest::readFile(file("cipher.der")), parse);
        const std::vector<Asn1Line> lines = parseAsn1(parse);
        ASSERT_GE(lines.size(), 3u);
        x33 = x33 || lines[1].len == 33;
        y33 = y33 || lines[2].len == 33;
    }
    EXPECT_TRUE(x33 && y33) << "no cipher text with 33-octet coordinates in 64 encryptions";
}

// A genuine cipher text whose x the encoder shortened to 31 octets (about
// one in 256 encryptions), kept with its key and plain text.
TEST_F(Sm2Der, CipherTextWithAShortCoordinate)
{
    const std::string fixtures = std::string(SM2_FIXTURES);
    const std::string der = fixtures + "sm2-short-x.der";
    const std::string parse = asn1parse(der);
    // Makes certain the fixture is still the case it is kept for. The text is matched with the
    // tool's exact spacing: x at offset 2 and one octet short, so that the decoder has to add a
    // zero.
    ASSERT_NE(std::string::npos, parse.find("    2:d=1  hl=2 l=  31 prim: INTEGER")) << parse;
    expectDecodesAsOpensslParses(pftest::readFile(der), parse);
    // The fixture is a real encryption: the tool decrypts it.
    pftest::run(pftest::openssl() + " pkeyutl -decrypt -inkey " + fixtures +
                "sm2-test-key.pem -in " + der + " -out " + file("decrypted"));
    EXPECT_EQ(pftest::readFile(fixtures + "sm2-short-x.txt"), pftest::readFile(file("decrypted")));
}

TEST(Sm2CipherData, Forms)
{
    const Bytes x = filled(32, 0x81), y = filled(32, 0x22), hash = filled(32, 0x33);
    const Bytes cipher = fromHex("C0FFEE");
    const Bytes raw = concat({x, y, hash, cipher});
    const auto cipherText = [&](const Bytes& xInt, const Bytes& yInt, const Bytes& h,
                                const Bytes& c) {
        return tlv(0x30, concat({tlv(0x02, xInt), tlv(0x02, yInt), tlv(0x04, h), tlv(0x04, c)}));
    };
    const Bytes good = cipherText(concat({{0x00}, x}), y, hash, cipher);
    // The content is 35 + 34 + 34 + 5 = 108 octets, under 128, so the header skipped here is
    // exactly two octets.
    const Bytes goodBody(good.begin() + 2, good.end());
    // The result tells where decoding stopped. A faulty SEQUENCE, an x or y that is not a readable
    // INTEGER, or an element after the cipher gives 1; a coordinate of unfit width and trouble
    // with the hash or cipher give 6. Coordinates are taken as unsigned: the empty-cipher case
    // passes 32 octets of 81 with no sign octet and is accepted. 33 octets pass with a leading
    // zero, and shorter values are padded on the left.
    const struct {
        const char* name;
        Bytes der;
        int rc;
        Bytes raw; // when rc is 0
    } cases[] = {
        {"x with its sign octet, y of 32", good, 0, raw},
        {"octets after the SEQUENCE are not read", concat({good, {0x00, 0x00}}), 0, raw},
        {"x of 1 octet, y of 31", cipherText({0x05}, filled(31, 0x22), hash, cipher), 0,
         concat({leftPad({0x05}, 32), leftPad(filled(31, 0x22), 32), hash, cipher})},
        {"x of 32 with a zero first octet",
         cipherText(concat({{0x00}, filled(31, 0x22)}), y, hash, cipher), 0,
         concat({leftPad(filled(31, 0x22), 32), y, hash, cipher})},
        {"empty cipher", cipherText(x, y, hash, {}), 0, concat({x, y, hash})},
        {"33 octets without a zero first octet",
         cipherText(concat({{0x01}, x}), y, hash, cipher),
         6,
         {}},
        {"y of 33 without a zero first octet",
         cipherText(x, concat({{0xFF}, y}), hash, cipher),
         6,
         {}},
        {"x of 34 octets", cipherText(concat({{0x00, 0x00}, x}), y, hash, cipher), 6, {}},
        {"empty x", cipherText({}, y, hash, cipher), 6, {}},
        {"hash of 20 octets", cipherText(x, y, filled(20, 0x33), cipher), 6, {}},
        {"hash of 33 octets", cipherText(x, y, filled(33, 0x33), cipher), 6, {}},
        {"y as an OCTET STRING",
         tlv(0x30, concat({tlv(0x02, x), tlv(0x04, y), tlv(0x04, hash), tlv(0x04, cipher)})),
         1,
         {}},
        {"hash as an INTEGER",
         tlv(0x30, concat({tlv(0x02, x), tlv(0x02, y), tlv(0x02, hash), tlv(0x04, cipher)})),
         6,
         {}},
        {"cipher missing", tlv(0x30, concat({tlv(0x02, x), tlv(0x02, y), tlv(0x04, hash)})), 6, {}},
        {"empty SEQUENCE", fromHex("3000"), 1, {}},
        {"no SEQUENCE", fromHex("3100"), 1, {}},
        {"an element after the cipher", tlv(0x30, concat({goodBody, fromHex("0500")})), 1, {}},
        {"the cipher runs past the SEQUENCE",
         concat({{0x30, static_cast<uint8_t>(goodBody.size() - 1)}, goodBody}),
         6,
         {}},
        {"the SEQUENCE runs past the input", Bytes(good.begin(), good.end() - 1), 1, {}},
        {"indefinite length", concat({{0x30, 0x80}, goodBody, {0x00, 0x00}}), 1, {}},
        {"four length octets",
         concat({{0x30, 0x84, 0x00, 0x00, 0x00, static_cast<uint8_t>(goodBody.size())}, goodBody}),
         1,
         {}},
        {"x with four length octets",
         tlv(0x30, concat({fromHex("028400000021"), concat({{0x00}, x}), tlv(0x02, y),
                           tlv(0x04, hash), tlv(0x04, cipher)})),
         1,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(c.der.size() + 100, kUntouched);
        int size = -1;
        EXPECT_EQ(c.rc, ber_Decode_SM2CipherData(c.der.data(), static_cast<int>(c.der.size()),
                                                 out.data(), static_cast<int>(out.size()), &size));
        if (c.rc == 0) {
            ASSERT_EQ(static_cast<int>(c.raw.size()), size);
            EXPECT_EQ(toHex(c.raw), toHex(out.data(), c.raw.size()));
        } else {
            EXPECT_EQ(Bytes(out.size(), kUntouched), out) << "nothing written";
        }
    }
}

TEST(Sm2CipherData, RoomAndArguments)
{
    // The raw form is 3 * 32 + 10 = 106 octets, so the calls below try one octet too few and then
    // the exact room. The short buffer still gets the needed size stored, yet no output octet is
    // written.
    const Bytes der = tlv(0x30, concat({tlv(0x02, filled(32, 1)), tlv(0x02, filled(32, 2)),
                                        tlv(0x04, filled(32, 3)), tlv(0x04, filled(10, 4))}));
    const int derLen = static_cast<int>(der.size());
    Bytes out(200, kUntouched);
    int size = 0;
    EXPECT_EQ(6, ber_Decode_SM2CipherData(der.data(), derLen, out.data(), 105, &size));
    EXPECT_EQ(106, size) << "the size is stored when the room is short";
    EXPECT_EQ(Bytes(200, kUntouched), out);
    EXPECT_EQ(0, ber_Decode_SM2CipherData(der.data(), derLen, out.data(), 106, &size));
    EXPECT_EQ(kUntouched, out[106]);
    // Without a place for the size the call fails with 6, even with room to spare; a null or empty
    // input, or a negative length, fails with 1.
    EXPECT_EQ(6, ber_Decode_SM2CipherData(der.data(), derLen, out.data(), 200, nullptr));
    EXPECT_EQ(1, ber_Decode_SM2CipherData(nullptr, derLen, out.data(), 200, &size));
    EXPECT_EQ(1, ber_Decode_SM2CipherData(der.data(), 0, out.data(), 200, &size));
    EXPECT_EQ(1, ber_Decode_SM2CipherData(der.data(), -1, out.data(), 200, &size));
}

// --- Enveloped keys ----------------------------------------------------------

TEST_F(Sm2Der, EnvelopeOfAGeneratedStructure)
{
    // Stepping by 7 modulo 256 repeats no value within 192 octets, so a shifted copy cannot pass
    // for the right one.
    Bytes envelope(192);
    for (size_t i = 0; i < envelope.size(); ++i)
        envelope[i] = static_cast<uint8_t>(i * 7 + 1);
    // Writes a configuration from which the tool builds a SEQUENCE of INTEGER 1 and the given
    // second element, so the encoding under test does not come from this file's own tlv.
    const auto generate = [&](const std::string& second, const std::string& name) {
        pftest::writeFile(file(name + ".cnf"),
                          "asn1=SEQUENCE:env\n[env]\nversion=INTEGER:1\nkey=" + second + "\n");
        pftest::run(pftest::openssl() + " asn1parse -genconf " + file(name + ".cnf") + " -out " +
                    file(name + ".der"));
        return pftest::readFile(file(name + ".der"));
    };
    const Bytes good = generate("FORMAT:HEX,OCTETSTRING:" + toHex(envelope), "good");
    const Bytes bits = generate("FORMAT:HEX,BITSTRING:" + toHex(envelope), "bits");
    // The content is 3 octets of version and 3 + 192 of envelope, 198 or C6, so both lengths take
    // the 81 form. If the tool chose another form, the test would stop here instead of blaming the
    // decoder.
    ASSERT_EQ("3081C60201010481C0", toHex(good.data(), 9)) << "openssl chose other length forms";

    Bytes out(300, kUntouched);
    int size = 0;
    ASSERT_EQ(0, ber_Decode_SM2EncryptedPrivateKeyCFCA(good.data(), static_cast<int>(good.size()),
                                                       nullptr, 0, &size));
    EXPECT_EQ(192, size);
    size = 0;
    ASSERT_EQ(0, ber_Decode_SM2EncryptedPrivateKeyCFCA(good.data(), static_cast<int>(good.size()),
                                                       out.data(), static_cast<int>(out.size()),
                                                       &size));
    ASSERT_EQ(192, size);
    EXPECT_EQ(toHex(envelope), toHex(out.data(), 192));
    EXPECT_EQ(kUntouched, out[192]);

    EXPECT_EQ(6, ber_Decode_SM2EncryptedPrivateKeyCFCA(bits.data(), static_cast<int>(bits.size()),
                                                       out.data(), static_cast<int>(out.size()),
                                                       &size));
    // Every truncation: the SEQUENCE runs past the input.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        // The whole structure has 201 octets, so the cuts run from an empty input to one octet
        // short. Once the outer header is complete it still promises 198 octets of content, more
        // than the input has.
        SCOPED_TRACE("cut to " + std::to_string(cut));
        Bytes untouched(300, kUntouched);
        EXPECT_EQ(1, ber_Decode_SM2EncryptedPrivateKeyCFCA(
                         good.data(), static_cast<int>(cut), untouched.data(),
                         static_cast<int>(untouched.size()), &size));
        EXPECT_EQ(Bytes(300, kUntouched), untouched);
    }
}

TEST(Sm2Envelope, Forms)
{
    const Bytes key = filled(192, 0x5A);
    const Bytes version = tlv(0x02, {0x01});
    // Trouble with the SEQUENCE, the INTEGER or a trailing element gives 1, trouble with the
    // envelope element 6. The INTEGER's value and the envelope's size are not judged. Where the
    // envelope runs past the SEQUENCE, the header says C5, 197 octets, while 3 + 195 = 198 follow.
    // With four length octets it says C9, which is right for 3 + 6 + 192 = 201, so there the
    // length form alone is at fault.
    const struct {
        const char* name;
        Bytes der;
        int rc;
    } cases[] = {
        {"any version, any envelope size",
         tlv(0x30, concat({tlv(0x02, {0x07, 0x00}), tlv(0x04, {0x01, 0x02})})), 0},
        {"empty envelope", tlv(0x30, concat({version, tlv(0x04, {})})), 0},
        {"octets after the SEQUENCE are not read",
         concat({tlv(0x30, concat({version, tlv(0x04, key)})), {0xFF}}), 0},
        {"no INTEGER first", tlv(0x30, concat({tlv(0x04, key), tlv(0x04, key)})), 1},
        {"envelope missing", tlv(0x30, version), 6},
        {"an element after the envelope",
         tlv(0x30, concat({version, tlv(0x04, key), tlv(0x05, {})})), 1},
        {"the envelope runs past the SEQUENCE",
         concat({{0x30, 0x81, 0xC5}, version, tlv(0x04, key)}), 6},
        {"the INTEGER runs past the SEQUENCE", fromHex("30020205010203040506"), 1},
        {"no SEQUENCE", tlv(0x31, concat({version, tlv(0x04, key)})), 1},
        {"indefinite length", concat({{0x30, 0x80}, version, tlv(0x04, key), {0x00, 0x00}}), 1},
        {"envelope with four length octets",
         concat({{0x30, 0x81, 0xC9}, version, {0x04, 0x84, 0x00, 0x00, 0x00, 0xC0}, key}), 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(300, kUntouched);
        int size = -1;
        EXPECT_EQ(c.rc, ber_Decode_SM2EncryptedPrivateKeyCFCA(
                            c.der.data(), static_cast<int>(c.der.size()), out.data(),
                            static_cast<int>(out.size()), &size));
        if (c.rc != 0) {
            EXPECT_EQ(Bytes(300, kUntouched), out) << "nothing written";
        }
    }

    const Bytes der = tlv(0x30, concat({version, tlv(0x04, key)}));
    Bytes out(300, kUntouched);
    int size = 0;
    EXPECT_EQ(6, ber_Decode_SM2EncryptedPrivateKeyCFCA(der.data(), static_cast<int>(der.size()),
                                                       out.data(), 191, &size));
    EXPECT_EQ(192, size);
    EXPECT_EQ(Bytes(300, kUntouched), out);
    EXPECT_EQ(6, ber_Decode_SM2EncryptedPrivateKeyCFCA(der.data(), static_cast<int>(der.size()),
                                                       out.data(), 300, nullptr));
}

// --- The dual request ---------------------------------------------------------

constexpr char kName[] = "KQ00112233445566";

Bytes requestBody(const char* name, const Bytes& signKey, const Bytes& encKey)
{
    Bytes body(400, kUntouched);
    int size = 0;
    EXPECT_EQ(0, _makeDERReqToBeSigned_SM2(name, signKey.data(), encKey.data(), body.data(),
                                           static_cast<int>(body.size()), &size));
    EXPECT_EQ(kSm2ReqBodySize, size);
    EXPECT_EQ(kUntouched, body[kSm2ReqBodySize]);
    body.resize(static_cast<size_t>(kSm2ReqBodySize));
    return body;
}

const Asn1Line* findLine(const std::vector<Asn1Line>& lines, const std::string& type, uint64_t len)
{
    // Gives the first match, so callers pick a length that singles out their element. The pointer
    // reaches into lines: the vector has to outlive it, and a temporary one must not be passed.
    for (const Asn1Line& l : lines)
        if (l.type == type && l.len == len)
            return &l;
    return nullptr;
}

TEST_F(Sm2Der, RequestBodyParsesWithTheKeysInPlace)
{
    const Bytes signKey = point("sign"), encKey = point("enc");
    const Bytes body = requestBody(kName, signKey, encKey);
    // 30 82 01 35 opens 309 octets of content, 02 01 00 is the version, and 30 1B starts the
    // 27-octet subject name.
    EXPECT_EQ("30820135020100301B", toHex(body.data(), 9));
    pftest::writeFile(file("body.der"), body);
    const std::string parse = asn1parse(file("body.der"));
    const std::vector<Asn1Line> lines = parseAsn1(parse);
    ASSERT_FALSE(lines.empty()) << parse;
    // parseAsn1 skips lines it cannot read, so an error the tool prints midway has to be looked
    // for in the text.
    EXPECT_EQ(parse.find("Error"), std::string::npos) << parse;
    EXPECT_EQ(313u, lines[0].offset + lines[0].headerLen + lines[0].len)
        << "one SEQUENCE, all of the body";

    // The two PrintableStrings are told apart by length: 16 for the common name, 6 for the
    // challenge password.
    const Asn1Line* cn = findLine(lines, "PRINTABLESTRING", 16);
    ASSERT_NE(nullptr, cn) << parse;
    EXPECT_EQ(kName, cn->value);
    const Asn1Line* password = findLine(lines, "PRINTABLESTRING", 6);
    ASSERT_NE(nullptr, password) << parse;
    EXPECT_EQ(KQ_BANK_REQ_CHALLENGE_PASSWORD, password->value);
    EXPECT_NE(std::string::npos, parse.find(":challengePassword")) << parse;
    EXPECT_NE(std::string::npos, parse.find(":commonName")) << parse;

    // The subjectPublicKeyInfo is the tool's own encoding of the signing key.
    const Bytes spki = pftest::readFile(file("sign-pub.der"));
    const Asn1Line* keyInfo = findLine(lines, "SEQUENCE", 89);
    ASSERT_NE(nullptr, keyInfo) << parse;
    EXPECT_EQ(toHex(spki), toHex(body.data() + keyInfo->offset, spki.size()));

    // The second key inside the OCTET STRING of 1.2.840.113549.1.9.63.
    const Asn1Line* wrapped = findLine(lines, "OCTET STRING", 145);
    ASSERT_NE(nullptr, wrapped) << parse;
    // The 145 octets break down as 30 81 8E, then 02 01 01, then 04 81 88 with 136 octets: an
    // 8-octet prefix and four fields of 32. -strparse makes the tool parse what lies inside the
    // OCTET STRING.
    const std::vector<Asn1Line> inner =
        parseAsn1(asn1parse(file("body.der"), "-strparse " + std::to_string(wrapped->offset)));
    ASSERT_EQ(3u, inner.size());
    EXPECT_EQ("SEQUENCE", inner[0].type);
    EXPECT_EQ("INTEGER", inner[1].type);
    EXPECT_EQ("01", inner[1].value);
    EXPECT_EQ("OCTET STRING", inner[2].type);
    const Bytes x(encKey.begin(), encKey.begin() + 32), y(encKey.begin() + 32, encKey.end());
    // Each 32-octet coordinate is followed by 32 zero octets. The two keys differ, so the signing
    // key in this place would not match.
    EXPECT_EQ(toHex(concat({fromHex("00B4000000010000"), x, filled(32, 0), y, filled(32, 0)})),
              toHex(inner[2].bytes()));
}

TEST(Sm2RequestBody, CommonNames)
{
    const Bytes key = filled(64, 0x44);
    // A name must be exactly 16 characters of the PrintableString set. The names with a bad
    // character are 16 octets long all the same, so length cannot be the cause of their refusal.
    // In the case above 0x7F the literal is split because a hex escape takes in all hex digits
    // that follow: \xA9 joined to 55 would be read as one escape.
    const struct {
        const char* name;
        const char* commonName;
        int rc;
    } cases[] = {
        {"serial number", kName, 0},
        {"every punctuation PrintableString has", "A1 '()+,-./:=?zZ", 0},
        {"null", nullptr, 6},
        {"empty", "", 6},
        {"15 characters", "KQ0011223344556", 6},
        {"17 characters", "KQ001122334455667", 6},
        {"underscore", "KQ001122334455_6", 6},
        {"at sign", "KQ00112233445@66", 6},
        {"asterisk", "*Q00112233445566", 6},
        {"octets above 0x7F",
         "KQ0011223344\xC3\xA9"
         "55",
         6},
        {"control character", "KQ00112233\t45566", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(320, kUntouched);
        int size = -1;
        EXPECT_EQ(c.rc, _makeDERReqToBeSigned_SM2(c.commonName, key.data(), key.data(), out.data(),
                                                  static_cast<int>(out.size()), &size));
        if (c.rc == 0) {
            EXPECT_EQ(313, size);
            // The name starts at 20: 4 octets of outer header, 3 of version and 13 of nested
            // headers and attribute type precede it.
            EXPECT_EQ(c.commonName, std::string(out.begin() + 20, out.begin() + 36));
        } else {
            EXPECT_EQ(-1, size);
            EXPECT_EQ(Bytes(320, kUntouched), out) << "nothing written";
        }
    }
}

TEST(Sm2RequestBody, RoomAndArguments)
{
    const Bytes key = filled(64, 0x44);
    Bytes out(320, kUntouched);
    int size = 0;
    // The body has one fixed size, since the name and both keys have fixed lengths. A call without
    // a buffer answers it, and so does the one with a buffer an octet short, which is refused and
    // writes nothing.
    EXPECT_EQ(0, _makeDERReqToBeSigned_SM2(kName, key.data(), key.data(), nullptr, 0, &size));
    EXPECT_EQ(313, size);
    size = 0;
    EXPECT_EQ(6, _makeDERReqToBeSigned_SM2(kName, key.data(), key.data(), out.data(), 312, &size));
    EXPECT_EQ(313, size);
    EXPECT_EQ(Bytes(320, kUntouched), out);
    EXPECT_EQ(6, _makeDERReqToBeSigned_SM2(kName, nullptr, key.data(), out.data(), 320, &size));
    EXPECT_EQ(6, _makeDERReqToBeSigned_SM2(kName, key.data(), nullptr, out.data(), 320, &size));
    EXPECT_EQ(6,
              _makeDERReqToBeSigned_SM2(kName, key.data(), key.data(), out.data(), 320, nullptr));
    EXPECT_EQ(Bytes(320, kUntouched), out);
}

// r || s of an SM2 signature in DER, through the tool's parse.
Bytes rawSignature(const std::string& parse)
{
    // The listing has three lines: the SEQUENCE, r and s. On another count the result is 64 zero
    // octets rather than an empty vector, because the request function gets just a pointer to the
    // signature and no length.
    const std::vector<Asn1Line> lines = parseAsn1(parse);
    EXPECT_EQ(3u, lines.size()) << parse;
    if (lines.size() != 3)
        return Bytes(64);
    return concat({leftPad(lines[1].bytes(), 32), leftPad(lines[2].bytes(), 32)});
}

Bytes finalRequest(const Bytes& body, const Bytes& signature)
{
    Bytes out(600, kUntouched);
    int size = 0;
    EXPECT_EQ(0, _makeDERReq_SM2_X(body.data(), static_cast<int>(body.size()), signature.data(),
                                   out.data(), static_cast<int>(out.size()), &size));
    EXPECT_GT(size, 0);
    out.resize(static_cast<size_t>(size));
    return out;
}

// 14 octets: a SEQUENCE of 12 that holds the object identifier of SM2 with SM3, 10 octets, and a
// NULL of 2.
constexpr char kAlgorithm[] = "300C06082A811CCF550183750500";

// The body signed by the tool, placed in the request and verified by the
// tool from the request's own BIT STRING. Signing again until signatures of
// 70 and 72 octets have both been seen (each about one in four).
TEST_F(Sm2Der, RequestSignatureVerifiesWithTheTool)
{
    const std::string o = pftest::openssl();
    const std::string distid = " -sigopt distid:1234567812345678 ";
    const Bytes body = requestBody(kName, point("sign"), point("enc"));
    pftest::writeFile(file("body.der"), body);
    std::set<size_t> sizes;
    // The DER is 2 + 2 * 34 = 70 octets when neither half has its top bit set and 72 when both
    // need a zero in front. Missing one of them in 64 rounds is very unlikely.
    for (int i = 0; i < 64 && !(sizes.count(70) && sizes.count(72)); ++i) {
        SCOPED_TRACE("signature " + std::to_string(i));
        pftest::run(o + " dgst -sm3 -sign " + file("sign.pem") + distid + "-out " +
                    file("sig.der") + " " + file("body.der"));
        const Bytes sig = pftest::readFile(file("sig.der"));
        sizes.insert(sig.size());
        const Bytes request = finalRequest(body, rawSignature(asn1parse(file("sig.der"))));

        // SEQUENCE { body, algorithm, BIT STRING 03 L+1 00 signature }: the
        // tool's DER signature comes back octet for octet.
        ASSERT_EQ(334 + sig.size(), request.size());
        // The total is 4 + 313 + 14 + 3 plus the signature, hence the 334 above. The header's
        // length leaves out its own 4 octets, so a request of 404 says 400, or 01 90.
        EXPECT_EQ("3082" + toHex({static_cast<uint8_t>((request.size() - 4) >> 8),
                                  static_cast<uint8_t>(request.size() - 4)}),
                  toHex(request.data(), 4));
        EXPECT_EQ(toHex(concat({body,
                                fromHex(kAlgorithm),
                                {0x03, static_cast<uint8_t>(sig.size() + 1), 0x00},
                                sig})),
                  toHex(request.data() + 4, request.size() - 4));
        if (sig.size() == 70) {
            EXPECT_EQ(404u, request.size());
        }

        pftest::writeFile(file("req.der"), request);
        const std::vector<Asn1Line> lines = parseAsn1(asn1parse(file("req.der")));
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(request.size(), lines[0].headerLen + lines[0].len);
        const Asn1Line* bits = nullptr;
        // The public key in the body is a BIT STRING too, but a deeper one; depth 1 singles out
        // the signature's.
        for (const Asn1Line& l : lines)
            if (l.depth == 1 && l.type == "BIT STRING")
                bits = &l;
        ASSERT_NE(nullptr, bits);
        const std::string requestParse = asn1parse(file("req.der"));
        EXPECT_NE(std::string::npos, requestParse.find(":SM2-with-SM3")) << requestParse;
        // The tool takes the body (first element of the request) and the
        // signature out of the BIT STRING itself.
        const Asn1Line& first = lines[1];
        // The signature covers the body's header as well, so the cut starts at the tag and takes
        // headerLen + len octets.
        asn1parse(file("req.der"), "-offset " + std::to_string(first.offset) + " -length " +
                                       std::to_string(first.headerLen + first.len) +
                                       " -noout -out " + file("req-body.der"));
        asn1parse(file("req.der"), "-strparse " + std::to_string(bits->offset) + " -noout -out " +
                                       file("req-sig.der"));
        EXPECT_EQ(body, pftest::readFile(file("req-body.der")));
        EXPECT_NE(std::string::npos,
                  pftest::run(o + " dgst -sm3 -verify " + file("sign-pub.pem") + distid +
                              "-signature " + file("req-sig.der") + " " + file("req-body.der"))
                      .find("Verified OK"));
    }
    EXPECT_TRUE(sizes.count(70) && sizes.count(72)) << "64 signatures without both sizes";
}

TEST(Sm2Request, SignatureForms)
{
    // A SEQUENCE header with a correct length, 3 + 306 = 309, over filler. The function places
    // such a body without needing a genuine request inside.
    Bytes body = tlv(0x30, concat({fromHex("020100"), filled(306, 0x11)}));
    ASSERT_EQ(313u, body.size());
    const auto half = [](const char* head) {
        Bytes b = fromHex(head);
        b.resize(32, 0x11);
        return b;
    };
    // An INTEGER is signed and minimal. 7F stays at 32 octets; 80 or FF gets a zero in front and
    // takes 33; 00 7F loses its zero and takes 31; 00 80 keeps it, because without it the number
    // would be negative. Two halves of 32 give a DER of 2 + 34 + 34 = 70, a BIT STRING length of
    // 71, or 47 in hex, and a request of 404; each octet more or less moves all three.
    const struct {
        const char* name;
        Bytes r, s;
        size_t size;
        const char* head; // the request's first octets
        std::string bits; // the BIT STRING's header and the signature's first octets
    } cases[] = {
        {"both below 80", half("7F"), half("01"), 404, "30820190",
         "034700"
         "3044"
         "02207F"},
        {"s at 80", half("7F"), half("80"), 405, "30820191",
         "034800"
         "3045"
         "02207F"},
        {"both at or above 80", half("FF"), half("80"), 406, "30820192",
         "034900"
         "3046"
         "022100FF"},
        {"r with a leading zero octet", half("007F"), half("01"), 403, "3082018F",
         "034600"
         "3043"
         "021F7F"},
        {"r with a leading zero before a set bit", half("0080"), half("01"), 404, "30820190",
         "034700"
         "3044"
         "02200080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes request = finalRequest(body, concat({c.r, c.s}));
        ASSERT_EQ(c.size, request.size());
        EXPECT_EQ(c.head, toHex(request.data(), 4));
        EXPECT_EQ(toHex(body), toHex(request.data() + 4, 313));
        EXPECT_EQ(kAlgorithm, toHex(request.data() + 317, 14));
        EXPECT_EQ(c.bits, toHex(request.data() + 331, c.bits.size() / 2));
    }
}

TEST(Sm2Request, SizeQueryRoomAndArguments)
{
    const Bytes body = tlv(0x30, filled(309, 0x11));
    const Bytes small = concat({filled(32, 0x01), filled(32, 0x01)}); // 70-octet DER
    const int bodyLen = static_cast<int>(body.size());
    int size = 0;
    // With no signature to look at, the answer is 334 + 72 = 406. The call with a signature judges
    // the room by what it really needs: 334 + 70 = 404 is enough, 403 is not. A caller has to keep
    // the size stored by that second call.
    EXPECT_EQ(0, _makeDERReq_SM2_X(body.data(), bodyLen, nullptr, nullptr, 0, &size));
    EXPECT_EQ(406, size) << "a query answers the largest signature";

    Bytes out(500, kUntouched);
    EXPECT_EQ(6, _makeDERReq_SM2_X(body.data(), bodyLen, small.data(), out.data(), 403, &size));
    EXPECT_EQ(404, size);
    EXPECT_EQ(Bytes(500, kUntouched), out);
    EXPECT_EQ(0, _makeDERReq_SM2_X(body.data(), bodyLen, small.data(), out.data(), 404, &size));
    EXPECT_EQ(404, size);
    EXPECT_EQ(kUntouched, out[404]);

    // A request of less than 128 content octets takes the short length form.
    const Bytes tiny = fromHex("3000");
    // The content is 2 + 14 + 3 + 70 = 89 octets, 59 in hex and below 128, so the header is two
    // octets instead of four.
    EXPECT_EQ(0, _makeDERReq_SM2_X(tiny.data(), 2, small.data(), out.data(), 500, &size));
    EXPECT_EQ(2 + 2 + 14 + 3 + 70, size);
    EXPECT_EQ("30593000" + std::string(kAlgorithm) +
                  "034700"
                  "3044",
              toHex(out.data(), 23));

    // Successful calls above wrote to the buffer, so it is filled again. From here on each call is
    // refused and must leave both the buffer and the -1 as they are.
    out.assign(500, kUntouched);
    size = -1;
    EXPECT_EQ(6, _makeDERReq_SM2_X(body.data(), bodyLen - 1, small.data(), out.data(), 500, &size))
        << "the body runs past its length";
    EXPECT_EQ(6, _makeDERReq_SM2_X(concat({body, {0x00}}).data(), bodyLen + 1, small.data(),
                                   out.data(), 500, &size))
        << "octets after the body";
    EXPECT_EQ(6,
              _makeDERReq_SM2_X(fromHex("3100").data(), 2, small.data(), out.data(), 500, &size));
    EXPECT_EQ(6, _makeDERReq_SM2_X(nullptr, bodyLen, small.data(), out.data(), 500, &size));
    // Leaving out the signature is accepted in a size query; together with an output buffer it is
    // an error.
    EXPECT_EQ(6, _makeDERReq_SM2_X(body.data(), bodyLen, nullptr, out.data(), 500, &size));
    EXPECT_EQ(6, _makeDERReq_SM2_X(body.data(), bodyLen, small.data(), out.data(), 500, nullptr));
    EXPECT_EQ(-1, size);
    EXPECT_EQ(Bytes(500, kUntouched), out);
}

// kqdertool's SM2 commands: the decoders on files, with the program's exit
// statuses (0 done, 1 refused, 2 usage).
TEST_F(Sm2Der, ToolCommandsDecodeFiles)
{
    const std::string tool = KQDERTOOL;
    const std::string der = std::string(SM2_FIXTURES) + "sm2-short-x.der";
    ASSERT_EQ(0, pftest::status(tool + " sm2-cipher --in " + der + " --out " + file("raw")));
    EXPECT_EQ(toHex(expectedRaw(asn1parse(der))), toHex(pftest::readFile(file("raw"))));

    const Bytes key = filled(192, 0x5A);
    pftest::writeFile(file("envelope.der"), tlv(0x30, concat({tlv(0x02, {0x01}), tlv(0x04, key)})));
    ASSERT_EQ(0, pftest::status(tool + " sm2-envelope --in " + file("envelope.der") + " --out " +
                                file("key")));
    EXPECT_EQ(key, pftest::readFile(file("key")));

    // The input is a cipher text: its second element is the INTEGER y where the envelope decoder
    // wants an OCTET STRING, so it is refused.
    EXPECT_EQ(1, pftest::status(tool + " sm2-envelope --in " + der + " --out " + file("key")));
    EXPECT_EQ(
        1, pftest::status(tool + " sm2-cipher --in " + file("missing") + " --out " + file("raw")));
    EXPECT_EQ(2, pftest::status(tool + " sm2-cipher --in " + der));
    EXPECT_EQ(2, pftest::status(tool + " sm2-envelope --in " + der + " --key " + file("key")));
}

} // namespace
