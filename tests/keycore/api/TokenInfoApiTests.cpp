// The token information family of the token API against a simulated
// initialised key: label, serial number, the token information record,
// device types, random bytes, ATR, life cycle, free space, provider name and
// the display language.
#include "tests/keycore/DeviceLayerFixture.h"

#include "common/kqkapi_fun.h"
#include "common/kquktooleventlibfun.h"
#include "common/uilibfun.h"
#include "keycore/ResultCodes.h"
#include "keycore/api/TokenInfoApi.h"
#include "keycore/keycore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace kctest {
namespace {

// --- Doubles of the tool-event and UI libraries and of module slot 29 -------

struct LabelEvent {
    // Slot id as the API passed it. The label tests compare it with keyId, the id the simulated
    // service gave the key, not with the handle.
    unsigned long slotId;
    std::string label;
};
// Outlives a single test, so SetUp empties it. A test that loops over rows empties it again to
// count one row's events.
std::vector<LabelEvent> g_labelEvents;

unsigned long RecordLabelChanged(unsigned long slotId, char* label)
{
    // The braces build a std::string from the pointer, so the text stays readable after the API
    // call has returned and its buffer is gone.
    g_labelEvents.push_back({slotId, label});
    return 5; // a failed event does not fail the write
}

// Calls of the UI and of the key's language slot, in order.
std::vector<std::string> g_calls;
// Answer of the begin stub. With 2 here the language call is expected to end in KC_RV_UI_FAILED,
// with neither a set nor an end call after it.
unsigned long g_beginAnswer = 0;
// Answer of the set stub. It is expected to come back unchanged as the result of the language
// call: 2 here gives 2 there.
unsigned long g_setLanguageAnswer = 0;

// The UI stubs and the key's language stub append to the same list, so one comparison of g_calls
// proves both the arguments and the order across the two sides.
unsigned long StubBeginSession(unsigned long keyId, unsigned short flag)
{
    g_calls.push_back("UI_BeginSession " + std::to_string(keyId) + "," + std::to_string(flag));
    return g_beginAnswer;
}

unsigned long StubSetLanguage(unsigned long language)
{
    g_calls.push_back("UI_Set_Language " + std::to_string(language));
    return g_setLanguageAnswer;
}

unsigned long StubEndSession()
{
    g_calls.push_back("UI_EndSession");
    return 0;
}

// Ignores the handle and records only the language. Its status is an error word, so a language
// call that still returns 0 shows that the key's answer does not decide the result.
unsigned long StubKeyLanguage(long, unsigned long language)
{
    g_calls.push_back("SCardSetLanguage " + std::to_string(language));
    return 0x6D00; // only logged
}

// Card transactions asked of the service.
PFN_KQK_BeginTransaction g_serviceBegin = nullptr;
// Counts begin calls from whatever level they come, the API call's own as well as those made for
// single commands. Tests set it to 0 right before the call they measure.
int g_transactionsBegun = 0;

// Counts and then forwards, so that the simulated service still keeps its transaction depth. It
// needs g_serviceBegin to be saved before it is installed.
unsigned long CountingBegin(unsigned long hToken)
{
    ++g_transactionsBegun;
    return g_serviceBegin(hToken);
}

// Exactly 16 characters, the width of the serial field in KQTokenInfo, so it fills the field with
// no terminating zero. One character more is the KC_RV_TOO_LONG case.
const char kSerial[] = "SIM0000000000001";
// Six characters long. Open repeats that length as a literal in three places, so a PIN of another
// length needs those changed too.
const char kDefaultPin[] = "271828";

// Builds the key's description from the shared settings text, then the serial number and ATR, then
// the test's own lines. If the settings file cannot be opened, its part is empty and only the
// appended lines remain.
std::string InitialisedKey(const std::string& extra)
{
    std::ifstream in(KC_V34_KEY_SETTINGS);
    std::stringstream text;
    text << in.rdbuf();
    return text.str() + "serial = " + kSerial +
           "\n"
           "atr_answer = 3B 9F 95 81 31 FE 9F 00 65 46 53 05 30 06 71 DF\n" +
           extra;
}

// Takes exactly n bytes, zeros included, so a comparison also covers the padding behind a text. A
// plain C string would stop at the first zero and hide it.
std::string Text(const uint8_t* bytes, size_t n)
{
    return std::string(reinterpret_cast<const char*>(bytes), n);
}

// A token information record whose every field differs: words of the
// counters with the top bit set from the eighth on, so that a sign
// extension would show.
Bytes PatternRecord()
{
    // Layout by offset: label 0, manufacturer 32, model 64, serial 80, flags 96, ten counters from
    // 100, versions 140 to 143, time 144 to 159. What is not copied in stays zero, which gives
    // manufacturer and model their zero padding.
    Bytes r(160, 0);
    const std::string label = "Label Fixture                   "; // blank-padded
    const std::string maker = "Maker Fixture";
    const std::string model = "Model-16";
    // Differs from kSerial on purpose of the read test: finding this text in the result would mean
    // the field was taken from the card file instead of the key's serial number.
    const std::string serialField = "NOT-THE-SERIAL!!";
    std::copy(label.begin(), label.end(), r.begin());
    std::copy(maker.begin(), maker.end(), r.begin() + 32);
    std::copy(model.begin(), model.end(), r.begin() + 64);
    std::copy(serialField.begin(), serialField.end(), r.begin() + 80);
    // The words are little-endian. Only the flags can show a wrong byte order, since 0D 06 88 00
    // reads as 0x0088060D one way and 0x0D068800 the other; each counter repeats a single byte.
    const Bytes words = fromHex("0D068800"   // flags 0x0088060D
                                "11111111" "22222222" "33333333" "44444444" "55555555"
                                "66666666" "77777777" "88888888" "99999999" "AAAAAAAA");
    std::copy(words.begin(), words.end(), r.begin() + 96);
    r[140] = 1, r[141] = 2, r[142] = 3, r[143] = 4;
    const std::string utc = "2024010203040500";
    std::copy(utc.begin(), utc.end(), r.begin() + 144);
    return r;
}

// Opens one simulated key per test and watches it from three sides: the commands it was sent, the
// log, and the replaced library hooks. A test calls Open first, since the handle is 0 until then.
class TokenInfoApiTest : public DeviceLayerTest
{
protected:
    void SetUp() override
    {
        DeviceLayerTest::SetUp();
        // Set after the base SetUp, so that nothing done there can replace the stub again.
        g_ExternDevRefFunction[0].SCardSetLanguage = StubKeyLanguage;
        g_labelEvents.clear();
        g_calls.clear();
        g_beginAnswer = 0;
        g_setLanguageAnswer = 0;
        g_transactionsBegun = 0;
        // Save first, replace second. The other way round CountingBegin would find itself in
        // g_serviceBegin and call itself without end.
        g_serviceBegin = KQK_BeginTransaction;
        KQK_BeginTransaction = CountingBegin;
    }

