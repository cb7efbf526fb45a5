// The reader driver on its own: loaded as pcscd loads it (dlopen), its entry
// points called directly, the keys played by FakeKey. Covers what pcscd
// cannot easily provoke: malformed and overlong answers, silent keys, many
// readers at once.
#include "tests/rig/FakeKey.h"
#include "tests/support/Hex.h"

#include <ifdhandler.h>
#include <reader.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

using namespace kqtest;
using namespace std::chrono_literals;
using Reply = FakeKey::Reply;

namespace {

// The driver's entry points, looked up by name as pcscd does.
struct Driver {
    // decltype takes the signatures from ifdhandler.h without linking against the functions, so
    // they need to exist only in the driver that is loaded. A new entry point needs a member here
    // and a lookup in driver().
    decltype(&IFDHCreateChannelByName) createByName;
    decltype(&IFDHCreateChannel) create;
    decltype(&IFDHCloseChannel) close;
    decltype(&IFDHGetCapabilities) getCapabilities;
    decltype(&IFDHPowerICC) power;
    decltype(&IFDHTransmitToICC) transmit;
    decltype(&IFDHICCPresence) presence;
};

// Loads the driver on the first call and keeps it for the rest of the process, so all tests run in
// one process share one instance and whatever state it holds. A missing library or symbol aborts
// the run, since no test could do anything without it.
const Driver& driver()
{
    static const Driver loaded = [] {
        // RTLD_NOW makes unresolved functions fail here rather than in the middle of a test.
        void* handle = dlopen(KQ_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            ADD_FAILURE() << dlerror();
            std::abort();
        }
        auto symbol = [handle](const char* name) {
            void* address = dlsym(handle, name);
            if (!address) {
                ADD_FAILURE() << "missing " << name;
                std::abort();
            }
            return address;
        };
        Driver d;
        d.createByName = reinterpret_cast<decltype(d.createByName)>(symbol("IFDHCreateChannelByName"));
        d.create = reinterpret_cast<decltype(d.create)>(symbol("IFDHCreateChannel"));
        d.close = reinterpret_cast<decltype(d.close)>(symbol("IFDHCloseChannel"));
        d.getCapabilities = reinterpret_cast<decltype(d.getCapabilities)>(symbol("IFDHGetCapabilities"));
        d.power = reinterpret_cast<decltype(d.power)>(symbol("IFDHPowerICC"));
        d.transmit = reinterpret_cast<decltype(d.transmit)>(symbol("IFDHTransmitToICC"));
        d.presence = reinterpret_cast<decltype(d.presence)>(symbol("IFDHICCPresence"));
        return d;
    }();
    return loaded;
}

// Has to stay longer than the 2-byte buffer that the capabilities test offers, or that test would
// no longer provoke the insufficient-buffer code.
const Bytes kAtr = {0x3B, 0x02, 0x14, 0x50};

// Readers are numbered as pcscd numbers them: index in the high half.
DWORD lunOf(int reader) { return static_cast<DWORD>(reader) << 16; }

// The device is text and not a number, so that tests can also pass forms such as "012", "0x7" or
// nothing at all.
std::string usbName(const std::string& device)
{
    return "usb:feed/3405:libudev:0:/dev/bus/usb/001/" + device;
}

class DriverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the pattern must be a writable array and holds the
        // real name only after the call.
        char pattern[] = "/tmp/kqsimifd-test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_dir = pattern;
        // Each test has its own directory while the driver may already be loaded from an earlier
        // one, so these variables must be set before a test opens its first channel.
        setenv("KQSIM_DIR", m_dir.c_str(), 1);
        setenv("KQSIM_GONE", "nodev", 1);
        // short, so that silent keys cost little; the slow-answer case
        // stays well inside it
        setenv("KQSIM_TIMEOUT_MS", "600", 1);
    }

    // The order matters: channels are closed while their keys still exist, and the keys go before
    // the directory, because rmdir removes only an empty one.
    void TearDown() override
    {
        for (DWORD lun : m_opened)
            driver().close(lun);
        m_keys.clear();
        rmdir(m_dir.c_str());
    }

    std::string socketOf(int key) const { return m_dir + "/key" + std::to_string(key) + ".sock"; }

    // The reference stays valid when more keys are added, because the vector moves only the
    // unique_ptrs and not the keys. It dangles once m_keys is cleared.
    FakeKey& addKey(int key)
    {
        m_keys.push_back(std::make_unique<FakeKey>(socketOf(key), kAtr));
        return *m_keys.back();
    }

    // Opens reader @p reader on key @p key and powers it up.
    ::testing::AssertionResult open(int reader, int key)
    {
        RESPONSECODE rc = driver().createByName(lunOf(reader),
                                                const_cast<char*>(usbName(std::to_string(key)).c_str()));
        if (rc != IFD_SUCCESS)
            return ::testing::AssertionFailure() << "create: " << rc;
        // Noted before the power-up, so that TearDown closes the channel even if the power-up
        // fails.
        m_opened.push_back(lunOf(reader));
        UCHAR atr[MAX_ATR_SIZE];
        DWORD atrLength = sizeof atr;
        rc = driver().power(lunOf(reader), IFD_POWER_UP, atr, &atrLength);
        if (rc != IFD_SUCCESS)
            return ::testing::AssertionFailure() << "power up: " << rc;
        return ::testing::AssertionSuccess();
    }

    // Sends one command and leaves the driver's answer in @p answer, which is empty after a
    // failure, so that no stale bytes can pass for an answer. @p capacity is the room the driver
    // is told it has; the buffer is really 16 bytes longer. With a capacity of 10 it has 26 bytes,
    // and bytes 10 to 25 must still be 0xEE afterwards.
    RESPONSECODE transmit(int reader, const Bytes& command, Bytes& answer, DWORD capacity = 512)
    {
        SCARD_IO_HEADER pci{SCARD_PROTOCOL_T1, 8};
        answer.assign(capacity + 16, 0xEE); // the tail is a canary
        DWORD length = capacity;
        RESPONSECODE rc = driver().transmit(lunOf(reader), pci, const_cast<UCHAR*>(command.data()),
                                            static_cast<DWORD>(command.size()), answer.data(),
                                            &length, nullptr);
        for (size_t i = capacity; i < answer.size(); ++i)
            if (answer[i] != 0xEE) {
                ADD_FAILURE() << "the driver wrote past the answer buffer at " << i;
                break;
            }
        answer.resize(rc == IFD_SUCCESS ? length : 0);
        return rc;
    }

    std::string m_dir;
    std::vector<std::unique_ptr<FakeKey>> m_keys;
    // Channels for TearDown to close. A test that closes one of these itself takes it off the
    // list.
    std::vector<DWORD> m_opened;
};

