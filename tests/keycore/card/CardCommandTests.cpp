// Card command helpers, the file commands' chunking and corrections, and
// external authentication against simulated keys.
#include "tests/keycore/DeviceLayerFixture.h"

#include "common/algfun.h"
#include "keycore/ResultCodes.h"
#include "keycore/card/CardBasics.h"
#include "keycore/card/KeyDerivationAccess.h"
#include "keycore/card/StatusWordTable.h"
#include "keysim/AlgorithmStandIn.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace kctest {
namespace {

using keysim::Fault;

TEST(CardCommandHelpers, SetApduLCAscToHexAndCase)
{
    // The header count is the four command bytes plus the length field: 4 + 1 = 5 up to 255, and 4
    // + 3 = 7 from 256 on.
    struct {
        unsigned long n;
        std::string written;
        unsigned long header;
    } lengths[] = {{0, "00", 5}, {255, "FF", 5}, {256, "000100", 7}, {2048, "000800", 7}};
    for (const auto& row : lengths) {
        SCOPED_TRACE(row.n);
        unsigned char at[3] = {0xEE, 0xEE, 0xEE};
        const unsigned long header = SetApduLC(at, row.n);
        EXPECT_EQ(header, row.header);
        // Taking the four command bytes off the returned header leaves the size of the field just
        // written, one or three bytes.
        EXPECT_EQ(toHex(Bytes(at, at + header - 4)), row.written);
    }

    unsigned char bytes[] = {0x00, 0xFF, 0x5A};
    char hex[7];
    EXPECT_EQ(AscToHex(hex, bytes, 2), 1);
    EXPECT_STREQ(hex, "00FF");
    // An empty input must still write the terminator, or the "00FF" of the call before would
    // remain in the buffer.
    AscToHex(hex, bytes, 0);
    EXPECT_STREQ(hex, "");

    // The characters [ and @ sit directly after Z and before A in ASCII, so a range check that is
    // off by one would change them. Both functions convert in place, and the second works on the
    // result of the first.
    char text[] = "Ab\xE4z[@";
    EXPECT_STREQ(strupr(text), "AB\xE4Z[@") << "bytes from 0x80 stay";
    EXPECT_STREQ(strlwr(text), "ab\xE4z[@");
    EXPECT_EQ(strlwr(nullptr), nullptr);
    EXPECT_EQ(strupr(nullptr), nullptr);
}

TEST(CardCommandHelpers, TransSCardSW)
{
    // The rows pin the borders of the mapping: 0x1FF is passed on as it is, while 0x0200 already
    // counts as a status word and becomes 0x90000200. 63C0 means no tries left and maps like 6983
    // to 0xA4, but 63C3 and 63CF map to 0xA0.
    const struct {
        unsigned long sw;
        unsigned long result;
    } rows[] = {
        {0x9000, 0},           {0x6A82, 0x90006A82}, {0x6201, 0x80000A01}, {0xD107, 0x80000A01},
        {0x6202, 1},           {0xD102, 1},          {0x63C0, 0xA4},       {0x6983, 0xA4},
        {0x6884, 0x80000101},  {0x6982, 0x90006982}, {0x6A84, 0x31},       {0x6A86, 0x90006A86},
        {0x6D00, 0x54},        {0xD103, 0x80000A04}, {0x63C3, 0xA0},       {0x63CF, 0xA0},
        {0x1FF, 0x1FF},        {0x30, 0x30},         {0x80000801, 0x80000801},
        {0x6B00, 0x90006B00},  {0x0200, 0x90000200}, {0x6100, 0x90006100},
        {0x90006A82, 0x90006A82},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.sw);
        EXPECT_EQ(TransSCardSW(row.sw), row.result);
        // A code may be mapped again by a higher layer without harm. For example 6D00 becomes
        // 0x54, which lies in the range passed on unchanged, and 0x90006A82 stays itself.
        EXPECT_EQ(TransSCardSW(TransSCardSW(row.sw)), row.result) << "mapping twice changes nothing";
    }
}