    // Checks the log while it is still there, then takes the hooks out, then closes the key, and
    // only then lets the base class take down the service the key lives in.
    void TearDown() override
    {
        // Nothing a caller must keep to itself reached the log.
        for (const std::string& line : LoggedLines()) {
            // A plain substring search over the lines still in the log. Lines a test cleared on
            // the way are outside this check.
            for (const std::string& secret : secrets)
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
        // Put back before NDClose, so the close already runs on the service's own function, and
        // the next SetUp does not save the counting one as the original.
        KQK_BeginTransaction = g_serviceBegin;
        KQUKTOOL_Device_Label_Changed = nullptr;
        UI_BeginSession = nullptr;
        UI_Set_Language = nullptr;
        UI_EndSession = nullptr;
        // Still 0 when a test never opened a key, and then there is nothing to close.
        if (hDev != 0)
            NDClose(hDev);
        DeviceLayerTest::TearDown();
    }

    /// Opens an initialised key, with the application DF selected, whose
    /// handle holds a default PIN that must never be logged.
    void Open(const std::string& extra = "")
    {
        // The assertions below leave only this helper when they fail, not the test that called it,
        // so a failed open shows up first here and then in later expectations.
        keyId = service.addKey("KQTokenServerV5 USB CD-ROM 00 00", InitialisedKey(extra));
        service.card(keyId).setDerivation(SharedDerivation());
        ASSERT_EQ(NDOpen(hContext, keyId, &hDev), 0UL);
        ASSERT_EQ(SCardSelectFile(hDev, 0x3F12, nullptr), 0x9000UL);
        // Written straight into the handle's record, without any PIN command. The length is a
        // separate field and must be set along with the bytes.
        std::memcpy(slot()->bDefaultPIN, kDefaultPin, 6);
        slot()->ullDefaultPINLen = 6;
        // Recorded as text and, on the next line, as hex digits, because a log line could show the
        // bytes in either form.
        secrets.push_back(kDefaultPin);
        secrets.push_back(toHex(reinterpret_cast<const uint8_t*>(kDefaultPin), 6));
        // Drops the commands of the open and the select, so that a test's first TakeSent returns
        // only what the test itself caused.
        TakeSent();
    }

    // The handle is the address of the slot record, which lets a test change what the open kept
    // there. The pointer is good only while the handle is open.
    _SlotInfo* slot() const { return reinterpret_cast<_SlotInfo*>(hDev); }

    /// Bytes of a card file, read past the token API.
    Bytes FileBytes(unsigned long fid, unsigned long offset, unsigned long len)
    {
        // The length goes in as the number of bytes wanted and comes back as the number read. The
        // vector is then cut to it, so a short read fails the caller's comparison instead of
        // passing with zeros.
        Bytes data(len);
        EXPECT_EQ(SCardReadBin(hDev, fid, offset, data.data(), &len), 0x9000UL);
        data.resize(len);
        // Empties the list of sent commands, including any the test had not looked at yet. A test
        // that wants to check its own commands must take them before calling this.
        TakeSent();
        return data;
    }

    void PutFileBytes(unsigned long fid, unsigned long offset, Bytes data)
    {
        // Writes through the device layer, so no padding or range check of the token API touches
        // the bytes. Like the read helper it clears the list of sent commands.
        ASSERT_EQ(SCardUpdateBin(hDev, fid, offset, data.data(), data.size()), 0x9000UL);
        TakeSent();
    }

    long hDev = 0;
    std::vector<std::string> secrets; ///< texts the log must not hold
};

// --- Label ------------------------------------------------------------------

TEST_F(TokenInfoApiTest, ReadLabelDropsOnlyTrailingBlanks)
{
    Open();
    char label[40];
    // 0xEE is a marker: a byte that still holds it after the call was not written.
    std::memset(label, 0xEE, sizeof(label));
    ASSERT_EQ(KQReadLabel(hDev, label), 0UL);
    EXPECT_STREQ(label, "KMPV") << "the initialised key's zero-padded label";

    // Each card text is 32 bytes, built as characters plus filler, for example 3 + 29. The cases
    // are trailing blanks, blanks only, an inner blank, a single trailing blank, a full field, and
    // a leading blank before zero padding.
    const struct {
        std::string onCard; // 32 bytes
        std::string read;
    } rows[] = {
        {"ABC" + std::string(29, ' '), "ABC"},
        {std::string(32, ' '), ""},
        {"A B" + std::string(29, ' '), "A B"},
        {std::string(31, 'L') + " ", std::string(31, 'L')},
        {std::string(32, 'M'), std::string(32, 'M')},
        {" lead" + std::string(27, '\0'), " lead"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.read);
        // In file 0x40 the record starts at offset 8, and the label is its first field.
        PutFileBytes(0x0040, 8, Bytes(row.onCard.begin(), row.onCard.end()));
        std::memset(label, 0xEE, sizeof(label));
        ASSERT_EQ(KQReadLabel(hDev, label), 0UL);
        EXPECT_EQ(std::string(label), row.read);
        // Holds for short labels too: for "ABC" the byte at index 32 is zero and not the marker,
        // so a caller must always provide 33 bytes.
        EXPECT_EQ(label[32], '\0');
        EXPECT_EQ(static_cast<unsigned char>(label[33]), 0xEE) << "33 bytes at most";
    }
}

TEST_F(TokenInfoApiTest, ReadLabelFailsOnAShortOrRefusedRead)
{
    Open();
    const struct {
        const char* name;
        Bytes answer;
    } rows[] = {
        {"16 of 32 bytes", Bytes(16, 'A')},
        {"6A82", {}},
    };
    // An empty answer stands for a bare 6A82. Otherwise the 16 bytes are followed by 9000, a
    // success status with too little data, and both must end in the same result.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        service.intercept = [&row](const Bytes& cmd, Bytes& answer) {
            // Byte 1 of a command is its instruction, and B0 is READ BINARY. Returning false
            // passes the command on to the simulated card.
            if (cmd[1] != 0xB0)
                return false;
            answer = row.answer;
            if (row.answer.empty())
                answer = {0x6A, 0x82};
            else
                answer.insert(answer.end(), {0x90, 0x00});
            return true;
        };
        char label[33];
        std::memset(label, 0xEE, sizeof(label));
        EXPECT_EQ(KQReadLabel(hDev, label), KC_RV_FILE_READ_FAILED);
        EXPECT_EQ(static_cast<unsigned char>(label[0]), 0xEE) << "nothing handed out";
    }
    // The lambda holds a reference to a loop row that no longer exists. It has to go before
    // TearDown closes the key, which may send commands.
    service.intercept = nullptr;
}

