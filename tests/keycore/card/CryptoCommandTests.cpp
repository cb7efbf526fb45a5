// The cryptographic card commands: the module slots they hand over to, the
// commands built here (byte-exact, against simulated keys), the APDU log's
// secret commands, and one SM2 signature of a simulated key checked by the
// openssl command-line tool.
#include "tests/keycore/DeviceLayerFixture.h"
#include "tests/keycore/SimKeyPin.h"

#include "keycore/ResultCodes.h"
#include "keycore/card/CryptoCommands.h"
#include "keysim/AlgorithmStandIn.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

namespace kctest {
namespace {

// The tests call the key's cryptographic commands on a simulated device and check what leaves the
// host. Some calls are handed to recorders placed in the device function table, which note their
// arguments in g_slots. The others build APDUs, which TakeSent returns as hex for comparison with
// exact strings. Answers come from the simulated key itself or from a script in service.intercept.
// Open gives each test a key with empty records, and TearDown takes the script away and closes the
// keys. The last test goes beyond byte comparison and lets openssl judge a signature.
Bytes Pattern(size_t n, unsigned seed = 3)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + seed);
    return b;
}

// The range from..from+n must lie inside b: nothing here checks it, and iterators past the end are
// undefined behaviour.
std::string HexOf(const Bytes& b, size_t from, size_t n)
{
    return toHex(Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n)));
}

// Reference digest for the tests. Algorithm id 8 is the one SCardDigest takes for SM3 too, and the
// hash must report 32 bytes written, the full size of the buffer.
Bytes Sm3(const Bytes& data)
{
    Bytes out(32);
    EXPECT_EQ(keysim::standInHash(8, data.data(), static_cast<int>(data.size()), out.data()), 32);
    return out;
}

// --- Scripted device slots ---------------------------------------------------------

struct SlotSeen {
    // The slot's label and its arguments in call order, without the device handle, which the
    // recorders leave unnamed.
    std::string slot;
    std::vector<unsigned long> values;
};
// Global because the table slots are plain function pointers and can carry no state of their own.
// It outlives a test, so SetUp clears it.
std::vector<SlotSeen> g_slots;

// Returns 0x1000 plus the number of calls recorded so far, this one included. The first call after
// a clear gives 0x1001 and a second would give 0x1002, so the result shows both that the answer
// came through unchanged and which call produced it.
unsigned long Seen(const char* slot, std::vector<unsigned long> values)
{
    g_slots.push_back({slot, std::move(values)});
    return 0x1000 + g_slots.size();
}

// Turns a pointer into a number so that buffers and plain values fit in one list. Comparing
// addresses proves that the caller's own buffer was passed on, not a copy of it.
unsigned long U(const void* p)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

// The recorders from here on share one pattern: the signature must match its table slot exactly,
// the arguments are recorded in parameter order, and no buffer is read or written. A test may
// therefore pass buffers with no meaningful content.
unsigned long ImportSm2(long, SymmKeyID s, KQA_SymmAID a, unsigned char k, AsymKeyImportType t,
                        unsigned char* d, unsigned long n, ImportDataType dt)
{
    return Seen("17", {s, static_cast<unsigned long>(a), k, t, U(d), n, dt});
}
unsigned long ImportSm2Clear(long, unsigned char k, AsymKeyImportType t, unsigned char* d,
                             unsigned long n)
{
    return Seen("18", {k, t, U(d), n});
}
// Records the address of the length n, not its value, so the test sees that the caller's own
// length variable reaches the module.
unsigned long GenRsa(long, unsigned long f, KQA_AsymAID a, UsageOfKeyPair u, unsigned char* p,
                     unsigned long* n, short ui)
{
    return Seen("20", {f, static_cast<unsigned long>(a), u, U(p), U(n), static_cast<unsigned long>(ui)});
}
unsigned long GenSm2(long, unsigned char k, KQA_AsymAID a, UsageOfKeyPair u, unsigned char* p,
                     unsigned long* n, short ui)
{
    return Seen("21", {k, static_cast<unsigned long>(a), u, U(p), U(n), static_cast<unsigned long>(ui)});
}
unsigned long RsaDec(long, unsigned long f, KQA_AsymAID a, unsigned char* i, unsigned long n,
                     unsigned char* o, unsigned long* on)
{
    return Seen("22", {f, static_cast<unsigned long>(a), U(i), n, U(o), U(on)});
}
unsigned long RsaEnc(long, unsigned long f, KQA_AsymAID a, unsigned char* i, unsigned long n,
                     unsigned char* o, unsigned long* on)
{
    return Seen("23", {f, static_cast<unsigned long>(a), U(i), n, U(o), U(on)});
}
unsigned long RsaVerify(long, unsigned long f, KQA_AsymAID a, unsigned char* b, unsigned long n,
                        unsigned char* s)
{
    return Seen("24", {f, static_cast<unsigned long>(a), U(b), n, U(s)});
}
unsigned long RsaSign(long, unsigned long f, KQA_AsymAID a, unsigned char* i, unsigned long n,
                      unsigned char* o, unsigned long* on)
{
    return Seen("25", {f, static_cast<unsigned long>(a), U(i), n, U(o), U(on)});
}
unsigned long Sm2Enc(long, unsigned char k, unsigned char* i, unsigned long n, unsigned char* o,
                     unsigned long* on)
{
    return Seen("26", {k, U(i), n, U(o), U(on)});
}
unsigned long Sm2Dec(long, unsigned char k, unsigned char* i, unsigned long n, unsigned char* o,
                     unsigned long* on)
{
    return Seen("27", {k, U(i), n, U(o), U(on)});
}

