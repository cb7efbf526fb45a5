// The token API's asymmetric, session and symmetric key families on
// simulated keys, with the module's device slots replaced by recording
// ones: the dispatch by algorithm id, the argument checks, the result
// mapping, and that no plain text, key or session key reaches the log.
#include "tests/keycore/DeviceLayerFixture.h"

#include "common/algfun.h"
#include "keycore/ResultCodes.h"
#include "keycore/keycore.h"

#include <cstring>
#include <functional>

namespace kctest {
namespace {

// --- Recording device slots ----------------------------------------------------------

struct SeenCall {
    std::string slot;
    std::vector<unsigned long> values;  ///< numbers and pointers, in argument order
    int transactionDepth = 0;

    // Compares the slot and its arguments only. Expected calls are written without a depth and so
    // hold 0, while recorded ones hold 1 inside a transaction; RunRows checks the depth on its
    // own.
    bool operator==(const SeenCall& o) const { return slot == o.slot && values == o.values; }
};

std::ostream& operator<<(std::ostream& os, const SeenCall& c)
{
    os << c.slot << "(";
    for (unsigned long v : c.values)
        os << std::hex << "0x" << v << ",";
    return os << ")";
}

// Calls in the order they arrive. A test that checks the list outside RunRows has to clear it
// itself first.
std::vector<SeenCall> g_seen;
// The status word that every recording slot returns. 0x9000 stands for success, and a test sets
// another value to see how the API maps a failure.
unsigned long g_answer = 0x9000;
/// What the decrypting slots write as plain text.
const Bytes kPlain = fromHex("5EC12E75EC12E75EC12E75EC12E7AB01");

// Each recording slot ends here. The depth is read at the moment of the call, which shows whether
// the API had a transaction open; a SimService must be current by then.
unsigned long Seen(const char* slot, std::vector<unsigned long> values)
{
    g_seen.push_back({slot, std::move(values), SimService::current->transactionDepth});
    return g_answer;
}

// Makes a pointer comparable as a number. A match in the rows proves that the API handed the
// caller's own buffer to the slot, not a copy.
unsigned long P(const void* p)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

unsigned long A(KQA_AsymAID a)
{
    return static_cast<unsigned long>(a);
}

// The first argument is unnamed here and in the other slots, so it is not recorded and the rows do
// not check it.
unsigned long ImportRsa(long, SymmKeyID s, KQA_SymmAID a, unsigned char k, AsymKeyImportType t,
                        unsigned char* d, unsigned long n, ImportDataType dt)
{
    return Seen("ImportRSAKeys", {s, static_cast<unsigned long>(a), k, t, P(d), n, dt});
}
unsigned long ImportRsaClear(long, unsigned char k, AsymKeyImportType t, unsigned char* d,
                             unsigned long n)
{
    return Seen("ImportRSAKeysNoSymmParam", {k, t, P(d), n});
}
unsigned long ImportSm2(long, SymmKeyID s, KQA_SymmAID a, unsigned char k, AsymKeyImportType t,
                        unsigned char* d, unsigned long n, ImportDataType dt)
{
    return Seen("ImportSM2Keys", {s, static_cast<unsigned long>(a), k, t, P(d), n, dt});
}
unsigned long ImportSm2Clear(long, unsigned char k, AsymKeyImportType t, unsigned char* d,
                             unsigned long n)
{
    return Seen("ImportSM2KeysNoSymmParam", {k, t, P(d), n});
}
unsigned long ImportSession(long, SymmKeyID s, KQA_AsymAID a, unsigned char k, unsigned char* d,
                            unsigned long n)
{
    return Seen("ImportSessionKey", {s, A(a), k, P(d), n});
}
unsigned long GenRsa(long, unsigned long f, KQA_AsymAID a, UsageOfKeyPair u, unsigned char* p,
                     unsigned long* n, short ui)
{
    // The cast on ui is needed because a braced list rejects the implicit narrowing from short to
    // unsigned long.
    return Seen("GenerateRSAKey", {f, A(a), u, P(p), P(n), static_cast<unsigned long>(ui)});
}
unsigned long GenSm2(long, unsigned char k, KQA_AsymAID a, UsageOfKeyPair u, unsigned char* p,
                     unsigned long* n, short ui)
{
    // Hands out a four-byte public key if the caller has room, whatever status g_answer then
    // gives. KeyGenerationByAlgorithm looks for these bytes in the exit line as 0020ABCD.
    if (p != nullptr && n != nullptr && *n >= 4) {
        std::memcpy(p, "\x00\x20\xAB\xCD", 4);
        *n = 4;
    }
    return Seen("GenerateSM2Key", {k, A(a), u, P(p), P(n), static_cast<unsigned long>(ui)});
}
unsigned long WritePlain(unsigned char* o, unsigned long* on)
{
    if (o != nullptr && on != nullptr && *on >= kPlain.size()) {
        std::memcpy(o, kPlain.data(), kPlain.size());
        *on = kPlain.size();
    }
    return 0;
}
unsigned long RsaDec(long, unsigned long f, KQA_AsymAID a, unsigned char* i, unsigned long n,
                     unsigned char* o, unsigned long* on)
{
    // The plain text goes out before the status is returned, so the buffer is filled even when
    // g_answer is a failure.
    WritePlain(o, on);
    return Seen("RSADec", {f, A(a), P(i), n, P(o), P(on)});
}
unsigned long RsaEnc(long, unsigned long f, KQA_AsymAID a, unsigned char* i, unsigned long n,
                     unsigned char* o, unsigned long* on)
{
    return Seen("RSAEnc", {f, A(a), P(i), n, P(o), P(on)});
}
unsigned long Sm2Enc(long, unsigned char k, unsigned char* i, unsigned long n, unsigned char* o,
                     unsigned long* on)
{
    return Seen("SM2PubKeyEnc", {k, P(i), n, P(o), P(on)});
}
unsigned long Sm2Dec(long, unsigned char k, unsigned char* i, unsigned long n, unsigned char* o,
                     unsigned long* on)
{
    WritePlain(o, on);
    return Seen("SM2PriKeyDec", {k, P(i), n, P(o), P(on)});
}
unsigned long Prepare(long, KQA_AsymAID a, UsageOfKeyPair u, unsigned long param)
{
    return Seen("GenerateKeyPair_Prepare", {A(a), u, param});
}

// Replaces twelve entries and leaves the rest of the row alone. Calls that do not go through one
// of them can still send commands to the simulated key, which tests read with TakeSent.
void RecordingRow(DevRefFunctionTable& row)
{
    row.SCardImportRSAKeys = ImportRsa;
    row.SCardImportRSAKeysNoSymmParam = ImportRsaClear;
    row.SCardImportSM2Keys = ImportSm2;
    row.SCardImportSM2KeysNoSymmParam = ImportSm2Clear;
    row.SCardImportSessionKey = ImportSession;
    row.SCardGenerateRSAKey = GenRsa;
    row.SCardGenerateSM2Key = GenSm2;
    row.SCardRSADec = RsaDec;
    row.SCardRSAEnc = RsaEnc;
    row.SCardSM2PubKeyEnc = Sm2Enc;
    row.SCardSM2PriKeyDec = Sm2Dec;
    row.SCardGenerateKeyPair_Prepare = Prepare;
}

/// The entry and exit lines of @p function, without the tag.
std::vector<std::string> LinesOf(const std::string& function)
{
    std::vector<std::string> out;
    for (const std::string& line : LoggedLines()) {
        if (line.rfind("KeyCore|", 0) != 0)
            continue;
        const std::string text = line.substr(std::strlen("KeyCore|"));
        // The space after the name keeps out functions whose names merely begin the same:
        // KQAsymImportKey does not pick up lines of KQAsymImportKeyNoSymmParam. Exit is followed
        // by two spaces, which lines it up with Enter.
        if (text.rfind("Enter " + function + " ", 0) == 0 ||
            text.rfind("Exit  " + function + " ", 0) == 0)
            out.push_back(text);
    }
    return out;
}

std::string Hex(long value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(value));
    return buf;
}

class KeyApiTest : public DeviceLayerTest
{
protected:
    void SetUp() override
    {
        DeviceLayerTest::SetUp();
        g_seen.clear();
        g_answer = 0x9000;
        // Comes after the base set-up, so that nothing done to the table there can overwrite the
        // recording entries.
        RecordingRow(g_ExternDevRefFunction[0]);
    }