TEST_F(TokenInfoApiTest, WriteLabelZeroPadsAndTellsTheTool)
{
    Open();
    KQUKTOOL_Device_Label_Changed = RecordLabelChanged;
    // Blanks on the card beforehand make the zero padding visible: a byte the write left out would
    // still read 0x20.
    PutFileBytes(0x0040, 8, Bytes(32, ' '));
    const struct {
        std::string label;
        unsigned long result;
    } rows[] = {
        {"NEW LABEL", 0},
        {std::string(32, 'W'), 0},
        {"", 0},
        {std::string(33, 'X'), KC_RV_ARGUMENTS_BAD},
    };
    std::string onCard;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        g_labelEvents.clear();
        LoggedLines().clear();
        EXPECT_EQ(KQWriteLabel(hDev, row.label.c_str()), row.result);
        if (row.result != 0) {
            // This list holds only the refused call's commands, because FileBytes emptied it at
            // the end of the row before.
            EXPECT_TRUE(TakeSent().empty()) << "nothing sent";
            EXPECT_TRUE(g_labelEvents.empty());
            continue;
        }
        // Remembers the last accepted label. After the loop that is the empty one, so the final
        // read must give an empty text, not the 33 characters that were refused.
        onCard = row.label;
        ASSERT_EQ(g_labelEvents.size(), 1u);
        EXPECT_EQ(g_labelEvents[0].slotId, keyId);
        EXPECT_EQ(g_labelEvents[0].label, row.label);
        char slotHex[32];
        std::snprintf(slotHex, sizeof(slotHex), "0x%lx", keyId);
        // The tool gets the slot id and the label, and the log shows both, the id in hex. The
        // matching exit line carries the tool's 5 although the write itself returned 0.
        EXPECT_NE(std::find(LoggedLines().begin(), LoggedLines().end(),
                            "KeyCore|Enter KQUKTOOL_Device_Label_Changed(" + std::string(slotHex) +
                                ", " + row.label + ")"),
                  LoggedLines().end());
        EXPECT_NE(std::find(LoggedLines().begin(), LoggedLines().end(),
                            "KeyCore|Exit  KQUKTOOL_Device_Label_Changed, dwStatus=5"),
                  LoggedLines().end());
        Bytes expected(32, 0);
        std::copy(row.label.begin(), row.label.end(), expected.begin());
        EXPECT_EQ(toHex(FileBytes(0x0040, 8, 32)), toHex(expected));
    }
    char label[33];
    ASSERT_EQ(KQReadLabel(hDev, label), 0UL);
    EXPECT_EQ(std::string(label), onCard) << "the refused label changed nothing";
}

TEST_F(TokenInfoApiTest, FailedLabelWriteTellsNoOne)
{
    Open();
    KQUKTOOL_Device_Label_Changed = RecordLabelChanged;
    service.intercept = [](const Bytes& cmd, Bytes& answer) {
        // D6 is UPDATE BINARY, so the write fails while other commands still reach the card. A
        // label write passes the card's 6982 on as its own result, unlike the write of the whole
        // record.
        if (cmd[1] != 0xD6)
            return false;
        answer = {0x69, 0x82};
        return true;
    };
    EXPECT_EQ(KQWriteLabel(hDev, "REFUSED"), KC_RV_SW_6982);
    EXPECT_TRUE(g_labelEvents.empty());
    service.intercept = nullptr;

    // Without a tool-event library there is no one to tell.
    KQUKTOOL_Device_Label_Changed = nullptr;
    // Removes the earlier lines, so that any mention of the tool found below must come from this
    // one write.
    LoggedLines().clear();
    EXPECT_EQ(KQWriteLabel(hDev, "UNTOLD"), 0UL);
    for (const std::string& line : LoggedLines())
        EXPECT_EQ(line.find("KQUKTOOL"), std::string::npos) << line;
}

// --- Serial number ----------------------------------------------------------