class CryptoCommandTest : public DeviceLayerTest
{
protected:
    void SetUp() override
    {
        // The base fixture goes first, and the recorders are then written over row 0 of the table.
        // They are set again for each test, which matters because the dispatch test empties these
        // slots.
        DeviceLayerTest::SetUp();
        g_slots.clear();
        DevRefFunctionTable& row = g_ExternDevRefFunction[0];
        row.SCardImportSM2Keys = ImportSm2;
        row.SCardImportSM2KeysNoSymmParam = ImportSm2Clear;
        row.SCardGenerateRSAKey = GenRsa;
        row.SCardGenerateSM2Key = GenSm2;
        row.SCardRSADec = RsaDec;
        row.SCardRSAEnc = RsaEnc;
        row.SCardRSAVerify = RsaVerify;
        row.SCardRSASign = RsaSign;
        row.SCardSM2PubKeyEnc = Sm2Enc;
        row.SCardSM2PriKeyDec = Sm2Dec;
    }

    void TearDown() override
    {
        // The script goes before the keys are closed, so a test's canned answers cannot stand in
        // for the key during the close.
        service.intercept = nullptr;
        for (long hDev : opened)
            NDClose(hDev);
        DeviceLayerTest::TearDown();
    }

    // Opens a key that TearDown will close. The extra text is passed on to OpenKey as additional
    // settings, such as the user PIN line some tests need.
    long Open(bool v5 = false, const std::string& extra = "")
    {
        const long hDev = OpenKey("KQKMPV3 V3.4 USB Key", extra);
        opened.push_back(hDev);
        // The handle is the address of the key's _SlotInfo, so the COS version can be overwritten
        // in place. SM3 chooses its block size and length format by this text, which lets one
        // simulated key serve both cases.
        std::strcpy(reinterpret_cast<_SlotInfo*>(hDev)->szCOSVersion, v5 ? "V5" : "V3");
        // Drops whatever opening the key sent and logged, so that the exact comparisons in the
        // tests see only their own commands.
        TakeSent();
        LoggedLines().clear();
        return hDev;
    }

    // Gives a handle that was valid once. It stays out of the opened list, since TearDown would
    // otherwise close it a second time.
    long Closed()
    {
        const long hDev = OpenKey();
        EXPECT_EQ(NDClose(hDev), KC_RV_OK);
        return hDev;
    }

    /// Answers every command whose INS is @p ins with @p answer.
    void Answer(uint8_t ins, const std::string& answer)
    {
        // The captures are copies, because the script runs long after this call has returned.
        // cmd[1] is the INS byte of the APDU. Returning false leaves the command to the simulated
        // key, so only the chosen instruction is scripted. A new call replaces the earlier script.
        service.intercept = [ins, answer](const Bytes& cmd, Bytes& out) {
            if (cmd[1] != ins)
                return false;
            out = fromHex(answer);
            return true;
        };
    }

    std::vector<long> opened;
};

// --- Module dispatch -----------------------------------------------------------------