    void TearDown() override
    {
        // Cleared before the handles are closed: an interceptor can hold references to locals of
        // the test body, which are gone by now, and closing may send commands.
        service.intercept = nullptr;
        for (long hDev : opened)
            NDClose(hDev);
        DeviceLayerTest::TearDown();
    }

    // Forgets the log lines and commands of the opening itself, so a test sees only what its own
    // calls cause.
    long Open()
    {
        const long hDev = OpenKey();
        opened.push_back(hDev);
        LoggedLines().clear();
        TakeSent();
        return hDev;
    }

    // Gives a handle that was valid once, for the paths that tell a closed device from a bad
    // argument. It is not put into opened, as TearDown would close it a second time.
    long Closed()
    {
        const long hDev = OpenKey();
        EXPECT_EQ(NDClose(hDev), KC_RV_OK);
        return hDev;
    }

    /// No line of the log holds @p secret (as hex).
    void ExpectNotLogged(const Bytes& secret)
    {
        const std::string hex = toHex(secret);
        for (const std::string& line : LoggedLines())
            EXPECT_EQ(line.find(hex), std::string::npos) << line;
    }

    std::vector<long> opened;
};

using Call = std::function<unsigned long()>;

// Each row: a call, the slot it must reach with which arguments (none: it
// must reach no slot), and its result for the slot's answer 0x6A82.
struct DispatchRow {
    const char* what;
    Call call;
    std::vector<SeenCall> expected;
    unsigned long result;
};

// The slots answer with the failure 0x6A82 while the rows run. A result of KC_RV_SW_6A82 then
// shows that the slot's status came back mapped, and cannot be confused with a refusal by the API
// itself such as KC_RV_ARGUMENTS_BAD.
void RunRows(const std::vector<DispatchRow>& rows)
{
    for (const DispatchRow& row : rows) {
        SCOPED_TRACE(row.what);
        g_seen.clear();
        g_answer = 0x6A82;
        EXPECT_EQ(row.call(), row.result);
        EXPECT_EQ(g_seen, row.expected);
        for (const SeenCall& c : g_seen)
            EXPECT_EQ(c.transactionDepth, 1) << "inside the call's transaction";
        g_answer = 0x9000;
    }
}

// --- Dispatch by algorithm id -----------------------------------------------------------

TEST_F(KeyApiTest, KeyGenerationByAlgorithm)
{
    const long h = Open();
    unsigned char pub[300] = {};
    unsigned long len = sizeof pub;
    const unsigned long L = P(&len), B = P(pub);
    // The algorithm, file id and flag are copied, as they are parameters of gen and gone when the
    // row runs. The buffer and its length are captured by reference, because copies would have
    // other addresses than B and L.
    const auto gen = [&](unsigned int alg, unsigned long fid, short ui) {
        return [=, &pub, &len] { return KQAsymGenerateKeyPair(h, alg, 1, fid, pub, &len, ui); };
    };
    // RSA gets the file id whole and the UI flag as given. SM2 gets only the low byte as key id,
    // so 0x0302 becomes 2, and with file id 0 the flag 1 arrives as 0. The ECC ids 6 to 8 come
    // back as not supported, while 1, 5 and 11 are bad arguments.
    RunRows({
        {"RSA 1024", gen(2, 0x2F02, 1), {{"GenerateRSAKey", {0x2F02, 2, 1, B, L, 1}}}, KC_RV_SW_6A82},
        {"RSA 4096", gen(4, 0x2F03, 0), {{"GenerateRSAKey", {0x2F03, 4, 1, B, L, 0}}}, KC_RV_SW_6A82},
        {"SM2 key id 2", gen(10, 0x0302, 1), {{"GenerateSM2Key", {2, 10, 1, B, L, 1}}}, KC_RV_SW_6A82},
        {"SM2 temporary, no UI", gen(10, 0, 1), {{"GenerateSM2Key", {0, 10, 1, B, L, 0}}}, KC_RV_SW_6A82},
        {"ECC", gen(6, 2, 1), {}, KC_RV_NOT_SUPPORTED},
        {"ECC 384", gen(7, 2, 1), {}, KC_RV_NOT_SUPPORTED},
        {"ECC 521", gen(8, 2, 1), {}, KC_RV_NOT_SUPPORTED},
        {"unknown 1", gen(1, 2, 1), {}, KC_RV_ARGUMENTS_BAD},
        {"unknown 5", gen(5, 2, 1), {}, KC_RV_ARGUMENTS_BAD},
        {"unknown 11", gen(11, 2, 1), {}, KC_RV_ARGUMENTS_BAD},
    });
    // The public key reaches the exit line, and the SM2 status its own line.
    LoggedLines().clear();
    // GenSm2 set len to 4 in the rows above, so the full room is restored first.
    len = sizeof pub;
    EXPECT_EQ(KQAsymGenerateKeyPair(h, 10, 1, 2, pub, &len, 0), KC_RV_OK);
    EXPECT_EQ(LinesOf("KQAsymGenerateKeyPair").back(),
              "Exit  KQAsymGenerateKeyPair hDev=" + Hex(h) + ",pbPubKey=0020ABCD,*pdwPubKeyLen=0x4,dwRet=0x0");
    // Searched in the raw log because LinesOf would miss it: this line has one space after Exit
    // and a comma after the name.
    bool statusLine = false;
    for (const std::string& line : LoggedLines())
        statusLine |= line == "KeyCore|Exit SCardGenerateSM2Key, dwStatus=0x9000";
    EXPECT_TRUE(statusLine);
}

TEST_F(KeyApiTest, EncryptionAndDecryptionByAlgorithm)
{
    const long h = Open();
    unsigned char in[16] = {1}, out[256] = {};
    unsigned long len = sizeof out;
    const unsigned long I = P(in), O = P(out), L = P(&len);
    const auto enc = [&](unsigned int alg, unsigned long fid) {
        return [=, &in, &out, &len] { return KQAsymEncrypt(h, alg, fid, in, 16, out, &len); };
    };
    const auto dec = [&](unsigned int alg, unsigned long fid) {
        return [=, &in, &out, &len] { return KQAsymDecrypt(h, alg, fid, in, 16, out, &len); };
    };
    // The RSA slots receive the algorithm and the whole file id. The SM2 slots take no algorithm,
    // and their key id is the low byte: 0x0305 becomes 5 and 0x0306 becomes 6.
    std::vector<DispatchRow> rows = {
        {"enc RSA 1024", enc(2, 0x2F11), {{"RSAEnc", {0x2F11, 2, I, 16, O, L}}}, KC_RV_SW_6A82},
        {"enc RSA 2048", enc(3, 0x2F12), {{"RSAEnc", {0x2F12, 3, I, 16, O, L}}}, KC_RV_SW_6A82},
        {"enc SM2", enc(10, 0x0305), {{"SM2PubKeyEnc", {5, I, 16, O, L}}}, KC_RV_SW_6A82},
        {"dec RSA 1024", dec(2, 0x2F11), {{"RSADec", {0x2F11, 2, I, 16, O, L}}}, KC_RV_SW_6A82},
        {"dec RSA 2048", dec(3, 0x2F12), {{"RSADec", {0x2F12, 3, I, 16, O, L}}}, KC_RV_SW_6A82},
        {"dec SM2", dec(10, 0x0306), {{"SM2PriKeyDec", {6, I, 16, O, L}}}, KC_RV_SW_6A82},
    };
    // RSA 4096, the ECC ids (7 included) and unknown ids: 7, nothing reached.
    for (unsigned int alg : {0u, 4u, 6u, 7u, 8u, 9u, 11u}) {
        // Key generation differs: there 4 is accepted, and 6, 7 and 8 give KC_RV_NOT_SUPPORTED.
        rows.push_back({"enc refused", enc(alg, 2), {}, KC_RV_ARGUMENTS_BAD});
        rows.push_back({"dec refused", dec(alg, 2), {}, KC_RV_ARGUMENTS_BAD});
    }
    RunRows(rows);
    // The slots answer 0x9000 again, so a missed argument check would show as a success. A zero
    // handle counts as a bad argument, a closed one as a removed device.
    EXPECT_EQ(KQAsymEncrypt(h, 10, 5, nullptr, 16, out, &len), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(KQAsymDecrypt(h, 10, 5, in, 16, out, nullptr), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(KQAsymDecrypt(0, 10, 5, in, 16, out, &len), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(KQAsymDecrypt(Closed(), 10, 5, in, 16, out, &len), KC_RV_DEVICE_REMOVED);

    // A module without the slot; a success maps to 0 and keeps the plain
    // text out of the log.
    g_ExternDevRefFunction[0].SCardSM2PriKeyDec = nullptr;
    EXPECT_EQ(KQAsymDecrypt(h, 10, 5, in, 16, out, &len), KC_RV_NOT_SUPPORTED);
    g_ExternDevRefFunction[0].SCardSM2PriKeyDec = Sm2Dec;
    LoggedLines().clear();
    len = sizeof out;
    EXPECT_EQ(KQAsymDecrypt(h, 3, 0x2F12, in, 16, out, &len), KC_RV_OK);
    EXPECT_EQ(Bytes(out, out + len), kPlain);
    len = sizeof out;
    EXPECT_EQ(KQAsymDecrypt(h, 10, 5, in, 16, out, &len), KC_RV_OK);
    // Two calls with one entry and one exit line each. The count also ensures that the search for
    // the plain text below has lines to look at.
    EXPECT_EQ(LinesOf("KQAsymDecrypt").size(), 4u);
    ExpectNotLogged(kPlain);
}

TEST_F(KeyApiTest, KeyImportsByAlgorithm)
{
    const long h = Open();
    Bytes key = fromHex("D1D2D3D4D5D6D7D8D9DADBDCDDDEDFE0C1C2C3");
    unsigned char* k = key.data();
    const unsigned long K = P(k), n = key.size();
    // The low byte of the file id becomes the key id: 0x2F07 gives 7 and 0x030A gives 10. The
    // calls run while this scope is alive, so capturing everything by reference is enough here.
    RunRows({
        {"clear RSA", [&] { return KQAsymImportKeyNoSymmParam(h, 2, 0x2F07, 1, k, n); },
         {{"ImportRSAKeysNoSymmParam", {7, 1, K, n}}}, KC_RV_SW_6A82},
        {"clear SM2", [&] { return KQAsymImportKeyNoSymmParam(h, 10, 0x0308, 2, k, n); },
         {{"ImportSM2KeysNoSymmParam", {8, 2, K, n}}}, KC_RV_SW_6A82},
        {"clear id 1", [&] { return KQAsymImportKeyNoSymmParam(h, 1, 7, 1, k, n); }, {}, KC_RV_ARGUMENTS_BAD},
        {"clear id 4", [&] { return KQAsymImportKeyNoSymmParam(h, 4, 7, 1, k, n); }, {}, KC_RV_ARGUMENTS_BAD},
        {"clear no data", [&] { return KQAsymImportKeyNoSymmParam(h, 2, 7, 1, nullptr, n); }, {},
         KC_RV_ARGUMENTS_BAD},
        {"wrapped RSA", [&] { return KQAsymImportKey(h, 1, 3, 208, 0x2F09, 1, k, n, 2); },
         {{"ImportRSAKeys", {1, 208, 9, 1, K, n, 2}}}, KC_RV_SW_6A82},
        {"wrapped SM2", [&] { return KQAsymImportKey(h, 0, 10, 203, 0x030A, 2, k, n, 1); },
         {{"ImportSM2Keys", {0, 203, 10, 2, K, n, 1}}}, KC_RV_SW_6A82},
        {"wrapped id 0", [&] { return KQAsymImportKey(h, 0, 0, 203, 7, 2, k, n, 1); }, {}, KC_RV_ARGUMENTS_BAD},
        {"wrapped ECC", [&] { return KQAsymImportKey(h, 0, 6, 203, 7, 2, k, n, 1); }, {}, KC_RV_ARGUMENTS_BAD},
    });
    EXPECT_TRUE(TakeSent().empty());

    // SM2 without a key id: a temporary public key, loaded with 80 9E; the
    // module's SM2 import is never reached.
    Bytes temp(68, 0x44);
    g_seen.clear();
    KQAsymImportKey(h, 0, 10, 203, 0, 5, temp.data(), temp.size(), 0);
    EXPECT_TRUE(g_seen.empty());
    const auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    // The fifth byte is the data length, 0x44 for the 68 bytes of temp. The fill byte is 0x44 as
    // well, but ten hex digits end before the data.
    EXPECT_EQ(sent[0].substr(0, 10), "809E020044");
    EXPECT_EQ(KQAsymImportKey(h, 0, 10, 203, 0, 5, temp.data(), 100, 0), KC_RV_ARGUMENTS_BAD);

    // The RSA slots a module lacks.
    g_ExternDevRefFunction[0].SCardImportRSAKeys = nullptr;
    g_ExternDevRefFunction[0].SCardImportRSAKeysNoSymmParam = nullptr;
    EXPECT_EQ(KQAsymImportKey(h, 1, 3, 208, 0x2F09, 1, k, n, 2), KC_RV_NOT_SUPPORTED);
    EXPECT_EQ(KQAsymImportKeyNoSymmParam(h, 2, 0x2F07, 1, k, n), KC_RV_NOT_SUPPORTED);
    // Six bytes are searched for, so a key logged only in part is caught too. The log has not been
    // cleared since Open, so this covers every call of the test.
    ExpectNotLogged(Bytes(key.begin(), key.begin() + 6));
}

TEST_F(KeyApiTest, SessionKeysExportAndExchange)
{
    const long h = Open();
    Bytes wrapped = fromHex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
    // The import reaches slot 19 with the key id of the file id, whatever
    // the PIN procedure before it answered (no PIN cache, no UI here).
    g_seen.clear();
    g_answer = 0x6982;
    EXPECT_EQ(KQImportSessionKey(h, 0, 10, 0x0304, wrapped.data(), wrapped.size()), KC_RV_SW_6982);
    EXPECT_EQ(g_seen, (std::vector<SeenCall>{{"ImportSessionKey", {0, 10, 4, P(wrapped.data()), 16}}}));
    EXPECT_EQ(KQImportSessionKey(h, 0, 10, 4, nullptr, 16), KC_RV_ARGUMENTS_BAD);

    // Export: 80 4C within the caller's room; the key data stays out of the log.
    service.intercept = [&](const Bytes& cmd, Bytes& out) {
        if (cmd[1] != 0x4C)
            return false;
        out = wrapped;
        // The status word follows the data, so the answer is 18 bytes long for 16 bytes of key.
        out.insert(out.end(), {0x90, 0x00});
        return true;
    };
    Bytes out(16, 0);
    unsigned long len = 16;
    LoggedLines().clear();
    EXPECT_EQ(KQExportSessionKey(h, 6, 0, out.data(), &len), KC_RV_OK);
    EXPECT_EQ(out, wrapped);
    EXPECT_EQ(TakeSent(), std::vector<std::string>{"804C00060100"});
    EXPECT_EQ(LinesOf("KQExportSessionKey").back(),
              "Exit  KQExportSessionKey  hDev=" + Hex(h) + ",*pdwKeyDataLen=0x10,dwRet=0x0");
    ExpectNotLogged(wrapped);
    // One byte less than the 16 the key returns: the result is a device error, whereas a missing
    // length pointer is a bad argument.
    len = 15;
    EXPECT_EQ(KQExportSessionKey(h, 6, 0, out.data(), &len), KC_RV_DEVICE_ERROR);
    EXPECT_EQ(KQExportSessionKey(h, 6, 0, out.data(), nullptr), KC_RV_ARGUMENTS_BAD);
    service.intercept = nullptr;

    // Exchange: exchparam byte 0 the key id, byte 1 the initiator flag.
    Bytes a(32, 0xAA), b(32, 0xBB);
    // Drops what the export calls sent, so that the single command counted below can only come
    // from the exchange.
    TakeSent();
    // 0x0103 has key id 3 and the initiator flag set, which gives 80 in the third byte and 03 in
    // the fourth. Below, 0x0005 has the flag clear and gives 81 and 05.
    EXPECT_EQ(KQAsymExchange(h, 10, 0x0103, nullptr, 0, nullptr, 0, a.data(), 32, b.data(), 32, 0),
              KC_RV_NOT_SUPPORTED) << "the simulated key answers 6D00";
    auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].substr(0, 10), "804B800363");
    KQAsymExchange(h, 10, 0x0005, nullptr, 0, nullptr, 0, a.data(), 32, b.data(), 32, 0);
    sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].substr(0, 8), "804B8105");
    for (unsigned int alg : {2u, 3u, 6u, 7u, 8u}) {
        SCOPED_TRACE(alg);
        EXPECT_EQ(KQAsymExchange(h, alg, 0x0103, nullptr, 0, nullptr, 0, a.data(), 32, b.data(), 32, 0),
                  KC_RV_ARGUMENTS_BAD);
    }
    EXPECT_EQ(KQAsymExchange(h, 10, 0x0103, nullptr, 0, nullptr, 0, nullptr, 0, b.data(), 32, 0),
              KC_RV_ARGUMENTS_BAD);
    EXPECT_TRUE(TakeSent().empty());
}