TEST_F(TokenInfoApiTest, SerialNumberComesFromTheHandleUntilWritten)
{
    Open();
    char sn[64];
    ASSERT_EQ(KQReadSN(hDev, sn), 0UL);
    EXPECT_STREQ(sn, kSerial);
    EXPECT_TRUE(TakeSent().empty()) << "read at open";

    // The expected command has P1 01 for writing and a length byte of 0D, since the new number has
    // 13 characters. No terminating zero is sent.
    ASSERT_EQ(KQWriteSN(hDev, const_cast<char*>("NEW-SERIAL-42")), 0UL);
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"807C01000D" + toHex(Bytes(
                                                         {'N', 'E', 'W', '-', 'S', 'E', 'R', 'I',
                                                          'A', 'L', '-', '4', '2'}))}));
    // After a write the copy in the handle no longer counts, so this read sends P1 00 to the key.
    ASSERT_EQ(KQReadSN(hDev, sn), 0UL);
    EXPECT_STREQ(sn, "NEW-SERIAL-42");
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"807C000000"})) << "read from the key";

    // An answer longer than the field is cut at 63 characters.
    service.intercept = [](const Bytes& cmd, Bytes& answer) {
        // This read reaches the key as well, which shows that the previous one did not put the
        // number back into the handle. Of the 100 characters 63 are kept, and the 64th byte is the
        // terminator.
        if (cmd[1] != 0x7C)
            return false;
        answer.assign(100, 'S');
        answer.insert(answer.end(), {0x90, 0x00});
        return true;
    };
    char wide[80];
    std::memset(wide, 0xEE, sizeof(wide));
    ASSERT_EQ(KQReadSN(hDev, wide), 0UL);
    EXPECT_EQ(std::string(wide), std::string(63, 'S'));
    EXPECT_EQ(static_cast<unsigned char>(wide[64]), 0xEE) << "64 bytes at most";
    service.intercept = nullptr;
    TakeSent();

    // An empty serial number is refused just like a null pointer, and none of the three calls
    // sends a command.
    EXPECT_EQ(KQWriteSN(hDev, const_cast<char*>("")), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(KQWriteSN(hDev, nullptr), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(KQReadSN(hDev, nullptr), KC_RV_ARGUMENTS_BAD);
    EXPECT_TRUE(TakeSent().empty());
}

// --- Token information record -------------------------------------------------

TEST_F(TokenInfoApiTest, ReadTokenInfoWidensTheCardsWords)
{
    Open();
    KQTokenInfo info;
    // Marks the whole struct, so that a field the call leaves alone, or a high half it does not
    // clear, shows as 0xEE.
    std::memset(&info, 0xEE, sizeof(info));
    ASSERT_EQ(KQReadTokenInfo(hDev, &info), 0UL);
    EXPECT_EQ(info.flags, 0x000000000088060DULL) << "the initialised key's record";
    EXPECT_EQ(info.ulMaxPinLen, 16ULL);
    EXPECT_EQ(info.ulMinPinLen, 6ULL);
    EXPECT_EQ(Text(info.label, 5), std::string("KMPV\0", 5));

    PutFileBytes(0x0040, 8, PatternRecord());
    std::memset(&info, 0xEE, sizeof(info));
    ASSERT_EQ(KQReadTokenInfo(hDev, &info), 0UL);
    EXPECT_EQ(Text(info.label, 32), "Label Fixture                   ");
    EXPECT_EQ(Text(info.manufacturerID, 32), "Maker Fixture" + std::string(19, '\0'));
    EXPECT_EQ(Text(info.model, 16), "Model-16" + std::string(8, '\0'));
    // The record on the card now says something else in this field. The serial number kept at open
    // replaces it.
    EXPECT_EQ(Text(info.serialNumber, 16), kSerial) << "the key's serial number, not the field's";
    EXPECT_EQ(info.flags, 0x000000000088060DULL);
    const uint64_t counters[] = {info.ulMaxSessionCount,   info.ulSessionCount,
                                 info.ulMaxRwSessionCount, info.ulRwSessionCount,
                                 info.ulMaxPinLen,         info.ulMinPinLen,
                                 info.ulTotalPublicMemory, info.ulFreePublicMemory,
                                 info.ulTotalPrivateMemory, info.ulFreePrivateMemory};
    // Counter i must be 0x11111111 times i + 1. For i = 7 that is 0x88888888 with a zero high
    // half; a sign extension would give 0xFFFFFFFF88888888.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(counters[i], 0x11111111ULL * (i + 1)) << "counter " << i;
    EXPECT_EQ(toHex(Bytes(info.hardwareVersion, info.hardwareVersion + 2)), "0102");
    EXPECT_EQ(toHex(Bytes(info.firmwareVersion, info.firmwareVersion + 2)), "0304");
    EXPECT_EQ(Text(info.utcTime, 16), "2024010203040500");

    // A shorter serial number is zero-padded.
    ASSERT_EQ(KQWriteSN(hDev, const_cast<char*>("SN7")), 0UL);
    // The write before made the handle's copy stale, so this serial number comes from the key. Its
    // 3 characters are followed by 13 zeros, and nothing of the longer old number may remain.
    ASSERT_EQ(KQReadTokenInfo(hDev, &info), 0UL);
    EXPECT_EQ(Text(info.serialNumber, 16), "SN7" + std::string(13, '\0'));
}

// The rows build on each other. The 17-character serial number from the first stays on the key
// during the next two, which still expect the read failure, so a failed file read is reported
// ahead of a serial number that is too long.
TEST_F(TokenInfoApiTest, ReadTokenInfoFailures)
{
    Open();
    const struct {
        const char* name;
        std::function<bool(const Bytes&, Bytes&)> intercept;
        const char* serial; // written first, when set
        unsigned long result;
    } rows[] = {
        {"a serial number of 17 characters", nullptr, "SIM00000000000017", KC_RV_TOO_LONG},
        {"159 of 160 bytes",
         [](const Bytes& cmd, Bytes& answer) {
             if (cmd[1] != 0xB0)
                 return false;
             // One byte short of the record but with a success status, so only a check of the
             // length can catch it.
             answer.assign(159, 0x41);
             answer.insert(answer.end(), {0x90, 0x00});
             return true;
         },
         nullptr, KC_RV_FILE_READ_FAILED},
        {"the read refused",
         [](const Bytes& cmd, Bytes& answer) {
             if (cmd[1] != 0xB0)
                 return false;
             answer = {0x6A, 0x82};
             return true;
         },
         nullptr, KC_RV_FILE_READ_FAILED},
        {"the serial number refused",
         [](const Bytes& cmd, Bytes& answer) {
             // Instruction 7C both reads and writes the serial number, told apart by P1. Only the
             // read, P1 00, is refused here.
             if (cmd[1] != 0x7C || cmd[2] != 0x00)
                 return false;
             answer = {0x6A, 0x86};
             return true;
         },
         "SN8", KC_RV_SW_6A86},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.serial != nullptr) {
            // Writing also makes the next read ask the key. Without it the last row would be
            // served from the handle and its intercept would never fire.
            ASSERT_EQ(KQWriteSN(hDev, const_cast<char*>(row.serial)), 0UL);
        }
        // Installed after the serial number is written, so that it affects only the call under
        // test. An empty function, as in the first row, leaves all commands to the card.
        service.intercept = row.intercept;
        KQTokenInfo info;
        std::memset(&info, 0xEE, sizeof(info));
        EXPECT_EQ(KQReadTokenInfo(hDev, &info), row.result);
        EXPECT_EQ(info.flags, 0xEEEEEEEEEEEEEEEEULL) << "nothing handed out";
        service.intercept = nullptr;
    }
    EXPECT_EQ(KQReadTokenInfo(hDev, nullptr), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(LKQReadTokenInfo(0, nullptr), KC_RV_ARGUMENTS_BAD);
}

TEST_F(TokenInfoApiTest, WriteTokenInfoWritesThe32BitLayoutAfterTheReservedBytes)
{
    Open();
    // Fills all 184 bytes of the file with 0x5A: 8 before the record, the 160 of the record and 16
    // behind it. A write that strays to either side changes a filler byte.
    PutFileBytes(0x0040, 0, Bytes(184, 0x5A));
    KQTokenInfo info{};
    const Bytes pattern = PatternRecord();
    std::memcpy(info.label, pattern.data(), 32);
    std::memcpy(info.manufacturerID, pattern.data() + 32, 32);
    std::memcpy(info.model, pattern.data() + 64, 16);
    // On writing, the caller's serial field goes to the card as it is, although a later read
    // replaces it with the key's own number.
    std::memcpy(info.serialNumber, pattern.data() + 80, 16);
    // The order of the pointers is the order of the words on the card, flags first. It has to
    // match PatternRecord, or the comparison of the whole record fails.
    uint64_t* words[] = {&info.flags,           &info.ulMaxSessionCount,
                         &info.ulSessionCount,  &info.ulMaxRwSessionCount,
                         &info.ulRwSessionCount, &info.ulMaxPinLen,
                         &info.ulMinPinLen,     &info.ulTotalPublicMemory,
                         &info.ulFreePublicMemory, &info.ulTotalPrivateMemory,
                         &info.ulFreePrivateMemory};
    *words[0] = 0xFFFFFFFF0088060DULL; // the high half does not reach the card
    // The low halves equal the pattern's counters and the high halves hold 0x01234567. If any high
    // half were written, the record would grow or shift and no longer match.
    for (int i = 1; i < 11; ++i)
        *words[i] = 0x0123456700000000ULL | (0x11111111ULL * i);
    std::memcpy(info.hardwareVersion, pattern.data() + 140, 2);
    std::memcpy(info.firmwareVersion, pattern.data() + 142, 2);
    std::memcpy(info.utcTime, pattern.data() + 144, 16);

    ASSERT_EQ(KQWriteTokenInfo(hDev, &info), 0UL);
    const Bytes file = FileBytes(0x0040, 0, 184);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), Bytes(8, 0x5A)) << "reserved";
    EXPECT_EQ(toHex(Bytes(file.begin() + 8, file.begin() + 168)), toHex(pattern));
    // Offset 104 is the 8 reserved bytes plus 96 within the record.
    EXPECT_EQ(toHex(Bytes(file.begin() + 104, file.begin() + 108)), "0D068800") << "flags";
    EXPECT_EQ(Bytes(file.begin() + 168, file.end()), Bytes(16, 0x5A)) << "reserved";

    service.intercept = [](const Bytes& cmd, Bytes& answer) {
        if (cmd[1] != 0xD6)
            return false;
        answer = {0x6A, 0x84};
        return true;
    };
    // The card says 6A84, yet the result is the general write failure: this call reports no card
    // status of its own.
    EXPECT_EQ(KQWriteTokenInfo(hDev, &info), KC_RV_FILE_WRITE_FAILED) << "whatever the key said";
    service.intercept = nullptr;
    EXPECT_EQ(KQWriteTokenInfo(hDev, nullptr), KC_RV_ARGUMENTS_BAD);
}

