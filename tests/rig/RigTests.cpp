// The rig end to end, through pcsc-lite itself: a private pcscd, our reader
// driver, fake USB hot-plug and simulated keys.
//
// The program has one rig. Key 1 is plugged in before the daemon starts and
// stays; each test plugs its own further keys (numbers of its own) and
// unplugs them again, so the tests do not depend on one another's order.
#include "tests/rig/support/PcscCard.h"
#include "tests/rig/support/PcscContext.h"
#include "tests/rig/support/Rig.h"
#include "tests/rig/support/RigEnvironment.h"
#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

using namespace kqtest;
using namespace std::chrono_literals;

namespace {

// Key 1's settings: values of its own, so the tests can tell them from the
// key's defaults. A T=0 ATR without interface bytes needs no check byte.
const char kKey1Serial[] = "RIGKEY01";
const char kKey1Model[] = "KQ rig test key";
const Bytes kKey1Atr = {0x3B, 0x0C, 'K', 'Q', 'R', 'I', 'G', '-', 'K', 'E', 'Y', '-', '0', '1'};
const Bytes kKey1AtrAnswer = {0x4B, 0x51, 0x52, 0x49, 0x47, 0x00, 0x01, 0x02, 0x03, 0x04};
const char kKey1Settings[] = "# key 1 of the rig tests\n"
                             "model = KQ rig test key\n"
                             "atr = 3B 0C 4B 51 52 49 47 2D 4B 45 59 2D 30 31\n"
                             "atr_answer = 4B 51 52 49 47 00 01 02 03 04\n"
                             "serial = RIGKEY01\n";

auto* const rigEnvironment = ::testing::AddGlobalTestEnvironment(
    new RigEnvironment({{1, "", kKey1Settings}}));

const Bytes kGetModel = {0x80, 0x19, 0x00, 0x00, 0x00};
const Bytes kGetAtrAnswer = {0x00, 0x12, 0x00, 0x00, 0x00};
const Bytes kGetSerial = {0x80, 0x7C, 0x00, 0x00, 0x00};
const Bytes kGetChallenge8 = {0x00, 0x84, 0x00, 0x00, 0x08};

Rig& rig() { return RigEnvironment::rig(); }

// The key's serial number as the key itself reports it.
::testing::AssertionResult keySerialIs(const std::string& reader, const std::string& expected)
{
    PcscContext context;
    PcscCard card(context, reader);
    if (!card.ok())
        return ::testing::AssertionFailure() << "connect " << reader << ": "
                                             << pcscText(card.result());
    ApduAnswer answer;
    LONG rv = card.exchange(kGetSerial, answer);
    if (rv != SCARD_S_SUCCESS)
        return ::testing::AssertionFailure() << "serial from " << reader << ": " << pcscText(rv);
    if (answer.sw != 0x9000 || printable(answer.data) != expected)
        return ::testing::AssertionFailure()
               << reader << " answered serial '" << printable(answer.data) << "' SW "
               << std::hex << answer.sw << ", expected '" << expected << "'";
    return ::testing::AssertionSuccess();
}

// One PnP wait, run in a thread of its own from before a plug or unplug.
class PnpWait
{
public:
    explicit PnpWait(DWORD timeoutMs)
        : m_result(std::async(std::launch::async, [this, timeoutMs] {
              PcscContext context;
              m_waiting = true;
              return context.waitReaderChange(timeoutMs, &m_elapsedMs);
          }))
    {
        while (!m_waiting)
            std::this_thread::sleep_for(10ms);
        // the thread still has to reach the daemon: give it a head start,
        // since pcscd 1.9.9 only reports changes made during the wait
        std::this_thread::sleep_for(500ms);
    }