TEST_F(DriverTest, DeviceName_FindsTheKeySocket)
{
    FakeKey& key7 = addKey(7);
    FakeKey& key12 = addKey(12);
    struct Row {
        std::string name;
        RESPONSECODE expected;
        FakeKey* reached;
    };
    // Read as octal, "012" would be 10, where there is no key. The last path is longer than the
    // 108 bytes that a Unix socket address holds on Linux, so it has to be refused and not cut
    // short.
    const Row rows[] = {
        {usbName("007"), IFD_SUCCESS, &key7},
        {usbName("012"), IFD_SUCCESS, &key12}, // decimal, not octal
        {"unix:" + socketOf(7), IFD_SUCCESS, &key7},
        {socketOf(12), IFD_SUCCESS, &key12},
        {usbName("008"), IFD_NO_SUCH_DEVICE, nullptr}, // no key there
        {usbName(""), IFD_NO_SUCH_DEVICE, nullptr},
        {usbName("0x7"), IFD_NO_SUCH_DEVICE, nullptr},
        {usbName("1007"), IFD_NO_SUCH_DEVICE, nullptr},
        {"usb:feed/3405:libudev:0:/dev/bus/usb/001", IFD_NO_SUCH_DEVICE, nullptr},
        {"usb:feed/3405", IFD_NO_SUCH_DEVICE, nullptr},
        {"serial:/dev/ttyS0", IFD_NO_SUCH_DEVICE, nullptr},
        {"unix:/" + std::string(200, 'x'), IFD_NO_SUCH_DEVICE, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Counted afresh for each row because the keys are reached more than once: key7 goes from
        // 0 to 1 in the first row and from 1 to 2 in the third.
        int before = row.reached ? row.reached->connections() : 0;
        RESPONSECODE rc = driver().createByName(lunOf(1), const_cast<char*>(row.name.c_str()));
        EXPECT_EQ(row.expected, rc);
        if (row.reached) {
            EXPECT_EQ(before + 1, row.reached->connections());
        }
        // Closed after failed rows as well, since the next row uses the same reader number and a
        // number still in use is refused.
        driver().close(lunOf(1));
    }

    // reader.conf without DEVICENAME: the channel number names the key
    int before = key12.connections();
    EXPECT_EQ(IFD_SUCCESS, driver().create(lunOf(1), 12));
    EXPECT_EQ(before + 1, key12.connections());
    driver().close(lunOf(1));
}

TEST_F(DriverTest, PowerUp_ReportsTheKeysAtr_AndCapabilitiesCheckTheBuffer)
{
    FakeKey& key = addKey(1);
    ASSERT_TRUE(open(1, 1));
    Bytes controls = key.controls();
    ASSERT_FALSE(controls.empty());
    EXPECT_EQ(4, controls.back()) << "power-up must end with the ATR request";

    UCHAR value[MAX_ATR_SIZE];
    DWORD length = sizeof value;
    ASSERT_EQ(IFD_SUCCESS, driver().getCapabilities(lunOf(1), TAG_IFD_ATR, &length, value));
    EXPECT_EQ(toHex(kAtr), toHex(Bytes(value, value + length)));

    // The length is both input and output, so it is set again before each call. Here it offers 2
    // bytes for an ATR of 4.
    length = 2;
    EXPECT_EQ(IFD_ERROR_INSUFFICIENT_BUFFER,
              driver().getCapabilities(lunOf(1), TAG_IFD_ATR, &length, value));
    length = sizeof value;
    ASSERT_EQ(IFD_SUCCESS, driver().getCapabilities(lunOf(1), TAG_IFD_SIMULTANEOUS_ACCESS, &length, value));
    // At least as many readers as the sixteen-at-once test opens.
    EXPECT_LE(16, value[0]);
    length = sizeof value;
    // With 1 the driver tells pcscd that different readers may be called from several threads at
    // the same time.
    ASSERT_EQ(IFD_SUCCESS, driver().getCapabilities(lunOf(1), TAG_IFD_THREAD_SAFE, &length, value));
    EXPECT_EQ(1, value[0]);
}

TEST_F(DriverTest, PowerUp_FailsOnAnAtrLongerThanPcscdTakes)
{
    // Made by hand because addKey always gives the key kAtr. This ATR is one byte over the limit.
    m_keys.push_back(std::make_unique<FakeKey>(socketOf(1), Bytes(MAX_ATR_SIZE + 1, 0x3B)));
    ASSERT_EQ(IFD_SUCCESS, driver().createByName(lunOf(1), const_cast<char*>(usbName("001").c_str())));
    m_opened.push_back(lunOf(1));
    // The spare 8 bytes are not announced to the driver. They keep the stack intact should it copy
    // the overlong ATR after all.
    UCHAR atr[MAX_ATR_SIZE + 8];
    DWORD atrLength = MAX_ATR_SIZE;
    EXPECT_EQ(IFD_ERROR_POWER_ACTION, driver().power(lunOf(1), IFD_POWER_UP, atr, &atrLength));
    EXPECT_EQ(0u, atrLength);
}

// Every way a key can answer a command, and what the driver makes of it.
// After each row the link must either still work or have been dropped:
// never out of step with the key.
TEST_F(DriverTest, Transmit_AnswersGoodAndBad)
{
    const Bytes command = {0x00, 0x84, 0x00, 0x00, 0x08};
    const Bytes answer10 = {1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00};
    struct Row {
        const char* what;
        Reply reply;
        DWORD capacity;
        RESPONSECODE expected;
        bool linkSurvives;
    };
    // The raw rows show the framing: a two-byte length, high byte first, then the data, so 00 0A
    // announces 10 bytes. An answer that is merely too long for the caller must leave the link
    // usable, which means it has to be read to its end; otherwise its remainder would be taken for
    // the next answer. When the bytes announced do not come, nobody can tell where the next answer
    // starts, and the link has to go.
    const Row rows[] = {
        {"proper answer", {Reply::Kind::Frame, answer10, 0ms}, 512, IFD_SUCCESS, true},
        {"answer exactly fills the buffer", {Reply::Kind::Frame, answer10, 0ms}, 10, IFD_SUCCESS, true},
        {"answer one byte too long", {Reply::Kind::Frame, answer10, 0ms}, 9, IFD_ERROR_INSUFFICIENT_BUFFER, true},
        {"answer of 65535 bytes", {Reply::Kind::Frame, Bytes(65535, 0x61), 0ms}, 258, IFD_ERROR_INSUFFICIENT_BUFFER, true},
        {"late answer within the time-out", {Reply::Kind::Frame, answer10, 200ms}, 512, IFD_SUCCESS, true},
        {"length says 10, 3 bytes come", {Reply::Kind::Raw, {0x00, 0x0A, 1, 2, 3}, 0ms}, 512, IFD_NO_SUCH_DEVICE, false},
        {"half a length", {Reply::Kind::Raw, {0x00}, 0ms}, 512, IFD_NO_SUCH_DEVICE, false},
        {"connection closed", {Reply::Kind::Close, {}, 0ms}, 512, IFD_NO_SUCH_DEVICE, false},
        {"no answer", {Reply::Kind::Silence, {}, 0ms}, 512, IFD_NO_SUCH_DEVICE, false},
    };
    FakeKey& key = addKey(1);
    int reader = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row opens a new reader number on the same key, so a link dropped by one row does
        // not affect the next.
        ASSERT_TRUE(open(++reader, 1));
        key.setScript([&row](const Bytes&) { return row.reply; });
        Bytes answer;
        auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(row.expected, transmit(reader, command, answer, row.capacity));
        // Far above the 600 ms set in SetUp, so a slow machine does not fail the row, but a driver
        // that waits for ever does.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s) << "not bounded by the time-out";
        if (row.expected == IFD_SUCCESS) {
            EXPECT_EQ(toHex(answer10), toHex(answer));
        }

        // the next command gets its own answer, or the link is down
        key.setScript([](const Bytes&) { return Reply{Reply::Kind::Frame, {0x90, 0x00}, 0ms}; });
        RESPONSECODE next = transmit(reader, command, answer);
        if (row.linkSurvives) {
            EXPECT_EQ(IFD_SUCCESS, next);
            EXPECT_EQ("9000", toHex(answer));
        } else {
            EXPECT_EQ(IFD_NO_SUCH_DEVICE, next);
        }
        driver().close(lunOf(reader));
        // Removes the channel just closed, which open() put at the end of the list. If an ASSERT
        // leaves the loop early, it is still there for TearDown.
        m_opened.pop_back();
    }
}

