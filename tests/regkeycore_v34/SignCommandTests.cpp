// Signature preparation and trade signing: trade detection, the prepared
// blocks of ordinary data checked against OpenSSL, the trade-sign PIN
// counter on both roads, the trade header and blocks, and the poll for the
// signature under its waiting dialog, against a scripted token manager,
// recorded PIN-procedure callbacks and recorded UI calls.
#include "common/algfun.h"
#include "common/uilibfun.h"
#include "regkeycore_v34/ModuleExports.h"
#include "regkeycore_v34/ModuleState.h"
#include "regkeycore_v34/SignCommands.h"
#include "tests/regkeycore_v34/FakeKeyCore.h"
#include "tests/support/Hex.h"
#include "tests/support/StagedTree.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using v34test::Answer;
using v34test::Bytes;
using v34test::FakeKeyCore;
using v34test::FakeSlot;
using kqtest::fromHex;
using kqtest::HexBlanks;
using kqtest::HexCase;
using kqtest::toHex;

// Upper-case pairs with blanks are the notation of the expected command strings in this file, so
// bytes compared through it fail with readable text instead of a dump of numbers.
std::string hex(const Bytes& b)
{
    return toHex(b, HexCase::Upper, HexBlanks::BetweenBytes);
}

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Counting bytes from 1 to 251, never zero: seed 1 gives 02, 03, 04 and so on, and reaches 01
// after FB. The period of 251 does not divide the block sizes 128 and 1984, so neighbouring trade
// blocks differ and a repeated or swapped block shows up in a comparison.
Bytes pattern(size_t n, uint8_t seed = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>((seed + i) % 251 + 1);
    return b;
}

// The first argument is taken by value, so the caller's bytes stay as they were and only the copy
// grows.
Bytes join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Lists only what went out as a command. A public-key read shows up in the core's trail but not
// here, which is why the SM2 trade cases can expect a header alone although a file was read first.
std::vector<std::string> sent(const FakeKeyCore& core)
{
    std::vector<std::string> out;
    for (const Bytes& command : core.commands())
        out.push_back(hex(command));
    return out;
}

// Exactly 80 bytes long. The header cases rely on that: 80 is 0x50, the length they expect in the
// header as 00 00 00 50. Changing the text means changing those strings too.
const std::string kTrade =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><stream><T>pay 100.00 to 6222</T></stream>";

// --- The token manager's PIN procedure and trade-sign counter ---------------------

struct PinSide {
    // What the counter callback returns. The cases use 0 for "a cached PIN will do", 0x80000602
    // for "PIN needed" and 0x80000600 for "counter off".
    unsigned long counterAnswer = 0;
    // A card status word on success or refusal, but the cases also feed it small codes such as 1
    // (cancelled) and 0x32 (key pulled).
    unsigned long verifyAnswer = 0x9000;
    // The callbacks in the order they ran; the tests compare the whole list, so an extra or
    // missing call fails as well as a wrong order.
    std::vector<std::string> calls;
};
// Global because the callbacks are plain function pointers with no context argument. Each Core
// that is constructed resets it, so a test has to set its answers after creating its Core.
PinSide g_pin;

unsigned long fakeCounter(long)
{
    g_pin.calls.push_back("counter");
    return g_pin.counterAnswer;
}

// A null PIN is the request to forget the cached one, and it is logged under its own name so that
// the counter test can tell the two apart.
unsigned long fakeSetCache(long, CProtectedPIN* pin)
{
    g_pin.calls.push_back(pin != nullptr ? "set cache" : "clear cache");
    return 0;
}

// Logs the role, whether a PIN was handed in and the cache flag. A verification that may use the
// cached PIN reads "verify role 2 cache 1"; one that must ask the user ends in "cache 0".
unsigned long fakeVerify(long, RoleofUser role, CProtectedPIN* pin, unsigned long*, short useCache)
{
    char text[64];
    std::snprintf(text, sizeof text, "verify role %u%s cache %d", static_cast<unsigned>(role),
                  pin != nullptr ? " with PIN" : "", useCache);
    g_pin.calls.push_back(text);
    return g_pin.verifyAnswer;
}

/// The scripted token manager with the PIN callbacks of this file.
struct Core : FakeKeyCore {
    // The base part is constructed before this body runs, so the three assignments here replace
    // whatever it put in those entries. Resetting g_pin at the same time gives every case in a
    // loop an empty call list.
    Core()
    {
        g_pin = PinSide{};
        g_callbackFunction.NDLoopIncreamentCachePin = fakeCounter;
        g_callbackFunction.NDSetPINCache = fakeSetCache;
        g_callbackFunction.SCardVerifyPIN_Proc = fakeVerify;
    }
};

// The usual verification: the counter is asked first, then the PIN is verified with the cache
// allowed. Comparing against it also proves that the PIN was verified once and not twice.
const std::vector<std::string> kVerifiedWithCache = {"counter", "verify role 2 cache 1"};

// --- The UI client --------------------------------------------------------------

std::vector<std::string> g_ui;
// A copy of the bytes handed to the latest waiting dialog, empty when it was given a null pointer.
// The copy lets a test look at them after the call under test has returned.
Bytes g_shown;
// Zero lets the session open; the failure cases set 2 here, or in the show answer below, to make
// that one step fail.
unsigned long g_beginAnswer = 0;
unsigned long g_showAnswer = 0;

// The key number is printed in hex, so the slot ID 0x1234 that Key sets appears as "BeginSession
// 1234".
unsigned long fakeBegin(unsigned long keyId, unsigned short flag)
{
    char text[64];
    std::snprintf(text, sizeof text, "BeginSession %lX %u", keyId, flag);
    g_ui.push_back(text);
    return g_beginAnswer;
}

unsigned long fakeEnd()
{
    g_ui.push_back("EndSession");
    return 0;
}

// Logs the dialog type and the length of its data. "Waiting_Show 1 0" is the dialog while blocks
// are sent, and type 5 is the one shown during the wait for the signature.
unsigned long fakeShow(unsigned long type, const void* data, unsigned long length)
{
    char text[64];
    std::snprintf(text, sizeof text, "Waiting_Show %lu %lu", type, length);
    g_ui.push_back(text);
    const auto* p = static_cast<const uint8_t*>(data);
    g_shown = p != nullptr ? Bytes(p, p + length) : Bytes{};
    return g_showAnswer;
}

