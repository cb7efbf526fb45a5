// The token API's signing and verification on simulated keys: the module's
// preparation, trade, RSA and PIN slots scripted here, SM2 signed and
// verified by the simulated key itself. Each road of KQAsymSign, the size
// query and the room, the language set first, refusals and failures, the
// bounds on every answer, the trace lines; the hashes, PKCS#1 blocks and
// SM2 identity digests the token manager computes, checked by the openssl
// command-line tool.
#include "tests/keycore/DeviceLayerFixture.h"
#include "tests/keycore/SimKeyPin.h"

#include "common/algfun.h"
#include "keycore/ResultCodes.h"
#include "keycore/card/CryptoCommands.h"
#include "keycore/device/PinCachePolicy.h"
#include "keycore/keycore.h"
#include "keycore/pin/ProtectedPIN.h"
#include "keysim/AlgorithmStandIn.h"
#include "tests/support/StagedTree.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

namespace kctest {
namespace {

// The left operand is taken by value, so it serves as the result buffer and neither argument of
// the caller changes. Sums can be chained, as in fromHex("0020") + Bytes(32, 0x21), which gives 34
// bytes.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// --- Scripted module slots ------------------------------------------------------------

/// One call of a scripted slot.
struct Step {
    // The name passed to Record. The preparation has two names, "PrepareSize" without an output
    // buffer and "Prepare" with one, so the tests can tell the two calls apart.
    std::string slot;
    // The numeric arguments the slot chose to record, in the order of its Record call. The handle
    // is not among them.
    std::vector<unsigned long> values;
    // The one byte string worth checking in that slot: the PIN text for the preparation, the data
    // to sign for a trade, the tips for the fetch, the block for RSA.
    Bytes data;
    // Taken from the simulated service at the moment of the call. At least 1 means that the slot
    // ran while a card transaction was held.
    int transactionDepth = 0;
};

// Lets a failed expectation print the step. Values are written in hex, each followed by a comma,
// then the bytes.
std::ostream& operator<<(std::ostream& os, const Step& s)
{
    os << s.slot << "(";
    for (unsigned long v : s.values)
        os << std::hex << "0x" << v << ",";
    return os << toHex(s.data) << ")";
}

/// What the scripted module does.
struct Script {
    // The default of 128 bytes is one RSA-1024 block, matching the default algorithm of SignCall.
    // Its size is also what the size query reports, so a test that changes the length changes both
    // answers at once.
    Bytes prepared = Bytes(128, 0x11);
    // Handed out by both preparation calls. A value other than 0 makes KQAsymSign go through slots
    // 12 and 13 instead of the signer of the algorithm.
    short trade = 0;
    unsigned long sizeAnswer = 0;      ///< of the size query of the preparation
    unsigned long prepareAnswer = 0;   ///< of the preparation proper
    long extraPrepared = 0;            ///< added to the length the preparation reports
    // Success is 0x9000 here and for the PIN slot, but 0 for the preparation and the trade slots.
    // A script that mixes them up turns a success into a failure.
    unsigned long signAnswer = 0x9000; ///< of slot 25
    unsigned long tradeAnswer = 0;     ///< of slot 12
    unsigned long fetchAnswer = 0;     ///< of slot 13
    unsigned long pinAnswer = 0x9000;  ///< of slot 7
    // Its length is the length the slot reports. A test makes it 129 bytes to play a module that
    // answers more than an RSA-1024 signature.
    Bytes signature = Bytes(128, 0x5C);
    /// Slot 24's answer for a block.
    std::function<unsigned long(const Bytes&)> verify;
    /// Replaces the preparation proper (the size query still reports
    /// prepared.size()).
    std::function<unsigned long(long hDev, unsigned char* out, unsigned long* len)> prepare;
};

// Global because the slots are plain function pointers with no argument through which a test could
// pass its script. SetUp resets it, and tests that loop over failure rows reset it again for every
// row.
Script g_script;
// Grows with every scripted call until it is cleared, so a test clears it just before the call
// whose steps it wants to compare.
std::vector<Step> g_steps;

// Needs a current simulated service, because the transaction depth is read from it. The slots can
// therefore be called only while a fixture has one running.
void Record(const char* slot, std::vector<unsigned long> values, Bytes data = {})
{
    g_steps.push_back({slot, std::move(values), std::move(data), SimService::current->transactionDepth});
}

// Copies the scripted signature whole and reports its length without looking at the length passed
// in. That is how an answer of 129 bytes reaches the token manager, which must then refuse it.
unsigned long WriteSignature(unsigned char* out, unsigned long* len)
{
    std::memcpy(out, g_script.signature.data(), g_script.signature.size());
    *len = g_script.signature.size();
    return 0;
}

// Plays slot AsymSign_Prepare, which is called twice for a signature: first with no output buffer
// to learn the length, then with one. Both calls are recorded and both set the trade flag, but
// only the second can be replaced by the script's function.
unsigned long Prepare(long hDev, unsigned int hash, unsigned int alg, unsigned int charSet,
                      unsigned int language, unsigned int usage, unsigned long fid,
                      CProtectedPIN* pin, TypeOfSignInputData type, unsigned char*,
                      unsigned long cachedLen, unsigned char* data, unsigned long dataLen,
                      unsigned char* out, unsigned long* outLen, short* trade)
{
    // The PIN is read back byte by byte from its protected holder so a test can compare it. A null
    // holder leaves the text empty, which the tests read as "no PIN given".
    std::string pinText;
    for (unsigned long i = 0; pin != nullptr && i < pin->GetLength(); ++i)
        pinText += static_cast<char>((*pin)[i]);
    // The last value is the room offered. The size query records 0 in its place, since *outLen
    // then only carries a result and its old content means nothing.
    Record(out == nullptr ? "PrepareSize" : "Prepare",
           {hash, alg, charSet, language, usage, fid, type, cachedLen, dataLen,
            out == nullptr ? 0UL : *outLen},
           Bytes(pinText.begin(), pinText.end()));
    (void)data;
    *trade = g_script.trade;
    // The length is set even when the scripted answer is a failure, so a test of a failing size
    // query shows that the status decides and not the length.
    if (out == nullptr) {
        *outLen = g_script.prepared.size();
        return g_script.sizeAnswer;
    }
    if (g_script.prepare)
        return g_script.prepare(hDev, out, outLen);
    // The copy stops at the room offered, while the reported length may go beyond it. With 128
    // bytes prepared, room for 128 and extraPrepared 1, 128 bytes are written and 129 reported,
    // which imitates an overlong preparation without overrunning the buffer.
    std::memcpy(out, g_script.prepared.data(), std::min<size_t>(*outLen, g_script.prepared.size()));
    *outLen = g_script.prepared.size() + g_script.extraPrepared;
    return g_script.prepareAnswer;
}

// Copies the data when it is called, so the test can compare it after the token manager has
// released its buffer.
unsigned long ProcTrade(long, unsigned int alg, unsigned long fid, unsigned char* data,
                        unsigned long len)
{
    Record("ProcTrade", {alg, fid, len}, Bytes(data, data + len));
    return g_script.tradeAnswer;
}

// Absent tips arrive as a null pointer and are recorded as no bytes.
unsigned long FetchTrade(long, unsigned char* tips, unsigned long tipsLen, unsigned char* sig,
                         unsigned long* sigLen)
{
    Record("GetTradeSignature", {tipsLen},
           tips != nullptr ? Bytes(tips, tips + tipsLen) : Bytes{});
    // A failing fetch leaves the buffer and the length as they were, so whatever the caller sees
    // after a failure comes from the token manager.
    if (g_script.fetchAnswer == 0)
        WriteSignature(sig, sigLen);
    return g_script.fetchAnswer;
}

// Writes a signature only when the scripted status is 0x9000. With another status the output stays
// untouched, as the failure test expects of the caller's buffer.
unsigned long RsaSign(long, unsigned long fid, KQA_AsymAID alg, unsigned char* in,
                      unsigned long inLen, unsigned char* out, unsigned long* outLen)
{
    Record("RSASign", {fid, static_cast<unsigned long>(alg), inLen}, Bytes(in, in + inLen));
    if (g_script.signAnswer == 0x9000)
        WriteSignature(out, outLen);
    return g_script.signAnswer;
}

// Judges the block alone: the signature argument is neither used nor recorded. This lets the tests
// pass any 128 bytes as the signature. Without a scripted verdict every block is accepted.
unsigned long RsaVerify(long, unsigned long fid, KQA_AsymAID alg, unsigned char* block,
                        unsigned long len, unsigned char*)
{
    Bytes b(block, block + len);
    Record("RSAVerify", {fid, static_cast<unsigned long>(alg), len}, b);
    return g_script.verify ? g_script.verify(b) : 0x9000UL;
}

// Records the length of the PIN, not its digits. The cached PIN 123456 with role 2 thus appears as
// the values 2 and 6. The key itself never sees this verification.
unsigned long VerifyPin(long, unsigned char role, CProtectedPIN* pin)
{
    Record("VerifyPIN", {role, pin != nullptr ? pin->GetLength() : 0UL});
    return g_script.pinAnswer;
}

// Always succeeds, so what the tests check is when it is called and with which language.
unsigned long SetLanguage(long, unsigned long language)
{
    Record("SetLanguage", {language});
    return 0x9000;
}

// Replaces seven slots of a module's row and leaves the rest, so SM2 commands still go to the
// simulated key. It can be called again to restore a slot that a test has set to null.
void ScriptedRow(DevRefFunctionTable& row)
{
    row.AsymSign_Prepare = Prepare;
    row.AsymSign_ProcTrade = ProcTrade;
    row.AsymSign_GetTradeSignature = FetchTrade;
    row.SCardRSASign = RsaSign;
    row.SCardRSAVerify = RsaVerify;
    row.SCardVerifyPIN = VerifyPin;
    row.SCardSetLanguage = SetLanguage;
}

// Reduces the steps to their names in call order, so one comparison checks which slots ran, how
// often and in what sequence.
std::vector<std::string> SlotsOf(const std::vector<Step>& steps)
{
    std::vector<std::string> out;
    for (const Step& s : steps)
        out.push_back(s.slot);
    return out;
}

// Formats a handle as the expected trace lines show it: lower case, no leading zeros. The cast to
// unsigned keeps %lx matched to its argument.
std::string Hex(long value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(value));
    return buf;
}

// --- openssl ---------------------------------------------------------------------------

class Scratch
{
public:
    Scratch()
    {
        // mkdtemp replaces the six X's in place, so this has to be a writable array, and
        // afterwards it holds the path of the new directory.
        char pattern[] = "/tmp/signapi-XXXXXX";
        m_path = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    }
    ~Scratch() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// The stream is a temporary that is flushed and closed at the end of the statement. An openssl
// process started next therefore finds the whole file.
void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives empty bytes, not an error, so callers check the size or the
// content.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// Runs "openssl @p args"; its output (both streams) into *out.
int Openssl(const std::string& args, std::string* out = nullptr)
{
    // Each run has its own directory for the output, removed on return, so the text has to be read
    // before that. The arguments pass through a shell, which is why the paths given here must not
    // need quoting.
    Scratch dir;
    const std::string log = dir.file("out.txt");
    // This is the status of std::system, not the bare exit code. Callers compare it with 0 only.
    const int rc = std::system(("openssl " + args + " > " + log + " 2>&1").c_str());
    if (out != nullptr) {
        const Bytes text = ReadFile(log);
        out->assign(text.begin(), text.end());
    }
    return rc;
}

/// A DER INTEGER of the 32 big-endian bytes at @p v.
Bytes DerInteger(const uint8_t* v)
{
    // DER wants the shortest form, so leading zero bytes are dropped. The limit of 31 keeps one
    // byte of an all-zero value, since an INTEGER cannot be empty.
    size_t skip = 0;
    while (skip < 31 && v[skip] == 0)
        ++skip;
    Bytes out(v + skip, v + 32);
    // A set top bit would make the number negative, so a zero byte goes in front. A value starting
    // with 0x9A thus has 33 content bytes and, with tag and length, 35 in all.
    if (out[0] & 0x80)
        out.insert(out.begin(), 0x00);
    // The length goes in before the tag because both are inserted at the front. One length byte is
    // enough, as the content never exceeds 33 bytes.
    out.insert(out.begin(), static_cast<uint8_t>(out.size()));
    out.insert(out.begin(), 0x02);
    return out;
}

/// openssl's verdict on the SM2 signature r || s of @p data (identity
/// 1234567812345678, SM3) under the public key of a 68-byte key file.
::testing::AssertionResult OpensslVerifiesSm2(const Bytes& pubFile, const Bytes& rs, const Bytes& data)
{
    Scratch dir;
    Bytes spki = fromHex("3059301306072A8648CE3D020106082A811CCF5501822D03420004");
    // The 68-byte key file holds two fields of 2 + 32 bytes. Bytes 2 to 33 and 36 to 67 are the
    // coordinates, and the two bytes before each are left out because the DER key has the
    // coordinates back to back.
    spki.insert(spki.end(), pubFile.begin() + 2, pubFile.begin() + 34);
    spki.insert(spki.end(), pubFile.begin() + 36, pubFile.end());
    // The key gives r and s as 32 raw bytes each, while openssl reads a SEQUENCE of two INTEGERs.
    // Both together take at most 70 bytes, so the single length byte added below is enough.
    Bytes seq = DerInteger(rs.data());
    const Bytes s = DerInteger(rs.data() + 32);
    seq.insert(seq.end(), s.begin(), s.end());
    seq.insert(seq.begin(), static_cast<uint8_t>(seq.size()));
    seq.insert(seq.begin(), 0x30);
    WriteFile(dir.file("pub.der"), spki);
    WriteFile(dir.file("sig.der"), seq);
    WriteFile(dir.file("data.bin"), data);
    std::string text;
    const int rc = Openssl("pkey -pubin -inform DER -in " + dir.file("pub.der") + " -out " +
                           dir.file("pub.pem"));
    if (rc != 0)
        return ::testing::AssertionFailure() << "openssl pkey failed";
    // openssl is given the identity and the plain data and works out Z and the digest itself.
    // Acceptance therefore shows that the signer hashed the same Z in front of the same data.
    const int verified = Openssl("dgst -sm3 -verify " + dir.file("pub.pem") +
                                     " -sigopt distid:1234567812345678 -signature " +
                                     dir.file("sig.der") + " " + dir.file("data.bin"),
                                 &text);
    // Both the exit status and the printed verdict have to agree before the signature counts as
    // good. Otherwise the output becomes the failure message.
    if (verified == 0 && text.find("Verified OK") != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << text;
}

// --- Fixture ---------------------------------------------------------------------------

class SignApiTest : public DeviceLayerTest
{
protected:
    // The real algorithm library: key sizes, digests, PKCS#1 blocks, Z.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(1u, LoadLib_Alg(0, kqtest::StagedTree::libDir().c_str()));
        // Kept so that each SetUp can put the loaded hash function back after the base fixture has
        // done its own set-up.
        s_hash = KQA_Hash;
    }
    static void TearDownTestSuite() { FreeLib_Alg(); }

    // The base fixture goes first, so the hash function and the scripted slots set here have the
    // last word. A fresh script and an empty step list keep tests independent of each other.
    void SetUp() override
    {
        DeviceLayerTest::SetUp();
        KQA_Hash = s_hash;
        g_script = Script{};
        g_steps.clear();
        ScriptedRow(g_ExternDevRefFunction[0]);
    }

    void TearDown() override
    {
        // The interceptors of many tests refer to local variables that are gone by now. It is
        // removed before the handles are closed, as a command sent while closing would otherwise
        // call into them.
        service.intercept = nullptr;
        for (long hDev : opened)
            NDClose(hDev);
        DeviceLayerTest::TearDown();
    }

    /// A key whose user PIN is 123456, with that PIN in the PIN cache.
    long Open()
    {
        const long hDev = OpenKey("KQKMPV3 V3.4 USB Key", "user_pin = 123456\n");
        // Registered at once, so TearDown closes the handle even if a later expectation fails.
        opened.push_back(hDev);
        // A handle is the address of its slot record, which lets the test set the cache mode
        // directly. This comes before the PIN is put in the cache.
        reinterpret_cast<_SlotInfo*>(hDev)->config.dwPinCacheMode = 2;
        CProtectedPIN pin;
        for (char c : std::string("123456"))
            pin.AddChar(static_cast<unsigned char>(c));
        EXPECT_EQ(NDSetPINCache(hDev, &pin), 0UL);
        // Opening and caching leave log lines, commands and perhaps steps behind. They are dropped
        // so that a test sees only what its own calls cause.
        LoggedLines().clear();
        TakeSent();
        g_steps.clear();
        return hDev;
    }

    // Gives a handle that was valid once. The tests use it to tell KC_RV_DEVICE_REMOVED, for a
    // stale handle, from KC_RV_ARGUMENTS_BAD, for handle 0. It is not added to the opened handles,
    // so it is not closed twice.
    long Closed()
    {
        const long hDev = OpenKey();
        EXPECT_EQ(NDClose(hDev), KC_RV_OK);
        return hDev;
    }

    /// Answers @p ins commands with @p answer (data and status), recording
    /// their bytes into @p seen; the others reach the key.
    void Answer(uint8_t ins, const Bytes& answer, std::vector<Bytes>* seen = nullptr,
                int p1 = -1)
    {
        // The captures are copies, but seen is copied as a pointer, so the vector must live as
        // long as the interceptor stays set.
        service.intercept = [=](const Bytes& cmd, Bytes& out) {
            // Byte 1 of a command is the instruction and byte 2 is P1. The default p1 of -1
            // matches every P1, and anything that does not match goes on to the simulated key.
            if (cmd.size() < 4 || cmd[1] != ins || (p1 >= 0 && cmd[2] != p1))
                return false;
            if (seen != nullptr)
                seen->push_back(cmd);
            out = answer;
            return true;
        };
    }

    /// Lines of the token manager's log under "KeyCore" that begin with @p prefix.
    std::vector<std::string> Lines(const std::string& prefix) const
    {
        // The prefix must stand at the very start of the message, and the logger's name is cut off
        // the result. An empty prefix returns every line of that logger, which is how a test shows
        // that nothing was traced.
        std::vector<std::string> out;
        for (const std::string& line : LoggedLines())
            if (line.rfind("KeyCore|" + prefix, 0) == 0)
                out.push_back(line.substr(std::strlen("KeyCore|")));
        return out;
    }

    /// A signature key pair of the simulated key under key id 2 (public key
    /// file 0003), the user PIN verified on the key; its public-key file.
    Bytes Sm2KeyPair(long hDev)
    {
        // The scripted PIN slot answers without reaching the key, so the PIN is verified by this
        // helper instead. Later tests sign with the new key pair directly and give no PIN of their
        // own.
        EXPECT_EQ(VerifyUserPinOnKey(hDev, "123456"), 0x9000UL);
        unsigned char generate[] = {0x80, 0x4E, 0x00, 0x02, 0x01, 0x05};
        unsigned char answer[8];
        unsigned long len = sizeof answer;
        EXPECT_EQ(NDTransmit(hDev, generate, sizeof generate, answer, &len), 0x9000UL);
        Bytes pub(68);
        // On entry the length is the room, on return the bytes read. The expected 68 are two
        // fields of 2 + 32 bytes.
        len = pub.size();
        EXPECT_EQ(SCardReadBin(hDev, 0x0003, 0, pub.data(), &len), 0x9000UL);
        EXPECT_EQ(len, 68UL);
        // Drops the commands of this preparation, so callers that count commands start from none.
        TakeSent();
        return pub;
    }

    // Shared by the whole suite, because the algorithm library is loaded once and not for every
    // test.
    static PFN_KQA_Hash s_hash;
    std::vector<long> opened;
};

PFN_KQA_Hash SignApiTest::s_hash = nullptr;

/// One KQAsymSign call.
struct SignCall {
    // The defaults describe a plain RSA-1024 signature that succeeds with the default script. A
    // test changes only the fields it is about.
    unsigned int hash = KQA_HASH_SHA256;
    unsigned int alg = KQA_ASYM_RSA1024;
    // With 1 the module's preparation is called. With 4 the signature is made by the device key,
    // and the preparation slots are not used at all.
    unsigned int usage = 1;
    // The RSA slots receive this file id whole. SM2 uses only its low byte as the key id, so
    // 0x0103 signs with key 3.
    unsigned long fid = 0x2F01;
    // The kind of input. For RSA the values 3 and 7 are refused at once, while for SM2 a 3 is
    // passed on to the module.
    unsigned int type = 2;
    Bytes data = Bytes(40, 0xDA);
    // Null means no tips at all and is passed on as a null pointer with length 0.
    const char* tips = nullptr;
    // 512 bytes hold the largest signature tested, that of RSA-4096. Tests of too little room
    // lower it.
    unsigned long room = 512;
    bool noBuffer = false;
    // A public key passed along with the call. When empty, a null pointer and length 0 are passed.
    Bytes cached;
};

struct Signed {
    unsigned long ret;
    // Starts as the room given. After a success it is the length of the signature, and after
    // KC_RV_BUFFER_TOO_SMALL the length needed.
    unsigned long len;
    Bytes out;  ///< the whole buffer given, room and 8 guard bytes
};

// Makes the call on private copies, because the API takes pointers that are not const. The output
// buffer is filled with 0xEE and is 8 bytes longer than the length announced, so a write after a
// failure or past the room can be seen.
Signed Sign(long hDev, const SignCall& c)
{
    Signed s{0, c.room, Bytes(c.room + 8, 0xEE)};
    Bytes data = c.data;
    Bytes cached = c.cached;
    std::string tips = c.tips != nullptr ? c.tips : "";
    s.ret = KQAsymSign(hDev, c.hash, c.alg, 0x11, KQ_LANGUAGE_EN_US, c.usage, c.fid, c.type,
                       cached.empty() ? nullptr : cached.data(), cached.size(), data.data(),
                       data.size(),
                       c.tips != nullptr ? reinterpret_cast<unsigned char*>(tips.data()) : nullptr,
                       tips.size(), c.noBuffer ? nullptr : s.out.data(), &s.len);
    return s;
}

// --- Roads -----------------------------------------------------------------------------

TEST_F(SignApiTest, EachRoadReachesItsSignerAfterTheLanguage)
{
    // One handle serves all roads, so each pass sets the whole script anew and removes its
    // interceptor at the end.
    const long h = Open();
    // The device's public key (device object 25) for the device-key road.
    Bytes devicePub = fromHex("0020") + Bytes(32, 0x21);
    devicePub = devicePub + fromHex("0020") + Bytes(32, 0x43);

    struct Road {
        const char* what;
        SignCall call;
        short trade;
        Bytes prepared;
        Bytes signature;
        std::vector<std::string> slots;
        std::string sentPrefix; ///< of the last APDU ("": none may go)
    } roads[] = {
        {"RSA-1024 through slot 25", {}, 0, Bytes(128, 0x11), Bytes(128, 0x5C),
         {"SetLanguage", "PrepareSize", "Prepare", "RSASign"}, ""},
        {"SM2 under the key id of the file id's low byte",
         [] { SignCall c; c.alg = KQA_ASYM_SM2; c.hash = KQA_HASH_SM3; c.fid = 0x0103; return c; }(),
         0, Bytes(32, 0x33), Bytes(64, 0x64), {"SetLanguage", "PrepareSize", "Prepare"},
         "8042000320" + toHex(Bytes(32, 0x33))},
        {"a trade of RSA-2048",
         [] { SignCall c; c.alg = KQA_ASYM_RSA2048; c.tips = "pay 5"; return c; }(), 1,
         Bytes(300, 0x77), Bytes(256, 0x5D),
         {"SetLanguage", "PrepareSize", "Prepare", "ProcTrade", "GetTradeSignature"}, ""},
        {"device key, RSA-2048, SHA-256: the data as given",
         [] { SignCall c; c.alg = KQA_ASYM_RSA2048; c.usage = 4; c.data = Bytes(20, 0xD1); return c; }(),
         0, {}, Bytes(256, 0x5E), {"SetLanguage", "SetLanguage", "VerifyPIN"},
         "809D0C50000014" + toHex(Bytes(20, 0xD1))},
        {"device key, SM2, SM3: Z of the device's key, then the data",
         [] { SignCall c; c.alg = KQA_ASYM_SM2; c.hash = KQA_HASH_SM3; c.usage = 4; c.data = Bytes(32, 0xD2); return c; }(),
         0, {}, Bytes(64, 0x5F), {"SetLanguage", "SetLanguage", "VerifyPIN"}, "809D0B80000040"},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        g_steps.clear();
        // The scripted signature is used by the RSA and trade slots. For the other roads the same
        // bytes are given as the key's answer below, so one comparison fits every road.
        g_script.trade = road.trade;
        g_script.prepared = road.prepared;
        g_script.signature = road.signature;
        std::vector<Bytes> seen;
        // The device-key road sends 0x9D for two purposes, told apart by P1: 0x0A reads the public
        // key and gets the key file, anything else is the signing command and gets the signature.
        // Both answers need the status 9000 at their end.
        if (road.call.usage == 4)
            service.intercept = [&](const Bytes& cmd, Bytes& out) {
                if (cmd[1] != 0x9D)
                    return false;
                seen.push_back(cmd);
                out = cmd[2] == 0x0A ? devicePub : road.signature;
                out.insert(out.end(), {0x90, 0x00});
                return true;
            };
        else
            Answer(0x42, road.signature + fromHex("9000"), &seen);

        const Signed s = Sign(h, road.call);
        EXPECT_EQ(s.ret, KC_RV_OK);
        EXPECT_EQ(s.len, road.signature.size());
        EXPECT_EQ(Bytes(s.out.begin(), s.out.begin() + road.signature.size()), road.signature);
        // The first byte after the room still has its filling, so the copy kept within the buffer.
        EXPECT_EQ(s.out[road.call.room], 0xEE);
        EXPECT_EQ(SlotsOf(g_steps), road.slots);
        // The language, the PIN and the signature belong together on the key. Holding one
        // transaction around them keeps commands of other programs from coming in between.
        for (const Step& step : g_steps)
            EXPECT_GE(step.transactionDepth, 1) << step << ": inside the call's transaction";
        ASSERT_FALSE(g_steps.empty());
        EXPECT_EQ(g_steps[0].values, std::vector<unsigned long>{KQ_LANGUAGE_EN_US});

        if (road.call.usage != 4) {
            // The size query, then the preparation into a buffer of just that length.
            const std::vector<unsigned long> size{road.call.hash, road.call.alg, 0x11,
                                                  KQ_LANGUAGE_EN_US, road.call.usage, road.call.fid,
                                                  road.call.type, 0, road.call.data.size(), 0};
            EXPECT_EQ(g_steps[1].values, size);
            // The room offered to the preparation is exactly the length the size query reported,
            // for example 300 bytes for the trade.
            EXPECT_EQ(g_steps[2].values.back(), road.prepared.size());
            EXPECT_TRUE(g_steps[1].data.empty() && g_steps[2].data.empty()) << "no PIN given";
        }
        // The block goes to the signer just as the module prepared it, with nothing added by the
        // token manager.
        if (road.slots.back() == "RSASign") {
            EXPECT_EQ(g_steps.back().data, road.prepared);
        }
        // A trade passes the 300 prepared bytes on first and hands over the tips only with the
        // fetch, so the order of these two steps matters.
        if (road.trade != 0) {
            EXPECT_EQ(g_steps[3].values, (std::vector<unsigned long>{road.call.alg, road.call.fid, 300}));
            EXPECT_EQ(g_steps[3].data, road.prepared);
            EXPECT_EQ(g_steps[4].data, Bytes({'p', 'a', 'y', ' ', '5'}));
        }
        if (road.call.usage == 4) {
            // The PIN procedure sets the language once more before it verifies.
            EXPECT_EQ(g_steps.back().values, (std::vector<unsigned long>{2, 6})) << "the cached user PIN";
        }
        // On these roads the interceptor gathers only 0x42 commands, so an empty list shows that
        // the SM2 signing command was not sent.
        if (road.sentPrefix.empty()) {
            EXPECT_TRUE(seen.empty());
        } else {
            ASSERT_FALSE(seen.empty());
            // Only the beginning is compared. In "8042000320" the 03 is the key id from file id
            // 0x0103 and 0x20 the 32 bytes of digest; in "809D0B80000040" the final 0x40 stands
            // for 64 bytes of Z and data.
            EXPECT_EQ(toHex(seen.back()).rfind(road.sentPrefix, 0), 0u) << toHex(seen.back());
        }
        // It refers to the vector of this pass, which ends here.
        service.intercept = nullptr;
    }
    // The device's SM2 key was read as device object 25, and its Z (32
    // bytes) went before the data.
    g_steps.clear();
    std::vector<Bytes> seen;
    service.intercept = [&](const Bytes& cmd, Bytes& out) {
        if (cmd[1] != 0x9D)
            return false;
        seen.push_back(cmd);
        out = cmd[2] == 0x0A ? devicePub : Bytes(64, 1);
        out.insert(out.end(), {0x90, 0x00});
        return true;
    };
    SignCall dev;
    dev.alg = KQA_ASYM_SM2;
    dev.hash = KQA_HASH_SM3;
    dev.usage = 4;
    dev.data = Bytes(32, 0xD2);
    ASSERT_EQ(Sign(h, dev).ret, KC_RV_OK);
    // Exactly two commands: the public key is read once, then the signature is made.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(toHex(seen[0]), "809D0A0100");
    // Seven bytes of header, then 32 bytes of Z and 32 of data. The data therefore begins at 7 +
    // 32 = 39, where the next check looks.
    EXPECT_EQ(seen[1].size(), 7u + 64u);
    EXPECT_EQ(Bytes(seen[1].begin() + 39, seen[1].end()), dev.data);
}

// The length follows from the algorithm and usage alone, so a caller can ask for it without a PIN
// dialog. The same holds for a buffer that is one byte too small: 255 for RSA-2048 returns 256 as
// the length needed.
TEST_F(SignApiTest, SizeQueryAndRoomAskNoPinAndSendNothing)
{
    const long h = Open();
    struct Row {
        unsigned int alg;
        unsigned int usage;
        bool noBuffer;
        unsigned long room;
        unsigned long result;
        unsigned long len;
    } rows[] = {
        {KQA_ASYM_RSA1024, 1, true, 0, KC_RV_OK, 128},
        {KQA_ASYM_RSA2048, 1, true, 0, KC_RV_OK, 256},
        {KQA_ASYM_RSA4096, 1, true, 0, KC_RV_OK, 512},
        {KQA_ASYM_SM2, 1, true, 0, KC_RV_OK, 64},
        {KQA_ASYM_RSA1024, 4, true, 0, KC_RV_OK, 128},
        {KQA_ASYM_SM2, 4, true, 0, KC_RV_OK, 64}, // r || s, not the key's 32 bytes
        {KQA_ASYM_ECC256, 4, true, 0, KC_RV_OK, 64},
        {KQA_ASYM_ECC256, 1, true, 0, KC_RV_NOT_SUPPORTED, 0},
        {5, 1, true, 0, 0xC0, 0},
        {5, 4, true, 0, KC_RV_ARGUMENTS_BAD, 0},
        // Room below the signature: the length needed comes back.
        {KQA_ASYM_RSA2048, 1, false, 255, KC_RV_BUFFER_TOO_SMALL, 256},
        {KQA_ASYM_SM2, 1, false, 63, KC_RV_BUFFER_TOO_SMALL, 64},
        {KQA_ASYM_SM2, 4, false, 63, KC_RV_BUFFER_TOO_SMALL, 64},
        {KQA_ASYM_RSA1024, 4, false, 127, KC_RV_BUFFER_TOO_SMALL, 128},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "alg " << row.alg << " usage " << row.usage
                                          << " room " << row.room);
        g_steps.clear();
        SignCall c;
        c.alg = row.alg;
        c.usage = row.usage;
        c.noBuffer = row.noBuffer;
        c.room = row.room;
        const Signed s = Sign(h, c);
        EXPECT_EQ(s.ret, row.result);
        // The length is compared only where the row states one. A 0 in the table marks a refusal
        // whose length is left open.
        if (row.len != 0) {
            EXPECT_EQ(s.len, row.len);
        }
        // Setting the language is the only step in every row, refusals included. Not even the
        // module's size query is reached.
        EXPECT_EQ(SlotsOf(g_steps), std::vector<std::string>{"SetLanguage"});
        EXPECT_TRUE(TakeSent().empty());
    }
}

// These arguments are rejected before the language is set, so the module is not called and no
// command goes out. The signing rows also show that such a refusal leaves no exit line in the
// trace.
TEST_F(SignApiTest, RefusalsComeBeforeAnythingAndWriteNoExitLine)
{
    const long h = Open();
    const long closed = Closed();
    unsigned char data[32] = {};
    unsigned char sig[256];
    unsigned long len = sizeof sig;
    struct Row {
        const char* what;
        std::function<unsigned long()> call;
        unsigned long result;
    } rows[] = {
        {"handle 0", [&] { return KQAsymSign(0, 5, 2, 0, KQ_LANGUAGE_EN_US, 1, 1, 2, nullptr, 0, data, 32, nullptr, 0, sig, &len); },
         KC_RV_ARGUMENTS_BAD},
        {"closed handle", [&] { return KQAsymSign(closed, 5, 2, 0, KQ_LANGUAGE_EN_US, 1, 1, 2, nullptr, 0, data, 32, nullptr, 0, sig, &len); },
         KC_RV_DEVICE_REMOVED},
        {"no length", [&] { return KQAsymSign(h, 5, 2, 0, KQ_LANGUAGE_EN_US, 1, 1, 2, nullptr, 0, data, 32, nullptr, 0, sig, nullptr); },
         KC_RV_ARGUMENTS_BAD},
        {"RSA with input kind 3", [&] { return KQAsymSign(h, 5, 2, 0, KQ_LANGUAGE_EN_US, 1, 1, 3, nullptr, 0, data, 32, nullptr, 0, sig, &len); },
         KC_RV_ARGUMENTS_BAD},
        {"RSA-4096 with input kind 7", [&] { return KQAsymSign(h, 5, 4, 0, KQ_LANGUAGE_EN_US, 1, 1, 7, nullptr, 0, data, 32, nullptr, 0, sig, &len); },
         KC_RV_ARGUMENTS_BAD},
        {"verify: RSA with input kind 3", [&] { return KQAsymVerify(h, 5, 2, 0x2F01, 3, data, 32, sig); },
         KC_RV_ARGUMENTS_BAD},
        {"verify: no signature", [&] { return KQAsymVerify(h, 5, 2, 0x2F01, 0, data, 32, nullptr); },
         KC_RV_ARGUMENTS_BAD},
        {"verify: closed handle", [&] { return KQAsymVerify(closed, 5, 2, 0x2F01, 0, data, 32, sig); },
         KC_RV_DEVICE_REMOVED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        g_steps.clear();
        LoggedLines().clear();
        // The length is both input and output, so it is restored before each row.
        len = sizeof sig;
        EXPECT_EQ(row.call(), row.result);
        // Empty means that even SetLanguage did not run, unlike in the size query test, where it
        // is the one step recorded.
        EXPECT_TRUE(g_steps.empty());
        EXPECT_TRUE(Lines("Exit  KQAsymSign").empty());
        EXPECT_TRUE(TakeSent().empty());
    }
    // Any other kind of input of an SM2 key is the module's to judge.
    len = sizeof sig;
    // The refusal is scripted into the module to show who gives it: algorithm 10 with input kind 3
    // passes the token manager's own check and fails only in the size query.
    g_script.sizeAnswer = KC_RV_ARGUMENTS_BAD;
    EXPECT_EQ(KQAsymSign(h, 8, 10, 0, KQ_LANGUAGE_EN_US, 1, 2, 3, nullptr, 0, data, 32, nullptr, 0, sig, &len),
              KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(SlotsOf(g_steps), (std::vector<std::string>{"SetLanguage", "PrepareSize"}));
}

// --- Failures and bounds ---------------------------------------------------------------

TEST_F(SignApiTest, FailuresStopTheRoadAndAreMapped)
{
    // Each row breaks the road at one point. The expected slots end at the failing step, or before
    // the slot that was taken away, which shows that nothing later is tried.
    const long h = Open();
    struct Row {
        const char* what;
        std::function<void()> arrange;
        unsigned int usage;
        // Card statuses are translated, as 0x63C2 to KC_RV_PIN_INCORRECT and 0x6983 to
        // KC_RV_PIN_LOCKED, while results such as KC_RV_CANCEL or 0x90006A80 come through
        // unchanged.
        unsigned long result;
        std::vector<std::string> slots;
    } rows[] = {
        {"the size query fails", [] { g_script.sizeAnswer = 0x6982; }, 1, KC_RV_SW_6982,
         {"SetLanguage", "PrepareSize"}},
        {"the PIN dialog cancelled", [] { g_script.prepareAnswer = KC_RV_CANCEL; }, 1, KC_RV_CANCEL,
         {"SetLanguage", "PrepareSize", "Prepare"}},
        {"a wrong PIN", [] { g_script.prepareAnswer = 0x63C2; }, 1, KC_RV_PIN_INCORRECT,
         {"SetLanguage", "PrepareSize", "Prepare"}},
        {"a locked PIN", [] { g_script.prepareAnswer = 0x6983; }, 1, KC_RV_PIN_LOCKED,
         {"SetLanguage", "PrepareSize", "Prepare"}},
        {"the key refuses the signature", [] { g_script.signAnswer = 0x6982; }, 1, KC_RV_SW_6982,
         {"SetLanguage", "PrepareSize", "Prepare", "RSASign"}},
        {"the trade is refused",
         [] { g_script.trade = 1; g_script.tradeAnswer = 0x90006A80; }, 1, 0x90006A80,
         {"SetLanguage", "PrepareSize", "Prepare", "ProcTrade"}},
        {"the owner does not confirm",
         [] { g_script.trade = 1; g_script.fetchAnswer = KC_RV_KEY_TIMEOUT; }, 1, KC_RV_KEY_TIMEOUT,
         {"SetLanguage", "PrepareSize", "Prepare", "ProcTrade", "GetTradeSignature"}},
        {"device key: a locked PIN", [] { g_script.pinAnswer = 0x6983; }, 4, KC_RV_PIN_LOCKED,
         {"SetLanguage", "SetLanguage", "VerifyPIN"}},
        {"no preparation slot",
         [] { g_ExternDevRefFunction[0].AsymSign_Prepare = nullptr; }, 1, KC_RV_NOT_SUPPORTED,
         {"SetLanguage"}},
        {"no RSA signing slot",
         [] { g_ExternDevRefFunction[0].SCardRSASign = nullptr; }, 1, KC_RV_NOT_SUPPORTED,
         {"SetLanguage", "PrepareSize", "Prepare"}},
        {"no trade slot",
         [] { g_script.trade = 1; g_ExternDevRefFunction[0].AsymSign_ProcTrade = nullptr; }, 1,
         KC_RV_NOT_SUPPORTED, {"SetLanguage", "PrepareSize", "Prepare"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The order matters: the script is reset, then the slots that an earlier row may have set
        // to null are restored, and only then does the row arrange its own failure.
        g_script = Script{};
        ScriptedRow(g_ExternDevRefFunction[0]);
        row.arrange();
        g_steps.clear();
        LoggedLines().clear();
        SignCall c;
        c.usage = row.usage;
        const Signed s = Sign(h, c);
        EXPECT_EQ(s.ret, row.result);
        EXPECT_EQ(SlotsOf(g_steps), row.slots);
        // Neither of the two signing instructions, 0x9D for the device key and 0x42 for SM2, may
        // have been sent after a failure.
        for (const std::string& apdu : TakeSent())
            EXPECT_TRUE(apdu.rfind("809D", 0) != 0 && apdu.rfind("8042", 0) != 0) << apdu;
        EXPECT_EQ(s.out[0], 0xEE) << "nothing written";
        const auto exits = Lines("Exit  KQAsymSign");
        // Once the language has been set, a failing call still ends with exactly one exit line.
        ASSERT_EQ(exits.size(), 1u);
        char ret[16];
        std::snprintf(ret, sizeof ret, "0x%lx", row.result);
        // A failed size query ends with the short exit line.
        const std::string shortLine = "Exit  KQAsymSign hDev=" + Hex(h) + ",dwRet=" + ret;
        // The signature is empty, but the length is still 0x200, the 512 bytes of room the caller
        // gave, because a failure does not change it.
        const std::string fullLine = "Exit  KQAsymSign hDev=" + Hex(h) +
                                     ",pbSignature=,*pdwSignatureLen=0x200,dwRet=" + ret;
        // Two slots or fewer means that the road ended at the size query or for want of a
        // preparation slot. Later failures, the device key's PIN among them with three slots,
        // write the full line.
        EXPECT_EQ(exits[0], row.slots.size() <= 2 ? shortLine : fullLine);
    }
}

// The limit is the signature length of the algorithm and not the caller's room: 129 bytes would
// fit into the 512 given, yet RSA-1024 allows only 128. An overlong signature is a device error,
// an overlong preparation a failed function.
TEST_F(SignApiTest, AnAnswerLongerThanTheSignatureIsRefusedNotCopied)
{
    const long h = Open();
    struct Row {
        const char* what;
        std::function<void()> arrange;
        SignCall call;
        unsigned long result;
    } rows[] = {
        {"RSA-1024 slot 25 answers 129 bytes", [] { g_script.signature = Bytes(129, 0x5C); }, {},
         KC_RV_DEVICE_ERROR},
        {"a trade signature of 129 bytes for RSA-1024",
         [] { g_script.trade = 1; g_script.signature = Bytes(129, 0x5C); }, {}, KC_RV_DEVICE_ERROR},
        {"SM2: the key answers 65 bytes",
         [this] { Answer(0x42, Bytes(65, 0x65) + fromHex("9000")); g_script.prepared = Bytes(32, 3); },
         [] { SignCall c; c.alg = KQA_ASYM_SM2; c.hash = KQA_HASH_SM3; return c; }(), KC_RV_DEVICE_ERROR},
        {"device key RSA-1024: the key answers 129 bytes",
         [this] { Answer(0x9D, Bytes(129, 0x9D) + fromHex("9000")); },
         [] { SignCall c; c.usage = 4; return c; }(), KC_RV_DEVICE_ERROR},
        {"a preparation longer than the buffer it was given",
         [] { g_script.extraPrepared = 1; }, {}, KC_RV_FUNCTION_FAILED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        g_script = Script{};
        // Two rows install an interceptor, which must not answer for the row after them.
        service.intercept = nullptr;
        row.arrange();
        const Signed s = Sign(h, row.call);
        EXPECT_EQ(s.ret, row.result);
        // Compares the whole buffer with its filling, guard bytes included, so even a partial copy
        // would be noticed.
        EXPECT_EQ(s.out, Bytes(row.call.room + 8, 0xEE)) << "the caller's buffer untouched";
    }
}

// Uses a trade, because that road writes the lines of its two steps between those of the call
// itself. The expected strings are complete, so a change in the spelling or spacing of a trace
// line fails here.
TEST_F(SignApiTest, TraceLinesOfASignature)
{
    const long h = Open();
    g_script.trade = 1;
    g_script.prepared = Bytes(3, 0x77);
    // Two bytes keep the expected line short. They also show that an answer shorter than the 128
    // bytes of RSA-1024 is accepted and its own length returned.
    g_script.signature = Bytes(2, 0xAB);
    SignCall c;
    c.data = Bytes(2, 0xDA);
    c.tips = "pay";
    ASSERT_EQ(Sign(h, c).ret, KC_RV_OK);
    const std::string hd = Hex(h);
    EXPECT_EQ(Lines("Enter KQAsymSign"),
              std::vector<std::string>{"Enter KQAsymSign hDev=" + hd +
                                       ",HashAlg=0x5,AsymAlg=0x2,CharSet=0x11,Language=0x2,"
                                       "CertUsage=0x1,dwPriKeyFID=0x2f01,DataType=0x2,"
                                       "pbCachedPubKey=,dwCachedPubKeyLen=0x0,pbData=DADA,"
                                       "dwDataLen=0x2,pbTips=pay,dwTipsLen=0x3"});
    EXPECT_EQ(Lines("Enter AsymSign_ProcTrade"),
              std::vector<std::string>{"Enter AsymSign_ProcTrade hDev=" + hd +
                                       " ,AsymAlg=0x2,dwPriKeyFID=0x2f01,DataType=0x2,"
                                       "pbDataForSign=777777,dwSignatureLen=0x3"});
    EXPECT_EQ(Lines("Exit  AsymSign_ProcTrade"),
              std::vector<std::string>{"Exit  AsymSign_ProcTrade hDev=" + hd + ",dwRet=0x0"});
    // The tips appear as text and again as hex, so "pay" is followed by 706179.
    EXPECT_EQ(Lines("Enter AsymSign_GetTradeSignature"),
              std::vector<std::string>{"Enter AsymSign_GetTradeSignature hDev=" + hd +
                                       ",pbTips=pay(706179),dwTipsLen=0x3"});
    EXPECT_EQ(Lines("Exit  AsymSign_GetTradeSignature"),
              std::vector<std::string>{"Exit  AsymSign_GetTradeSignature hDev=" + hd +
                                       ",dwRet=0x0,pbSignature=ABAB,pdwSignatureLen=0x2"});
    EXPECT_EQ(Lines("Exit  KQAsymSign"),
              std::vector<std::string>{"Exit  KQAsymSign hDev=" + hd +
                                       ",pbSignature=ABAB,*pdwSignatureLen=0x2,dwRet=0x0"});
    // Absent tips are "NULL".
    LoggedLines().clear();
    // Switches back to the plain RSA road with a full signature. The log was cleared first, so
    // that exactly one enter line is found below.
    g_script.trade = 0;
    g_script.signature = Bytes(128, 1);
    c.tips = nullptr;
    ASSERT_EQ(Sign(h, c).ret, KC_RV_OK);
    ASSERT_EQ(Lines("Enter KQAsymSign").size(), 1u);
    EXPECT_NE(Lines("Enter KQAsymSign")[0].find(",pbTips=NULL,dwTipsLen=0x0"), std::string::npos);
}

// --- The steps on their own ------------------------------------------------------------

TEST_F(SignApiTest, StepsCheckTheHandleAndPassThePin)
{
    const long h = Open();
    Bytes pin = {'1', '2', '3', '4', '5', '6'};
    Bytes data(32, 1);
    Bytes out(600);
    unsigned long len = 0;
    short trade = 0;
    // A null output makes this the size query, and the 128 is the length of the scripted block.
    // The PIN is given as plain bytes here and reaches the slot in a protected holder.
    EXPECT_EQ(AsymSign_Prepare(h, 5, 2, 0, 2, 1, 0x2F01, pin.data(), 6, 2, nullptr, 0, data.data(),
                               32, nullptr, &len, &trade),
              KC_RV_OK);
    EXPECT_EQ(len, 128UL);
    // A single step: the language is set by KQAsymSign, not by the preparation called on its own.
    ASSERT_EQ(g_steps.size(), 1u);
    EXPECT_EQ(g_steps[0].data, pin) << "the PIN reaches the module protected, unchanged";
    // The lines about the trade steps are therefore written by KQAsymSign around its calls, and a
    // caller of the steps alone gets none.
    EXPECT_TRUE(Lines("").empty()) << "the steps write no trace lines";

    const long closed = Closed();

    const struct {
        const char* what;
        std::function<unsigned long()> call;
        unsigned long result;
    } rows[] = {
        {"prepare: handle 0", [&] { return AsymSign_Prepare(0, 5, 2, 0, 2, 1, 1, nullptr, 0, 2, nullptr, 0, data.data(), 32, nullptr, &len, &trade); },
         KC_RV_ARGUMENTS_BAD},
        {"prepare: closed", [&] { return AsymSign_Prepare(closed, 5, 2, 0, 2, 1, 1, nullptr, 0, 2, nullptr, 0, data.data(), 32, nullptr, &len, &trade); },
         KC_RV_DEVICE_REMOVED},
        {"prepare: no trade flag", [&] { return AsymSign_Prepare(h, 5, 2, 0, 2, 1, 1, nullptr, 0, 2, nullptr, 0, data.data(), 32, nullptr, &len, nullptr); },
         KC_RV_ARGUMENTS_BAD},
        {"normal: algorithm 5", [&] { len = 600; return AsymSign_ProcNormal(h, 5, 5, 1, data.data(), 32, out.data(), &len); },
         0xC0},
        {"normal: ECC", [&] { len = 600; return AsymSign_ProcNormal(h, 5, KQA_ASYM_ECC256, 1, data.data(), 32, out.data(), &len); },
         KC_RV_NOT_SUPPORTED},
        {"normal: closed", [&] { len = 600; return AsymSign_ProcNormal(closed, 5, 2, 1, data.data(), 32, out.data(), &len); },
         KC_RV_DEVICE_REMOVED},
        {"trade: all ones", [&] { return AsymSign_ProcTrade(-1, 2, 1, data.data(), 32); },
         KC_RV_ARGUMENTS_BAD},
        {"fetch: no buffer", [&] { len = 600; return AsymSign_GetTradeSignature(h, nullptr, 0, nullptr, &len); },
         KC_RV_ARGUMENTS_BAD},
    };
    // Each refusal has to come before the module or the key is reached. The rows that pass a
    // length set it to 600 themselves, the size of the buffer, since another call may have changed
    // it.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        g_steps.clear();
        EXPECT_EQ(row.call(), row.result);
        EXPECT_TRUE(g_steps.empty());
        EXPECT_TRUE(TakeSent().empty());
    }
    // The fetched signature is bounded by the room given.
    len = 127;
    // The scripted signature has 128 bytes. Room for 127 gives a device error, and 128 is just
    // enough.
    EXPECT_EQ(AsymSign_GetTradeSignature(h, nullptr, 0, out.data(), &len), KC_RV_DEVICE_ERROR);
    len = 128;
    EXPECT_EQ(AsymSign_GetTradeSignature(h, nullptr, 0, out.data(), &len), KC_RV_OK);
    EXPECT_EQ(len, 128UL);
}

// --- Against openssl ---------------------------------------------------------------------

TEST_F(SignApiTest, Sm2SignatureOfTheSm2RoadVerifiesWithOpenssl)
{
    // The scripted preparation computes a real digest here and the simulated key signs it, so
    // openssl can judge the result of the whole road.
    const long h = Open();
    const Bytes pub = Sm2KeyPair(h);
    // The module's share, as it does it: Z of the cached point, then SM3.
    Bytes cached = fromHex("04");
    // Builds 04, X and Y in 65 bytes from the key file. X then starts at offset 1 and Y at offset
    // 33, as the digest computation below expects.
    cached.insert(cached.end(), pub.begin() + 2, pub.begin() + 34);
    cached.insert(cached.end(), pub.begin() + 36, pub.end());
    const Bytes message(100, 0x4D);
    // Needed although the preparation is replaced, because the size query still reports this
    // length, and 32 becomes the room of the second call.
    g_script.prepared = Bytes(32, 0);
    g_script.prepare = [&](long, unsigned char* out, unsigned long* len) -> unsigned long {
        unsigned char z[32];
        unsigned long zLen = 0;
        // KQA_SM3ZA returns 1 on success. Any other result makes the preparation fail, so the
        // signature is not attempted with a wrong Z.
        if (KQA_SM3ZA(cached.data() + 1, 32, cached.data() + 33, 32, z, &zLen) != 1)
            return 5;
        Bytes joined(z, z + 32);
        joined.insert(joined.end(), message.begin(), message.end());
        KQA_Hash(KQA_HASH_SM3, joined.data(), static_cast<int>(joined.size()), out);
        *len = 32;
        return 0;
    };
    SignCall c;
    c.alg = KQA_ASYM_SM2;
    c.hash = KQA_HASH_SM3;
    c.fid = 0x0402; // the card key id is the low byte
    c.data = message;
    c.cached = cached;
    c.room = 64;
    const Signed s = Sign(h, c);
    ASSERT_EQ(s.ret, KC_RV_OK);
    ASSERT_EQ(s.len, 64UL);
    // The public key belongs to key pair 2, so acceptance also proves that the low byte of 0x0402
    // chose the signing key.
    EXPECT_TRUE(OpensslVerifiesSm2(pub, Bytes(s.out.begin(), s.out.begin() + 64), message));
}

// Captures what the token manager sends to the device key and lets openssl hash it. If the first
// 32 bytes were not the right Z, the signature made over that hash would not verify for the plain
// message.
TEST_F(SignApiTest, DeviceKeySm2IdentityDigestIsTheOneOpensslUses)
{
    const long h = Open();
    // The simulated key lacks the device key: its key pair 2 stands in,
    // device object 25 answering with its public-key file.
    const Bytes pub = Sm2KeyPair(h);
    std::vector<Bytes> seen;
    service.intercept = [&](const Bytes& cmd, Bytes& out) {
        if (cmd[1] != 0x9D)
            return false;
        seen.push_back(cmd);
        // The signature is 64 zero bytes, enough for the call to succeed. Only the data sent to
        // the key matters here.
        out = cmd[2] == 0x0A ? pub : Bytes(64, 0);
        out.insert(out.end(), {0x90, 0x00});
        return true;
    };
    const Bytes message(48, 0x4E);
    SignCall c;
    c.alg = KQA_ASYM_SM2;
    c.hash = KQA_HASH_SM3;
    c.usage = 4;
    c.data = message;
    ASSERT_EQ(Sign(h, c).ret, KC_RV_OK);
    ASSERT_EQ(seen.size(), 2u);
    const Bytes sent(seen[1].begin() + 7, seen[1].end()); // Z || message, which the key hashes
    service.intercept = nullptr;

    // e = SM3(Z || M) by openssl; the key signs e; openssl checks the
    // signature over M with the identity 1234567812345678.
    Scratch dir;
    WriteFile(dir.file("zm.bin"), sent);
    ASSERT_EQ(Openssl("dgst -sm3 -binary -out " + dir.file("e.bin") + " " + dir.file("zm.bin")), 0);
    Bytes e = ReadFile(dir.file("e.bin"));
    ASSERT_EQ(e.size(), 32u);
    Bytes rs(64);
    unsigned long len = rs.size();
    // Signs with key pair 2, whose public key was given out as the device's. The PIN verified when
    // the pair was made still allows it.
    ASSERT_EQ(SCardSM2Sign(h, 2, KQA_ASYM_SM2, e.data(), 32, rs.data(), &len), 0x9000UL);
    EXPECT_TRUE(OpensslVerifiesSm2(pub, rs, message));
}

// Recovers the padded block from real openssl signatures and has the scripted slot accept that
// block only. A success therefore means that the token manager built the same 128 bytes, for each
// of the five hashes.
TEST_F(SignApiTest, RsaVerificationBlocksAreOpensslsPkcs1Blocks)
{
    const long h = Open();
    Scratch dir;
    const std::string key = dir.file("rsa.pem"), data = dir.file("data.bin");
    // A 1024-bit key gives blocks of 128 bytes, the length the token manager must build for
    // KQA_ASYM_RSA1024.
    ASSERT_EQ(Openssl("genrsa -out " + key + " 1024"), 0);
    Bytes message(77, 0x3C);
    WriteFile(data, message);
    // Never examined, since the scripted slot judges only the block. The call merely refuses a
    // null signature.
    Bytes fakeSig(128, 0x51);

    const struct {
        unsigned int hash;
        const char* name;
    } hashes[] = {{KQA_HASH_MD5, "md5"},       {KQA_HASH_SHA1, "sha1"},     {KQA_HASH_SHA256, "sha256"},
                  {KQA_HASH_SHA384, "sha384"}, {KQA_HASH_SHA512, "sha512"}};
    for (const auto& hr : hashes) {
        SCOPED_TRACE(hr.name);
        // The block openssl signs: recovered from its signature unpadded.
        const std::string sig = dir.file("sig.bin"), em = dir.file("em.bin"), hash = dir.file("h.bin");
        ASSERT_EQ(Openssl("dgst -" + std::string(hr.name) + " -sign " + key + " -out " + sig + " " + data), 0);
        // Without padding handling openssl returns the whole block, padding and digest header
        // included, instead of the bare digest.
        ASSERT_EQ(Openssl("pkeyutl -verifyrecover -inkey " + key +
                          " -pkeyopt rsa_padding_mode:none -in " + sig + " -out " + em),
                  0);
        ASSERT_EQ(Openssl("dgst -" + std::string(hr.name) + " -binary -out " + hash + " " + data), 0);
        const Bytes block = ReadFile(em);
        Bytes digest = ReadFile(hash);
        ASSERT_EQ(block.size(), 128u);
        // The function refers to the block of this pass, so it is replaced in each pass and
        // removed after the loop.
        g_script.verify = [&](const Bytes& b) { return b == block ? 0x9000UL : 5UL; };

        g_steps.clear();
        // Input kind 2 is data the token manager hashes, and kind 1 below is a finished hash. Both
        // have to lead to the same block.
        EXPECT_EQ(KQAsymVerify(h, hr.hash, KQA_ASYM_RSA1024, 0x2F11, 2, message.data(),
                               message.size(), fakeSig.data()),
                  KC_RV_OK) << "the data, hashed here";
        EXPECT_EQ(KQAsymVerify(h, hr.hash, KQA_ASYM_RSA1024, 0x2F11, 1, digest.data(),
                               digest.size(), fakeSig.data()),
                  KC_RV_OK) << "the hash";
        Bytes other = message;
        // One changed bit gives another digest and so another block, which the scripted slot
        // rejects.
        other[0] ^= 1;
        EXPECT_EQ(KQAsymVerify(h, hr.hash, KQA_ASYM_RSA1024, 0x2F11, 2, other.data(), other.size(),
                               fakeSig.data()),
                  KC_RV_GENERAL_ERROR) << "other data: the module's answer";
        ASSERT_EQ(g_steps.size(), 3u);
        EXPECT_EQ(g_steps[0].values, (std::vector<unsigned long>{0x2F11, KQA_ASYM_RSA1024, 128}));
    }
    // A block goes to the key unchanged, whatever it is.
    Bytes raw(128, 0x42);
    g_script.verify = nullptr;
    g_steps.clear();
    // Input kind 0 is a finished block. Of the 128 bytes only 100 are announced, and exactly those
    // arrive, with no padding up to the key size.
    EXPECT_EQ(KQAsymVerify(h, 5, KQA_ASYM_RSA1024, 0x2F11, 0, raw.data(), 100, fakeSig.data()), KC_RV_OK);
    ASSERT_EQ(g_steps.size(), 1u);
    EXPECT_EQ(g_steps[0].data, Bytes(100, 0x42));
    // Refusals and the algorithms without a verification here.
    Bytes longHash(513, 1);
    g_steps.clear();
    // A hash of 513 bytes is refused before the module is called, so the step list stays empty.
    EXPECT_EQ(KQAsymVerify(h, 5, 2, 0x2F11, 1, longHash.data(), 513, fakeSig.data()), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(KQAsymVerify(h, 5, KQA_ASYM_ECC256, 0x2F11, 0, raw.data(), 32, fakeSig.data()),
              KC_RV_NOT_SUPPORTED);
    // The unknown algorithm 5 gives a general error here, whereas the size query of a signature
    // answers 0xC0 for it.
    EXPECT_EQ(KQAsymVerify(h, 5, 5, 0x2F11, 0, raw.data(), 32, fakeSig.data()), KC_RV_GENERAL_ERROR);
    EXPECT_TRUE(g_steps.empty());
    EXPECT_TRUE(TakeSent().empty());
}

// The digest is taken from the command sent to the key, signed by the key and checked by openssl.
// After that the key's own verdicts are tested, for data and for a ready digest.
TEST_F(SignApiTest, Sm2VerificationHashesWithTheKeysIdentityDigest)
{
    const long h = Open();
    const Bytes pub = Sm2KeyPair(h);
    const Bytes message(90, 0x6D);
    Bytes noSig(64, 0);

    // The digest the token manager hands the key for the data...
    std::vector<Bytes> seen;
    // The answer is a refusal, since the zero signature is only there to make the command go out
    // and be captured.
    Answer(0x48, fromHex("6300"), &seen);
    LoggedLines().clear();
    // The status 6300 comes back as 0x90006300, the card status with 0x90000000 added.
    EXPECT_EQ(KQAsymVerify(h, KQA_HASH_SM3, KQA_ASYM_SM2, 0x0003, 2, const_cast<uint8_t*>(message.data()),
                           message.size(), noSig.data()),
              0x90006300UL);
    service.intercept = nullptr;
    ASSERT_EQ(seen.size(), 1u);
    // The fourth byte, 03, is the low byte of the file id. The last one, 0x20, announces the 32
    // bytes of digest, which therefore lie at offsets 6 to 37.
    EXPECT_EQ(toHex(Bytes(seen[0].begin(), seen[0].begin() + 6)), "804800036220");
    Bytes e(seen[0].begin() + 6, seen[0].begin() + 38);
    EXPECT_EQ(Lines("Exit  KQAsymVerify"),
              std::vector<std::string>{"Exit  KQAsymVerify hDev=" + Hex(h) + ",dwRet=0x90006300"});
    EXPECT_EQ(Lines("Enter KQAsymVerify")[0],
              "Enter KQAsymVerify hDev=" + Hex(h) + ",HashAlg=0x8,AsymAlg=0xa,dwPubKeyFID=0x3,"
              "DataType=0x2,pbData=" + toHex(message) + ",dwDataLen=0x5a");

    // ...signed by the key: openssl accepts it for the data, so the digest
    // was SM3(Z || M).
    Bytes rs(64);
    unsigned long len = rs.size();
    // The private key is addressed by key id 2, its public key by file 0003, so the two numbers
    // differ for one pair.
    ASSERT_EQ(SCardSM2Sign(h, 2, KQA_ASYM_SM2, e.data(), 32, rs.data(), &len), 0x9000UL);
    EXPECT_TRUE(OpensslVerifiesSm2(pub, rs, message));

    // The key's verdicts: good and bad, for the data and for the digest.
    Bytes bad = rs;
    // Byte 5 lies in r, the first half. One changed bit has to turn the key's verdict around.
    bad[5] ^= 1;
    Bytes data = message;
    EXPECT_EQ(KQAsymVerify(h, KQA_HASH_SM3, KQA_ASYM_SM2, 0x0003, 2, data.data(), data.size(), rs.data()),
              KC_RV_OK);
    EXPECT_EQ(KQAsymVerify(h, KQA_HASH_SM3, KQA_ASYM_SM2, 0x0003, 2, data.data(), data.size(), bad.data()),
              0x90006300UL);
    // Input kind 0 takes the 32 bytes as the finished digest, so no Z is added and the signature
    // made over it is accepted.
    EXPECT_EQ(KQAsymVerify(h, KQA_HASH_SM3, KQA_ASYM_SM2, 0x0003, 0, e.data(), 32, rs.data()), KC_RV_OK);
    EXPECT_EQ(KQAsymVerify(h, KQA_HASH_SM3, KQA_ASYM_SM2, 0x0003, 0, e.data(), 32, bad.data()),
              0x90006300UL);
    // File id 0: the data is the digest, key id 0.
    TakeSent();
    // The result is left unchecked, because only the command matters here: one command, whose
    // fourth byte is key id 0.
    KQAsymVerify(h, KQA_HASH_SM3, KQA_ASYM_SM2, 0, 2, e.data(), 32, rs.data());
    const auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].substr(0, 8), "80480000");
    // A hash, or a digest that is not 32 bytes: 7, nothing sent.
    EXPECT_EQ(KQAsymVerify(h, KQA_HASH_SM3, KQA_ASYM_SM2, 0x0003, 1, e.data(), 32, rs.data()),
              KC_RV_ARGUMENTS_BAD);
    // 31 bytes cannot be an SM3 digest. The check comes before the key is asked, as the empty
    // command list below confirms.
    EXPECT_EQ(KQAsymVerify(h, KQA_HASH_SM3, KQA_ASYM_SM2, 0x0003, 0, e.data(), 31, rs.data()),
              KC_RV_ARGUMENTS_BAD);
    EXPECT_TRUE(TakeSent().empty());
}

} // namespace
} // namespace kctest
