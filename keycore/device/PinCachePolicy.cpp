// The PIN cache policy and the trade-sign PIN counter (PinCachePolicy.h).
// The service's answers are read here and nowhere else; the handle's record
// is held by a lease for the whole of each call.
#include "keycore/device/PinCachePolicy.h"

#include "common/ExportFrame.h"
#include "common/kqkapi_fun.h"
#include "common/loglibfun.h"
#include "keycore/device/HandleRegistry.h"
#include "keycore/device/ServiceCall.h"
#include "keycore/keycore.h"
#include "keycore/pin/ProtectedPIN.h"

#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

using kq::device::CallService;
using kq::device::HandleLease;

namespace {

// Reads, stores and clears the PIN that the token service keeps for a key, and runs the count of
// trade signatures that decides when a PIN must be entered again. Calls on a handle take a lease,
// read the token handle from the record and go through CallService; some service codes are
// translated, others are returned as they came. PIN bytes travel in a SerialBuffer.
// NDLoopIncreamentCachePin joins both halves: it asks NDGetPINCache for a cached PIN before it
// counts, and needs the counter to be on already, as NDSetCachePinFlag sets it.
const char kTag[] = "KeyCore";

// Serialize is given no buffer size, so this bound and the length test in NDSetPINCache together
// keep it inside the buffer. Raising kPinCacheMaxChars has to pass here first.
static_assert(CProtectedPIN::kMaskKeySize + 1 + COPChar::kRecordSize * kPinCacheMaxChars <=
                  kPinCacheBufferSize,
              "the serial form of a PIN that is cached fits the buffer");

/// A buffer for a PIN's serial form, on the heap and wiped before it is
/// freed.
class SerialBuffer
{
public:
    SerialBuffer() : m_bytes(new unsigned char[kPinCacheBufferSize]()) {}
    // explicit_bzero is used because the compiler may drop a plain memset on memory that is about
    // to be freed.
    ~SerialBuffer() { explicit_bzero(m_bytes.get(), kPinCacheBufferSize); }
    SerialBuffer(const SerialBuffer&) = delete;
    SerialBuffer& operator=(const SerialBuffer&) = delete;

    unsigned char* data() { return m_bytes.get(); }

private:
    std::unique_ptr<unsigned char[]> m_bytes;
};

template <typename Body>
unsigned long guarded(Body&& body) noexcept
{
    return kq::exportCall(KC_RV_GENERAL_ERROR, std::forward<Body>(body));
}

/// The process id the service files the caller's entry under in @p mode.
unsigned long CacheProcessId(uint32_t mode)
{
    // Process id 0 makes one entry common to the user's processes. Reading and storing both take
    // the id from here, so they look under the same entry.
    return mode == kPinCachePerUser ? 0UL : static_cast<unsigned long>(getpid());
}

/// The lease of a function that answers 7 for any handle it cannot use.
struct PlainLease {
    explicit PlainLease(long hDev) : lease(hDev, &slot, KC_RV_ARGUMENTS_BAD) {}
    // Must stay declared before lease: members are initialised in this order, and with the two
    // swapped the null would overwrite the record pointer that the lease had just stored.
    _SlotInfo* slot = nullptr;
    HandleLease lease;
};

const char* TrueFalse(bool value)
{
    return value ? "TRUE" : "FALSE";
}

unsigned long RestartCounter(unsigned long hToken)
{
    // Switching on a counter that is already on serves as the reset.
    const unsigned long rc = CallService(KQK_EnableTradeSignPINCounter, hToken, static_cast<unsigned char>(1));
    LogA(kTag, 0, 0, "NDLoopIncreamentCachePin: KQK_EnableTradeSignPINCounter return 0x%lx", rc);
    return rc;
}

unsigned long CountSignature(unsigned long hToken)
{
    const unsigned long rc = CallService(KQK_IncrementTradeSignPINCount, hToken);
    LogA(kTag, 0, 0, "NDLoopIncreamentCachePin: KQK_IncrementTradeSignPINCount return 0x%lx", rc);
    return rc;
}

} // namespace