// Byte i is (7 * i + 3) mod 256, giving 03, 0A, 11 and so on. As 7 is odd, the values repeat only
// after 256 bytes, so data from a wrong offset shows unless the shift is a multiple of 256;
// comparing the offsets in the commands covers that case.
std::string FileData(size_t size)
{
    std::string hex;
    char buf[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(buf, sizeof(buf), "%02X", static_cast<unsigned>((i * 7 + 3) & 0xFF));
        hex += buf;
    }
    return hex;
}

class FileCommandTest : public DeviceLayerTest
{
protected:
    // The sizes are chosen for the chunking: 500 bytes need three short reads, 3000 bytes two big
    // ones. The file below 3F12 is the one whose read the key refuses until external
    // authentication. The caller closes the handle returned.
    long OpenWithFiles()
    {
        return OpenKey("KQKMPV3 V3.4",
                       "ef = 3F00/0A01 size=500 data=" + FileData(500) + "\n" +
                           "ef = 3F00/0A02 size=3000 data=" + FileData(3000) + "\n" +
                           "df = 3F00/3F12\n"
                           "ef = 3F00/3F12/0A03 size=64 read=F2 data=" + FileData(64) + "\n");
    }

    // The READ BINARY commands of the last operation, as "P1P2:Le".
    std::vector<std::string> Reads()
    {
        // TakeSent empties the log, so a call to Reads also discards selections and other
        // commands, and the next call sees only what follows. "00B000E0E0" becomes "00E0:E0".
        std::vector<std::string> out;
        for (const std::string& cmd : TakeSent())
            if (cmd.compare(0, 4, "00B0") == 0)
                out.push_back(cmd.substr(4, 4) + ":" + cmd.substr(8));
        return out;
    }
};

TEST_F(FileCommandTest, ReadsInChunksOfTheKeysSize)
{
    const long hDev = OpenWithFiles();
    Bytes data(3000);
    unsigned long len = 500;
    ASSERT_EQ(SCardReadBin(hDev, 0x0A01, 0, data.data(), &len), 0x9000UL);
    EXPECT_EQ(len, 500UL);
    EXPECT_EQ(toHex(Bytes(data.begin(), data.begin() + 500)), FileData(500));
    // 500 = 224 + 224 + 52, that is E0, E0 and 34, at offsets 0, 224 (00E0) and 448 (01C0).
    EXPECT_EQ(Reads(), (std::vector<std::string>{"0000:E0", "00E0:E0", "01C0:34"}));

    // Keys whose module asks for big chunks.
    reinterpret_cast<_SlotInfo*>(hDev)->sBigChunk = 1;
    len = 3000;
    ASSERT_EQ(SCardReadBin(hDev, 0x0A02, 0, data.data(), &len), 0x9000UL);
    EXPECT_EQ(len, 3000UL);
    EXPECT_EQ(toHex(data), FileData(3000));
    // 3000 = 2048 + 952. Both lengths exceed 255 and take the three-byte form, 000800 and 0003B8.
    EXPECT_EQ(Reads(), (std::vector<std::string>{"0000:000800", "0800:0003B8"}));

    // File id 0: the current file, no selection.
    len = 16;
    // This reads the file that the previous call left selected, 0A02. The log was emptied by Reads
    // above, so a single entry proves that no selection was sent.
    ASSERT_EQ(SCardReadBin(hDev, 0, 0x10, data.data(), &len), 0x9000UL);
    const auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "00B0001010");

    unsigned long zero = 0;
    EXPECT_EQ(SCardReadBin(hDev, 0x0A01, 0, data.data(), &zero), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(SCardReadBin(hDev, 0x0A01, 0, nullptr, &len), KC_RV_ARGUMENTS_BAD);
    len = 4;
    // The key's status comes back raw here, not as the mapped 0x90006A82.
    EXPECT_EQ(SCardReadBin(hDev, 0x0B0B, 0, data.data(), &len), 0x6A82UL) << "failed selection";

    // A read that would run past offset 65535 stops there instead of
    // wrapping round to offset 0.
    service.intercept = [](const Bytes& cmd, Bytes& answer) {
        // Returning false leaves the command to the simulated key; returning true means the answer
        // has been filled in, status word included.
        if (cmd[1] != 0xB0)
            return false;
        // A five-byte command carries its length in byte 4; a longer one has 00 there and the
        // length in bytes 5 and 6. The answer is always as long as asked, so only the offset limit
        // can end the read early.
        answer.assign(cmd.size() == 5 ? cmd[4] : (cmd[5] << 8 | cmd[6]), 0x33);
        answer.insert(answer.end(), {0x90, 0x00});
        return true;
    };
    TakeSent();
    len = 500;
    EXPECT_EQ(SCardReadBin(hDev, 0, 0xFF80, data.data(), &len), 0x9000UL);
    // From 0xFF80 to the end of the 16-bit offsets there are 0x10000 - 0xFF80 = 0x80 bytes. The
    // read succeeds and reports these 128 instead of the 500 wanted.
    EXPECT_EQ(len, 0x80UL);
    EXPECT_EQ(Reads(), (std::vector<std::string>{"FF80:80"}));
    service.intercept = nullptr;
    NDClose(hDev);
}

