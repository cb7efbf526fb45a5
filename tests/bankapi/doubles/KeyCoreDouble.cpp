// The token-manager double: scripted keys behind the functions the bank
// interface library calls. See KeyCoreDouble.h.
#include "tests/bankapi/doubles/KeyCoreDouble.h"

// Declares every scripted function: a definition of another type fails here.
#include "keycore/keycore.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// C linkage keeps the names unmangled for lookup by symbol, and default visibility exports them
// even if the library is built with hidden symbols.
#define KC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr unsigned long kContext = 0x5A5A0001;
// A handle is this base plus the slot number, so slot 3 opens as 0x1003. The journal subtracts the
// base again and therefore shows slots, not handles.
constexpr long kHandleBase = 0x1000;
constexpr unsigned long kArgumentsBad = 7;
constexpr unsigned long kDeviceError = 0x30;
constexpr unsigned long kDeviceRemoved = 0x32;

// One scripted device. Its settings belong to the slot, not to an open handle, so they survive
// closing and reopening.
struct Key
{
    unsigned long slot = 0;
    std::string serial;
    unsigned long externAuthResult = 0;
    unsigned long devType = 0;
    int language = 0;
    std::string name;
    std::vector<unsigned char> answer;
    // Returned by NDTransmit, with a response length of 0, until kcd_set_transmit_answer scripts
    // something else.
    unsigned long sw = 0x6D00;
};

// Everything the controls and the scripted functions share. Each of them takes lock first; the
// helpers enter, keyOfSlot and keyOfHandle expect it to be held already and must not take it,
// since std::mutex is not recursive.
struct State
{
    std::mutex lock;
    std::vector<Key> keys;
    // Function name to result. A zero is never stored, because enter uses 0 to mean that nothing
    // is forced.
    std::map<std::string, unsigned long> forced;
    // One entry per successful NDOpen, so a slot opened twice appears twice with the same value.
    std::vector<long> openHandles;
    std::string journal;
    bool contextOpen = false;
};

// Built on first use, so it is ready however early a caller in another translation unit arrives.
State& state()
{
    static State s;
    return s;
}

/// Journals the call; the forced result of @p function, or 0.
unsigned long enter(const char* function, const std::string& detail = {})
{
    // The line is written before the forced result is looked up, so calls made to fail are
    // journalled too. Opening slot 3 adds "NDOpen 3" and a newline.
    State& s = state();
    s.journal += function;
    if (!detail.empty())
        s.journal += " " + detail;
    s.journal += "\n";
    auto it = s.forced.find(function);
    return it == s.forced.end() ? 0 : it->second;
}

// The pointer goes into the keys vector: use it only while the lock is held, as adding a key or
// resetting can invalidate it. If two keys share a slot, the first one added is found.
Key* keyOfSlot(unsigned long slot)
{
    for (Key& key : state().keys)
        if (key.slot == slot)
            return &key;
    return nullptr;
}

// Needs both an open handle and a key still present in that slot. A handle left open across
// kcd_reset finds no key, and its caller then reports kDeviceRemoved.
Key* keyOfHandle(long hDev)
{
    State& s = state();
    for (long h : s.openHandles) {
        if (h != hDev)
            continue;
        for (Key& key : s.keys)
            if (kHandleBase + static_cast<long>(key.slot) == hDev)
                return &key;
    }
    return nullptr;
}

// Appends one line per event, and only when KCD_EVENTS_FILE names a file. It does not touch State,
// so it can run while the library is being loaded or torn down.
void recordLifecycle(const char* what)
{
    const char* file = std::getenv("KCD_EVENTS_FILE");
    if (file == nullptr || *file == '\0')
        return;
    Dl_info info{};
    // Looking up this function's own address yields the path of the module that contains it, which
    // tells apart copies loaded from different places. If the lookup fails, the zeroed info leads
    // to "?".
    dladdr(reinterpret_cast<void*>(&recordLifecycle), &info);
    if (FILE* f = std::fopen(file, "a")) {
        std::fprintf(f, "%s %s\n", what, info.dli_fname ? info.dli_fname : "?");
        std::fclose(f);
    }
}

// Runs while the library is being loaded, before dlopen returns to its caller.
__attribute__((constructor)) void onLoad()
{
    recordLifecycle("load");
}

__attribute__((destructor)) void onUnload()
{
    recordLifecycle("unload");
}

} // namespace

// --- Controls ------------------------------------------------------------------

void kcd_reset()
{
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Open handles and the context flag are kept, so handles that a client has not closed still
    // count in kcd_open_handles after a reset.
    s.keys.clear();
    s.forced.clear();
    s.journal.clear();
}