unsigned long NDGetPINCache(long hDev, CProtectedPIN* pin)
{
    return guarded([&]() -> unsigned long {
        _SlotInfo* slot = nullptr;
        // The default code is kept here, unlike in PlainLease, so that a handle outside the
        // registry answers 0x32 and can be told from a bad argument, 7.
        const HandleLease lease(hDev, &slot);
        if (lease.result() != KC_RV_OK)
            return lease.result();
        if (pin == nullptr)
            return KC_RV_ARGUMENTS_BAD;
        const uint32_t mode = slot->config.dwPinCacheMode;
        if (mode == kPinCacheOff)
            return KC_RV_PIN_NOT_CACHED;

        SerialBuffer value;
        // Holds the buffer's room on the way in and the value's length on the way out.
        uint32_t length = kPinCacheBufferSize;
        const unsigned long rc =
            CallService(KQK_GetPINCache, slot->hToken, CacheProcessId(mode), value.data(), &length);
        // Tested before the general failure below, which would otherwise report an ordinary miss
        // as a device error.
        if (rc == KC_ERR_PIN_CACHE_EMPTY)
            return KC_RV_PIN_NOT_CACHED;
        // The reported length is checked before Unserialize reads that many bytes from the buffer.
        if (rc != 0 || length > kPinCacheBufferSize)
            return KC_RV_DEVICE_ERROR;
        return pin->Unserialize(value.data(), length) == 1 ? KC_RV_OK : KC_RV_GENERAL_ERROR;
    });
}

unsigned long NDSetPINCache(long hDev, CProtectedPIN* pin)
{
    return guarded([&]() -> unsigned long {
        PlainLease held(hDev);
        if (held.lease.result() != KC_RV_OK)
            return KC_RV_ARGUMENTS_BAD;
        const uint32_t mode = held.slot->config.dwPinCacheMode;
        // Success without a call to the service: for the caller, caching that is switched off is
        // no error.
        if (mode == kPinCacheOff)
            return KC_RV_OK;
        if (pin != nullptr && pin->GetLength() > kPinCacheMaxChars)
            return KC_RV_TOO_LONG;

        // No PIN: an empty value, with which the service lets the caller's
        // entry go.
        SerialBuffer value;
        unsigned long length = 0;
        if (pin != nullptr) {
            length = pin->Serialize(value.data());
            // A PIN that serialises to nothing is refused, because length 0 would reach the
            // service as the request to drop the entry.
            if (length == 0 || length > kPinCacheBufferSize)
                return KC_RV_GENERAL_ERROR;
        }

        // The answer of KQGetDevType is not tested. A type left at 0 takes the branch with the
        // five-minute lifetime.
        unsigned long devType = 0;
        KQGetDevType(hDev, &devType);
        unsigned long lifetime = kPinCacheLifetimeMs;
        if (devType == kDevTypeEnterpriseG1) {
            LogA(kTag, 0, 0,
                 "NDSetPINCache: dwDeviceType 0x%lx == KQ_ORVIK_KEYTYPE_ENT_G1, No Timeout", devType);
            lifetime = 0;
        } else {
            LogA(kTag, 0, 0,
                 "NDSetPINCache: dwDeviceType 0x%lx != KQ_ORVIK_KEYTYPE_ENT_G1, Set Timeout 5 min",
                 devType);
        }

        const unsigned long rc = CallService(KQK_SetPINCache, held.slot->hToken, CacheProcessId(mode),
                                             static_cast<const unsigned char*>(value.data()),
                                             static_cast<int>(length), lifetime);
        return rc == 0 ? KC_RV_OK : KC_RV_GENERAL_ERROR;
    });
}

unsigned long NDClearGlobalPINCache()
{
    return guarded([&]() -> unsigned long {
        const unsigned long rc = CallService(KQK_ClearGlobalPINCache);
        LogA(kTag, 0, 0, "NDClearGlobalPINCache: KQK_ClearGlobalPINCache return 0x%lx", rc);
        return rc == 0 ? KC_RV_OK : KC_RV_GENERAL_ERROR;
    });
}