    LONG result() { return m_result.get(); }
    long elapsedMs() const { return m_elapsedMs; }

private:
    std::atomic<bool> m_waiting{false};
    long m_elapsedMs = -1;
    std::future<LONG> m_result;
};

TEST(RigTest, KeyPlugged_BeforeStart_IsListedAndAnswers)
{
    std::string reader;
    ASSERT_TRUE(rig().waitReaderPresent(kKey1Serial, Rig::kDefaultWait, &reader));
    EXPECT_EQ(0u, reader.rfind("KQTokenServerV5", 0)) << reader;
    EXPECT_NE(std::string::npos, reader.find("USB CD-ROM")) << reader;

    PcscContext context;
    PcscCard card(context, reader);
    ASSERT_TRUE(card.ok()) << pcscText(card.result());
    Bytes atr;
    ASSERT_EQ(SCARD_S_SUCCESS, card.atr(atr));
    EXPECT_EQ(toHex(kKey1Atr), toHex(atr));

    struct Row {
        const char* what;
        Bytes command;
        std::string expectedData; // hex; empty: only the length is checked
        size_t expectedLength;
    };
    const Row rows[] = {
        {"model string", kGetModel, toHex(Bytes(kKey1Model, kKey1Model + sizeof kKey1Model - 1)), 0},
        {"ATR answer", kGetAtrAnswer, toHex(kKey1AtrAnswer), 0},
        {"serial number", kGetSerial, toHex(Bytes(kKey1Serial, kKey1Serial + sizeof kKey1Serial - 1)), 0},
        {"random bytes", kGetChallenge8, "", 8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ApduAnswer answer;
        ASSERT_EQ(SCARD_S_SUCCESS, card.exchange(row.command, answer));
        EXPECT_EQ(0x9000, answer.sw);
        if (row.expectedData.empty())
            EXPECT_EQ(row.expectedLength, answer.data.size());
        else
            EXPECT_EQ(row.expectedData, toHex(answer.data));
    }
}

TEST(RigTest, PlugAndUnplug_AtRunTime_WakePnpWaitAndChangeTheList)
{
    {
        PnpWait wait(20000);
        ASSERT_TRUE(rig().plug(2));
        EXPECT_EQ(SCARD_S_SUCCESS, wait.result()) << "after " << wait.elapsedMs() << " ms";
    }
    std::string reader;
    ASSERT_TRUE(rig().waitReaderPresent(Rig::defaultSerial(2), 5s, &reader));
    EXPECT_TRUE(keySerialIs(reader, Rig::defaultSerial(2)));

    {
        PnpWait wait(20000);
        ASSERT_TRUE(rig().unplug(2));
        EXPECT_EQ(SCARD_S_SUCCESS, wait.result()) << "after " << wait.elapsedMs() << " ms";
    }
    EXPECT_TRUE(rig().waitReaderGone(Rig::defaultSerial(2), 5s));
    EXPECT_FALSE(rig().readerFor(kKey1Serial).empty()) << "unplugging key 2 took key 1 too";
}

// A client that keeps sending while the key is pulled: the call in flight
// and every later one fail (never hang, never succeed), and the reader goes.
TEST(RigTest, Yank_WhileTransmitting_FailsCleanlyAndRemovesTheReader)
{
    const std::string serial = Rig::defaultSerial(3);
    ASSERT_TRUE(rig().plug(3));
    std::string reader;
    ASSERT_TRUE(rig().waitReaderPresent(serial, 5s, &reader));

    PcscContext context;
    PcscCard card(context, reader);
    ASSERT_TRUE(card.ok()) << pcscText(card.result());

    std::atomic<bool> stop{false};
    std::atomic<int> successes{0};
    auto results = std::async(std::launch::async, [&] {
        std::vector<LONG> failures;
        while (!stop) {
            Bytes answer;
            LONG rv = card.transmit(kGetChallenge8, answer);
            if (rv == SCARD_S_SUCCESS && failures.empty())
                ++successes;
            else
                failures.push_back(rv);
            std::this_thread::sleep_for(20ms);
        }
        return failures;
    });
    // an assertion that leaves early must still stop the sender: destroying
    // `results` waits for it
    struct StopSender {
        std::atomic<bool>& stop;
        ~StopSender() { stop = true; }
    } stopSender{stop};
    for (int i = 0; i < 500 && successes < 5; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_LE(5, successes) << "the key did not answer before it was pulled";
    ASSERT_TRUE(rig().yank(3));
    EXPECT_TRUE(rig().waitReaderGone(serial, 5s));
    std::this_thread::sleep_for(300ms);
    stop = true;
    std::vector<LONG> failures = results.get();

    ASSERT_FALSE(failures.empty()) << "transmit kept succeeding after the key was pulled";
    const std::set<LONG> pulled = {SCARD_E_READER_UNAVAILABLE, SCARD_W_REMOVED_CARD};
    EXPECT_TRUE(pulled.count(failures.front())) << pcscText(failures.front());
    // the handle is dead: errors that say so, never success
    const std::set<LONG> dead = {SCARD_E_READER_UNAVAILABLE, SCARD_W_REMOVED_CARD,
                                 SCARD_E_INVALID_VALUE, SCARD_E_INVALID_HANDLE,
                                 SCARD_E_NO_SMARTCARD, SCARD_E_UNKNOWN_READER};
    for (LONG rv : failures)
        EXPECT_TRUE(dead.count(rv)) << pcscText(rv);

    // the same key plugged again works as before
    ASSERT_TRUE(rig().plug(3));
    ASSERT_TRUE(rig().waitReaderPresent(serial, 5s, &reader));
    EXPECT_TRUE(keySerialIs(reader, serial));
    EXPECT_TRUE(rig().unplug(3));
}

TEST(RigTest, TwoKeys_AtOnce_EachAnswersWithItsOwnSerial)
{
    const std::string serials[] = {"TWIN-A04", "TWIN-B05"};
    ASSERT_TRUE(rig().plug(4, serials[0]));
    ASSERT_TRUE(rig().plug(5, serials[1]));

    std::string readers[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(rig().waitReaderPresent(serials[i], 5s, &readers[i]));
        EXPECT_EQ(0u, readers[i].rfind("KQTokenServerV5", 0)) << readers[i];
    }
    EXPECT_NE(readers[0], readers[1]);

    // both at the same time, from two threads: one reader must not answer
    // for the other or hold it up
    auto talk = [](const std::string& reader, const std::string& serial) {
        for (int round = 0; round < 20; ++round) {
            auto result = keySerialIs(reader, serial);
            if (!result)
                return result;
        }
        return ::testing::AssertionSuccess();
    };
    auto first = std::async(std::launch::async, talk, readers[0], serials[0]);
    auto second = std::async(std::launch::async, talk, readers[1], serials[1]);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());

    EXPECT_TRUE(rig().unplug(4));
    EXPECT_TRUE(rig().unplug(5));
}

TEST(RigTest, Restart_OldContextFailsWithServiceError_NewContextSeesTheKeys)
{
    const std::string serial = Rig::defaultSerial(6);
    ASSERT_TRUE(rig().plug(6));
    PcscContext before;
    ASSERT_TRUE(before.ok()) << pcscText(before.result());

    ASSERT_TRUE(rig().restart());

    // the old context stays dead: the first call notices the lost
    // connection, later ones find no service behind it
    const std::set<LONG> serviceGone = {SCARD_F_COMM_ERROR, SCARD_E_NO_SERVICE,
                                        SCARD_E_SERVICE_STOPPED, SCARD_E_INVALID_HANDLE};
    for (int call = 1; call <= 2; ++call) {
        std::vector<std::string> readers;
        LONG rv = before.listReaders(readers);
        EXPECT_TRUE(serviceGone.count(rv)) << "call " << call << ": " << pcscText(rv);
    }

    std::string reader1;
    std::string reader6;
    ASSERT_TRUE(rig().waitReaderPresent(kKey1Serial, 10s, &reader1));
    ASSERT_TRUE(rig().waitReaderPresent(serial, 10s, &reader6));
    EXPECT_TRUE(keySerialIs(reader1, kKey1Serial));
    EXPECT_TRUE(keySerialIs(reader6, serial));
    EXPECT_TRUE(rig().unplug(6));
}

// The key's image outlives an unplug: a file written before is read back.
TEST(RigTest, Replug_KeyKeepsAFileWrittenBefore)
{
    const std::string serial = Rig::defaultSerial(7);
    const Bytes selectMf = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    const Bytes createEf = {0x80, 0xE0, 0x00, 0x31, 0x0A, 0x28, 0x00, 0x10,
                            0xF1, 0xF1, 0xFF, 0xDF, 0xFF, 0xFF, 0xFF};
    const Bytes selectEf = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x31};
    const Bytes contents = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                            0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    Bytes update = {0x00, 0xD6, 0x00, 0x00, 0x10};
    update.insert(update.end(), contents.begin(), contents.end());
    const Bytes read = {0x00, 0xB0, 0x00, 0x00, 0x10};

    rig().forgetKey(7);
    ASSERT_TRUE(rig().plug(7));
    std::string reader;
    ASSERT_TRUE(rig().waitReaderPresent(serial, 5s, &reader));
    {
        PcscContext context;
        PcscCard card(context, reader);
        ASSERT_TRUE(card.ok()) << pcscText(card.result());
        for (const Bytes& command : {selectMf, createEf, update}) {
            ApduAnswer answer;
            ASSERT_EQ(SCARD_S_SUCCESS, card.exchange(command, answer));
            ASSERT_EQ(0x9000, answer.sw) << toHex(command);
        }
    }
    ASSERT_TRUE(rig().unplug(7));
    ASSERT_TRUE(rig().plug(7));
    ASSERT_TRUE(rig().waitReaderPresent(serial, 5s, &reader));

    PcscContext context;
    PcscCard card(context, reader);
    ASSERT_TRUE(card.ok()) << pcscText(card.result());
    for (const Bytes& command : {selectMf, selectEf}) {
        ApduAnswer answer;
        ASSERT_EQ(SCARD_S_SUCCESS, card.exchange(command, answer));
        ASSERT_EQ(0x9000, answer.sw) << toHex(command);
    }
    ApduAnswer answer;
    ASSERT_EQ(SCARD_S_SUCCESS, card.exchange(read, answer));
    EXPECT_EQ(0x9000, answer.sw);
    EXPECT_EQ(toHex(contents), toHex(answer.data));
    EXPECT_TRUE(rig().unplug(7));
}

// Faults on the key's side that the reader must ride out: a slow answer,
// and a key that drops out and comes back at the same socket (seen as the
// card removed and inserted again).
TEST(RigTest, KeyFaults_SlowAnswerIsWaitedFor_DroppedKeyComesBack)
{
    const std::string serial = Rig::defaultSerial(8);
    ASSERT_TRUE(rig().plug(8));
    std::string reader;
    ASSERT_TRUE(rig().waitReaderPresent(serial, 5s, &reader));

    ASSERT_TRUE(rig().fault(8, "fault delay 2500"));
    EXPECT_TRUE(keySerialIs(reader, serial));

    ASSERT_TRUE(rig().fault(8, "fault pull"));
    {
        PcscContext context;
        LONG rv = SCARD_S_SUCCESS;
        for (int i = 0; i < 100 && rv == SCARD_S_SUCCESS; ++i) {
            PcscCard card(context, reader);
            Bytes answer;
            rv = card.ok() ? card.transmit(kGetChallenge8, answer) : card.result();
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_NE(SCARD_S_SUCCESS, rv) << "a pulled key still answers";
    }
    ASSERT_TRUE(rig().fault(8, "fault clear"));
    ::testing::AssertionResult back = ::testing::AssertionFailure() << "not tried";
    for (int i = 0; i < 100 && !back; ++i) {
        back = keySerialIs(reader, serial);
        if (!back)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(back) << "the key did not come back within 10 s";
    EXPECT_TRUE(rig().unplug(8));
}

} // namespace
