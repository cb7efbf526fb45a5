// The APDU builder and sender over a scripted transmission, and the rows a
// card-type module adds to the status-word mapping.
#include "keycore/ResultCodes.h"
#include "keycore/card/ApduSender.h"
#include "keycore/card/StatusWordTable.h"
#include "tests/keycore/DeviceLayerFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>

namespace kctest {
namespace {

using kq::card::Apdu;
using kq::card::ApduSender;

// The transmission of the tests: records what it is handed, answers the
// scripted status word and data (0x30 when the data exceeds the room).
struct ScriptedTransmission {
    // A default script reports success with no data, so a test sets only what differs.
    unsigned long sw = 0x9000;
    Bytes data;
    // Commands and rooms grow by one entry per transmission, in call order, and keep growing until
    // a test assigns a fresh script.
    std::vector<std::string> commands;
    std::vector<unsigned long> rooms;
};
// The transmission is a plain function pointer without a context argument, so the script must live
// at file scope. Each test that uses it first assigns a new ScriptedTransmission, otherwise it
// would see the commands of the test before.
ScriptedTransmission g_script;

unsigned long Scripted(long, const unsigned char* command, unsigned long commandLen,
                       unsigned char* answer, unsigned long capacity, unsigned long* answerLen)
{
    // Recording comes before the room check, so a refused call still shows up in the lists.
    g_script.commands.push_back(toHex(Bytes(command, command + commandLen)));
    g_script.rooms.push_back(capacity);
    // On refusal neither the buffer nor *answerLen is written; the check must stand before the
    // memcpy, which has no bound of its own.
    if (g_script.data.size() > capacity)
        return KC_RV_DEVICE_ERROR;
    std::memcpy(answer, g_script.data.data(), g_script.data.size());
    *answerLen = g_script.data.size();
    return g_script.sw;
}

TEST(ApduSender, BuildsHeaderLengthFieldAndData)
{
    // One byte more than a single length byte can express: 256 is 0x0100, so the field becomes 00
    // 01 00.
    const Bytes bytes256(256, 0xAB);
    const struct {
        const char* name;
        std::function<void(Apdu&)> build;
        std::string expected;
    } rows[] = {
        {"header alone", [](Apdu&) {}, "80190000"},
        {"Le 0 is one byte 00", [](Apdu& a) { a.length(0); }, "8019000000"},
        {"Le 255", [](Apdu& a) { a.length(255); }, "80190000FF"},
        {"Le 2048 takes three bytes", [](Apdu& a) { a.length(2048); }, "80190000000800"},
        {"Lc and data", [](Apdu& a) { a.data({0x04, 0x08}); }, "80190000020408"},
        {"Lc 256 takes three bytes",
         [&bytes256](Apdu& a) { a.data(bytes256.data(), bytes256.size()); },
         "80190000000100" + toHex(bytes256)},
        {"length, then the data in parts",
         [](Apdu& a) {
             const unsigned char mac[] = {0xCA, 0xFE};
             a.length(4);
             // The expected 04 00 11 CA FE shows that the reserved space starts as zeros: only its
             // second byte is set here. The length field says 4 before any data exists, and the
             // two parts of two bytes fill it.
             a.appendSpace(2)[1] = 0x11;
             a.append(mac, sizeof mac);
         },
         "80190000040011CAFE"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The builder accumulates, so each row needs an APDU of its own.
        Apdu apdu(0x80, 0x19, 0x00, 0x00);
        row.build(apdu);
        EXPECT_EQ(toHex(Bytes(apdu.bytes(), apdu.bytes() + apdu.size())), row.expected);
    }
}

TEST(ApduSender, SendAndCopyBoundsTheAnswerByTheCallersRoom)
{
    const struct {
        const char* name;
        unsigned long sw;
        size_t answerLen;
        bool withOut;
        bool withLen;
        unsigned long room;       // *len on entry, or the default room
        unsigned long result;
        unsigned long lenAfter;   // when withLen
        size_t copied;
    } rows[] = {
        {"fits exactly", 0x9000, 4, true, true, 4, 0x9000, 4, 4},
        {"one byte too long", 0x9000, 5, true, true, 4, KC_RV_DEVICE_ERROR, 4, 0},
        {"a status word copies nothing", 0x6A82, 3, true, true, 8, 0x6A82, 8, 0},
        {"no field: only the length", 0x9000, 5, false, true, 0, 0x9000, 5, 0},
        {"no length: the default room", 0x9000, 72, true, false, 71, KC_RV_DEVICE_ERROR, 0, 0},
        {"no length, fits the default", 0x9000, 71, true, false, 71, 0x9000, 0, 71},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        g_script = ScriptedTransmission{};
        g_script.sw = row.sw;
        g_script.data = Bytes(row.answerLen, 0x5A);
        // Larger than the longest copy of 71 bytes, and filled with a marker so that untouched
        // bytes can be told from copied ones.
        Bytes out(80, 0xEE);
        unsigned long len = row.room;
        const ApduSender sender(Scripted, 1);
        // Without a length pointer the last argument alone is the limit: 72 bytes against 71 are
        // refused, 71 are copied.
        EXPECT_EQ(sender.sendAndCopy(Apdu(0x00, 0x12, 0x00, 0x00).length(0),
                                     row.withOut ? out.data() : nullptr,
                                     row.withLen ? &len : nullptr, row.room),
                  row.result);
        if (row.withLen) {
            EXPECT_EQ(len, row.lenAfter);
        }
        // The whole field is compared: "fits exactly" needs four bytes 5A followed by 76 bytes EE,
        // while a refused or failed row needs 80 bytes EE.
        EXPECT_EQ(toHex(out), toHex(Bytes(row.copied, 0x5A)) + toHex(Bytes(80 - row.copied, 0xEE)));
        // This proves where the refusal comes from: the transmission had room for the five bytes,
        // so it was sendAndCopy that held them against the caller's four.
        EXPECT_GE(g_script.rooms.at(0), kMaxAnswerData) << "the sender's own room is full size";
    }
}

// Unlike sendAndCopy, exchange has no buffer in between: the transmission itself gets the room of
// 2 and refuses the three bytes.
TEST(ApduSender, ExchangeHandsTheTransmissionTheCallersRoom)
{
    g_script = ScriptedTransmission{};
    g_script.data = {0x01, 0x02, 0x03};
    unsigned char answer[2] = {};
    unsigned long len = 0;
    const ApduSender sender(Scripted, 1);
    EXPECT_EQ(sender.exchange(Apdu(0x00, 0xB0, 0x00, 0x00).length(2), answer, sizeof answer, &len),
              KC_RV_DEVICE_ERROR);
    // Only the data is replaced, not the whole script, so the lists below hold both calls.
    g_script.data = {0x01, 0x02};
    EXPECT_EQ(sender.exchange(Apdu(0x00, 0xB0, 0x00, 0x00).length(2), answer, sizeof answer, &len),
              0x9000UL);
    EXPECT_EQ(len, 2UL);
    EXPECT_EQ(g_script.rooms, (std::vector<unsigned long>{2, 2}));
    EXPECT_EQ(g_script.commands, (std::vector<std::string>{"00B0000002", "00B0000002"}));
}

TEST(StatusWordTable, AModulesRowsComeBeforeTheCommonOnes)
{
    const kq::card::StatusWordRow moduleRows[] = {
        {0x6A82, 0x80000304}, // re-maps a common row
        {0x6B00, 0x6B00},     // a status word the module passes on raw
        {0x63C5, 0x12345},    // inside the 63Cx range: never reached
    };
    // The last digit of 63Cx decides between the two PIN results: 63C0 is locked, 63C5 incorrect.
    // 6F00 matches no row and comes back with 0x90000000 added, while 0x30 is already a result
    // code and passes unchanged.
    const struct {
        unsigned long sw;
        unsigned long result;
    } rows[] = {
        {0x6A82, 0x80000304}, {0x6B00, 0x6B00},     {0x63C5, KC_RV_PIN_INCORRECT},
        {0x63C0, KC_RV_PIN_LOCKED}, {0x6D00, KC_RV_NOT_SUPPORTED}, {0x6F00, 0x90006F00},
        {0x30, 0x30},         {0x9000, KC_RV_OK},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.sw);
        EXPECT_EQ(kq::card::MapStatusWord(row.sw, moduleRows, std::size(moduleRows)), row.result);
    }
    // With no module rows the outcome is that of the common mapping, so 6A82 is no longer the
    // module's 0x80000304.
    EXPECT_EQ(kq::card::MapStatusWord(0x6A82, nullptr, 0), TransSCardSW(0x6A82));
}

} // namespace
} // namespace kctest
