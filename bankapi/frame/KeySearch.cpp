/*
 * Walks the token manager's slots on the shared context g_hContext to find one key: list, open,
 * read the serial number, compare, then authenticate if asked. Each opened handle passes straight
 * into the caller's OpenKey, so an early return leaves no handle without an owner. The context
 * must already be open, and token manager failures come back as its own codes.
 */
#include "bankapi/frame/KeySearch.h"

#include "bankapi/BankState.h"
#include "bankapi/frame/BankCall.h"
#include "common/keycorefun.h"
#include "common/loglibfun.h"

#include <algorithm>
#include <cstring>

namespace bankapi {
namespace {

constexpr const char* kTag = "NPAPI";
/// The application file the external authentication names.
constexpr unsigned long kExternAuthFileId = 0x3F12;

} // namespace

void OpenKey::reset(long handle)
{
    close();
    m_handle = handle;
}

void OpenKey::close()
{
    // Zero stands for no handle, so closing twice, or destroying the holder after an explicit
    // close, calls NDClose only once.
    if (m_handle != 0) {
        NDClose(m_handle);
        m_handle = 0;
    }
}

int listSlots(unsigned long (&slots)[kMaxSlots], unsigned long& count)
{
    // Cleared first, so a failed listing leaves the caller with no slots to walk.
    count = 0;
    unsigned long found = 0;
    const unsigned long rv = NDGetSlotList(g_hContext, kMaxSlots, slots, &found);
    if (rv != 0) {
        LogA(kTag, 0, 0, "NDGetSlotList return 0x%x", static_cast<unsigned>(rv));
        return static_cast<int>(rv);
    }
    // The count says how many keys there are, also beyond the room given.
    count = std::min(found, kMaxSlots);
    return 0;
}

int readSerialNumber(long hDev, std::string& serial)
{
    char buffer[kSerialNumberBufferSize] = {};
    const unsigned long rv = KQReadSN(hDev, buffer);
    if (rv != 0) {
        LogA(kTag, 0, 0, "KQReadSN return 0x%x", static_cast<unsigned>(rv));
        return static_cast<int>(rv);
    }
    // The length is bounded by the buffer, so 64 bytes without a NUL give a 64-character serial,
    // not a read past the end.
    serial.assign(buffer, strnlen(buffer, sizeof buffer));
    return 0;
}

int findKeyBySerial(const char* serial, AfterMatch after, OpenKey& key)
{
    // Done before the argument check, so a null serial or failed listing also leaves the holder
    // empty.
    key.close();
    if (serial == nullptr)
        return kStatusNullArgument;
    unsigned long slots[kMaxSlots] = {};
    unsigned long count = 0;
    if (const int rv = listSlots(slots, count))
        return rv;

    for (unsigned long i = 0; i < count; ++i) {
        long hDev = 0;
        const unsigned long opened = NDOpen(g_hContext, slots[i], &hDev);
        if (opened != 0) {
            LogA(kTag, 0, 0, "NDOpen return 0x%x", static_cast<unsigned>(opened));
            return static_cast<int>(opened);
        }
        key.reset(hDev);
        std::string keySerial;
        if (const int rv = readSerialNumber(hDev, keySerial))
            return rv;
        if (keySerial != serial) {
            key.close();
            continue;
        }
        if (after == AfterMatch::NoAuthentication)
            return kStatusOk;
        const unsigned long auth = KQExternAuth(hDev, kExternAuthFileId);
        if (auth == 0)
            return kStatusOk;
        LogA(kTag, 0, 0, "KQExternAuth 0x%x return 0x%x", static_cast<unsigned>(kExternAuthFileId),
             static_cast<unsigned>(auth));
        // If KQExternAuth returns 5, Authenticate yields 3001 and AuthenticateOwnCode yields 5;
        // the key stays open either way.
        return after == AfterMatch::Authenticate ? kStatusAuthFailed : static_cast<int>(auth);
    }
    return kStatusNoKey;
}

} // namespace bankapi