// Answers the first READ BINARY at each offset with @p sw (and the data of
// the key otherwise), @p times times at most.
std::function<bool(const Bytes&, Bytes&)> CorrectReads(Bytes sw, int times)
{
    // A std::function may be copied, and copies of the lambda must draw on one counter; the shared
    // pointer also lets a lambda that is not mutable decrease it.
    auto left = std::make_shared<int>(times);
    return [sw, left](const Bytes& cmd, Bytes& answer) {
        // Other commands pass through without using up the count, so the selection before the read
        // is not disturbed. The count runs over all reads, whatever their offset.
        if (cmd[1] != 0xB0 || *left == 0)
            return false;
        --*left;
        answer = sw;
        return true;
    };
}

TEST_F(FileCommandTest, ShortAnswersAndLengthCorrections)
{
    const long hDev = OpenWithFiles();
    Bytes data(600, 0xEE);

    // 100 bytes and 9000 where 224 were asked: the end of the file.
    service.intercept = [](const Bytes& cmd, Bytes& answer) {
        if (cmd[1] != 0xB0)
            return false;
        answer.assign(100, 0x11);
        answer.insert(answer.end(), {0x90, 0x00});
        return true;
    };
    unsigned long len = 300;
    // The first chunk asks 224 of the 300 bytes and gets 100. A short answer with 9000 must end
    // the loop as a success; this intercept would answer further reads with another 100 bytes.
    EXPECT_EQ(SCardReadBin(hDev, 0x0A01, 0, data.data(), &len), 0x9000UL);
    EXPECT_EQ(len, 100UL);

    struct Case {
        const char* name;
        Bytes sw;
        int times;
        // The length handed in, which is also the first length asked: 224 gives E0, 16 gives 10.
        unsigned long room;
        unsigned long result;
        // The length after the call, which must be 0 whenever the result is not 9000.
        unsigned long readLen;
        // In the endless case there are five commands: the first read and four corrected ones,
        // after which the 6C08 is handed to the caller. In the 6CFF case 255 is cut to the room of
        // 16, so the same read is sent again.
        std::vector<std::string> reads;
    } cases[] = {
        {"6C10 asks 16 bytes at the same offset", {0x6C, 0x10}, 1, 224, 0x9000, 16,
         {"0000:E0", "0000:10"}},
        {"2020 asks 32 bytes", {0x20, 0x20}, 1, 224, 0x9000, 32, {"0000:E0", "0000:20"}},
        {"a correction beyond the room is cut to it", {0x6C, 0xFF}, 1, 16, 0x9000, 16,
         {"0000:10", "0000:10"}},
        {"endless corrections are bounded", {0x6C, 0x08}, 100, 16, 0x6C08, 0,
         {"0000:10", "0000:08", "0000:08", "0000:08", "0000:08"}},
        {"an error status drops what was read", {0x6A, 0x86}, 1, 16, 0x6A86, 0, {"0000:10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.intercept = CorrectReads(c.sw, c.times);
        // The marker has to be renewed, since the rows share one buffer and the check beyond the
        // room reads it.
        std::fill(data.begin(), data.end(), 0xEE);
        TakeSent();
        len = c.room;
        EXPECT_EQ(SCardReadBin(hDev, 0x0A01, 0, data.data(), &len), c.result);
        EXPECT_EQ(len, c.readLen);
        EXPECT_EQ(Reads(), c.reads);
        EXPECT_EQ(data[c.room], 0xEE) << "nothing written beyond the room";
    }
    service.intercept = nullptr;
    NDClose(hDev);
}

TEST_F(FileCommandTest, UpdatesInChunks)
{
    const long hDev = OpenWithFiles();
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    // 300 = 224 + 76: the first chunk goes to offset 10 (000A) with E0 bytes, the second to 10 +
    // 224 = 234 (00EA) with 4C.
    ASSERT_EQ(SCardUpdateBin(hDev, 0x0A01, 10, data.data(), data.size()), 0x9000UL);
    std::vector<std::string> updates;
    for (const std::string& cmd : TakeSent())
        if (cmd.compare(0, 4, "00D6") == 0)
            updates.push_back(cmd.substr(4, 6));
    EXPECT_EQ(updates, (std::vector<std::string>{"000AE0", "00EA4C"}));

    Bytes back(300);
    unsigned long len = back.size();
    ASSERT_EQ(SCardReadBin(hDev, 0x0A01, 10, back.data(), &len), 0x9000UL);
    // Reading back from the same offset shows that the chunks met without a gap or overlap.
    EXPECT_EQ(back, data);

    // The second chunk fails: its status comes back, the first stays written.
    int updatesSeen = 0;
    service.intercept = [&updatesSeen](const Bytes& cmd, Bytes& answer) {
        // The order of the conditions matters: the counter rises only for update commands, so
        // selections do not shift which one fails. The first update reaches the key, the second is
        // answered here.
        if (cmd[1] != 0xD6 || ++updatesSeen != 2)
            return false;
        answer = {0x6A, 0x84};
        return true;
    };
    Bytes ones(300, 0x01);
    EXPECT_EQ(SCardUpdateBin(hDev, 0x0A01, 0, ones.data(), ones.size()), 0x6A84UL);
    service.intercept = nullptr;
    len = 224;
    ASSERT_EQ(SCardReadBin(hDev, 0x0A01, 0, back.data(), &len), 0x9000UL);
    // There is no rollback, so after a failed update a caller has to expect a file that is partly
    // new.
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 224), Bytes(224, 0x01));

    EXPECT_EQ(SCardUpdateBin(hDev, 0x0A01, 0, ones.data(), 0), KC_RV_ARGUMENTS_BAD);
    TakeSent();
    // 0xFFF0 + 0x20 = 0x10010 exceeds the 16-bit range. A read is cut at this border, but an
    // update is refused as a whole, before even the selection is sent.
    EXPECT_EQ(SCardUpdateBin(hDev, 0x0A01, 0xFFF0, ones.data(), 0x20), KC_RV_ARGUMENTS_BAD)
        << "P1 P2 cannot carry offsets from 65536 on";
    EXPECT_TRUE(TakeSent().empty());
    NDClose(hDev);
}