TEST_F(CryptoCommandTest, DispatchedCommandsReachTheirSlotUnchanged)
{
    const long h = Open();
    unsigned char in[4] = {}, out[8] = {};
    unsigned long outLen = sizeof out;
    using Call = std::function<unsigned long(long)>;
    // Each row pairs a call with the arguments its recorder must see. The lambdas capture the
    // buffers by reference, so the addresses in the expected list are the ones passed. The
    // algorithms are written as plain numbers (208 for SM4, 2 and 3 for RSA1024 and RSA2048, 10
    // for SM2), so a changed enumerator value would fail here.
    const struct {
        const char* slot;
        Call call;
        std::vector<unsigned long> values;
    } rows[] = {
        {"17", [&](long d) { return SCardImportSM2AysKey(d, 1, KQA_SYMM_SM4, 5, 3, in, 4, 2); },
         {1, 208, 5, 3, U(in), 4, 2}},
        {"18", [&](long d) { return SCardImportSM2AysKeyNoSymmParam(d, 6, 3, in, 4); },
         {6, 3, U(in), 4}},
        {"20", [&](long d) { return SCardGenerateRSAKey(d, 0x2F01, KQA_ASYM_RSA2048, 2, out, &outLen, 1); },
         {0x2F01, 3, 2, U(out), U(&outLen), 1}},
        {"21", [&](long d) { return SCardGenerateSM2Key(d, 7, KQA_ASYM_SM2, 1, out, &outLen, 0); },
         {7, 10, 1, U(out), U(&outLen), 0}},
        {"22", [&](long d) { return SCardRSADec(d, 0x2F02, KQA_ASYM_RSA1024, in, 4, out, &outLen); },
         {0x2F02, 2, U(in), 4, U(out), U(&outLen)}},
        {"23", [&](long d) { return SCardRSAEnc(d, 0x2F03, KQA_ASYM_RSA1024, in, 4, out, &outLen); },
         {0x2F03, 2, U(in), 4, U(out), U(&outLen)}},
        {"24", [&](long d) { return SCardRSAVerify(d, 0x2F04, KQA_ASYM_RSA2048, in, 4, out); },
         {0x2F04, 3, U(in), 4, U(out)}},
        {"25", [&](long d) { return SCardRSASign(d, 0x2F05, KQA_ASYM_RSA2048, in, 4, out, &outLen); },
         {0x2F05, 3, U(in), 4, U(out), U(&outLen)}},
        {"26", [&](long d) { return SCardSM2PubKeyEnc(d, 8, in, 4, out, &outLen); },
         {8, U(in), 4, U(out), U(&outLen)}},
        {"27", [&](long d) { return SCardSM2PriKeyDec(d, 9, in, 4, out, &outLen); },
         {9, U(in), 4, U(out), U(&outLen)}},
    };
    const long closed = Closed();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.slot);
        // Cleared per row, so that each call is the first one recorded and must answer 0x1001.
        g_slots.clear();
        EXPECT_EQ(row.call(h), 0x1001UL) << "the module's answer as it is";
        ASSERT_EQ(g_slots.size(), 1u);
        EXPECT_EQ(g_slots[0].slot, row.slot);
        EXPECT_EQ(g_slots[0].values, row.values);

        // Zero and -1 are refused as bad arguments, while a handle that was open once is reported
        // as a removed device. The three calls must leave the single recorded entry as it was.
        EXPECT_EQ(row.call(0), KC_RV_ARGUMENTS_BAD);
        EXPECT_EQ(row.call(-1), KC_RV_ARGUMENTS_BAD);
        EXPECT_EQ(row.call(closed), KC_RV_DEVICE_REMOVED);
        EXPECT_EQ(g_slots.size(), 1u) << "refused calls reach no slot";
    }
    // A module without the slots.
    {
        DevRefFunctionTable& row = g_ExternDevRefFunction[0];
        row.SCardImportSM2Keys = nullptr;
        row.SCardImportSM2KeysNoSymmParam = nullptr;
        row.SCardGenerateRSAKey = nullptr;
        row.SCardGenerateSM2Key = nullptr;
        row.SCardRSADec = nullptr;
        // An all-ones pointer has to count as an empty slot just as null does. Code that tested
        // for null alone would jump to this address.
        row.SCardRSAEnc = reinterpret_cast<PFN_DEV_SCardRSAEnc>(~uintptr_t{0}); // all ones
        row.SCardRSAVerify = nullptr;
        row.SCardRSASign = nullptr;
        row.SCardSM2PubKeyEnc = nullptr;
        row.SCardSM2PriKeyDec = nullptr;
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.slot);
        EXPECT_EQ(row.call(h), KC_RV_NOT_SUPPORTED);
    }
    // SM2 encryption and decryption want their buffers.
    EXPECT_EQ(SCardSM2PubKeyEnc(h, 8, nullptr, 4, out, &outLen), KC_RV_ARGUMENTS_BAD);
    // The slots are still empty at this point, so ARGUMENTS_BAD instead of NOT_SUPPORTED shows
    // that the buffers are checked before the slot is looked up.
    EXPECT_EQ(SCardSM2PriKeyDec(h, 8, in, 4, nullptr, &outLen), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(SCardSM2PriKeyDec(h, 8, in, 4, out, nullptr), KC_RV_ARGUMENTS_BAD);
    EXPECT_TRUE(TakeSent().empty());
}

TEST_F(CryptoCommandTest, UnsupportedCommandsAnswer54WithoutACommand)
{
    const long h = Open();
    unsigned char buf[64] = {};
    unsigned long len = sizeof buf;
    // The handle is open and the data buffers are real, so the refusal cannot be blamed on a
    // missing argument. The null pointers appear only in the ECB calls, in the place of the IV,
    // which that mode does not use.
    const std::function<unsigned long()> calls[] = {
        [&] { return SCardGenerateECCKey(h, 2, KQA_ASYM_ECC256, 1, buf, &len, 0); },
        [&] { return SCardECCSign(h, 2, KQA_ASYM_ECC256, buf, 32, buf, &len); },
        [&] { return SCardECCVerify(h, 2, KQA_ASYM_ECC256, buf, 32, buf); },
        [&] { return SHACommHash(h, 5, 0, buf, 32, buf, &len); },
        [&] { return SCardDigestSHA1(h, buf, 32, buf, 0); },
        [&] { return SCardDigestSHA256(h, buf, 32, buf, 0); },
        [&] { return SCardDigestSHA384(h, buf, 32, buf, 0); },
        [&] { return SCardDigestSHA512(h, buf, 32, buf, 0); },
        [&] { return SCardSymmEnDecrypt(h, 0, kAesCryptHeader, kAesIvHeader, KQA_MODE_CBC, buf, 16,
                                        buf, 16, buf, &len, 0); },
        [&] { return SCardAESDeEncrypt(h, 0, KQA_MODE_ECB, nullptr, buf, 16, buf, &len, 1); },
        [&] { return SCardSM1EnDecrypt(h, 0, KQA_MODE_ECB, nullptr, buf, 16, buf, &len, 0); },
        [&] { return SCardSSF33DeEncrypt(h, 0, KQA_MODE_ECB, nullptr, buf, 16, buf, &len, 0); },
    };
    for (size_t i = 0; i < std::size(calls); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i](), KC_RV_NOT_SUPPORTED);
    }
    EXPECT_TRUE(TakeSent().empty());
}

// --- SM3 on the card --------------------------------------------------------------------

