// Stand-ins for the callback functions whose real versions are not written
// yet (the PIN cache policy, the PIN procedures, the digest). Each answers
// "not supported" and touches nothing. Delete a function here when its real
// definition arrives; the linker reports any left twice.
#include "keycore/CallbackFunctions.h"

#include "common/ExportList.h"
#include "keycore/ResultCodes.h"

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

// The definitions above have the types of their entries.
#define KQ_CALLBACK KQ_CHECK_EXPORT
#include "keycore/reg/Callbacks.def"