unsigned long fakeFinish()
{
    g_ui.push_back("Waiting_Finish");
    return 0;
}

/// A v3.4 key: with or without a display, with or without the big-chunk flag.
struct Key : FakeSlot {
    explicit Key(bool display = true, bool bigChunk = false)
        : FakeSlot("USB CD-ROM", display ? "KQKMPV3 Q09N09" : "KQKMPV3")
    {
        // The display flag and the model string chosen in the base constructor go together: a key
        // without a display has neither the flag nor the longer model name.
        info.bDisplayKey = display ? 1 : 0;
        info.sBigChunk = bigChunk ? 1 : 0;
        info.dwSlotID = 0x1234;
        info.config.dwUIFlag = 1;
        // Text the signature dialog passes on. PollAnswersOfTheSignatureFetch expects it at the
        // start of a field of 1024 bytes, with zeros after it.
        std::strcpy(info.szShowInfo, "0=DisplayKeyR61.gif|1=300|2=300|");
    }
};

// What one preparation returned and what it left in its output arguments. The length is the value
// on return, which the tests check on refusals too.
struct Prepared {
    unsigned long result;
    short trade;
    unsigned long length;
    Bytes out;
};

/// One preparation; @p room 0 asks for the length only (null output).
Prepared prepare(Key& key, unsigned int hash, unsigned int alg, TypeOfSignInputData type,
                 Bytes data, unsigned long room, unsigned long keyFid = 5,
                 Bytes cached = {})
{
    // The start values are marks: a trade flag of -1 was never written, and the buffer is one byte
    // longer than the stated room and filled with 0xEE, so a write past the room shows in its last
    // byte.
    Prepared p{0xDEAD, -1, room, Bytes(room + 1, 0xEE)};
    // Empty data and an empty cached point go in as null pointers, as a caller without them would
    // pass them. With room 0 the output pointer is null as well, which turns the call into a
    // length query.
    p.result = __AsymSign_Prepare(key.handle(), hash, alg, 936, 1, 2, keyFid, nullptr, type,
                                  cached.empty() ? nullptr : cached.data(), cached.size(),
                                  data.empty() ? nullptr : data.data(), data.size(),
                                  room != 0 ? p.out.data() : nullptr, &p.length, &p.trade);
    return p;
}

// Puts the recording functions in place of the four UI pointers for the length of one test and
// then restores them. The pointers are global, so without the restoring step later tests in the
// program would call the fakes.
class SignTest : public ::testing::Test
{
protected:
    // The algorithm library is loaded once for the whole suite, before the first preparation that
    // has to hash data. LoadLib_Alg reports success as 1, not 0.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(1u, LoadLib_Alg(0, kqtest::StagedTree::libDir().c_str()));
    }
    static void TearDownTestSuite() { FreeLib_Alg(); }

    void SetUp() override
    {
        // The current pointers have to be saved before the assignments below overwrite them;
        // TearDown has no other source for them.
        m_begin = UI_BeginSession;
        m_end = UI_EndSession;
        m_show = UI_Waiting_Show;
        m_finish = UI_Waiting_Finish;
        UI_BeginSession = fakeBegin;
        UI_EndSession = fakeEnd;
        UI_Waiting_Show = fakeShow;
        UI_Waiting_Finish = fakeFinish;
        resetUi();
    }
    void TearDown() override
    {
        UI_BeginSession = m_begin;
        UI_EndSession = m_end;
        UI_Waiting_Show = m_show;
        UI_Waiting_Finish = m_finish;
    }
    // Also called inside the tests: SetUp runs once per test, while a loop over cases needs an
    // empty UI log and zero answers for each case.
    static void resetUi()
    {
        g_ui.clear();
        g_shown.clear();
        g_beginAnswer = 0;
        g_showAnswer = 0;
    }

private:
    PFN_UI_BeginSession m_begin = nullptr;
    PFN_UI_EndSession m_end = nullptr;
    PFN_UI_Waiting_Show m_show = nullptr;
    PFN_UI_Waiting_Finish m_finish = nullptr;
};

// --- Trade detection --------------------------------------------------------------