TEST_F(FileCommandTest, AKeyPulledDuringAReadEndsIt)
{
    const long hDev = OpenWithFiles();
    int reads = 0;
    // The intercept never answers itself. It pulls the key just before the second read is passed
    // on, so the first chunk has already succeeded when the failure comes.
    service.intercept = [this, &reads](const Bytes& cmd, Bytes&) {
        if (cmd[1] == 0xB0 && ++reads == 2)
            service.card(keyId).setFault(Fault::Pull);
        return false;
    };
    Bytes data(500);
    unsigned long len = 500;
    EXPECT_EQ(SCardReadBin(hDev, 0x0A01, 0, data.data(), &len), KC_RV_DEVICE_ERROR);
    // The 224 bytes of the first chunk are not reported: a failed read has length 0.
    EXPECT_EQ(len, 0UL);
    // The transaction begun for the read has to be ended on the failure path too.
    EXPECT_EQ(service.transactionDepth, 0);
    service.intercept = nullptr;
    // Closing still has to succeed when the key is gone.
    EXPECT_EQ(NDClose(hDev), 0UL);
}

TEST_F(FileCommandTest, AProtectedFileIsReadAfterExternalAuthentication)
{
    const long hDev = OpenWithFiles();
    ASSERT_EQ(SCardSelectFile(hDev, 0x3F12, nullptr), 0x9000UL);
    // Drops the selection of 3F12, so that the list below starts with the read's own commands.
    TakeSent();
    Bytes data(64);
    unsigned long len = 64;
    ASSERT_EQ(SCardReadBin(hDev, 0x0A03, 0, data.data(), &len), 0x9000UL);
    EXPECT_EQ(len, 64UL);
    EXPECT_EQ(toHex(data), FileData(64));
    EXPECT_EQ(Module().externAuthCalls, 1UL);
    std::vector<std::string> commands;
    for (const std::string& cmd : TakeSent())
        commands.push_back(cmd.substr(0, 4));
    // The sequence is select, a read the key refuses, a challenge, the external authentication and
    // the same read again. The caller sees only the final 9000, and the retry needs no second
    // selection.
    EXPECT_EQ(commands, (std::vector<std::string>{"00A4", "00B0", "0084", "0082", "00B0"}));

    // The application key (id 2) of the key's own "ATR" answer.
    const auto* slot = reinterpret_cast<const _SlotInfo*>(hDev);
    unsigned char expected[16];
    // The expected key is derived here independently, from the same "ATR" bytes the slot holds,
    // and compared with the key the module was given.
    ASSERT_TRUE(SharedDerivation()->keyValue(2, slot->bATR, slot->ullATRLen, expected));
    EXPECT_EQ(Module().lastAuthKey, Bytes(expected, expected + 16));
    NDClose(hDev);
}

