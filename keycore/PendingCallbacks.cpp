// Stand-ins for the callback functions whose real versions are not written
// yet (device layer, file and key commands, PIN procedures). Each answers
// "not supported" and touches nothing. Delete a function here when its real
// definition arrives; the linker reports any left twice.
#include "CallbackFunctions.h"
#include "ResultCodes.h"

unsigned long SCardVerifyPIN_Proc(long, RoleofUser, CProtectedPIN*, unsigned long*, short)
{
    return KC_RV_NOT_SUPPORTED;
}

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

unsigned long SCardDigest(long, unsigned char, unsigned char, unsigned char*, unsigned long,
                          unsigned char*, unsigned long*)
{
    return KC_RV_NOT_SUPPORTED;
}

unsigned long SCardChangePIN_Proc(long, RoleofUser, CProtectedPIN*, CProtectedPIN*,
                                  unsigned long*)
{
    return KC_RV_NOT_SUPPORTED;
}
