// The token API's PIN cache family: the key's cached PIN and trade-sign PIN
// counter, and the service's global PIN cache. These take no card
// transaction and leave the handle checks to the device layer, whose
// results they return as they are (kFrameDepartures). The definitions take
// their C linkage and visibility from keycore/keycore.h.
#include "keycore/keycore.h"

#include "common/ExportList.h"
#include "keycore/api/TokenCall.h"
#include "keycore/device/PinCachePolicy.h"

using kq::api::RunTokenCall;
using kq::api::TokenCall;

namespace {

const char* TrueFalse(bool value)
{
    return value ? "TRUE" : "FALSE";
}

} // namespace

unsigned long KQClearPINCache(long hDev)
{
    return RunTokenCall("KQClearPINCache", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx", kq::api::HandleValue(hDev));
        NDSetPINCache(hDev, nullptr);
        // Setting the switch again, to what it is, restarts the count.
        unsigned short enabled = 0;
        NDGetCachePinFlag(hDev, &enabled);
        call.line("KQClearPINCache: trade pin cache counter is %s, reset to 0",
                  enabled != 0 ? "enabled" : "disabled");
        const unsigned long ret = NDSetCachePinFlag(hDev, enabled);
        return call.exit(ret, " hDev=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev));
    });
}

unsigned long KQClearGlobalPINCache()
{
    return RunTokenCall("KQClearGlobalPINCache", 0, [&](TokenCall& call) {
        call.enter("");
        const unsigned long ret = NDClearGlobalPINCache();
        return call.exit(ret, ",dwRet=0x%lx");
    });
}

unsigned long KQSetCachePinFlag(long hDev, short enabled)
{
    return RunTokenCall("KQSetCachePinFlag", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx, enabled=%s", kq::api::HandleValue(hDev), TrueFalse(enabled != 0));
        const unsigned long ret = NDSetCachePinFlag(hDev, static_cast<unsigned short>(enabled));
        return call.exit(ret, " hDev=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev));
    });
}

unsigned long KQGetCachePinFlag(long hDev, unsigned short* enabled)
{
    return RunTokenCall("KQGetCachePinFlag", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx", kq::api::HandleValue(hDev));
        const unsigned long ret = NDGetCachePinFlag(hDev, enabled);
        const bool on = ret == KC_RV_OK && *enabled != 0;
        return call.exit(ret, " hDev=0x%lx, *enabled=%s,dwRet=0x%lx", kq::api::HandleValue(hDev), TrueFalse(on));
    });
}

// Every definition has the type its list entry gives.
#define KQ_FUNCTION KQ_CHECK_EXPORT
#include "keycore/keycore.def"