TEST_F(FileCommandTest, AWrongDerivationIsRefusedByTheKey)
{
    const long hDev = OpenWithFiles();
    // The host's settings differ from the key's in one byte of the table of
    // the application key's variant.
    std::ifstream in(KC_DERIVATION_FILE);
    std::stringstream text;
    text << in.rdbuf();
    std::string settings = text.str();
    const size_t table = settings.find("table", settings.find("[variant1]"));
    // The search starts at the equals sign because the word "table" itself contains letters that
    // count as hexadecimal digits.
    const size_t digit = settings.find_first_of("0123456789ABCDEFabcdef", settings.find('=', table));
    // One digit is exchanged for another, so the file keeps its form and still loads; only the
    // derived key changes.
    settings[digit] = settings[digit] == '0' ? '1' : '0';
    const std::string path = ::testing::TempDir() + "kc_wrong_derivation.ini";
    std::ofstream(path) << settings;
    ASSERT_TRUE(LoadTokenKeyDerivation(path));

    ASSERT_EQ(SCardSelectFile(hDev, 0x3F12, nullptr), 0x9000UL);
    Bytes data(64);
    unsigned long len = 64;
    const unsigned long sw = SCardReadBin(hDev, 0x0A03, 0, data.data(), &len);
    // Only failure is required, not a particular status word.
    EXPECT_NE(sw, 0x9000UL);
    EXPECT_EQ(len, 0UL);
    // A refused authentication is not tried again within the same read.
    EXPECT_EQ(Module().externAuthCalls, 1UL);
    NDClose(hDev);
}