// Appends without checking for an existing key in the slot. The name defaults to the slot's, such
// as "KQ Double 3", until kcd_set_slot_name replaces it.
void kcd_add_key(unsigned long slotId, const char* serial, unsigned long externAuthResult,
                 unsigned long devType)
{
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    Key key;
    key.slot = slotId;
    key.serial = serial ? serial : "";
    key.externAuthResult = externAuthResult;
    key.devType = devType;
    key.name = "KQ Double " + std::to_string(slotId);
    s.keys.push_back(key);
}

void kcd_set_slot_name(unsigned long slotId, const char* name)
{
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (Key* key = keyOfSlot(slotId))
        key->name = name ? name : "";
}

void kcd_set_transmit_answer(unsigned long slotId, const unsigned char* data, size_t length,
                             unsigned long sw)
{
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (Key* key = keyOfSlot(slotId)) {
        // Null data counts as length 0 whatever was passed, which leaves an empty answer; sw is
        // still set.
        key->answer.assign(data, data + (data ? length : 0));
        key->sw = sw;
    }
}

void kcd_force_result(const char* function, unsigned long result)
{
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Zero removes the entry and gives the function its scripted behaviour back. Any other result
    // stays in force for every later call until it is removed or reset.
    if (result == 0)
        s.forced.erase(function);
    else
        s.forced[function] = result;
}

void kcd_journal(char* out, size_t size)
{
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // A journal longer than size - 1 characters is cut there and still terminated.
    std::snprintf(out, size, "%s", s.journal.c_str());
}

void kcd_clear_journal()
{
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.journal.clear();
}

// Returns 0 both for an unknown slot and for a key whose language was never set.
int kcd_language(unsigned long slotId)
{
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    const Key* key = keyOfSlot(slotId);
    return key ? key->language : 0;
}

int kcd_open_handles()
{
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return static_cast<int>(s.openHandles.size());
}

// --- Scripted token-manager functions -------------------------------------------

KC_EXPORT unsigned long NDEstablishContext(unsigned long* phContext)
{
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Forced results come before the argument checks, so a test can make the call fail whatever is
    // passed, and nothing is written to the caller's memory.
    if (const unsigned long rv = enter("NDEstablishContext"))
        return rv;
    if (phContext == nullptr)
        return kArgumentsBad;
    *phContext = kContext;
    // A flag, not a count: after two calls here, a single release closes the context.
    s.contextOpen = true;
    return 0;
}

KC_EXPORT unsigned long NDReleaseContext(unsigned long hContext)
{
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (const unsigned long rv = enter("NDReleaseContext"))
        return rv;
    // A second release in a row fails, because the first cleared the flag.
    if (hContext != kContext || !s.contextOpen)
        return kDeviceError;
    s.contextOpen = false;
    return 0;
}

KC_EXPORT unsigned long NDGetSlotList(unsigned long hContext, unsigned long dwMaxSlotCount,
                                      unsigned long* pdwSlotList, unsigned long* pdwSlotCount)
{
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (const unsigned long rv = enter("NDGetSlotList"))
        return rv;
    if (hContext != kContext || !s.contextOpen || dwMaxSlotCount == 0 || pdwSlotList == nullptr ||
        pdwSlotCount == nullptr)
        return kArgumentsBad;
    // Slots come in the order the keys were added. The array is filled only up to dwMaxSlotCount,
    // but the count reports all keys: with three keys and a maximum of 2, two slots are written
    // and the count is 3.
    for (size_t i = 0; i < s.keys.size() && i < dwMaxSlotCount; ++i)
        pdwSlotList[i] = s.keys[i].slot;
    *pdwSlotCount = s.keys.size();
    return 0;
}

KC_EXPORT unsigned long NDOpen(unsigned long hContext, unsigned long dwSlotID, long* phDev)
{
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (const unsigned long rv = enter("NDOpen", std::to_string(dwSlotID)))
        return rv;
    if (hContext != kContext || phDev == nullptr)
        return kArgumentsBad;
    for (const Key& key : s.keys) {
        if (key.slot == dwSlotID) {
            *phDev = kHandleBase + static_cast<long>(dwSlotID);
            // Opening a slot again returns the same handle and adds another entry, so each open
            // needs its own NDClose.
            s.openHandles.push_back(*phDev);
            return 0;
        }
    }
    return kDeviceError;
}

KC_EXPORT unsigned long NDClose(long hDev)
{
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Only the journalling is wanted here: a result forced for NDClose is ignored, and the handle
    // is released regardless.
    enter("NDClose", std::to_string(hDev - kHandleBase));
    for (auto it = s.openHandles.begin(); it != s.openHandles.end(); ++it) {
        if (*it == hDev) {
            // Removes a single entry and returns at once, since erase invalidates the iterator.
            s.openHandles.erase(it);
            return 0;
        }
    }
    return kDeviceRemoved;
}