TEST_F(KeyApiTest, KeyPairExportIsNotSupported)
{
    const long h = Open();
    // The fill value 0xEE makes a write to either buffer visible, so the comparisons below prove
    // that both stayed untouched.
    Bytes pub(64, 0xEE), pri(32, 0xEE);
    EXPECT_EQ(KQAsymExportKey(h, 10, 2, pub.data(), 64, pri.data(), 32), KC_RV_NOT_SUPPORTED);
    EXPECT_EQ(KQAsymExportKey(h, 2, 2, pub.data(), 64, pri.data(), 32), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(pub, Bytes(64, 0xEE));
    EXPECT_EQ(pri, Bytes(32, 0xEE));
    EXPECT_EQ(KQAsymExportKey(Closed(), 10, 2, pub.data(), 64, pri.data(), 32), KC_RV_DEVICE_REMOVED);
    EXPECT_TRUE(TakeSent().empty());
}

TEST_F(KeyApiTest, PrepareRunsWithoutFrame)
{
    const long h = Open();
    g_seen.clear();
    g_answer = 0x6A82;
    EXPECT_EQ(AsymGenerateKeyPair_Prepare(h, 10, 1, 0x77), KC_RV_SW_6A82);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0], (SeenCall{"GenerateKeyPair_Prepare", {10, 1, 0x77}}));
    EXPECT_EQ(g_seen[0].transactionDepth, 0) << "no transaction";
    EXPECT_TRUE(LoggedLines().empty()) << "no trace lines";
    EXPECT_EQ(AsymGenerateKeyPair_Prepare(0, 10, 1, 0), KC_RV_ARGUMENTS_BAD);
    // A closed handle is a bad argument here, unlike in the tests above, where it is reported as a
    // removed device.
    EXPECT_EQ(AsymGenerateKeyPair_Prepare(Closed(), 10, 1, 0), KC_RV_ARGUMENTS_BAD);
    g_ExternDevRefFunction[0].SCardGenerateKeyPair_Prepare = nullptr;
    EXPECT_EQ(AsymGenerateKeyPair_Prepare(h, 10, 1, 0), KC_RV_NOT_SUPPORTED);
}

