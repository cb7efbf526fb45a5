#include "regkeycore_v34/Transmit.h"

#include "regkeycore_v34/ModuleState.h"
#include "regkeycore_v34/StatusWords.h"

namespace kq::v34 {

unsigned long TransmitThroughCallbacks(long hDev, const unsigned char* command,
                                       unsigned long commandLen, unsigned char* answer,
                                       unsigned long capacity, unsigned long* answerLen)
{
    const PFN_CB_NDTransmit transmit = g_callbackFunction.NDTransmit;
    if (transmit == nullptr)
        return KC_RV_FUNCTION_FAILED;
    // NDTransmit may write kMaxAnswerData bytes whatever room it is told.
    if (capacity < kMaxAnswerData)
        return KC_RV_ARGUMENTS_BAD;
    *answerLen = capacity;
    // The token manager does not write to the command; the callback's type
    // just lacks the const.
    return transmit(hDev, const_cast<unsigned char*>(command), commandLen, answer, answerLen);
}

} // namespace kq::v34