TEST_F(TokenInfoApiTest, V5KeysKeepTheRecordAtTheStartOfFile2)
{
    Bytes v5 = PatternRecord();
    // Makes the two files distinguishable by their flags: 0x0088060F in file 2 against 0x0088060D
    // in file 0x40.
    v5[96] = 0x0F; // flags 0x0088060F
    Open("ef = 3F00/3F12/0002 size=160 read=F1 write=F1 data=" + toHex(v5) + "\n");
    // Changed in the handle after the open. From here on the calls use file 2 at offset 0, where
    // the record has no reserved bytes in front and the file is exactly 160 bytes long.
    std::strcpy(slot()->szCOSVersion, "V5");

    KQTokenInfo info{};
    ASSERT_EQ(KQReadTokenInfo(hDev, &info), 0UL);
    EXPECT_EQ(info.flags, 0x88060FULL);
    char label[33];
    ASSERT_EQ(KQReadLabel(hDev, label), 0UL);
    EXPECT_STREQ(label, "Label Fixture");
    ASSERT_EQ(KQWriteLabel(hDev, "V5 LABEL"), 0UL);
    // Both files are checked: the new label must be at the very start of file 2, and file 0x40
    // must keep its old one.
    EXPECT_EQ(Text(FileBytes(0x0002, 0, 8).data(), 8), "V5 LABEL");
    EXPECT_EQ(Text(FileBytes(0x0040, 8, 4).data(), 4), std::string("KMPV"))
        << "file 0x40 untouched";
}