TEST_F(DriverTest, Transmit_RefusesRequestsTheFramingCannotCarry)
{
    FakeKey& key = addKey(1);
    ASSERT_TRUE(open(1, 1));
    Bytes answer;
    // one byte would reach the key as a control code
    EXPECT_EQ(IFD_COMMUNICATION_ERROR, transmit(1, {0x04}, answer));
    EXPECT_EQ(IFD_COMMUNICATION_ERROR, transmit(1, {}, answer));
    // 65536 does not fit the two-byte length and would wrap to 0. The largest that fits, 65535,
    // must pass, which also shows that the refusals did not harm the link.
    EXPECT_EQ(IFD_COMMUNICATION_ERROR, transmit(1, Bytes(65536, 0x00), answer));
    EXPECT_EQ(0, key.commands());
    EXPECT_EQ(IFD_SUCCESS, transmit(1, Bytes(65535, 0x00), answer));
    EXPECT_EQ(1, key.commands());
}

// A key that goes away is reported once as a reader that is gone, and a key
// that comes back at the same socket is found again: pcscd sees the card
// removed and inserted.
TEST_F(DriverTest, Presence_KeyGoneThenBack)
{
    struct Row {
        const char* gone;
        RESPONSECODE expected;
    };
    const Row rows[] = {{"nodev", IFD_NO_SUCH_DEVICE}, {"absent", IFD_ICC_NOT_PRESENT}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.gone);
        // Changed while the driver is loaded, so the driver must not keep the value it saw in the
        // first row.
        setenv("KQSIM_GONE", row.gone, 1);
        addKey(1);
        ASSERT_TRUE(open(1, 1));
        EXPECT_EQ(IFD_ICC_PRESENT, driver().presence(lunOf(1)));

        m_keys.clear();
        EXPECT_EQ(row.expected, driver().presence(lunOf(1)));
        // Asked twice because the answer must not change while the key stays away.
        EXPECT_EQ(row.expected, driver().presence(lunOf(1)));

        FakeKey& back = addKey(1);
        RESPONSECODE rc = driver().presence(lunOf(1));
        EXPECT_EQ(IFD_ICC_PRESENT, rc);
        // The new FakeKey starts with no connections, so 1 means that the presence call itself
        // connected again, and did so once.
        EXPECT_EQ(1, back.connections());
        Bytes answer;
        EXPECT_EQ(IFD_SUCCESS, transmit(1, {0x00, 0x84, 0x00, 0x00, 0x08}, answer));

        // a link lost while the key stays: still reported once, so that
        // pcscd resets the card's state, then found again
        back.setScript([](const Bytes&) { return Reply{Reply::Kind::Close, {}, 0ms}; });
        EXPECT_NE(IFD_SUCCESS, transmit(1, {0x00, 0x84, 0x00, 0x00, 0x08}, answer));
        // The socket is there all the time, yet the first call must report the loss and only the
        // second may reconnect. This is the second connection to the same key object, hence the
        // count of 2 below.
        EXPECT_EQ(row.expected, driver().presence(lunOf(1)));
        EXPECT_EQ(IFD_ICC_PRESENT, driver().presence(lunOf(1)));
        EXPECT_EQ(2, back.connections());

        // The next row opens reader 1 on key 1 again, so both the reader number and the socket
        // path must be free by then.
        driver().close(lunOf(1));
        m_opened.clear();
        m_keys.clear();
    }
}

