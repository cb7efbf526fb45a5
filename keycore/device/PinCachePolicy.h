// The token manager's side of the PIN cache and the trade-sign PIN counter
// that the token service keeps per key.
//
// The configuration record's PIN-cache mode decides whether a PIN is cached
// (0: never), and for whom: 1, one entry per key for every process of the
// user (process id 0 to the service); any other value, one entry per key
// and process. The cache holds the serial form of a CProtectedPIN only, and
// every buffer that held one is wiped. The service ends a cached PIN once
// its lifetime has passed with nobody connected to the key; the lifetime is
// five minutes, none for the G1 enterprise key. No state is kept here.
//
// NDSetPINCache, NDClearGlobalPINCache, NDSetCachePinFlag, NDGetCachePinFlag
// and NDLoopIncreamentCachePin are entries 10 to 14 of the callback table
// (declared by keycore/CallbackFunctions.h); NDGetPINCache is the token
// manager's own.
#pragma once

#include "keycore/CallbackFunctions.h"
#include "keycore/ResultCodes.h"

class CProtectedPIN;

/// No PIN is cached for the caller (also for a key whose mode is 0).
constexpr unsigned long KC_RV_PIN_NOT_CACHED = KC_RV_SW_6A82;
/// The service's answer to a PIN-cache read with no entry for the caller.
constexpr unsigned long KC_ERR_PIN_CACHE_EMPTY = 0x80000101;
/// The trade-sign PIN counter of the key is off.
constexpr unsigned long KC_ERR_TRADE_PIN_COUNTER_OFF = 0x80000600;
/// The service's answer when the counter has reached its limit.
constexpr unsigned long KC_ERR_TRADE_PIN_COUNTER_LIMIT = 0x80000601;
/// This trade signature needs the PIN entered.
constexpr unsigned long KC_RV_TRADE_PIN_NEEDED = 0x80000602;

/// PIN-cache modes of the configuration record.
constexpr unsigned long kPinCacheOff = 0;
constexpr unsigned long kPinCachePerUser = 1;

/// Longest PIN that is cached.
constexpr unsigned long kPinCacheMaxChars = 32;
/// Room of the buffers a cached value travels in.
constexpr unsigned long kPinCacheBufferSize = 10240;
/// Lifetime of a cached PIN, in ms.
constexpr unsigned long kPinCacheLifetimeMs = 300000;
/// KQGetDevType's type of the G1 enterprise key, whose cached PIN has no
/// lifetime.
constexpr unsigned long kDevTypeEnterpriseG1 = 0x11;

extern "C" {

/**
 * @brief The PIN cached for the caller into @p pin.
 * @retval 0 @p pin holds the cached PIN.
 * @retval 7 @p pin null, or hDev 0, all ones or without the magic.
 * @retval 0x32 the handle is not live.
 * @retval KC_RV_PIN_NOT_CACHED mode 0, or the service holds nothing for
 *         the caller.
 * @retval 5 the cached value is not a PIN's serial form.
 * @retval 0x30 any other failure of the service.
 */
unsigned long NDGetPINCache(long hDev, CProtectedPIN* pin);

} // extern "C"