// --- Device type ------------------------------------------------------------

TEST_F(TokenInfoApiTest, DeviceTypeFromTheModelString)
{
    Open();
    // The result is not a status here: 1 means a type was found and 0 means none. The text may
    // stand anywhere in the model string.
    const struct {
        const char* model;
        unsigned long result;
        unsigned long type;
    } rows[] = {
        {"VORAX Key", 1, 2},
        {"KQORVV3", 1, 3},
        {"KQKMPV3 V3.4 USB Key", 1, 0x12},
        {"x-KQKMPV4", 1, 0x14},
        {"KQKMPV5", 1, 0x15},
        {"KQKMPV1 Enterprise", 1, 0x11},
        {"usb kqkmpv1 g1", 1, 0x11},           // case is ignored
        {"KQKMPV3 VORAX", 1, 2},               // the earlier row wins, not the earlier text
        {"VoRaX KqKmPv3", 1, 2},
        {"KQKMPV2 USB Key", 0, 0xBEEF},        // unknown: the type stays
        {"", 0, 0xBEEF},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.model);
        // Clears the rest of the previous, possibly longer model before the shorter one is copied
        // in.
        std::memset(slot()->szModel, 0, sizeof(slot()->szModel));
        std::strcpy(slot()->szModel, row.model);
        // A value no row expects as a type, so an unknown model can be seen to leave the caller's
        // variable alone.
        unsigned long type = 0xBEEF;
        EXPECT_EQ(KQGetDevType(hDev, &type), row.result);
        EXPECT_EQ(type, row.type);
    }
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_EQ(KQGetDevType(hDev, nullptr), KC_RV_ARGUMENTS_BAD);
}

// --- Random bytes -------------------------------------------------------------

TEST_F(TokenInfoApiTest, RandomBytesComeInChallengesOfEight)
{
    Open();
    // Distinct blocks, so that the bytes used can be told apart.
    int served = 0;
    service.intercept = [&served](const Bytes& cmd, Bytes& answer) {
        if (cmd[1] != 0x84)
            return false;
        // Block n starts at 0xC0 + 0x10 * n, giving C0 to C7, D0 to D7 and E0 to E7. Each output
        // byte thus tells which challenge it came from.
        for (int i = 0; i < 8; ++i)
            answer.push_back(static_cast<uint8_t>(0xC0 + 0x10 * served + i));
        answer.insert(answer.end(), {0x90, 0x00});
        ++served;
        return true;
    };
    Bytes out(24, 0xEE);
    // 20 bytes take three challenges of 8. The last supplies only E0 to E3, and the four bytes
    // behind the requested length keep their marker.
    ASSERT_EQ(KQGetRandom(hDev, 20, out.data()), 0UL);
    EXPECT_EQ(TakeSent(), (std::vector<std::string>(3, "0084000008")));
    EXPECT_EQ(toHex(out), "C0CAA4E7D4454BC7D0AA9F98B49114EAE0E1E2E3EEEEEEEE");
    // Whole blocks are listed, including E4 to E7, which the caller never received. TearDown then
    // looks for them in the log.
    secrets.insert(secrets.end(), {"C0CAA4E7D4454BC7", "D0AA9F98B49114EA", "E0ACD648A4F5BC4F"});

    // The key's own random bytes.
    service.intercept = nullptr;
    Bytes fromKey(40, 0);
    ASSERT_EQ(KQGetRandom(hDev, 40, fromKey.data()), 0UL);
    // Split by block, so that a log line showing just one of the five challenges is found too.
    for (size_t i = 0; i < fromKey.size(); i += 8)
        secrets.push_back(toHex(Bytes(fromKey.begin() + i, fromKey.begin() + i + 8)));
    char exitLine[96];
    std::snprintf(exitLine, sizeof(exitLine),
                  "KeyCore|Exit  KQGetRandom hDev=0x%lx,dwRandomLen=0x28,dwRet=0x0",
                  static_cast<unsigned long>(hDev));
    EXPECT_NE(std::find(LoggedLines().begin(), LoggedLines().end(), exitLine),
              LoggedLines().end())
        << "the length only";
}

TEST_F(TokenInfoApiTest, RandomBytesFailures)
{
    Open();
    const struct {
        const char* name;
        Bytes answer;
        unsigned long result;
    } rows[] = {
        {"a short answer", fromHex("010203049000"), KC_RV_FUNCTION_FAILED},
        {"a long answer", fromHex("000102030405060708090A0B0C0D0E0F9000"), KC_RV_DEVICE_ERROR},
        {"refused", fromHex("6A86"), KC_RV_SW_6A86},
    };
    // The second answer carries 4 bytes, 16 bytes, or a status alone. Too few and too many have
    // different results, and a refusal keeps its own status.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int sent = 0;
        service.intercept = [&row, &sent](const Bytes& cmd, Bytes& answer) {
            if (cmd[1] != 0x84)
                return false;
            // The first block is good; the second fails.
            answer = ++sent == 1 ? fromHex("11223344556677889000") : row.answer;
            return true;
        };
        // 12 bytes need two challenges, so the failure comes when the first block has already
        // succeeded.
        Bytes out(12, 0xEE);
        EXPECT_EQ(KQGetRandom(hDev, 12, out.data()), row.result);
        EXPECT_EQ(sent, 2) << "the first failure ends it";
    }
    service.intercept = nullptr;
    TakeSent();
    unsigned char one = 0;
    EXPECT_EQ(KQGetRandom(hDev, 0, &one), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(KQGetRandom(hDev, 8, nullptr), KC_RV_ARGUMENTS_BAD);
    EXPECT_TRUE(TakeSent().empty());
}