TEST_F(DriverTest, Readers_UnknownOrDuplicateLunsAreRefused)
{
    addKey(1);
    ASSERT_TRUE(open(1, 1));
    EXPECT_NE(IFD_SUCCESS, driver().createByName(lunOf(1), const_cast<char*>(usbName("001").c_str())));
    Bytes answer;
    EXPECT_EQ(IFD_NO_SUCH_DEVICE, transmit(9, {0x00, 0x84, 0x00, 0x00, 0x08}, answer));
    EXPECT_EQ(IFD_NO_SUCH_DEVICE, driver().presence(lunOf(9)));
    // Closing a reader that was never opened counts as success. The device-name test makes such
    // calls after its refused names.
    EXPECT_EQ(IFD_SUCCESS, driver().close(lunOf(9)));
    // the first reader is untouched by all that
    EXPECT_EQ(IFD_SUCCESS, transmit(1, {0x00, 0x84, 0x00, 0x00, 0x08}, answer));
}

// pcscd runs up to 16 readers and calls them from several threads at once;
// every answer must come from the reader's own key.
TEST_F(DriverTest, Readers_SixteenAtOnce_EachTalksToItsOwnKey)
{
    constexpr int kReaders = 16;
    for (int key = 1; key <= kReaders; ++key) {
        // The key number is captured by value, because the script is called long after this turn
        // of the loop has ended.
        addKey(key).setScript([key](const Bytes& command) {
            // the answer names the key and echoes the command's P2
            return Reply{Reply::Kind::Frame, {static_cast<uint8_t>(key), command[3], 0x90, 0x00}, 0ms};
        });
        ASSERT_TRUE(open(key, key));
    }
    std::vector<std::future<int>> clients;
    for (int reader = 1; reader <= kReaders; ++reader) {
        // std::launch::async forces a thread for each reader. The default policy could put the
        // work off until get() and run the readers one after another.
        clients.push_back(std::async(std::launch::async, [this, reader] {
            int wrong = 0;
            for (int round = 0; round < 50; ++round) {
                Bytes answer;
                RESPONSECODE rc =
                    transmit(reader, {0x00, 0xB0, 0x00, static_cast<uint8_t>(round), 0x00}, answer);
                // Reader 7 in round 5 must get 07 05 90 00. The first byte exposes an answer from
                // another reader's key, the second one that belongs to another round.
                if (rc != IFD_SUCCESS || answer.size() != 4 || answer[0] != reader || answer[1] != round)
                    ++wrong;
            }
            return wrong;
        }));
    }
    // get() waits for its thread, so the clients are done before TearDown closes the channels and
    // destroys the keys they use.
    for (int reader = 1; reader <= kReaders; ++reader)
        EXPECT_EQ(0, clients[reader - 1].get()) << "reader " << reader;
}

} // namespace