TEST(TradeDetection, XmlWhoseFirstElementIsAStream)
{
    struct Case {
        const char* name;
        unsigned int hash;
        unsigned int alg;
        std::string data;
        short trade;
    };
    // The explicit length of 16 (7 for the declaration, 1 for the zero byte, 8 for the element)
    // keeps the text after the zero byte. Without it the string would end at the zero, and the
    // case would only repeat "no element".
    const std::string nul("<?xml?>\0<stream>", 16);
    const Case cases[] = {
        {"RSA-2048 stream", 5, 3, kTrade, 1},
        {"RSA-1024, element name begins with stream", 4, 2, "<?xml?>\n<streamData a='1'/>", 1},
        {"SM2 with SM3", 8, 10, kTrade, 1},
        {"SM2 with SHA-256", 5, 10, kTrade, 0},
        {"ECC", 5, 6, kTrade, 0},
        {"another first element", 5, 3, "<?xml version=\"1.0\"?><order><stream/></order>", 0},
        {"no XML declaration", 5, 3, "<stream>pay</stream>", 0},
        {"declaration at the start only", 5, 3, " <?xml?><stream/>", 0},
        {"declaration never closed", 5, 3, "<?xml version=\"1.0\"", 0},
        {"no element", 5, 3, "<?xml version=\"1.0\"?> text", 0},
        {"text ends at a zero byte", 5, 3, nul, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyLanguage language = KQ_LANGUAGE_EN_US;
        EXPECT_EQ(c.trade, kq::v34::IsTradeSign(
                               c.hash, c.alg, 2, reinterpret_cast<const uint8_t*>(c.data.data()),
                               c.data.size(), &language));
        // The language comes back as 0 for every row, whether or not the data is a trade.
        EXPECT_EQ(0, static_cast<int>(language));
    }
    // Null data with a length of 10 is answered as "no trade" and not read; the null language
    // pointer has to be tolerated too.
    EXPECT_EQ(0, kq::v34::IsTradeSign(5, 3, 2, nullptr, 10, nullptr));
}

// The check goes by lead byte and number of continuation bytes and is wider than today's UTF-8:
// the six-byte FC form passes, and so does FE with four continuation bytes, while FE with three is
// incomplete. The GB2312 text fails because D6 announces one continuation byte and D0 is not one.
// Empty text counts as valid.
TEST(TradeDetection, Utf8Text)
{
    const struct {
        const char* hex;
        int valid;
    } cases[] = {
        {"", 1},
        {"41 42 43", 1},
        {"E4 B8 AD", 1},
        {"E4 B8", 0},
        {"80", 0},
        {"41 BF", 0},
        {"C3 A9 41", 1},
        {"C3 41", 0},
        {"F0 9F 98 80", 1},
        {"FC 80 80 80 80 80", 1},
        {"FE 80 80 80 80", 1},
        {"FE 80 80 80", 0},
        {"D6 D0 CE C4", 0}, // GB2312 text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const Bytes b = fromHex(c.hex);
        EXPECT_EQ(c.valid, kq::v34::IsTextUTF8(reinterpret_cast<const char*>(b.data()), b.size()));
    }
}

// The same XML takes different roads depending on the key. With a display it is a trade, and the
// length is that of the text, 80. Without one it is ordinary data for RSA-2048, and the length is
// that of the padded block, 256.
TEST_F(SignTest, OnlyKeysWithADisplayTrade)
{
    for (const bool display : {true, false}) {
        SCOPED_TRACE(display ? "display key" : "key without display");
        Core core;
        Key key(display);
        const Prepared p = prepare(key, 5, 3, 2, bytesOf(kTrade), 0);
        EXPECT_EQ(0u, p.result);
        EXPECT_EQ(display ? 1 : 0, p.trade);
        EXPECT_EQ(display ? kTrade.size() : 256u, p.length);
        // A length query sends nothing and verifies no PIN.
        EXPECT_TRUE(core.trail().empty());
        EXPECT_TRUE(g_pin.calls.empty());
    }
}

// --- Ordinary data ------------------------------------------------------------------

EVP_PKEY* rsaKey(int bits)
{
    // RSA keys are costly to generate, so each size is made on first use and kept for the life of
    // the program. Any size other than 1024 shares the second slot, so the function serves just
    // one further size, here 2048.
    static EVP_PKEY* keys[2] = {};
    EVP_PKEY*& key = keys[bits == 1024 ? 0 : 1];
    if (key == nullptr)
        key = EVP_RSA_gen(static_cast<unsigned>(bits));
    return key;
}

// Covers only the hash codes for which the tests build an OpenSSL block. MD5 (3) and SM3 (8) also
// occur in this file, but they give null here.
const EVP_MD* mdOf(unsigned int hash)
{
    switch (hash) {
    case 4:
        return EVP_sha1();
    case 5:
        return EVP_sha256();
    case 6:
        return EVP_sha384();
    case 7:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

// EVP_Digest needs room for the largest digest; the buffer is then cut to the length it reports,
// for example 32 for SHA-256.
Bytes digestOf(const EVP_MD* md, const Bytes& data)
{
    Bytes d(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &n, md, nullptr);
    d.resize(n);
    return d;
}

/// The encoded message inside OpenSSL's own PKCS#1 v1.5 signature of
/// @p digest: what `openssl pkeyutl -sign -pkeyopt rsa_padding_mode:pkcs1
/// -pkeyopt digest:<md>` signs, recovered as `openssl pkeyutl -verifyrecover
/// -pkeyopt rsa_padding_mode:none` gives it back.
Bytes opensslBlock(EVP_PKEY* key, const EVP_MD* md, const Bytes& digest)
{
    // The owning pointers release the contexts on the early returns as well. Every failure returns
    // an empty block, which the caller's size check turns into a test failure.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> sign(EVP_PKEY_CTX_new(key, nullptr),
                                                                     EVP_PKEY_CTX_free);
    size_t sigLen = 0;
    // Setting the signature digest makes OpenSSL put the DigestInfo prefix naming the hash before
    // the digest. The last call has a null output and only asks for the signature size.
    if (EVP_PKEY_sign_init(sign.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(sign.get(), RSA_PKCS1_PADDING) != 1
        || EVP_PKEY_CTX_set_signature_md(sign.get(), md) != 1
        || EVP_PKEY_sign(sign.get(), nullptr, &sigLen, digest.data(), digest.size()) != 1)
        return {};
    Bytes sig(sigLen);
    if (EVP_PKEY_sign(sign.get(), sig.data(), &sigLen, digest.data(), digest.size()) != 1)
        return {};
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> recover(
        EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    size_t emLen = sigLen;
    Bytes em(sigLen);
    // Recovery without padding applies the public key and strips nothing, so the complete encoded
    // message comes back, padding and prefix included, at the full modulus length.
    if (EVP_PKEY_verify_recover_init(recover.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(recover.get(), RSA_NO_PADDING) != 1
        || EVP_PKEY_verify_recover(recover.get(), em.data(), &emLen, sig.data(), sigLen) != 1)
        return {};
    em.resize(emLen);
    return em;
}

// Both data types must lead to the same block: type 1 hands in the finished digest, type 2 the
// message, which the module hashes itself. The key has a display, but the message is not XML and
// so stays ordinary data.
TEST_F(SignTest, RsaBlocksMatchOpenSsl)
{
    const Bytes message = bytesOf("ordinary data, not a trade");
    for (const unsigned int hash : {4u, 5u, 6u, 7u}) {
        for (const int bits : {1024, 2048}) {
            for (const TypeOfSignInputData type : {1u, 2u}) {
                SCOPED_TRACE("hash " + std::to_string(hash) + ", RSA-" + std::to_string(bits)
                             + ", data type " + std::to_string(type));
                const Bytes digest = digestOf(mdOf(hash), message);
                const Bytes expected = opensslBlock(rsaKey(bits), mdOf(hash), digest);
                ASSERT_EQ(static_cast<size_t>(bits / 8), expected.size());
                Core core;
                Key key;
                // The room of 300 exceeds both block sizes, so the returned length has to come
                // down to 128 or 256.
                const Prepared p = prepare(key, hash, bits == 1024 ? 2 : 3, type,
                                           type == 1 ? digest : message, 300);
                EXPECT_EQ(0u, p.result);
                EXPECT_EQ(0, p.trade);
                ASSERT_EQ(expected.size(), p.length);
                EXPECT_EQ(hex(expected), hex(Bytes(p.out.begin(), p.out.begin() + p.length)));
                // The byte right after the block still holds the fill value, so nothing was
                // written beyond the reported length.
                EXPECT_EQ(0xEE, p.out[p.length]);
                EXPECT_EQ(kVerifiedWithCache, g_pin.calls);
                // Ordinary data is padded on the host; preparing it sends the key no command apart
                // from the PIN procedure.
                EXPECT_TRUE(core.commands().empty());
            }
        }
    }
}

// Z of an SM2 key made with `openssl genpkey -algorithm EC -pkeyopt
// ec_paramgen_curve:SM2`, computed as `openssl dgst -sm3` of 0080 ||
// "1234567812345678" || a || b || xG || yG || X || Y (the curve's values from
// `openssl ecparam -name SM2 -param_enc explicit -text`), and e as `openssl
// dgst -sm3` of Z || "message digest". e was cross-checked: `openssl dgst
// -sm3 -sign key -sigopt distid:1234567812345678` over the message gives a
// signature that `openssl pkeyutl -verify` accepts for e as the digest.
const Bytes kSm2X = fromHex("b751ff45ce7abd6c0fd46027db5f3ce81147af2e5dba62c01d904da99ced0c90");
const Bytes kSm2Y = fromHex("5b4338c2ad73038b0dd4a26a8129d09d80f49d9a235c68303c1eabca83d573bf");
const Bytes kSm2Z = fromHex("fafdea5dce16a8bbb7ac0f874d2e27e4956a791236833d86c6386513ae298e8b");
const Bytes kSm2E = fromHex("7f46982e32b1cc60037ab9fb368be341f616e2139d2187e7fdca9e6b7929925b");

/// The key's SM2 public-key file: a 2-byte prefix before each coordinate.
Bytes sm2File()
{
    // 68 bytes in all, with X at offset 2 and Y at offset 36. The prefix 0020 is 32, the length of
    // the coordinate after it.
    return join(join(join(fromHex("0020"), kSm2X), fromHex("0020")), kSm2Y);
}

// The public point is needed for Z before the data can be hashed. A cached point saves the read,
// but one that is a byte short is refused with 7 and not replaced by a read of the file. A status
// word from a failed read comes back in the low half of the result: 6A82 becomes 0x90006A82.
TEST_F(SignTest, Sm2DigestOfZAndTheData)
{
    const Bytes message = bytesOf("message digest");
    const Bytes cached = join(join(fromHex("04"), kSm2X), kSm2Y);
    struct Case {
        const char* name;
        Bytes cached;
        std::vector<Answer> script;
        std::vector<std::string> reads;
        unsigned long result;
    };
    const Case cases[] = {
        {"from the cached point", cached, {}, {}, 0},
        {"from the public-key file", {}, {{0x9000, sm2File()}}, {"SCardReadBin 000A"}, 0},
        {"file not found", {}, {{0x6A82, {}}}, {"SCardReadBin 000A"}, 0x90006A82},
        {"file too short", {}, {{0x9000, pattern(40)}}, {"SCardReadBin 000A"}, 0x80000215},
        {"cached point too short", Bytes(cached.begin(), cached.end() - 1), {}, {}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core core;
        core.script(c.script);
        Key key(false);
        // Key file 0x109 has to lead to a read of file 000A, one above its low byte 09.
        const Prepared p = prepare(key, 8, 10, 2, message, 32, 0x109, c.cached);
        EXPECT_EQ(c.result, p.result);
        EXPECT_EQ(32u, p.length);
        EXPECT_EQ(c.reads, core.trail());
        if (c.result == 0) {
            EXPECT_EQ(hex(kSm2E), hex(Bytes(p.out.begin(), p.out.begin() + 32)));
            EXPECT_EQ(kVerifiedWithCache, g_pin.calls);
        } else {
            // The point is fetched and checked before the PIN procedure, so a missing or short key
            // file never costs the user a PIN entry.
            EXPECT_TRUE(g_pin.calls.empty());
        }
    }
}

// Data that is already in its final form is copied through unchanged: ready blocks (type 0), a
// finished SM2 digest, and ECC data even when its type is 2, which for RSA would mean hashing.
TEST_F(SignTest, DataTakenAsItStands)
{
    struct Case {
        const char* name;
        unsigned int hash;
        unsigned int alg;
        TypeOfSignInputData type;
        size_t length;
    };
    const Case cases[] = {
        {"a ready RSA block", 5, 3, 0, 256},
        {"a ready block of 512 bytes", 5, 4, 0, 512},
        {"an SM2 digest", 8, 10, 1, 32},
        {"ECC data whatever its type", 5, 6, 2, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core core;
        Key key;
        const Bytes data = pattern(c.length);
        // A length query on the same core as the real call below. The single verification expected
        // at the end shows that the query added none.
        EXPECT_EQ(c.length, prepare(key, c.hash, c.alg, c.type, data, 0).length);
        const Prepared p = prepare(key, c.hash, c.alg, c.type, data, c.length);
        EXPECT_EQ(0u, p.result);
        EXPECT_EQ(hex(data), hex(Bytes(p.out.begin(), p.out.begin() + c.length)));
        EXPECT_EQ(0xEE, p.out[c.length]);
        EXPECT_EQ(kVerifiedWithCache, g_pin.calls);
    }
}

// A room that is too small gives 0x150 and raises the length to what is needed, so the caller can
// retry: 255 becomes 256. The other refusals leave the length as it was passed in. A digest of the
// wrong size for its hash has its own code, 5, while 513 bytes exceed the 512-byte limit and give
// 7.
TEST_F(SignTest, RefusalsSendNothingAndVerifyNoPin)
{
    struct Case {
        const char* name;
        unsigned int hash;
        unsigned int alg;
        TypeOfSignInputData type;
        Bytes data;
        unsigned long room;
        unsigned long result;
        unsigned long length; // on return
    };
    const Case cases[] = {
        {"RSA with an unknown data type", 5, 3, 3, pattern(32), 256, 7, 256},
        {"RSA digest of 513 bytes", 5, 3, 1, pattern(513), 256, 7, 256},
        {"RSA digest of the wrong length", 5, 3, 1, pattern(31), 256, 5, 256},
        {"ready block of 513 bytes", 5, 3, 0, pattern(513), 600, 7, 600},
        {"SM2 digest of 31 bytes", 8, 10, 1, pattern(31), 32, 7, 32},
        {"SM2 with an unknown data type", 8, 10, 0 + 3, pattern(31), 32, 7, 32},
        {"room below the RSA block", 5, 3, 2, pattern(10), 255, 0x150, 256},
        {"room below the data", 5, 6, 2, pattern(10), 9, 0x150, 10},
        {"trade with a hash outside 3 to 8", 2, 3, 2, bytesOf(kTrade), 300, 7, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core core;
        Key key;
        const Prepared p = prepare(key, c.hash, c.alg, c.type, c.data, c.room);
        EXPECT_EQ(c.result, p.result);
        EXPECT_EQ(c.length, p.length);
        EXPECT_TRUE(core.trail().empty());
        EXPECT_TRUE(g_pin.calls.empty());
    }

    Core core;
    Key key;
    Bytes data = pattern(8);
    unsigned long length = 8;
    short trade = 0;
    // Four calls that each spoil one argument and keep the others valid: the length pointer, the
    // trade flag pointer, the data and the handle.
    EXPECT_EQ(7u, __AsymSign_Prepare(key.handle(), 5, 6, 0, 0, 2, 5, nullptr, 2, nullptr, 0,
                                     data.data(), 8, data.data(), nullptr, &trade));
    EXPECT_EQ(7u, __AsymSign_Prepare(key.handle(), 5, 6, 0, 0, 2, 5, nullptr, 2, nullptr, 0,
                                     data.data(), 8, data.data(), &length, nullptr));
    EXPECT_EQ(7u, __AsymSign_Prepare(key.handle(), 5, 6, 0, 0, 2, 5, nullptr, 2, nullptr, 0,
                                     nullptr, 8, data.data(), &length, &trade));
    EXPECT_EQ(7u, __AsymSign_Prepare(0, 5, 6, 0, 0, 2, 5, nullptr, 2, nullptr, 0, data.data(), 8,
                                     data.data(), &length, &trade));
}

// --- The trade-sign PIN counter ---------------------------------------------------

TEST_F(SignTest, PinCounterOnBothRoads)
{
    // The counter steers only how the PIN is verified and never fails the preparation itself. For
    // a trade, every answer but 0 means verifying without the cache, even the error 0x30. For
    // ordinary data the cache stays in use, and "PIN needed" clears it first, so the next
    // verification finds nothing cached.
    struct Case {
        const char* name;
        bool trade;
        unsigned long counter;
        unsigned long verify;
        std::vector<std::string> calls;
        // A refusal by the card is turned into a code of the module, 63C2 into 0xA0, while 1 and
        // 0x32 are passed on unchanged.
        unsigned long result;
    };
    const Case cases[] = {
        {"trade, cached PIN allowed", true, 0, 0x9000, {"counter", "verify role 2 cache 1"}, 0},
        {"trade, PIN needed", true, 0x80000602, 0x9000, {"counter", "verify role 2 cache 0"}, 0},
        {"trade, counter off", true, 0x80000600, 0x9000, {"counter", "verify role 2 cache 0"},
         0},
        {"trade, counter failed", true, 0x30, 0x9000, {"counter", "verify role 2 cache 0"}, 0},
        {"ordinary, PIN needed: the cache is cleared", false, 0x80000602, 0x9000,
         {"counter", "clear cache", "verify role 2 cache 1"}, 0},
        {"ordinary, counter off", false, 0x80000600, 0x9000,
         {"counter", "verify role 2 cache 1"}, 0},
        {"ordinary, PIN wrong", false, 0, 0x63C2, {"counter", "verify role 2 cache 1"}, 0xA0},
        {"trade, user cancelled", true, 0, 1, {"counter", "verify role 2 cache 1"}, 1},
        {"trade, key pulled", true, 0, 0x32, {"counter", "verify role 2 cache 1"}, 0x32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core core;
        // Set after the Core above was constructed, since its constructor resets these answers.
        g_pin.counterAnswer = c.counter;
        g_pin.verifyAnswer = c.verify;
        Key key;
        const Prepared p =
            prepare(key, 5, 3, 2, c.trade ? bytesOf(kTrade) : bytesOf("plain data"), 300);
        EXPECT_EQ(c.result, p.result);
        EXPECT_EQ(c.calls, g_pin.calls);
        // The trade header goes to the key only after the PIN.
        EXPECT_EQ(c.trade && c.verify == 0x9000 ? 1u : 0u, core.commands().size());
    }
}

// --- Trades -------------------------------------------------------------------------

TEST_F(SignTest, TradeHeaderAndTrade)
{
    // 29 bytes of XML and 4 bytes of GB2312 text, 33 or 0x21 in all. The last header byte is 00
    // for this text and 01 for text that is valid UTF-8.
    const Bytes gb2312 = join(bytesOf("<?xml version=\"1.0\"?><stream>"), fromHex("D6 D0 CE C4"));
    struct Case {
        const char* name;
        unsigned int hash;
        unsigned int alg;
        bool bigChunk;
        Bytes data;
        unsigned long keyFid;
        std::vector<Answer> script;
        // After 80 2A 9E EE and the length 0D come tag 06 and its length 0B, then the low byte of
        // the key file (0x107 gives 07), a code that changes with the algorithm, the fixed bytes
        // 01 2C, the block count in two bytes, the trade length in four and the UTF-8 flag. For
        // 300 bytes the count is 3 in blocks of 128 and the length is 00 00 01 2C.
        std::string header;
        Bytes trade;
        unsigned long result;
    };
    const Bytes long300 = join(bytesOf(kTrade), Bytes(300 - kTrade.size(), 'x'));
    // With the 32 bytes of Z in front this makes 132 bytes (0x84), just over one block, so the
    // count of 2 in the header shows that Z is counted as part of the trade.
    const Bytes first100(long300.begin(), long300.begin() + 100);
    const Case cases[] = {
        {"RSA-2048 SHA-256, 300 bytes in 3 blocks", 5, 3, false, long300, 5, {},
         "80 2A 9E EE 0D 06 0B 05 04 01 2C 00 03 00 00 01 2C 01", long300, 0},
        {"the same in one big block", 5, 3, true, long300, 5, {},
         "80 2A 9E EE 0D 06 0B 05 04 01 2C 00 01 00 00 01 2C 01", long300, 0},
        {"RSA-1024 SHA-1", 4, 2, false, long300, 0x107, {},
         "80 2A 9E EE 0D 06 0B 07 02 01 2C 00 03 00 00 01 2C 01", long300, 0},
        {"RSA-2048 SHA-512", 7, 3, false, bytesOf(kTrade), 5, {},
         "80 2A 9E EE 0D 06 0B 05 0D 01 2C 00 01 00 00 00 50 01", bytesOf(kTrade), 0},
        {"RSA-1024 MD5, text not UTF-8", 3, 2, false, gb2312, 5, {},
         "80 2A 9E EE 0D 06 0B 05 03 01 2C 00 01 00 00 00 21 00", gb2312, 0},
        {"SM2 SM3: Z before the data", 8, 10, false, first100, 9,
         {{0x9000, sm2File()}}, "80 2A 9E EE 0D 06 0B 09 07 01 2C 00 02 00 00 00 84 01",
         join(kSm2Z, first100), 0},
        {"the key refuses the header", 5, 3, false, bytesOf(kTrade), 5, {{0x6982, {}}},
         "80 2A 9E EE 0D 06 0B 05 04 01 2C 00 01 00 00 00 50 01", bytesOf(kTrade), 0x90006982},
        {"SM2 public key not readable", 8, 10, false, bytesOf(kTrade), 9, {{0x6A82, {}}}, "", {},
         0x90006A82},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core core;
        // For SM2 the first scripted answer serves the read of the public-key file, which comes
        // before the header.
        core.script(c.script);
        Key key(true, c.bigChunk);
        const unsigned long needed = (c.alg == 10 ? 32 : 0) + c.data.size();
        // The length query runs with the script already loaded and must not use up an answer;
        // otherwise the real call below would find the public-key file gone.
        EXPECT_EQ(needed, prepare(key, c.hash, c.alg, 2, c.data, 0, c.keyFid).length);
        const Prepared p = prepare(key, c.hash, c.alg, 2, c.data, 2000, c.keyFid);
        EXPECT_EQ(c.result, p.result);
        // The trade flag is set even when the preparation then fails, so a caller cannot read
        // success from it.
        EXPECT_EQ(1, p.trade);
        EXPECT_EQ(needed, p.length);
        EXPECT_EQ(c.header.empty() ? std::vector<std::string>{}
                                   : std::vector<std::string>{c.header},
                  sent(core));
        // The output is filled before the header is sent: when the key refuses the header with
        // 6982, the trade is still in the buffer although the result is an error.
        if (!c.trade.empty()) {
            EXPECT_EQ(hex(c.trade), hex(Bytes(p.out.begin(), p.out.begin() + needed)));
        }
    }
}

/// A trade block command as the key expects it.
std::string blockCommand(bool big, unsigned number, const Bytes& block)
{
    Bytes c = fromHex("80 2A 9E EE");
    // The data is tag 08, an inner length of one byte (two for big blocks), a two-byte block
    // number and the block itself. A block of 128 bytes gives 132, written as 84, then 08 82 00 01
    // for the first block.
    const size_t dataLen = block.size() + (big ? 5 : 4);
    if (dataLen < 256) {
        c.push_back(static_cast<uint8_t>(dataLen));
    } else {
        // From 256 on the length takes the extended form, a zero and two bytes: a full big block
        // of 1984 gives 1989, written 00 07 C5. The form follows the size and not the big flag, so
        // a last big block of one byte has the short length 06 but keeps its two-byte inner length
        // 00 03.
        c.push_back(0);
        c.push_back(static_cast<uint8_t>(dataLen >> 8));
        c.push_back(static_cast<uint8_t>(dataLen));
    }
    c.push_back(0x08);
    if (big)
        c.push_back(static_cast<uint8_t>((block.size() + 2) >> 8));
    c.push_back(static_cast<uint8_t>(block.size() + 2));
    c.push_back(static_cast<uint8_t>(number >> 8));
    c.push_back(static_cast<uint8_t>(number));
    c.insert(c.end(), block.begin(), block.end());
    return hex(c);
}

// The expected commands for a whole trade: blocks numbered from 1, the last one as short as what
// remains. 129 bytes give one block of 128 and one of 1. The loop runs at least once, so an empty
// trade would give one empty block.
std::vector<std::string> blocksOf(bool big, const Bytes& trade)
{
    const size_t size = big ? 1984 : 128;
    std::vector<std::string> out;
    unsigned number = 1;
    size_t at = 0;
    do {
        const size_t n = std::min(size, trade.size() - at);
        const Bytes block(trade.begin() + at, trade.begin() + at + n);
        out.push_back(blockCommand(big, number++, block));
        at += n;
    } while (at < trade.size());
    return out;
}

// The complete life of the dialog around the sending. It is also expected when the key refuses a
// block, because the dialog and the session have to be closed on that road too.
const std::vector<std::string> kSendingDialog = {"BeginSession 1234 1", "Waiting_Show 1 0",
                                                 "Waiting_Finish", "EndSession"};

// The dialog depends on the number of blocks and not on the size: 16 blocks go out without it and
// the 17th brings it in. That is 2049 bytes in small blocks but 31745 in big ones.
TEST_F(SignTest, TradeBlocksAndTheSendingDialog)
{
    struct Case {
        const char* name;
        bool big;
        size_t length;
        bool dialog;
    };
    const Case cases[] = {
        {"128 bytes: one block", false, 128, false},
        {"129 bytes: two blocks", false, 129, false},
        {"16 blocks: no dialog", false, 16 * 128, false},
        {"one byte more: the dialog", false, 16 * 128 + 1, true},
        {"1984 bytes: one big block", true, 1984, false},
        {"1985 bytes: two big blocks", true, 1985, false},
        {"a short last big block", true, 1984 + 100, false},
        {"17 big blocks", true, 16 * 1984 + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetUi();
        Core core;
        Key key(true, c.big);
        Bytes trade = pattern(c.length, 7);
        EXPECT_EQ(0u, __AsymSign_ProcTrade(key.handle(), 3, 5, trade.data(), trade.size()));
        EXPECT_EQ(blocksOf(c.big, trade), sent(core));
        EXPECT_EQ(c.dialog ? kSendingDialog : std::vector<std::string>{}, g_ui);
    }
}

TEST_F(SignTest, TradeSendingStopsAtTheFirstRefusal)
{
    // 2181 bytes, or 18 small blocks, which is enough for the sending dialog to open.
    Bytes trade = pattern(17 * 128 + 5);
    {
        SCOPED_TRACE("third block refused");
        resetUi();
        Core core;
        core.script({{0x9000, {}}, {0x9000, {}}, {0x6A80, {}}});
        Key key;
        EXPECT_EQ(0x90006A80u,
                  __AsymSign_ProcTrade(key.handle(), 3, 5, trade.data(), trade.size()));
        // The refused block is the last command: nothing after it is sent and it is not repeated.
        EXPECT_EQ(3u, core.commands().size());
        EXPECT_EQ(kSendingDialog, g_ui);
    }
    {
        SCOPED_TRACE("one block refused");
        Core core;
        core.script({{0x6700, {}}});
        Key key;
        EXPECT_EQ(0x90006700u, __AsymSign_ProcTrade(key.handle(), 3, 5, trade.data(), 100));
    }
    const struct {
        const char* name;
        unsigned long begin;
        unsigned long show;
        // Only what was opened is closed. A session that did not start is not ended, and a dialog
        // that did not appear is not finished, but its session is ended.
        std::vector<std::string> ui;
    } uiFailures[] = {
        {"no session", 2, 0, {"BeginSession 1234 1"}},
        {"no dialog", 0, 2, {"BeginSession 1234 1", "Waiting_Show 1 0", "EndSession"}},
    };
    for (const auto& f : uiFailures) {
        SCOPED_TRACE(f.name);
        resetUi();
        g_beginAnswer = f.begin;
        g_showAnswer = f.show;
        Core core;
        Key key;
        EXPECT_EQ(0x80000801u,
                  __AsymSign_ProcTrade(key.handle(), 3, 5, trade.data(), trade.size()));
        // The dialog comes before the first block, so when it fails the key has received nothing
        // of the trade.
        EXPECT_TRUE(core.commands().empty());
        EXPECT_EQ(f.ui, g_ui);
    }
    Core core;
    Key key;
    EXPECT_EQ(7u, __AsymSign_ProcTrade(key.handle(), 3, 5, nullptr, 10));
    EXPECT_EQ(7u, __AsymSign_ProcTrade(0, 3, 5, trade.data(), 10));
    EXPECT_TRUE(core.commands().empty());
}

// Three data bytes: tag 09, length 01 and the value 00. The same command is sent for every poll.
const char kPoll[] = "80 2A 9E EE 03 09 01 00";

// D100, D101 and D105 keep the poll going. D102 is the user's refusal (1); D107 and 6201 are a
// timeout (0x80000A01); D104 and D10C stop with the status word in the result. Any other status
// word is tolerated once and stops the poll at its second occurrence, even with a waiting answer
// in between. The codes 0x30 and 0x32, which are not status words, both end as 0x32.
TEST_F(SignTest, PollAnswersOfTheSignatureFetch)
{
    const Bytes signature = pattern(256, 3);
    struct Case {
        const char* name;
        std::vector<Answer> script;
        size_t polls;
        unsigned long result;
        bool signed_;
    };
    // 40 answers of D100, one of D101 and then the signature make 42 polls, which shows that the
    // module does not give up after a number of tries.
    std::vector<Answer> longWait(40, Answer{0xD100, {}});
    longWait.push_back({0xD101, {}});
    longWait.push_back({0x9000, signature});
    const Case cases[] = {
        {"signed at once", {{0x9000, signature}}, 1, 0, true},
        {"D105 then signed", {{0xD105, {}}, {0x9000, signature}}, 2, 0, true},
        {"waiting answers poll without limit", longWait, 42, 0, true},
        {"refused on the key", {{0xD102, {}}}, 1, 1, false},
        {"the key timed out", {{0xD100, {}}, {0xD107, {}}}, 2, 0x80000A01, false},
        {"6201", {{0x6201, {}}}, 1, 0x80000A01, false},
        {"D104 stops", {{0xD104, {}}}, 1, 0x9000D104, false},
        {"D10C stops", {{0xD10C, {}}}, 1, 0x9000D10C, false},
        {"another answer is polled once more", {{0x6300, {}}, {0x9000, signature}}, 2, 0, true},
        {"the second other answer stops", {{0x6300, {}}, {0xD100, {}}, {0x6A80, {}}}, 3,
         0x90006A80, false},
        {"key pulled while waiting", {{0xD100, {}}, {0x30, {}}}, 2, 0x32, false},
        {"handle gone", {{0x32, {}}}, 1, 0x32, false},
    };
    // 32 characters, so the dialog receives 1024 + 32 = 1056 bytes, the length in the UI log
    // below.
    Bytes tips = bytesOf("Pay 100.00 CNY to 6222 **** 0001");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetUi();
        Core core;
        core.script(c.script);
        Key key;
        Bytes sig(300, 0xEE);
        unsigned long sigLen = 300;
        EXPECT_EQ(c.result, __AsymSign_GetTradeSignature(key.handle(), tips.data(), tips.size(),
                                                         sig.data(), &sigLen));
        EXPECT_EQ(std::vector<std::string>(c.polls, kPoll), sent(core));
        EXPECT_EQ((std::vector<std::string>{"BeginSession 1234 1", "Waiting_Show 5 1056",
                                            "Waiting_Finish", "EndSession"}),
                  g_ui);
        // The dialog shows the whole show-information field, then the tips.
        Bytes message(1024, 0);
        // Copied into a zeroed field of 1024 bytes, so the padding is compared as well and the
        // tips have to begin at offset 1024, not right after the text.
        std::strcpy(reinterpret_cast<char*>(message.data()), key.info.szShowInfo);
        EXPECT_EQ(join(message, tips), g_shown);
        if (c.signed_) {
            EXPECT_EQ(signature.size(), sigLen);
            EXPECT_EQ(hex(signature), hex(Bytes(sig.begin(), sig.begin() + 256)));
            EXPECT_EQ(0xEE, sig[256]);
        } else {
            // Without a signature the caller's length stays at the room it passed in.
            EXPECT_EQ(300u, sigLen);
        }
    }
}

TEST_F(SignTest, SignatureFetchFailures)
{
    const Bytes signature = pattern(256, 3);
    {
        SCOPED_TRACE("signature over the room");
        resetUi();
        Core core;
        core.script({{0x9000, signature}});
        Key key;
        Bytes sig(255, 0xEE);
        unsigned long sigLen = 255;
        // The key has already delivered the signature when the room turns out too small. The call
        // reports the 256 bytes needed, leaves the buffer alone and still closes the dialog. With
        // null tips the dialog data is just the field of 1024 bytes.
        EXPECT_EQ(0x150u, __AsymSign_GetTradeSignature(key.handle(), nullptr, 0, sig.data(),
                                                       &sigLen));
        EXPECT_EQ(256u, sigLen);
        EXPECT_EQ(Bytes(255, 0xEE), sig);
        EXPECT_EQ((std::vector<std::string>{"BeginSession 1234 1", "Waiting_Show 5 1024",
                                            "Waiting_Finish", "EndSession"}),
                  g_ui);
    }
    const struct {
        const char* name;
        unsigned long begin;
        unsigned long show;
        std::vector<std::string> ui;
    } uiFailures[] = {
        {"no session", 2, 0, {"BeginSession 1234 1"}},
        {"no dialog", 0, 2, {"BeginSession 1234 1", "Waiting_Show 5 1024", "EndSession"}},
    };
    for (const auto& f : uiFailures) {
        SCOPED_TRACE(f.name);
        resetUi();
        g_beginAnswer = f.begin;
        g_showAnswer = f.show;
        Core core;
        Key key;
        Bytes sig(256);
        unsigned long sigLen = 256;
        EXPECT_EQ(0x80000801u,
                  __AsymSign_GetTradeSignature(key.handle(), nullptr, 0, sig.data(), &sigLen));
        // Polling starts only once the dialog is up, so a UI failure leaves the key without a
        // single poll.
        EXPECT_TRUE(core.commands().empty());
        EXPECT_EQ(f.ui, g_ui);
    }
    resetUi();
    Core core;
    Key key;
    Bytes sig(256);
    unsigned long sigLen = 256;
    EXPECT_EQ(7u, __AsymSign_GetTradeSignature(key.handle(), nullptr, 0, nullptr, &sigLen));
    EXPECT_EQ(7u, __AsymSign_GetTradeSignature(key.handle(), nullptr, 0, sig.data(), nullptr));
    EXPECT_EQ(7u, __AsymSign_GetTradeSignature(0, nullptr, 0, sig.data(), &sigLen));
    // The arguments are checked before the session begins, so these calls leave no trace in the UI
    // log.
    EXPECT_TRUE(g_ui.empty());
}

// --- Display language --------------------------------------------------------------

TEST(DisplayLanguage, CodeOrTheLocalesLanguage)
{
    FakeKeyCore core;
    FakeSlot slot("reader", "KQKMPV3 Q09N09 USB Key");
    const char* saved = std::getenv("LANG");
    // A copy, because setenv and unsetenv below may invalidate the pointer from getenv. After this
    // line the pointer itself serves only to tell whether LANG was set at all.
    const std::string keep = saved != nullptr ? saved : "";
    const struct {
        const char* lang; ///< null: LANG not set
        // A code other than 0 is used as it stands and needs no LANG. Code 0 takes the language
        // from LANG: zh_TW gives 03, the other zh locales here give 01 and en_US gives 02. With
        // code 0 and no LANG the result is 0x54.
        unsigned long code;
        const char* sent; ///< null: nothing sent
        unsigned long result;
    } rows[] = {
        {nullptr, 2, "802A9EEE030A0102", 0x9000},
        {"zh_CN.UTF-8", 0, "802A9EEE030A0101", 0x9000},
        {"zh_Hans", 0, "802A9EEE030A0101", 0x9000},
        {"zh_TW.UTF-8", 0, "802A9EEE030A0103", 0x9000},
        {"en_US.UTF-8", 0, "802A9EEE030A0102", 0x9000},
        {nullptr, 0, nullptr, 0x54},
        {nullptr, 0x100, nullptr, 7},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.lang != nullptr ? r.lang : "(no LANG)");
        if (r.lang != nullptr)
            setenv("LANG", r.lang, 1);
        else
            unsetenv("LANG");
        // An answer is queued for each row. The two rows that send nothing come last, so an answer
        // they leave over cannot reach another row.
        core.script({{0x9000, {}}});
        // One core serves all rows and its command list keeps growing, so each row is judged by
        // what it adds.
        const size_t before = core.commands().size();
        // Success is the key's own status word 9000 here, unlike the signing calls above, which
        // return 0.
        EXPECT_EQ(r.result, SCardSetLanguage(slot.handle(), r.code));
        if (r.sent == nullptr) {
            EXPECT_EQ(before, core.commands().size());
        } else {
            ASSERT_EQ(before + 1, core.commands().size());
            EXPECT_EQ(fromHex(r.sent), core.commands().back());
        }
    }
    // The environment belongs to the whole process, so later tests need it as it was; a LANG that
    // was not set is removed again and not left as an empty string.
    if (saved != nullptr)
        setenv("LANG", keep.c_str(), 1);
    else
        unsetenv("LANG");
}

} // namespace
