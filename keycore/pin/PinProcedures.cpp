// The PIN procedures with dialogs: not written yet. Each answers "not
// supported" and touches nothing.
#include "keycore/CallbackFunctions.h"

#include "keycore/ResultCodes.h"

unsigned long SCardVerifyPIN_Proc(long, RoleofUser, CProtectedPIN*, unsigned long*, short)
{
    return KC_RV_NOT_SUPPORTED;
}

unsigned long SCardChangePIN_Proc(long, RoleofUser, CProtectedPIN*, CProtectedPIN*,
                                  unsigned long*)
{
    return KC_RV_NOT_SUPPORTED;
}