TEST_F(FileCommandTest, ExternalAuthenticationKeys)
{
    const long hDev = OpenWithFiles();
    auto* slot = reinterpret_cast<_SlotInfo*>(hDev);

    // Given a file id, the function selects that file first, and the id also decides the key: 3F00
    // takes key 1, while the file below 3F12 in the test above took key 2.
    EXPECT_EQ(SCardExternAuth(hDev, 0x3F00), 0x9000UL);
    const auto sent = TakeSent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], "00A40000023F00");
    unsigned char key1[16];
    ASSERT_TRUE(SharedDerivation()->keyValue(1, slot->bATR, slot->ullATRLen, key1));
    EXPECT_EQ(Module().lastAuthKey, Bytes(key1, key1 + 16)) << "the master file's key";

    unsigned char key[16];
    unsigned long keyLen = 0;
    EXPECT_EQ(KQGetKeyValue(hDev, 3, key, &keyLen), KC_RV_ARGUMENTS_BAD);
    // Without a buffer the call is a size query. The 128 counts bits, 16 bytes of 8.
    EXPECT_EQ(KQGetKeyValue(hDev, 2, nullptr, &keyLen), 0UL);
    EXPECT_EQ(keyLen, 128UL);
    EXPECT_EQ(KQGetKeyValue(hDev, 2, key, nullptr), KC_RV_ARGUMENTS_BAD);

    // An "ATR" the derivation refuses: no key, nothing sent, never a zero key.
    const uint64_t atrLen = slot->ullATRLen;
    // Only the recorded length is shortened, and it is put back below because the slot belongs to
    // the open handle.
    slot->ullATRLen = 4;
    // Clears the count left by the successful call above, so that the 0 below speaks for this
    // attempt alone.
    Module().externAuthCalls = 0;
    EXPECT_EQ(SCardExternAuth(hDev, 0), KC_RV_GENERAL_ERROR);
    EXPECT_EQ(Module().externAuthCalls, 0UL);
    EXPECT_TRUE(TakeSent().empty());
    slot->ullATRLen = atrLen;

    // A module may leave this entry empty; SCardExternAuth has to test the pointer and report that
    // instead of calling through it.
    g_ExternDevRefFunction[0].SCardExternAuth = nullptr;
    EXPECT_EQ(SCardExternAuth(hDev, 0), KC_RV_NOT_SUPPORTED);
    NDClose(hDev);
}

TEST_F(DeviceLayerTest, UtilityCommands)
{
    const long hDev = OpenKey();
    service.intercept = [](const Bytes& cmd, Bytes& answer) {
        if (cmd[1] == 0x84) { // a key that answers 16 bytes whatever is asked
            // Twice the 8 bytes asked for below. Copying them all would overrun the caller's
            // buffer, so it stays zero although the status is 9000.
            answer.assign(16, 0x77);
        } else if (cmd[1] == 0x0E) {
            answer = {0xFF, 0xFF, 0xFF, 0xFE};
        } else if (cmd[1] == 0x8A) {
            answer = {0x01, 0x00, 0x08, 0x00, 0x00};
        } else {
            answer.clear();
        }
        answer.insert(answer.end(), {0x90, 0x00});
        return true;
    };

    unsigned char out[8] = {};
    EXPECT_EQ(SCardGetChallenge(hDev, 8, out), 0x9000UL);
    EXPECT_EQ(Bytes(out, out + 8), Bytes(8, 0)) << "a longer answer is not copied";
    unsigned long space = 0;
    EXPECT_EQ(SCardGetFreeSpace(hDev, 0, &space), 0x9000UL);
    // FF FF FF FE has to be extended with its sign to -2; taken as unsigned it would be
    // 4294967294.
    EXPECT_EQ(static_cast<long>(space), -2L) << "a signed 32-bit number";

    __s_COSConfig config{};
    // Only the low byte reaches the key: the command below ends in 0A.
    config.ullPinMaxRetry = 0x10A;
    config.ullPinMinLen = 6;
    config.ullPinMaxLen = 16;
    config.sSecureBoot = 1;
    config.sLineProtect = 1;
    config.SymmAlgId = 208;
    TakeSent();
    EXPECT_EQ(SCardSetCosConfig(hDev, &config), 0x9000UL);
    config.SymmAlgId = 204;
    EXPECT_EQ(SCardSetCosConfig(hDev, &config), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(SCardSetLifeCycle(hDev, 2), 0x9000UL);
    EXPECT_EQ(SCardSetLifeCycle(hDev, 3), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(SCardGetCosConfig(hDev, &config), KC_RV_NOT_SUPPORTED);
    // Five calls but two commands: the refused algorithm, the refused life cycle and the
    // unsupported query sent nothing. In the first command 06 and 10 are the minimum and maximum
    // PIN length, 6 and 16.
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"80CA010105061081020A", "8085000200"}));

    // FIPS commands only on keys that know them; role 8 asks for external
    // authentication.
    EXPECT_EQ(SCardGotoFIPSRole(hDev), 0x9000UL);
    // On a key without the capability the call succeeds without doing anything, so callers need
    // not ask first.
    EXPECT_TRUE(TakeSent().empty());
    reinterpret_cast<_SlotInfo*>(hDev)->sFIPSCapable = 1;
    EXPECT_EQ(SCardGotoFIPSRole(hDev), 0x9000UL);
    EXPECT_EQ(Module().externAuthCalls, 1UL);
    service.intercept = nullptr;
    NDClose(hDev);
}

