// The set of live device handles and the language map, each under its own
// recursive lock: callers use the token manager from several threads.
//
// Each live handle carries a count of the calls using its record (leases).
// A close first marks the handle as closing, which turns away new calls of
// other threads, then waits for the running ones to end, so that the record is never freed
// under a running call. The closing thread's own leases (a close from inside
// a call on the same handle) are not waited for: the last of them frees the
// record when it ends.
#include "keycore/device/HandleRegistry.h"

#include "common/CriticalSection.h"
#include "keycore/ResultCodes.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace {

struct LiveHandle {
    unsigned long leases = 0;        ///< calls using the record, all threads
    bool closing = false;
    std::thread::id closer;          ///< the thread closing it
    bool discardAtLastLease = false; ///< closed from inside a call on it
};

// The leases this thread holds, one entry each (leases nest).
thread_local std::vector<long> t_leasesHeld;

unsigned long LeasesHeldHere(long hDev)
{
    return static_cast<unsigned long>(std::count(t_leasesHeld.begin(), t_leasesHeld.end(), hDev));
}

// While a handle is being closed only the closing thread, and threads still
// inside a call on it (whose nested calls must finish the call), can use it.
bool UsableHere(long hDev, const LiveHandle& entry)
{
    return !entry.closing || entry.closer == std::this_thread::get_id() ||
           LeasesHeldHere(hDev) != 0;
}

void WipeAndFree(long hDev)
{
    auto* record = reinterpret_cast<_SlotInfo*>(hDev);
    explicit_bzero(record, sizeof(*record));
    std::free(record);
}

} // namespace

std::map<long, LiveHandle> g_TokenHandleSet;
CCriticalSection g_CS_TokenHandleSet;
// Signalled when a lease on a closing handle ends; waited on with
// g_CS_TokenHandleSet taken once.
std::condition_variable_any g_HandleLeaseEnded;

std::map<std::string, uint32_t> g_LanguageMap;
CCriticalSection g_CS_LanguageMap;

namespace {

// With g_CS_TokenHandleSet held: CheckDeviceHandle, and the entry when live.
unsigned long CheckLocked(long hDev, _SlotInfo** slot, unsigned long notRegistered,
                          LiveHandle** entry)
{
    if (hDev == 0 || hDev == -1)
        return KC_RV_ARGUMENTS_BAD;
    // The registry first: the value of a closed handle points to freed memory.
    const auto it = g_TokenHandleSet.find(hDev);
    if (it == g_TokenHandleSet.end())
        return notRegistered;
    if (!UsableHere(hDev, it->second))
        return notRegistered;
    auto* record = reinterpret_cast<_SlotInfo*>(hDev);
    if (record->magic != kSlotInfoMagic)
        return KC_RV_ARGUMENTS_BAD;
    if (slot != nullptr)
        *slot = record;
    if (entry != nullptr)
        *entry = &it->second;
    return KC_RV_OK;
}

} // namespace

void RegisterHandle(long hDev)
{
    CAutoCriticalSection guard(&g_CS_TokenHandleSet);
    g_TokenHandleSet.emplace(hDev, LiveHandle{});
}

void UnregisterHandle(long hDev)
{
    CAutoCriticalSection guard(&g_CS_TokenHandleSet);
    g_TokenHandleSet.erase(hDev);
}

unsigned long IsNDHandleRegistered(long hDev)
{
    CAutoCriticalSection guard(&g_CS_TokenHandleSet);
    const auto it = g_TokenHandleSet.find(hDev);
    if (it == g_TokenHandleSet.end())
        return 0;
    return UsableHere(hDev, it->second) ? 1 : 0;
}

unsigned long CheckDeviceHandle(long hDev, _SlotInfo** slot, unsigned long notRegistered)
{
    CAutoCriticalSection guard(&g_CS_TokenHandleSet);
    return CheckLocked(hDev, slot, notRegistered, nullptr);
}

namespace kq::device {

HandleLease::HandleLease(long hDev, _SlotInfo** slot, unsigned long notRegistered)
    : m_hDev(hDev)
{
    CAutoCriticalSection guard(&g_CS_TokenHandleSet);
    LiveHandle* entry = nullptr;
    m_result = CheckLocked(hDev, slot, notRegistered, &entry);
    if (m_result == KC_RV_OK) {
        ++entry->leases;
        t_leasesHeld.push_back(hDev);
    }
}

HandleLease::~HandleLease()
{
    if (m_result != KC_RV_OK)
        return;
    const auto held = std::find(t_leasesHeld.rbegin(), t_leasesHeld.rend(), m_hDev);
    if (held != t_leasesHeld.rend())
        t_leasesHeld.erase(std::next(held).base());
    bool discard = false;
    {
        CAutoCriticalSection guard(&g_CS_TokenHandleSet);
        const auto it = g_TokenHandleSet.find(m_hDev);
        if (it == g_TokenHandleSet.end())
            return;
        LiveHandle& entry = it->second;
        if (entry.leases > 0)
            --entry.leases;
        if (entry.closing) {
            if (entry.leases == 0 && entry.discardAtLastLease) {
                g_TokenHandleSet.erase(it);
                discard = true;
            }
            g_HandleLeaseEnded.notify_all();
        }
    }
    if (discard)
        WipeAndFree(m_hDev);
}

unsigned long BeginCloseHandle(long hDev, _SlotInfo** slot)
{
    CAutoCriticalSection guard(&g_CS_TokenHandleSet);
    LiveHandle* entry = nullptr;
    const unsigned long ret = CheckLocked(hDev, slot, KC_RV_ARGUMENTS_BAD, &entry);
    if (ret != KC_RV_OK)
        return ret;
    if (entry->closing)
        return KC_RV_ARGUMENTS_BAD; // a close from inside this thread's own close
    entry->closing = true;
    entry->closer = std::this_thread::get_id();
    // This thread's own leases end only after the close returns: waiting for
    // them would never end.
    const unsigned long own = LeasesHeldHere(hDev);
    g_HandleLeaseEnded.wait(g_CS_TokenHandleSet, [entry, own] { return entry->leases <= own; });
    return KC_RV_OK;
}

void DiscardClosedHandle(long hDev)
{
    {
        CAutoCriticalSection guard(&g_CS_TokenHandleSet);
        const auto it = g_TokenHandleSet.find(hDev);
        if (it == g_TokenHandleSet.end())
            return;
        if (it->second.leases != 0) {
            it->second.discardAtLastLease = true;
            return;
        }
        g_TokenHandleSet.erase(it);
    }
    WipeAndFree(hDev);
}

} // namespace kq::device

uint32_t LanguageOfSerial(const std::string& sn)
{
    CAutoCriticalSection guard(&g_CS_LanguageMap);
    return g_LanguageMap.emplace(sn, 0).first->second;
}

void SetLanguageOfSerial(const std::string& sn, uint32_t language)
{
    CAutoCriticalSection guard(&g_CS_LanguageMap);
    g_LanguageMap[sn] = language;
}

bool ReplaceLanguageOfSerial(const std::string& sn, uint32_t language)
{
    CAutoCriticalSection guard(&g_CS_LanguageMap);
    const auto it = g_LanguageMap.find(sn);
    if (it == g_LanguageMap.end())
        return false;
    it->second = language;
    return true;
}
