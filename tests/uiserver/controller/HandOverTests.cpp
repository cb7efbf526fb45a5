// The answer hand-over groups: what a getter sees is what one setter
// published, the PIN record buffer is wiped whenever its record is dropped,
// and a reader in another thread never sees a status-1 record half written.
#include "uiserver/HandOver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

using uiserver::HandOver;

namespace {

constexpr unsigned long kBuffer = HandOver::kPINBufferSize;

std::vector<unsigned char> filled(unsigned long length, unsigned char value)
{
    return std::vector<unsigned char>(length, value);
}

bool allZero(const unsigned char* data, unsigned long length)
{
    return std::all_of(data, data + length, [](unsigned char b) { return b == 0; });
}

} // namespace

TEST(HandOver, StartsWithNoAnswerAndAnEmptyBuffer)
{
    HandOver h;
    ASSERT_TRUE(h.valid());
    unsigned char* record = nullptr;
    unsigned long length = 99;
    EXPECT_EQ(h.getPIN(&record, &length), -1);
    EXPECT_EQ(length, 0u);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(allZero(record, kBuffer));
    EXPECT_EQ(h.getMessage(), -2);
}

TEST(HandOver, AnEnteredPINIsHandedOutWithItsExactLength)
{
    HandOver h;
    const unsigned long lengths[] = {1, 18, kBuffer};
    for (unsigned long n : lengths) {
        SCOPED_TRACE(n);
        const auto record = filled(n, static_cast<unsigned char>(0xA0 + n % 16));
        ASSERT_TRUE(h.setPIN(1, record.data(), n));
        unsigned char* out = nullptr;
        unsigned long length = 0;
        EXPECT_EQ(h.getPIN(&out, &length), 1);
        ASSERT_EQ(length, n);
        EXPECT_EQ(0, std::memcmp(out, record.data(), n));
    }
}

TEST(HandOver, AShorterRecordLeavesNothingOfTheLongerOneBehind)
{
    HandOver h;
    const auto longer = filled(100, 0x55);
    const auto shorter = filled(10, 0x66);
    ASSERT_TRUE(h.setPIN(1, longer.data(), longer.size()));
    ASSERT_TRUE(h.setPIN(1, shorter.data(), shorter.size()));
    unsigned char* out = nullptr;
    unsigned long length = 0;
    EXPECT_EQ(h.getPIN(&out, &length), 1);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(0, std::memcmp(out, shorter.data(), 10));
    EXPECT_TRUE(allZero(out + 10, kBuffer - 10));
}

TEST(HandOver, AnyStatusButEnteredWipesTheRecord)
{
    // Whatever record comes with it: 0 (cancelled), -1 (a new question),
    // and a value the protocol does not name.
    const int statuses[] = {0, -1, 7};
    for (int status : statuses) {
        SCOPED_TRACE(status);
        HandOver h;
        const auto record = filled(300, 0x77);
        ASSERT_TRUE(h.setPIN(1, record.data(), record.size()));
        EXPECT_TRUE(h.setPIN(status, const_cast<unsigned char*>(record.data()), record.size()));
        unsigned char* out = nullptr;
        unsigned long length = 1;
        EXPECT_EQ(h.getPIN(&out, &length), status);
        EXPECT_EQ(length, 0u);
        EXPECT_TRUE(allZero(out, kBuffer));
    }
}

TEST(HandOver, ARecordBeyondTheBufferIsRefusedAndNothingIsStored)
{
    HandOver h;
    const auto kept = filled(18, 0x31);
    ASSERT_TRUE(h.setPIN(1, kept.data(), kept.size()));
    const auto tooLong = filled(kBuffer + 1, 0x42);
    EXPECT_FALSE(h.setPIN(1, tooLong.data(), tooLong.size()));
    // A length without bytes is refused as well.
    EXPECT_FALSE(h.setPIN(1, nullptr, 5));
    unsigned char* out = nullptr;
    unsigned long length = 0;
    EXPECT_EQ(h.getPIN(&out, &length), 1);
    ASSERT_EQ(length, 18u);
    EXPECT_EQ(0, std::memcmp(out, kept.data(), 18));
    EXPECT_TRUE(allZero(out + 18, kBuffer - 18));
}

TEST(HandOver, MessageAndListGroupsKeepWhatWasSetLast)
{
    HandOver h;
    for (int status : {-1, 0, 1}) {
        h.setMessage(status);
        EXPECT_EQ(h.getMessage(), status);
    }
    struct Case {
        int status, index;
    };
    for (const Case c : {Case{-1, 0}, Case{1, -1}, Case{0, 3}, Case{1, 41}}) {
        h.setList(c.status, c.index);
        int status = 99;
        int index = 99;
        h.getList(status, index);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(index, c.index);
    }
    // The groups are independent of one another and of the PIN group.
    h.setMessage(1);
    h.setList(0, 7);
    unsigned long length = 1;
    EXPECT_EQ(h.getPIN(nullptr, &length), -1);
    EXPECT_EQ(h.getMessage(), 1);
}

// The GUI thread's side publishes records while the request thread's side
// polls, as the two threads of the server do: each record encodes its own
// length and round in every byte, and the reader, once it sees status 1,
// checks that the bytes handed out with that status are the whole record of
// that length. Then it asks the next question (status -1, which wipes the
// buffer) and lets the writer publish the next record, so the buffer is
// never read while it is written.
TEST(HandOverConcurrency, AReaderNeverSeesAHalfWrittenRecord)
{
    constexpr uint32_t kRounds = 3000;
    HandOver h;
    std::atomic<uint32_t> acked{0};
    std::atomic<long> bad{0};

    std::thread reader([&] {
        for (uint32_t round = 1; round <= kRounds; ++round) {
            unsigned char* out = nullptr;
            unsigned long length = 0;
            int status;
            while ((status = h.getPIN(&out, &length)) != 1) {
                if (length != 0)
                    ++bad; // a length without its record
                std::this_thread::yield();
            }
            uint32_t encodedLength = 0;
            uint32_t encodedRound = 0;
            std::memcpy(&encodedLength, out, 4);
            std::memcpy(&encodedRound, out + 4, 4);
            const auto fill = static_cast<unsigned char>(encodedLength ^ encodedRound);
            if (encodedLength != length || encodedRound != round
                || !std::all_of(out + 8, out + length, [fill](unsigned char b) { return b == fill; }))
                ++bad;
            h.setPIN(-1, nullptr, 0);
            acked.store(round);
        }
    });

    std::vector<unsigned char> record(kBuffer);
    for (uint32_t round = 1; round <= kRounds; ++round) {
        const auto length = static_cast<uint32_t>(8 + (round * 7919u) % (kBuffer - 8 + 1));
        std::memcpy(record.data(), &length, 4);
        std::memcpy(record.data() + 4, &round, 4);
        std::fill(record.begin() + 8, record.begin() + length,
                  static_cast<unsigned char>(length ^ round));
        EXPECT_TRUE(h.setPIN(1, record.data(), length));
        while (acked.load() != round)
            std::this_thread::yield();
    }
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    unsigned char* out = nullptr;
    unsigned long length = 1;
    EXPECT_EQ(h.getPIN(&out, &length), -1);
    EXPECT_TRUE(allZero(out, kBuffer));
}