// --- ATR, life cycle, free space ----------------------------------------------

TEST_F(TokenInfoApiTest, AtrFromTheHandleOrTheKey)
{
    Open();
    const std::string atr = "3B9F958131FE9F0065465305300671DF";
    Bytes out(80, 0xEE);
    unsigned long len = 0;
    // The length goes in as 0 and comes back as 16, so it is an output only and does not tell the
    // call how large the buffer is.
    ASSERT_EQ(KQGetATR(hDev, out.data(), &len), 0UL);
    EXPECT_EQ(toHex(Bytes(out.begin(), out.begin() + len)), atr);
    EXPECT_TRUE(TakeSent().empty()) << "kept at open";

    // Nothing kept: the key is asked, and an overlong answer is refused.
    slot()->ullATRLen = 0;
    // A kept length of 0 sends the call to the key. The next call asks the key again, so the
    // answer obtained here is not stored in the handle.
    ASSERT_EQ(KQGetATR(hDev, out.data(), &len), 0UL);
    EXPECT_EQ(toHex(Bytes(out.begin(), out.begin() + len)), atr);
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"0012000000"}));
    service.intercept = [](const Bytes& cmd, Bytes& answer) {
        if (cmd[1] != 0x12)
            return false;
        // 72 bytes plus the status. The call must refuse them without copying: the length keeps
        // 0x77 and index 71, where the last byte would land, keeps its marker.
        answer.assign(72, 0x3B);
        answer.insert(answer.end(), {0x90, 0x00});
        return true;
    };
    len = 0x77;
    EXPECT_EQ(KQGetATR(hDev, out.data(), &len), KC_RV_DEVICE_ERROR);
    EXPECT_EQ(len, 0x77UL);
    EXPECT_EQ(out[71], 0xEE);
    service.intercept = nullptr;
    TakeSent();

    EXPECT_EQ(KQGetATR(0, out.data(), &len), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(KQGetATR(hDev, out.data(), nullptr), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(KQWriteSN(-1, const_cast<char*>("X")), KC_RV_ARGUMENTS_BAD);
    EXPECT_TRUE(TakeSent().empty());
}

TEST_F(TokenInfoApiTest, LifeCycleAndFreeSpace)
{
    Open();
    unsigned char state = 0;
    ASSERT_EQ(KQGetLifeCycle(hDev, &state), 0UL);
    EXPECT_EQ(state, 1);
    ASSERT_EQ(KQSetLifeCycle(hDev, 2), 0UL);
    ASSERT_EQ(KQGetLifeCycle(hDev, &state), 0UL);
    EXPECT_EQ(state, 2);
    // Reading asks for one byte with P1 and P2 zero; setting carries the new state in P2 and has
    // no data.
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"8085000001", "8085000200", "8085000001"}));
    EXPECT_EQ(KQSetLifeCycle(hDev, 3), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(KQGetLifeCycle(hDev, nullptr), KC_RV_ARGUMENTS_BAD);
    EXPECT_TRUE(TakeSent().empty());

    service.intercept = [](const Bytes& cmd, Bytes& answer) {
        if (cmd[1] != 0x0E)
            return false;
        // The four bytes are big-endian, unlike the words of the token record: 0x000186A0 is 65536
        // + 34464 = 100000.
        answer = fromHex("000186A09000");
        return true;
    };
    unsigned long space = 0;
    ASSERT_EQ(KQGetFreeSpace(hDev, 1, &space), 0UL);
    EXPECT_EQ(space, 100000UL);
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"800E000004"}));
    service.intercept = [](const Bytes& cmd, Bytes& answer) {
        if (cmd[1] != 0x0E)
            return false;
        answer = fromHex("6A86");
        return true;
    };
    // Any value but the expected one will do. It must survive the refused call.
    space = 7;
    EXPECT_EQ(KQGetFreeSpace(hDev, 0, &space), KC_RV_SW_6A86);
    EXPECT_EQ(space, 7UL);
    service.intercept = nullptr;
}

// --- Provider name --------------------------------------------------------------

TEST_F(TokenInfoApiTest, ProviderNameIsCutAndCleanedWithoutATransaction)
{
    Open();
    // The name ends at the first 0xFF byte or after 63 characters. In a literal the \xFF escape
    // takes in any hex digit that follows, so the text right after it must not start with one.
    const struct {
        std::string kept;
        std::string given;
    } rows[] = {
        {"KQ USBKey Provider", "KQ USBKey Provider"},
        {"Prov\xFFName", "Prov"},
        {"\xFF\xFF", ""},
        {std::string(200, 'P'), std::string(63, 'P')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.given);
        // std::string::copy adds no terminator. The cleared buffer supplies it, as at least its
        // last byte is never written.
        std::memset(slot()->szProviderName, 0, sizeof(slot()->szProviderName));
        row.kept.copy(slot()->szProviderName, sizeof(slot()->szProviderName) - 1);
        char name[70];
        std::memset(name, 0xEE, sizeof(name));
        g_transactionsBegun = 0;
        ASSERT_EQ(KQGetProviderName(hDev, name), 0UL);
        EXPECT_EQ(std::string(name), row.given);
        EXPECT_EQ(static_cast<unsigned char>(name[64]), 0xEE) << "64 bytes at most";
        // Looks at the whole 64-byte field, also behind the terminator, where a 0xFF taken over
        // from the handle would not show in the string comparison.
        for (int i = 0; i < 64; ++i)
            EXPECT_NE(static_cast<unsigned char>(name[i]), 0xFF) << i;
        EXPECT_EQ(g_transactionsBegun, 0);
    }
    EXPECT_EQ(KQGetProviderName(hDev, nullptr), KC_RV_ARGUMENTS_BAD);
}

// --- Display language -------------------------------------------------------------