TEST_F(CryptoCommandTest, Sm3GoesInOneCommandOrInBlocksByCosVersion)
{
    const Bytes d2100 = Pattern(2100);
    // Short input goes in one command with P2 00. Longer input gets its byte count appended as
    // four big-endian bytes, and the whole is cut into blocks: P2 is 3F for the first, BF for a
    // middle one and 80 for the last. V3 blocks hold 192 bytes, so 382 + 4 = 386 gives 192, 192
    // and 2. V5 blocks hold 1984 bytes, so 2100 + 4 = 2104 gives 1984 and 120, the last with 116
    // data bytes and 00000834.
    const struct {
        // V5 commands carry a three-byte extended length, such as 0007FF for 2047 bytes, but the
        // short last block falls back to the one-byte form, here 78.
        bool v5;
        size_t len;
        std::vector<std::string> commands;  // built from the data below
    } rows[] = {
        {false, 100, {"80AB0100" "64" + HexOf(d2100, 0, 100)}},
        {false, 223, {"80AB0100" "DF" + HexOf(d2100, 0, 223)}},
        // 300 bytes + 4 length bytes: a full block, then 108 bytes and the length.
        {false, 300, {"80AB013F" "C0" + HexOf(d2100, 0, 192),
                      "80AB0180" "70" + HexOf(d2100, 192, 108) + "0000012C"}},
        // 384 = two full blocks; the last ends with the length.
        {false, 380, {"80AB013F" "C0" + HexOf(d2100, 0, 192),
                      "80AB0180" "C0" + HexOf(d2100, 192, 188) + "0000017C"}},
        // The length straddles two blocks.
        {false, 382, {"80AB013F" "C0" + HexOf(d2100, 0, 192),
                      "80AB01BF" "C0" + HexOf(d2100, 192, 190) + "0000",
                      "80AB0180" "02" "017E"}},
        {true, 300, {"80AB0100" "00012C" + HexOf(d2100, 0, 300)}},
        {true, 2047, {"80AB0100" "0007FF" + HexOf(d2100, 0, 2047)}},
        {true, 2100, {"80AB013F" "0007C0" + HexOf(d2100, 0, 1984),
                      "80AB0180" "78" + HexOf(d2100, 1984, 116) + "00000834"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << (row.v5 ? "V5 " : "V3 ") << row.len);
        // A fresh key per row, because the COS version is set when the key is opened. Open also
        // empties the command record.
        const long h = Open(row.v5);
        Bytes data(d2100.begin(), d2100.begin() + static_cast<long>(row.len));
        Bytes digest(32);
        ASSERT_EQ(SCardDigestSM3(h, data.data(), data.size(), digest.data(), 0x01), 0x9000UL);
        EXPECT_EQ(TakeSent(), row.commands);
        // The simulated key computes this digest from the commands it received, so a match shows
        // that the blocks and the trailing length were put together as the key expects.
        EXPECT_EQ(toHex(digest), toHex(Sm3(data))) << "the key's digest of the data";
    }
}

TEST_F(CryptoCommandTest, Sm3StopsAtTheFirstFailureAndBoundsTheAnswer)
{
    const long h = Open();
    // On a V3 key 300 bytes need two blocks. A single command sent therefore proves that the
    // refusal of the first block kept the second from going out.
    Bytes data = Pattern(300);
    Bytes digest(32, 0xEE);
    Answer(0xAB, "6A80");
    EXPECT_EQ(SCardDigestSM3(h, data.data(), data.size(), digest.data(), 0), 0x6A80UL);
    EXPECT_EQ(TakeSent().size(), 1u);

    // A digest longer than 32 bytes is not copied.
    Answer(0xAB, HexOf(Pattern(33), 0, 33) + "9000");
    EXPECT_EQ(SCardDigestSM3(h, data.data(), 100, digest.data(), 0), KC_RV_DEVICE_ERROR);
    // The buffer still holds its fill pattern, so neither the refused command nor the 33-byte
    // answer wrote to it.
    EXPECT_EQ(digest, Bytes(32, 0xEE));
    service.intercept = nullptr;

    EXPECT_EQ(SCardDigestSM3(h, nullptr, 10, digest.data(), 0), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(SCardDigestSM3(h, data.data(), 0, digest.data(), 0), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(SCardDigestSM3(h, data.data(), 10, nullptr, 0), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(SCardDigestSM3(0, data.data(), 10, digest.data(), 0), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(SCardDigestSM3(Closed(), data.data(), 10, digest.data(), 0), KC_RV_DEVICE_REMOVED);
    EXPECT_TRUE(TakeSent().empty());
}

TEST_F(CryptoCommandTest, SCardDigestServesSm3Only)
{
    const long h = Open();
    Bytes data = Pattern(40);
    Bytes digest(64);
    // Results here are 0 for success, not the card's 9000. Ids 4 to 7 give 5, the neighbours 3 and
    // 9 give 7, and only id 8 gets a digest. The length starts at 99 and has to stay 99 whenever
    // the call is refused.
    const struct {
        unsigned char id;
        unsigned long result;
        unsigned long len;
    } rows[] = {{3, 7, 99}, {4, 5, 99}, {5, 5, 99}, {6, 5, 99}, {7, 5, 99}, {8, 0, 32}, {9, 7, 99}};
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.id));
        unsigned long len = 99;
        EXPECT_EQ(SCardDigest(h, row.id, 0, data.data(), data.size(), digest.data(), &len), row.result);
        EXPECT_EQ(len, row.len);
    }
    // Checked after the loop, so this also shows that the refused id 9, which ran after id 8, left
    // the digest alone.
    EXPECT_EQ(toHex(Bytes(digest.begin(), digest.begin() + 32)), toHex(Sm3(data)));
    EXPECT_EQ(SCardDigest(h, 8, 0, data.data(), data.size(), digest.data(), nullptr),
              KC_RV_ARGUMENTS_BAD);
    // A failed SM3 command is a general failure.
    unsigned long len = 0;
    // SCardDigestSM3 answers ARGUMENTS_BAD for missing data and DEVICE_REMOVED for a closed key.
    // SCardDigest folds both into GENERAL_ERROR and keeps ARGUMENTS_BAD for its own check of the
    // length pointer.
    EXPECT_EQ(SCardDigest(h, 8, 0, nullptr, 0, digest.data(), &len), KC_RV_GENERAL_ERROR);
    EXPECT_EQ(SCardDigest(Closed(), 8, 0, data.data(), data.size(), digest.data(), &len),
              KC_RV_GENERAL_ERROR);
}

// --- SM2 commands -------------------------------------------------------------------------

TEST_F(CryptoCommandTest, Sm2SignAndVerifyCommands)
{
    const long h = Open();
    const Bytes hash = Pattern(32, 9);
    const Bytes sig = Pattern(64, 1);
    // The signature is scripted, so this test covers only the bytes sent and the copying of the
    // answer. No key pair is needed on the simulated key.
    Answer(0x42, toHex(sig) + "9000");
    Bytes out(64, 0);
    unsigned long len = 64;
    ASSERT_EQ(SCardSM2Sign(h, 3, KQA_ASYM_SM2, const_cast<uint8_t*>(hash.data()), 32, out.data(), &len),
              0x9000UL);
    EXPECT_EQ(out, sig);
    EXPECT_EQ(len, 64UL);
    // The key id 3 travels in P2, and 20 is the hash length of 32 bytes.
    EXPECT_EQ(TakeSent(), std::vector<std::string>{"8042000320" + toHex(hash)});

    // Null signature: the length only. A room too small: nothing copied.
    len = 0;
    EXPECT_EQ(SCardSM2Sign(h, 3, KQA_ASYM_SM2, const_cast<uint8_t*>(hash.data()), 32, nullptr, &len),
              0x9000UL);
    EXPECT_EQ(len, 64UL);
    // One byte less than the 64-byte signature, the closest case that must fail. The EE fill shows
    // that not even a part of it was copied.
    Bytes small(63, 0xEE);
    len = 63;
    EXPECT_EQ(SCardSM2Sign(h, 3, KQA_ASYM_SM2, const_cast<uint8_t*>(hash.data()), 32, small.data(), &len),
              KC_RV_DEVICE_ERROR);
    EXPECT_EQ(small, Bytes(63, 0xEE));
    Answer(0x42, "6982");
    EXPECT_EQ(SCardSM2Sign(h, 3, KQA_ASYM_SM2, const_cast<uint8_t*>(hash.data()), 32, out.data(), &len),
              0x6982UL);
    // Drops the three sign commands sent since the last check, so that the verify command below
    // can be compared alone.
    TakeSent();
    EXPECT_EQ(SCardSM2Sign(h, 3, KQA_ASYM_SM2, const_cast<uint8_t*>(hash.data()), 32, out.data(), nullptr),
              KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(SCardSM2Sign(Closed(), 3, KQA_ASYM_SM2, const_cast<uint8_t*>(hash.data()), 32, out.data(), &len),
              KC_RV_DEVICE_REMOVED);

    Answer(0x48, "6300");
    EXPECT_EQ(SCardSM2Verify(h, 4, const_cast<uint8_t*>(hash.data()), const_cast<uint8_t*>(sig.data())),
              0x6300UL);
    // The data is hash and signature, each behind its own length byte: 1 + 32 + 1 + 64 = 98, which
    // is the 62 in the header. The status 6300 comes back to the caller unchanged.
    EXPECT_EQ(TakeSent(), std::vector<std::string>{"804800046220" + toHex(hash) + "40" + toHex(sig)});
    EXPECT_EQ(SCardSM2Verify(h, 4, nullptr, const_cast<uint8_t*>(sig.data())), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(SCardSM2Verify(h, 4, const_cast<uint8_t*>(hash.data()), nullptr), KC_RV_ARGUMENTS_BAD);
    EXPECT_TRUE(TakeSent().empty());
}

TEST_F(CryptoCommandTest, KeyExchangePlacesBlocksIdentitiesAndSessionKey)
{
    const long h = Open();
    // Different seeds make the two blocks distinguishable, which matters because the command
    // carries them in the opposite order to the arguments: b first, then a.
    Bytes a = Pattern(64, 0xA0), b = Pattern(64, 0xB0), id = {'a', 'l', 'i', 'c', 'e'};
    // The identity used when the caller passes none: length byte 10 hex, then the 16 ASCII
    // characters 1234567812345678.
    const std::string kDefault = "1031323334353637383132333435363738";
    // The simulated key has no key exchange: it answers 6D00, returned as it is.
    EXPECT_EQ(SCardSM2KeyExchange(h, 2, 1, nullptr, 0, nullptr, 0, a.data(), 64, b.data(), 64, 0),
              0x6D00UL);
    // Length A3 is 163: two blocks of 64, two default identities of 17 and the closing byte. The
    // key id is in P2.
    EXPECT_EQ(TakeSent(), std::vector<std::string>{"804B8002" "A3" + toHex(b) + toHex(a) + kDefault +
                                                   kDefault + "00"});
    EXPECT_EQ(SCardSM2KeyExchange(h, 5, 0, id.data(), 5, nullptr, 0, a.data(), 64, b.data(), 64, 1),
              0x6D00UL);
    // A five-byte identity takes 6 bytes instead of 17, so the length falls from 163 to 152, or 98
    // hex. An absent second identity still gets the default, independently of the first.
    EXPECT_EQ(TakeSent(), std::vector<std::string>{"804B8105" "98" + toHex(b) + toHex(a) + "05" +
                                                   toHex(id) + kDefault + "01"});

    // Refused without a command: a missing block, an identity over 128
    // bytes, a command beyond a short APDU.
    Bytes big(129, 'x');
    EXPECT_EQ(SCardSM2KeyExchange(h, 2, 1, nullptr, 0, nullptr, 0, nullptr, 0, b.data(), 64, 0),
              KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(SCardSM2KeyExchange(h, 2, 1, nullptr, 0, nullptr, 0, a.data(), 64, nullptr, 0, 0),
              KC_RV_ARGUMENTS_BAD);
    // The blocks are cut to one byte here, so the command would be only 150 bytes long and fit.
    // The refusal can then come only from the 129-byte identity.
    EXPECT_EQ(SCardSM2KeyExchange(h, 2, 1, big.data(), 129, nullptr, 0, a.data(), 1, b.data(), 1, 0),
              KC_RV_ARGUMENTS_BAD);
    // Both identities are at their limit of 128 and allowed by themselves, but 1 + 1 + 129 + 129 +
    // 1 = 261 bytes exceed the 255 a one-byte length can state.
    EXPECT_EQ(SCardSM2KeyExchange(h, 2, 1, big.data(), 128, big.data(), 128, a.data(), 1, b.data(), 1, 0),
              KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(SCardSM2KeyExchange(0, 2, 1, nullptr, 0, nullptr, 0, a.data(), 64, b.data(), 64, 0),
              KC_RV_ARGUMENTS_BAD);
    EXPECT_TRUE(TakeSent().empty());
}

TEST_F(CryptoCommandTest, SessionKeyExportOnlyForKeyZeroAndWithinTheRoom)
{
    const long h = Open();
    Bytes out(16, 0xEE);
    unsigned long len = 16;
    // The fourth argument's room is large enough and the length is given, so the key number 1 is
    // what gets refused, before anything is sent.
    EXPECT_EQ(SCardSM2ExportSessionKey(h, 6, 1, out.data(), &len), KC_RV_ARGUMENTS_BAD);
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_EQ(SCardSM2ExportSessionKey(h, 6, 0, out.data(), nullptr), KC_RV_ARGUMENTS_BAD);

    // Twenty bytes against a room of 16 first, then against a room of exactly 20, so both sides of
    // the limit are covered.
    const Bytes wrapped = Pattern(20, 0x40);
    Answer(0x4C, toHex(wrapped) + "9000");
    EXPECT_EQ(SCardSM2ExportSessionKey(h, 6, 0, out.data(), &len), KC_RV_DEVICE_ERROR);
    EXPECT_EQ(out, Bytes(16, 0xEE)) << "an answer longer than the room is not copied";
    EXPECT_EQ(TakeSent(), std::vector<std::string>{"804C00060100"});
    out.assign(20, 0);
    // The length goes in as the room and comes out as the size of the answer, so it is set again
    // before each call.
    len = 20;
    EXPECT_EQ(SCardSM2ExportSessionKey(h, 6, 0, out.data(), &len), 0x9000UL);
    EXPECT_EQ(out, wrapped);
    len = 0;
    // With no buffer the room of 0 does not matter: the command still runs and reports the length
    // it would need.
    EXPECT_EQ(SCardSM2ExportSessionKey(h, 6, 0, nullptr, &len), 0x9000UL);
    EXPECT_EQ(len, 20UL);
    // The answer never reaches the APDU log.
    for (const std::string& line : LoggedLines())
        EXPECT_EQ(line.find(toHex(wrapped)), std::string::npos) << line;
}

// --- Symmetric keys and the APDU log ----------------------------------------------------

TEST_F(CryptoCommandTest, SymmetricKeyLoadsAreExactAndStayOutOfTheLog)
{
    // The profile has a user PIN, but this test never presents it. That is why 6982 is accepted
    // below as well as 9000: the subject is the command, not the key's consent.
    const long h = Open(false, "user_pin = 123456\n");
    Bytes key = Pattern(16, 0x51);
    const std::string keyHex = toHex(key);
    using Load = unsigned long (*)(long, SymmKeyID, unsigned char*);
    const struct {
        const char* name;
        Load load;
        std::string header;
    } rows[] = {
        {"AES", SCardAESInitKey, "808602FF10"},
        {"SM1", SCardSM1InitKey, "807915FF10"},
        {"SSF33", SCardSSF33InitKey, "807815FF10"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Emptied per row, so that the check for a logged APDU cannot pass on a line left by the
        // previous algorithm.
        LoggedLines().clear();
        // The key answers for itself (the simulated one wants the user PIN).
        const unsigned long sw = row.load(h, 3, key.data());
        EXPECT_TRUE(sw == 0x9000 || sw == 0x6982) << std::hex << sw;
        EXPECT_EQ(TakeSent(), std::vector<std::string>{row.header + keyHex});
        ASSERT_FALSE(LoggedLines().empty()) << "the APDU was logged";
        for (const std::string& line : LoggedLines())
            EXPECT_EQ(line.find(keyHex.substr(0, 8)), std::string::npos) << line;
        // A null key gives all ones and not ARGUMENTS_BAD. Callers have to expect both values,
        // since a bad handle on the same function does give ARGUMENTS_BAD.
        EXPECT_EQ(row.load(h, 3, nullptr), ~0UL);
        EXPECT_EQ(row.load(0, 3, key.data()), KC_RV_ARGUMENTS_BAD);
    }
    EXPECT_TRUE(TakeSent().empty());

    // A pre-command goes alone first, and its failure stops the load.
    const char pre[5] = {'\x80', '\x11', '\x22', '\x33', '\x00'};
    Answer(0x11, "6A86");
    EXPECT_EQ(SCardSymmInitKey(h, 0, kAesKeyHeader, pre, key.data(), 16), 0x6A86UL);
    EXPECT_EQ(TakeSent(), std::vector<std::string>{"8011223300"});
    Answer(0x11, "9000");
    // The result is left unchecked because the load is answered by the simulated key, which has
    // not seen the PIN. What counts is the order of the two commands.
    SCardSymmInitKey(h, 0, kAesKeyHeader, pre, key.data(), 16);
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"8011223300", "808602FF10" + keyHex}));
}

TEST_F(CryptoCommandTest, SetIVRetriesWithIns66On6D00)
{
    const long h = Open();
    Bytes iv = Pattern(16, 0x11);
    // Refuses INS 86 as unknown and accepts everything else, as a key would that knows only the
    // other instruction.
    service.intercept = [](const Bytes& cmd, Bytes& out) {
        out = fromHex(cmd[1] == 0x86 ? "6D00" : "9000");
        return true;
    };
    EXPECT_EQ(SetIV(h, kAesIvHeader, iv.data(), 16), 0x9000UL);
    const auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], "8086400010" + toHex(iv));
    // Only the INS byte differs: the parameters, the length and the IV must be repeated unchanged
    // in the second attempt.
    EXPECT_EQ(sent[1], "8066400010" + toHex(iv));
    Answer(0x79, "9000");
    EXPECT_EQ(SetIV(h, kSm1IvHeader, iv.data(), 16), 0x9000UL);
    EXPECT_EQ(TakeSent().size(), 1u);
    EXPECT_EQ(SetIV(h, kSm1IvHeader, nullptr, 16), KC_RV_ARGUMENTS_BAD);
}

TEST(ApduLogSecrets, SecretInstructionsKeepTheirDataOutOfTheLog)
{
    // Both directions matter: a secret instruction missing from the filter would put keys or PINs
    // in the log, while one wrongly included would hide harmless commands from it.
    const struct {
        uint8_t ins;
        bool secret;
    } rows[] = {
        {0x4A, true},  {0x4C, true},  {0x4D, true},  {0x54, true},  {0x78, true},
        {0x79, true},  {0x86, true},  {0x98, true},  {0x9E, true},  {0xC8, true},
        {0x20, true},  {0x42, false}, {0x48, false}, {0xAB, false}, {0xB0, false},
        {0xA4, false}, {0xC6, true},  {0x56, true},  {0x4E, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << static_cast<int>(row.ins));
        // A complete short APDU: four header bytes, length 2 and two data bytes. Only the INS
        // changes between rows.
        const unsigned char apdu[] = {0x80, row.ins, 0x00, 0x00, 0x02, 0x12, 0x34};
        EXPECT_EQ(IsSecretApdu(apdu, sizeof apdu), row.secret);
    }
    // INS 2A deciphers, except a display key's trade and language commands.
    const unsigned char decipher[] = {0x00, 0x2A, 0x80, 0x86, 0x02, 0x12, 0x34};
    // Shares INS 2A with the command above, so the INS alone cannot decide; class and P1/P2 (9E EE
    // against 80 86) are what set the two apart.
    const unsigned char language[] = {0x80, 0x2A, 0x9E, 0xEE, 0x03, 0x0A, 0x01, 0x02};
    EXPECT_TRUE(IsSecretApdu(decipher, sizeof decipher));
    EXPECT_FALSE(IsSecretApdu(language, sizeof language));
}

// --- One signature of a simulated key, checked by openssl -------------------------------

/// A DER INTEGER of the 32 big-endian bytes at @p v.
Bytes DerInteger(const uint8_t* v)
{
    // DER wants the shortest form, so leading zeros go, but at most 31 of them, which leaves one
    // byte even for the value zero. A set top bit would read as negative and gets a 00 in front: a
    // value ending in 8F with zeros before it becomes 02 02 00 8F. The content never exceeds 33
    // bytes, so one length byte is enough.
    size_t skip = 0;
    while (skip < 31 && v[skip] == 0)
        ++skip;
    Bytes out(v + skip, v + 32);
    if (out[0] & 0x80)
        out.insert(out.begin(), 0x00);
    // Built from the back: the length is put in front of the content first, then the tag in front
    // of the length.
    out.insert(out.begin(), static_cast<uint8_t>(out.size()));
    out.insert(out.begin(), 0x02);
    return out;
}

/// A directory of its own under /tmp, removed with the files it was asked for.
class Scratch
{
public:
    Scratch()
    {
        char pattern[] = "/tmp/keyapi-sm2-XXXXXX";
        // mkdtemp replaces the X characters in the array itself, so pattern holds the real name
        // once the call succeeds.
        m_path = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    }
    ~Scratch()
    {
        // Files first, since rmdir removes only an empty directory. A file created here without
        // asking file() for its name would keep the directory alive.
        for (const std::string& f : m_files)
            ::unlink(f.c_str());
        ::rmdir(m_path.c_str());
    }
    std::string file(const std::string& name)
    {
        // The name is noted before the file exists. Unlinking one that was never written just
        // fails without effect.
        m_files.push_back(m_path + "/" + name);
        return m_files.back();
    }

private:
    std::string m_path;
    std::vector<std::string> m_files;
};

void WriteFile(const std::string& path, const Bytes& bytes)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement and
    // openssl finds the complete file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

TEST_F(CryptoCommandTest, Sm2SignatureOfTheSimulatedKeyVerifiesWithOpenssl)
{
    const long h = Open(false, "user_pin = 123456\n");
    // The PIN comes before the key pair is generated and used; the key here answers for itself,
    // with no script in place.
    ASSERT_EQ(VerifyUserPinOnKey(h, "123456"), 0x9000UL);
    // A signature key pair under key id 2; its public key in file 0003.
    unsigned char generate[] = {0x80, 0x4E, 0x00, 0x02, 0x01, 0x05};
    unsigned char answer[8];
    unsigned long len = sizeof answer;
    ASSERT_EQ(NDTransmit(h, generate, sizeof generate, answer, &len), 0x9000UL);
    // Two coordinates of 32 bytes, each behind a two-byte prefix: X lies at 2 to 33 and Y at 36 to
    // 67, 68 bytes in all.
    Bytes pub(68);
    len = pub.size();
    ASSERT_EQ(SCardReadBin(h, 0x0003, 0, pub.data(), &len), 0x9000UL);
    ASSERT_EQ(len, 68UL);
    ASSERT_EQ(toHex(Bytes(pub.begin(), pub.begin() + 2)), "0020");

    const Bytes digest = Sm3(Pattern(100));
    Bytes sig(64);
    len = sig.size();
    // Drops the PIN, generation and read commands, so that the comparison below sees the signature
    // command alone.
    TakeSent();
    ASSERT_EQ(SCardSM2Sign(h, 2, KQA_ASYM_SM2, const_cast<uint8_t*>(digest.data()), 32, sig.data(), &len),
              0x9000UL);
    ASSERT_EQ(len, 64UL);
    EXPECT_EQ(TakeSent(), std::vector<std::string>{"8042000220" + toHex(digest)});
    // The key verifies its own signature (public-key file id or pair id),
    // and refuses a changed one.
    EXPECT_EQ(SCardSM2Verify(h, 3, const_cast<uint8_t*>(digest.data()), sig.data()), 0x9000UL);
    Bytes bad = sig;
    // One flipped bit in the first half of the signature, the r value, has to be enough for a
    // refusal.
    bad[10] ^= 1;
    EXPECT_EQ(SCardSM2Verify(h, 2, const_cast<uint8_t*>(digest.data()), bad.data()), 0x6300UL);

    // openssl: the public key as SubjectPublicKeyInfo (id-ecPublicKey on the
    // SM2 curve), r || s as a DER sequence, the digest as the input.
    Scratch dir;
    const std::string pubFile = dir.file("pub.der"), sigFile = dir.file("sig.der"),
                      digestFile = dir.file("digest.bin"), outFile = dir.file("out.txt");
    // A fixed header works because an SM2 point has a fixed size. Its lengths already count the 64
    // bytes added below: 42 hex is 66, for the unused-bits byte, the 04 of an uncompressed point
    // and both coordinates.
    Bytes spki = fromHex("3059301306072A8648CE3D020106082A811CCF5501822D03420004");
    spki.insert(spki.end(), pub.begin() + 2, pub.begin() + 34);
    // Starts at 36 to step over the two-byte prefix of Y; the bytes appended must be X and Y
    // directly after one another.
    spki.insert(spki.end(), pub.begin() + 36, pub.end());
    Bytes seq = DerInteger(sig.data());
    const Bytes s = DerInteger(sig.data() + 32);
    seq.insert(seq.end(), s.begin(), s.end());
    // Each integer takes at most 2 + 33 bytes, so the sequence holds 70 at most and one length
    // byte is enough. As in DerInteger, the length goes in before the tag.
    seq.insert(seq.begin(), static_cast<uint8_t>(seq.size()));
    seq.insert(seq.begin(), 0x30);
    WriteFile(pubFile, spki);
    WriteFile(sigFile, seq);
    WriteFile(digestFile, digest);
    // pkeyutl takes its input as an already computed digest, the same 32 bytes the key signed.
    // Error output goes into the same file, so a failure shows openssl's own words in the test
    // report.
    const std::string cmd = "openssl pkeyutl -verify -pubin -keyform DER -inkey " + pubFile +
                            " -in " + digestFile + " -sigfile " + sigFile + " > " + outFile +
                            " 2>&1";
    // Needs an openssl on the PATH that knows SM2; without one the test fails and is not skipped.
    // Both the exit status and the printed verdict are checked.
    const int rc = std::system(cmd.c_str());
    std::ifstream outText(outFile);
    const std::string text((std::istreambuf_iterator<char>(outText)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc, 0) << text;
    EXPECT_NE(text.find("Signature Verified Successfully"), std::string::npos) << text;
}

} // namespace
} // namespace kctest