KC_EXPORT unsigned long NDGetSlotName(unsigned long hContext, unsigned long dwSlotID,
                                      char* szSlotName)
{
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (const unsigned long rv = enter("NDGetSlotName", std::to_string(dwSlotID)))
        return rv;
    if (hContext != kContext || szSlotName == nullptr)
        return kArgumentsBad;
    const Key* key = keyOfSlot(dwSlotID);
    if (key == nullptr)
        return kDeviceError;
    // Writes at most 259 characters and the NUL, so the caller's buffer must have room for the
    // name up to that limit.
    std::snprintf(szSlotName, 260, "%s", key->name.c_str());
    return 0;
}

KC_EXPORT unsigned long NDTransmit(long hDev, unsigned char* pbComm, unsigned long dwCommLen,
                                   unsigned char* pbResp, unsigned long* pdwRespLen)
{
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Checked ahead of enter, unlike in the other functions, because the journal line is built by
    // reading pbComm. A call refused here leaves no journal line.
    if (pbComm == nullptr || pbResp == nullptr || pdwRespLen == nullptr)
        return kArgumentsBad;
    std::string command;
    char hex[3];
    for (unsigned long i = 0; i < dwCommLen; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", pbComm[i]);
        // The space separates the first four octets from the rest: 00 A4 00 00 02 3F 00 is
        // journalled as "00A40000 023F00".
        command += (i == 4 ? " " : "") + std::string(hex);
    }
    if (const unsigned long rv =
            enter("NDTransmit", std::to_string(hDev - kHandleBase) + " " + command))
        return rv;
    const Key* key = keyOfHandle(hDev);
    if (key == nullptr)
        return kDeviceRemoved;
    // The caller's room is *pdwRespLen: an answer that does not fit fails as
    // the token manager's does.
    if (key->answer.size() > *pdwRespLen)
        return kDeviceError;
    if (!key->answer.empty()) // an empty vector's data() may be null
        std::memcpy(pbResp, key->answer.data(), key->answer.size());
    *pdwRespLen = key->answer.size();
    // The scripted sw is the return value itself, so a nonzero return can come with a response and
    // its length already stored.
    return key->sw;
}

KC_EXPORT unsigned long KQReadSN(long hDev, char* szSN)
{
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (const unsigned long rv = enter("KQReadSN", std::to_string(hDev - kHandleBase)))
        return rv;
    const Key* key = keyOfHandle(hDev);
    if (key == nullptr)
        return kDeviceRemoved;
    if (szSN == nullptr)
        return kArgumentsBad;
    // The real token manager writes at most 63 characters and the NUL.
    const size_t n = key->serial.size() < 63 ? key->serial.size() : 63;
    // The copy carries no terminator, so it is added after it. The caller needs room for n + 1
    // characters, 64 at most.
    std::memcpy(szSN, key->serial.data(), n);
    szSN[n] = '\0';
    return 0;
}

KC_EXPORT unsigned long KQExternAuth(long hDev, unsigned long dwFID)
{
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    char detail[64];
    // dwFID affects only the journal: slot 3 with 0x10 is recorded as "3 0x10". The result depends
    // on the key alone.
    std::snprintf(detail, sizeof detail, "%ld 0x%lX", hDev - kHandleBase, dwFID);
    if (const unsigned long rv = enter("KQExternAuth", detail))
        return rv;
    const Key* key = keyOfHandle(hDev);
    return key == nullptr ? kDeviceRemoved : key->externAuthResult;
}

KC_EXPORT unsigned long KQGetDevType(long hDev, unsigned long* pdwDevType)
{
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (const unsigned long rv = enter("KQGetDevType", std::to_string(hDev - kHandleBase)))
        return rv;
    const Key* key = keyOfHandle(hDev);
    // The handle is checked before the pointer, so a closed handle with a null pointer reports
    // kDeviceRemoved.
    if (key == nullptr)
        return kDeviceRemoved;
    if (pdwDevType == nullptr)
        return kArgumentsBad;
    *pdwDevType = key->devType;
    return 0;
}

KC_EXPORT unsigned long KQSetUIAndDevLanguage(long hDev, KeyLanguage Language)
{
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (const unsigned long rv =
            enter("KQSetUIAndDevLanguage", std::to_string(hDev - kHandleBase) + " " +
                                               std::to_string(static_cast<int>(Language))))
        return rv;
    Key* key = keyOfHandle(hDev);
    if (key == nullptr)
        return kDeviceRemoved;
    // Reached only when nothing is forced and the handle is open, so a failed call leaves the
    // earlier language for kcd_language to report.
    key->language = static_cast<int>(Language);
    return 0;
}