TEST_F(TokenInfoApiTest, LanguageGoesToTheKeyThenTheUI)
{
    Open();
    UI_BeginSession = StubBeginSession;
    UI_Set_Language = StubSetLanguage;
    UI_EndSession = StubEndSession;
    const std::string id = std::to_string(keyId);
    // One row holds what the UI stubs answer and the exact list of calls expected. A session that
    // failed to begin is not ended, while one whose language was refused is.
    struct Row {
        const char* name;
        KeyLanguage language;
        unsigned long beginAnswer;
        unsigned long setAnswer;
        unsigned long result;
        std::vector<std::string> calls;
    };
    const Row rows[] = {
        {"taken", KQ_LANGUAGE_EN_US, 0, 0, 0,
         {"SCardSetLanguage 2", "UI_BeginSession " + id + ",0", "UI_Set_Language 2",
          "UI_EndSession"}},
        {"no UI server", KQ_LANGUAGE_ZH_TW, 2, 0, KC_RV_UI_FAILED,
         {"SCardSetLanguage 3", "UI_BeginSession " + id + ",0"}},
        {"the UI refuses", KQ_LANGUAGE_ZH_CN, 0, 2, 2,
         {"SCardSetLanguage 1", "UI_BeginSession " + id + ",0", "UI_Set_Language 1",
          "UI_EndSession"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        g_calls.clear();
        g_beginAnswer = row.beginAnswer;
        g_setLanguageAnswer = row.setAnswer;
        // The key's stub answers 0x6D00 in each row, so the results here depend on the UI alone.
        EXPECT_EQ(KQSetUIAndDevLanguage(hDev, row.language), row.result);
        EXPECT_EQ(g_calls, row.calls);
        // The key's language is set whatever the UI answered, and the key
        // keeps it across opens.
        EXPECT_EQ(slot()->dwLanguage, static_cast<uint32_t>(row.language));
        EXPECT_EQ(LanguageOfSerial(kSerial), static_cast<uint32_t>(row.language));
    }

    // An unbound UI library is a UI failure.
    UI_BeginSession = nullptr;
    g_calls.clear();
    EXPECT_EQ(KQSetUIAndDevLanguage(hDev, KQ_LANGUAGE_EN_US), KC_RV_UI_FAILED);
    // The key is still told first. The missing UI is noticed only afterwards.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"SCardSetLanguage 2"}));
}

TEST_F(TokenInfoApiTest, LanguageNeedsSlot29AndRemembersOnlyKnownSerials)
{
    Open();
    UI_BeginSession = StubBeginSession;
    UI_Set_Language = StubSetLanguage;
    UI_EndSession = StubEndSession;

    g_ExternDevRefFunction[0].SCardSetLanguage = nullptr;
    // Preset to a language other than the one requested, so an update of the handle in spite of
    // the refusal would show.
    slot()->dwLanguage = KQ_LANGUAGE_ZH_CN;
    EXPECT_EQ(KQSetUIAndDevLanguage(hDev, KQ_LANGUAGE_EN_US), KC_RV_NOT_SUPPORTED);
    EXPECT_TRUE(g_calls.empty()) << "neither the key nor the UI";
    EXPECT_EQ(slot()->dwLanguage, static_cast<uint32_t>(KQ_LANGUAGE_ZH_CN));
    g_ExternDevRefFunction[0].SCardSetLanguage = StubKeyLanguage;

    // A serial number never seen at an open does not join the map.
    std::strcpy(slot()->szSN, "NEVER-OPENED");
    EXPECT_EQ(KQSetUIAndDevLanguage(hDev, KQ_LANGUAGE_ZH_TW), 0UL);
    EXPECT_EQ(slot()->dwLanguage, static_cast<uint32_t>(KQ_LANGUAGE_ZH_TW));
    EXPECT_EQ(LanguageOfSerial("NEVER-OPENED"), 0U);
}

// --- The call's transaction -----------------------------------------------------

TEST_F(TokenInfoApiTest, EveryCommandOfACallIsInsideItsOneTransaction)
{
    Open();
    // A command sent on its own holds the transmission's own transaction.
    unsigned char sn[64];
    unsigned long snLen = sizeof(sn) - 1;
    ASSERT_EQ(SCardGetSN(hDev, sn, &snLen), 0x9000UL);
    ASSERT_EQ(service.sent.size(), 1u);
    // Measured, not assumed, so the test depends only on the one extra level a token API call
    // adds.
    const int alone = service.sent[0].transactionDepth;
    TakeSent();

    KQTokenInfo info{};
    char label[33];
    unsigned char random[12];
    const struct {
        const char* name;
        std::function<unsigned long()> call;
    } rows[] = {
        {"KQReadTokenInfo", [&] { return KQReadTokenInfo(hDev, &info); }},
        {"KQWriteTokenInfo", [&] { return KQWriteTokenInfo(hDev, &info); }},
        {"KQReadLabel", [&] { return KQReadLabel(hDev, label); }},
        {"KQGetRandom", [&] { return KQGetRandom(hDev, sizeof(random), random); }},
    };
    // With the serial number to be read from the key too.
    slot()->szSN[0] = '\0';
    // The order of the rows matters: the first fills info, and the second writes that same record
    // back to the card.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        g_transactionsBegun = 0;
        ASSERT_EQ(row.call(), 0UL);
        ASSERT_FALSE(service.sent.empty());
        for (const SentApdu& apdu : service.sent)
            EXPECT_EQ(apdu.transactionDepth, alone + 1) << toHex(apdu.command);
        // One begin for the call and one for each command. For KQGetRandom, 12 bytes take two
        // commands and so three begins.
        EXPECT_EQ(g_transactionsBegun, static_cast<int>(service.sent.size()) + 1);
        EXPECT_EQ(service.transactionDepth, 0) << "all ended";
        TakeSent();
    }
    // The first 8 bytes are one complete challenge of the last call. They are added here so that
    // TearDown checks the log for them.
    secrets.push_back(toHex(Bytes(random, random + 8)));
}

} // namespace
} // namespace kctest