TEST_F(DeviceLayerTest, KeyCommands)
{
    const long hDev = OpenKey();
    Bytes data(300, 0x42);
    EXPECT_EQ(SCardImportAysTempKey(hDev, 5, data.data(), 100), KC_RV_ARGUMENTS_BAD);
    EXPECT_TRUE(TakeSent().empty());
    // The result is not looked at; only the command matters. 263 is 0x0107, so the length field
    // takes the three bytes 00 01 07, whereas the 100 bytes above were refused before anything was
    // sent.
    SCardImportAysTempKey(hDev, 5, data.data(), 263);
    auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].substr(0, 14), "809E0100000107");

    // Padding method 2 keeps the 0x80 byte when the length byte and key fill
    // a block exactly (a 7-byte key): two blocks, Lc 20.
    KQA_DesMAC = [](const unsigned char*, const unsigned char*, const unsigned char*, int,
                    unsigned char* mac) {
        // A fixed MAC makes the end of the command predictable. It is 8 bytes long, but the
        // command carries only four of them.
        std::memset(mac, 0x4D, 8);
        return 1;
    };
    unsigned char protection[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char key7[7] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    SCardWriteKeyDESMAC(hDev, 0x01, 0x02, key7, sizeof(key7), 0, protection, 0);
    // The hook is global, so it is cleared before the first ASSERT, which could leave the test
    // early.
    KQA_DesMAC = nullptr;
    sent = TakeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], "0084000004") << "a 4-byte challenge";
    const Bytes cmd = fromHex(sent[1]);
    // Five header bytes, two enciphered blocks and four MAC bytes; 16 + 4 = 20 is the Lc of 14 in
    // hexadecimal.
    ASSERT_EQ(cmd.size(), 5u + 16 + 4);
    EXPECT_EQ(toHex(Bytes(cmd.begin(), cmd.begin() + 5)), "84D4010214");
    // The length byte 07 and the seven key bytes fill the first block, so the padding, 80 and
    // seven zeros, forms a block of its own.
    const Bytes plain = fromHex("07A0A1A2A3A4A5A6 8000000000000000");
    unsigned char enciphered[16];
    ASSERT_EQ(keysim::standInEncrypt(201, 1, protection, 16, 0, nullptr, plain.data(), 16,
                                     enciphered), 1);
    EXPECT_EQ(toHex(Bytes(cmd.begin() + 5, cmd.begin() + 21)), toHex(Bytes(enciphered, enciphered + 16)));
    EXPECT_EQ(toHex(Bytes(cmd.end() - 4, cmd.end())), "4D4D4D4D");
    EXPECT_EQ(SCardWriteKeyDESMAC(hDev, 1, 2, key7, 7, 3, protection, 0), KC_RV_ARGUMENTS_BAD);
    NDClose(hDev);
}

} // namespace
} // namespace kctest