unsigned long NDSetCachePinFlag(long hDev, unsigned long dwFlag)
{
    return guarded([&]() -> unsigned long {
        PlainLease held(hDev);
        if (held.lease.result() != KC_RV_OK)
            return KC_RV_ARGUMENTS_BAD;
        // Only the low 16 bits count: 0x10001 switches the counter on, 0x10000 switches it off.
        const bool on = (dwFlag & 0xFFFF) != 0;
        LogA(kTag, 0, 0, "NDSetCachePinFlag: KQK_EnableTradeSignPINCounter pSI->hDev 0x%lx to %s",
             static_cast<unsigned long>(hDev), TrueFalse(on));
        const unsigned long rc = CallService(KQK_EnableTradeSignPINCounter, held.slot->hToken,
                                             static_cast<unsigned char>(on ? 1 : 0));
        return rc == 0 ? KC_RV_OK : KC_RV_GENERAL_ERROR;
    });
}

unsigned long NDGetCachePinFlag(long hDev, unsigned short* pwFlag)
{
    return guarded([&]() -> unsigned long {
        PlainLease held(hDev);
        if (held.lease.result() != KC_RV_OK || pwFlag == nullptr)
            return KC_RV_ARGUMENTS_BAD;
        LogA(kTag, 0, 0, "NDGetCachePinFlag: KQK_GetTradeSignPINCount");
        unsigned char on = 0;
        uint64_t count = 0;
        const unsigned long rc = CallService(KQK_GetTradeSignPINCount, held.slot->hToken, &on, &count);
        LogA(kTag, 0, 0, "NDGetCachePinFlag: KQK_GetTradeSignPINCount return 0x%lx, enabled=%s, currentcount=%d",
             rc, TrueFalse(on != 0), static_cast<int>(count));
        // The caller's flag is written only on success and is brought to 0 or 1; after a failure
        // it keeps its old value and the service's own code is returned.
        if (rc == 0)
            *pwFlag = on != 0 ? 1 : 0;
        LogA(kTag, 0, 0, "NDGetCachePinFlag: return 0x%lx, enabled=%s", rc,
             TrueFalse(rc == 0 && on != 0));
        return rc;
    });
}

unsigned long NDLoopIncreamentCachePin(long hDev)
{
    return guarded([&]() -> unsigned long {
        PlainLease held(hDev);
        if (held.lease.result() != KC_RV_OK)
            return KC_RV_ARGUMENTS_BAD;
        const unsigned long hToken = held.slot->hToken;

        unsigned char on = 0;
        uint64_t count = 0;
        unsigned long rc = CallService(KQK_GetTradeSignPINCount, hToken, &on, &count);
        if (rc != 0)
            return rc;
        if (on != 1)
            return KC_ERR_TRADE_PIN_COUNTER_OFF;

        // The first trade signature since the counter was switched on
        // needs the PIN.
        unsigned long result = count == 0 ? KC_RV_TRADE_PIN_NEEDED : KC_RV_OK;
        unsigned long found = KC_RV_OK;
        {
            // The block ends the PIN object's life at once, as only the code in found is needed.
            // NDGetPINCache takes a second lease on the handle, which may nest in the one held
            // here.
            CProtectedPIN cached;
            found = NDGetPINCache(hDev, &cached);
        }
        if (found != KC_RV_OK) {
            LogA(kTag, 0, 0,
                 "NDLoopIncreamentCachePin: NDGetPINCache failed, return 0x%lx, reset the PIN Cache Counter",
                 found);
            // The PIN entered now starts the count again.
            RestartCounter(hToken);
            CountSignature(hToken);
            result = KC_RV_TRADE_PIN_NEEDED;
        } else {
            rc = CountSignature(hToken);
            // At the limit the run starts afresh with this signature and the PIN is asked for,
            // even though one is cached. Any other failure replaces the result, including a PIN
            // request set above for count 0.
            if (rc == KC_ERR_TRADE_PIN_COUNTER_LIMIT) {
                RestartCounter(hToken);
                CountSignature(hToken); // redo
                result = KC_RV_TRADE_PIN_NEEDED;
            } else if (rc != 0) {
                result = rc;
            }
        }
        LogA(kTag, 0, 0, "NDLoopIncreamentCachePin: return 0x%lx", result);
        return result;
    });
}
