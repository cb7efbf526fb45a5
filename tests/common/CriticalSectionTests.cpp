/*
 * Checks that the lock is recursive yet shuts out other threads, and that its scope guard lets go
 * on normal exit and on an exception. A thread can always retake a recursive lock it holds, so
 * whether the lock is free is tested from a second thread.
 */
#include "common/CriticalSection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

// True when another thread can take the lock within a short wait.
bool freeForOtherThread(CCriticalSection& cs)
{
    std::atomic<bool> got{false};
    std::thread t([&] {
        cs.lock();
        got = true;
        cs.unlock();
    });
    // Polls for at most about 100 ms (50 waits of 2 ms) and stops as soon as the thread reports
    // the lock taken.
    for (int i = 0; i < 50 && !got; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool result = got;
    if (!result) {
        // the other thread is blocked on us: the caller must release first
        t.detach();
    } else {
        t.join();
    }
    return result;
}

TEST(CCriticalSection, RecursiveLockBlocksOthersUntilLastUnlock)
{
    CCriticalSection cs;
    ASSERT_EQ(0, cs.lock());
    ASSERT_EQ(0, cs.Lock());  // both spellings are the same lock

    std::atomic<bool> acquired{false};
    std::thread other([&] {
        cs.lock();
        acquired = true;
        cs.unlock();
    });

    // The pause gives the other thread time to reach its lock() call; a slow start could hide an
    // early release but never fail a correct lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(acquired) << "held twice";
    ASSERT_EQ(0, cs.unlock());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(acquired) << "still held once";
    ASSERT_EQ(0, cs.Unlock());
    other.join();
    EXPECT_TRUE(acquired);
}

TEST(CAutoCriticalSection, NullLockIsHarmless)
{
    CAutoCriticalSection guard(nullptr);
    SUCCEED();
}

TEST(CAutoCriticalSection, ReleasesOnScopeExitAndException)
{
    CCriticalSection cs;
    {
        // Both guards must release: one missed unlock would leave the lock held and the probe
        // below would time out.
        CAutoCriticalSection outer(&cs);
        CAutoCriticalSection inner(&cs);  // recursive
    }
    EXPECT_TRUE(freeForOtherThread(cs));

    try {
        CAutoCriticalSection guard(&cs);
        throw std::runtime_error("leave by exception");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(freeForOtherThread(cs));
}

} // namespace
