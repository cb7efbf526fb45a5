#include "Transmit.h"

#include "StatusWords.h"
#include "ModuleState.h"

#include <vector>

namespace kq::v34 {

unsigned long TransmitCommand(long hDev, unsigned char* command, unsigned long length)
{
    const PFN_CB_NDTransmit transmit = g_callbackFunction.NDTransmit;
    if (transmit == nullptr)
        return kRvFunctionFailed;
    std::vector<unsigned char> answer(kAnswerCapacity);
    unsigned long answerLength = answer.size();
    return transmit(hDev, command, length, answer.data(), &answerLength);
}

} // namespace kq::v34
