// Waiting for keys to come and go: the device list is polled and compared
// with a baseline kept for the whole process.
#include "kqkapi/Calls.h"

#include "kqkapi/Exchange.h"
#include "kqkapi/kqkapi.h"
#include "tokenservice/KQKUtil.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace kq::kqkapi {

namespace {

using namespace std::chrono_literals;

constexpr auto kEventPollPause = 200ms;
constexpr auto kCancelPollPause = 20ms;
/// A wait that comes this long after the last one reads its baseline anew.
constexpr uint64_t kBaselineMaxAgeMs = 20001;

/**
 * The keys a device-event wait compares against, for the whole process:
 * every context and filter shares it. It holds as many ids as one device
 * list can carry, so no key is ever left out of it.
 */
struct EventBaseline
{
    std::mutex lock;
    unsigned long DevIDListA[KQK_DEV_LIST_CAPACITY] = {};
    uint32_t DevNumA = 0;
    uint64_t dwLastTimeStamp = 0;
    bool everRead = false;
};

EventBaseline g_baseline;

/// Marks a context as waiting for the length of a device-event wait.
class WaitingMark
{
public:
    explicit WaitingMark(CContext& context) : m_context(context)
    {
        m_context.m_cancel = 0;
        m_context.m_waiting = 1;
    }
    ~WaitingMark() { m_context.m_waiting = 0; }

    WaitingMark(const WaitingMark&) = delete;
    WaitingMark& operator=(const WaitingMark&) = delete;

private:
    CContext& m_context;
};

bool listHolds(const unsigned long* ids, uint32_t count, unsigned long id)
{
    return std::find(ids, ids + count, id) != ids + count;
}

/// The device list, an empty one counting as a list.
unsigned long pollDevList(unsigned long hContext, const char* filter, unsigned long* ids,
                          uint32_t* count)
{
    const unsigned long rc = getDevList(hContext, filter, ids, count);
    if (rc == KQK_ERR_NO_TOKEN)
        return KQK_OK;
    return rc;
}

/// Compares @p current with the baseline; reports and records the first
/// change. Caller holds the baseline's lock.
unsigned long takeChange(const unsigned long* current, uint32_t count, unsigned long* tokenId)
{
    EventBaseline& base = g_baseline;
    for (uint32_t i = 0; i < count; ++i) {
        if (!listHolds(base.DevIDListA, base.DevNumA, current[i])) {
            *tokenId = current[i];
            // A current list never holds more ids than the baseline has room for.
            if (base.DevNumA < KQK_DEV_LIST_CAPACITY)
                base.DevIDListA[base.DevNumA++] = current[i];
            base.dwLastTimeStamp = GetTickCount();
            return KQK_EVT_DEV_INSERTED;
        }
    }
    for (uint32_t i = 0; i < base.DevNumA; ++i) {
        if (!listHolds(current, count, base.DevIDListA[i])) {
            *tokenId = base.DevIDListA[i];
            std::copy(base.DevIDListA + i + 1, base.DevIDListA + base.DevNumA, base.DevIDListA + i);
            --base.DevNumA;
            base.dwLastTimeStamp = GetTickCount();
            return KQK_EVT_DEV_REMOVED;
        }
    }
    return KQK_OK;
}

} // namespace

unsigned long waitForDevEvent(unsigned long hContext, const char* filter, unsigned long* tokenId,
                              short wait)
{
    if (isBadHandle(hContext) || isBadPointer(tokenId))
        return KQK_ERR_BAD_ARGUMENT;
    std::shared_ptr<CContext> context;
    const unsigned long checked = lookUpContext(hContext, context);
    if (checked != KQK_OK)
        return checked;

    WaitingMark mark(*context);
    unsigned long ids[KQK_DEV_LIST_CAPACITY];
    uint32_t count = 0;

    bool stale;
    {
        std::lock_guard<std::mutex> guard(g_baseline.lock);
        stale = !g_baseline.everRead || GetTickCount() - g_baseline.dwLastTimeStamp >= kBaselineMaxAgeMs;
    }
    if (stale) {
        const unsigned long rc = pollDevList(hContext, filter, ids, &count);
        if (rc != KQK_OK)
            return rc;
        std::lock_guard<std::mutex> guard(g_baseline.lock);
        std::copy(ids, ids + count, g_baseline.DevIDListA);
        g_baseline.DevNumA = count;
        g_baseline.everRead = true;
    }

    for (;;) {
        const unsigned long rc = pollDevList(hContext, filter, ids, &count);
        if (rc != KQK_OK)
            return rc;
        {
            std::lock_guard<std::mutex> guard(g_baseline.lock);
            const unsigned long change = takeChange(ids, count, tokenId);
            if (change != KQK_OK)
                return change;
        }
        std::this_thread::sleep_for(kEventPollPause);
        if (wait == 0 || context->m_cancel != 0)
            break;
    }
    std::lock_guard<std::mutex> guard(g_baseline.lock);
    g_baseline.dwLastTimeStamp = GetTickCount();
    return wait == 0 ? KQK_OK : KQK_EVT_CANCELLED;
}

unsigned long cancelWaitForDevEvent(unsigned long hContext)
{
    std::shared_ptr<CContext> context;
    const unsigned long checked = lookUpContext(hContext, context);
    if (checked != KQK_OK)
        return checked;
    context->m_cancel = 1;
    while (context->m_waiting != 0)
        std::this_thread::sleep_for(kCancelPollPause);
    std::this_thread::sleep_for(kCancelPollPause);
    return KQK_OK;
}

} // namespace kq::kqkapi
