// The token API's digest family: KQSM3M, the one-call SM3 digest. The
// definitions take their C linkage and visibility from keycore/keycore.h.
#include "keycore/keycore.h"

#include "common/CallTrace.h"
#include "common/ExportFrame.h"
#include "common/ExportList.h"
#include "keycore/ResultCodes.h"
#include "keycore/pin/Sm3.h"

namespace {

const char kTag[] = "KeyCore";

} // namespace

unsigned long KQSM3M(const unsigned char* input, unsigned long length, unsigned char output[32])
{
    return kq::exportCall(KC_RV_GENERAL_ERROR, [&] {
        kq::CallTrace trace(kTag, "KQSM3M");
        // Only the length: the data may be a PIN or a key.
        trace.enter(" length=0x%lx", length);
        // The callers' length is an int: only its low 32 bits count, and one
        // that reads as negative hashes nothing.
        const int count = static_cast<int>(static_cast<unsigned int>(length));
        unsigned long ret = KC_RV_OK;
        if (output == nullptr || (input == nullptr && count > 0))
            ret = KC_RV_ARGUMENTS_BAD;
        else
            sm3(input, count, output);
        trace.exit(" dwRet=0x%lx", ret);
        return ret;
    });
}

// Every definition has the type its list entry gives (a drifted one here
// would be a second overload, which the check refuses).
#define KQ_FUNCTION KQ_CHECK_EXPORT
#include "keycore/keycore.def"
