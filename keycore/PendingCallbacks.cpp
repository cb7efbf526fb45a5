// Stand-ins for the callback functions whose real versions are not written
// yet (the digest). Each answers "not supported" and touches nothing. Delete a function here when its real
// definition arrives; the linker reports any left twice.
#include "keycore/CallbackFunctions.h"

#include "common/ExportList.h"
#include "keycore/ResultCodes.h"

unsigned long SCardDigest(long, unsigned char, unsigned char, unsigned char*, unsigned long,
                          unsigned char*, unsigned long*)
{
    return KC_RV_NOT_SUPPORTED;
}

// The definitions here and in device/PinCachePolicy.cpp and
// pin/PinProcedures.cpp have the types of their entries.
#define KQ_CALLBACK KQ_CHECK_EXPORT
#include "keycore/reg/Callbacks.def"
