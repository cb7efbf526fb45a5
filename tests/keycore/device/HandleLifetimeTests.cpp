// The lifetime of a device handle when calls on it and its close run on
// different threads: a close waits for the calls running on the handle, and
// the handle answers as closed from the moment the close begins.
#include "tests/keycore/DeviceLayerFixture.h"

#include "keycore/ResultCodes.h"

#include <future>
#include <thread>

namespace kctest {
namespace {

unsigned long ReadSerial(long hDev)
{
    unsigned char sn[64];
    unsigned long len = sizeof(sn);
    return SCardGetSN(hDev, sn, &len);
}

bool IsReadSerial(const Bytes& cmd)
{
    return cmd.size() >= 2 && cmd[0] == 0x80 && cmd[1] == 0x7C;
}

TEST_F(DeviceLayerTest, CloseOnAnotherThreadWaitsForTheRunningCall)
{
    const long hDev = OpenKey();
    std::promise<void> inside;
    std::promise<void> proceed;
    std::shared_future<void> proceeding = proceed.get_future().share();
    // The key holds its answer until the test lets it go.
    service.intercept = [&](const Bytes& cmd, Bytes&) {
        if (IsReadSerial(cmd)) {
            inside.set_value();
            proceeding.wait();
        }
        return false;
    };

    unsigned long callRet = 0;
    std::thread caller([&] { callRet = ReadSerial(hDev); });
    inside.get_future().wait();

    std::promise<unsigned long> closed;
    std::future<unsigned long> closeRet = closed.get_future();
    std::thread closer([&] { closed.set_value(NDClose(hDev)); });

    // Once the close has begun, other threads see a closed handle...
    while (IsNDHandleRegistered(hDev) != 0)
        std::this_thread::yield();
    EXPECT_EQ(ReadSerial(hDev), KC_RV_DEVICE_REMOVED);
    EXPECT_EQ(NDBeginTransaction(hDev), KC_RV_ARGUMENTS_BAD);
    EXPECT_EQ(NDClose(hDev), KC_RV_ARGUMENTS_BAD) << "a second close";
    // ...but the close itself waits for the call inside the exchange.
    EXPECT_EQ(closeRet.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(service.connections, 1);

    proceed.set_value();
    caller.join();
    closer.join();
    EXPECT_EQ(callRet, KC_SW_OK) << "the running call completes";
    EXPECT_EQ(closeRet.get(), KC_RV_OK);
    EXPECT_EQ(service.connections, 0);
    EXPECT_EQ(service.transactionDepth, 0);
    EXPECT_EQ(ReadSerial(hDev), KC_RV_DEVICE_REMOVED);
}

// A close from inside a call on the same handle and thread must not wait for
// itself: the call finishes on the still allocated record, and the record
// is freed when the call ends.
TEST_F(DeviceLayerTest, CloseFromInsideACallOnTheHandleDoesNotWaitForItself)
{
    const long hDev = OpenKey();
    unsigned long innerClose = ~0UL;
    service.intercept = [&](const Bytes& cmd, Bytes&) {
        if (IsReadSerial(cmd) && innerClose == ~0UL)
            innerClose = NDClose(hDev);
        return false;
    };

    EXPECT_EQ(ReadSerial(hDev), KC_SW_OK);
    EXPECT_EQ(innerClose, KC_RV_OK);
    EXPECT_EQ(service.connections, 0);
    EXPECT_EQ(service.transactionDepth, 0);
    EXPECT_EQ(IsNDHandleRegistered(hDev), 0UL);
    EXPECT_EQ(ReadSerial(hDev), KC_RV_DEVICE_REMOVED);
}

} // namespace
} // namespace kctest