// --- Symmetric keys ----------------------------------------------------------------------

TEST_F(KeyApiTest, SymmetricKeysLoadByAlgorithmAndNeverEncrypt)
{
    const long h = Open();
    Bytes key = fromHex("A1A2A3A4A5A6A7A8A9AAABACADAEAFB0");
    // Each header is the start of the one command expected, with the 16 key bytes after it; its
    // last byte 10 is their count in hex. The ids 208 and 0 are refused.
    const struct {
        unsigned int alg;
        std::string header;  // empty: refused without a command
        unsigned long crypt;
    } rows[] = {
        {203, "808602FF10", KC_RV_NOT_SUPPORTED},
        {209, "807815FF10", KC_RV_NOT_SUPPORTED},
        {210, "807915FF10", KC_RV_NOT_SUPPORTED},
        {208, "", KC_RV_ARGUMENTS_BAD},
        {0, "", KC_RV_ARGUMENTS_BAD},
    };
    Bytes in(16, 0x11), out(16, 0xEE), iv(16, 0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.alg);
        LoggedLines().clear();
        const unsigned long ret = KQSymmInitKey(h, 2, row.alg, key.data());
        if (row.header.empty()) {
            EXPECT_EQ(ret, KC_RV_ARGUMENTS_BAD);
            EXPECT_TRUE(TakeSent().empty());
        } else {
            EXPECT_EQ(ret, KC_RV_OK);
            EXPECT_EQ(TakeSent(), std::vector<std::string>{row.header + toHex(key)});
            EXPECT_EQ(LinesOf("KQSymmInitKey").back(),
                      "Exit  KQSymmInitKey hDev=" + Hex(h) + ",dwRet=0x0");
            EXPECT_EQ(KQSymmInitKey(h, 2, row.alg, nullptr), ~0UL) << "passed on unmapped";
        }
        ExpectNotLogged(Bytes(key.begin(), key.begin() + 4));

        unsigned long len = 16;
        EXPECT_EQ(KQSymmEncrypt(h, row.alg, 2, KQA_MODE_CBC, iv.data(), in.data(), 16, out.data(), &len),
                  row.crypt);
        EXPECT_EQ(KQSymmDecrypt(h, row.alg, 2, KQA_MODE_ECB, nullptr, in.data(), 16, out.data(), &len),
                  row.crypt);
        // Output and length must be untouched after both calls. The buffer is shared by all rows,
        // so a write in an earlier row would show too.
        EXPECT_EQ(out, Bytes(16, 0xEE));
        EXPECT_EQ(len, 16UL);
        // Holds for the null-key call above as well, since the commands have not been collected
        // after it.
        EXPECT_TRUE(TakeSent().empty());
    }
    EXPECT_EQ(KQSymmInitKey(0, 2, 203, key.data()), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(KQSymmInitKey(Closed(), 2, 203, key.data()), KC_RV_DEVICE_REMOVED)
        << "the card command checks the handle";
}

} // namespace
} // namespace kctest
