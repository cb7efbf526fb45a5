// The device layer's PIN cache policy and the trade-sign PIN counter: not
// written yet. Each answers "not supported" and touches nothing.
#include "keycore/CallbackFunctions.h"

#include "keycore/ResultCodes.h"

unsigned long NDSetPINCache(long, CProtectedPIN*)
{
    return KC_RV_NOT_SUPPORTED;
}

unsigned long NDClearGlobalPINCache()
{
    return KC_RV_NOT_SUPPORTED;
}

unsigned long NDSetCachePinFlag(long, unsigned long)
{
    return KC_RV_NOT_SUPPORTED;
}

unsigned long NDGetCachePinFlag(long, unsigned short*)
{
    return KC_RV_NOT_SUPPORTED;
}

unsigned long NDLoopIncreamentCachePin(long)
{
    return KC_RV_NOT_SUPPORTED;
}
