// Sending the module's commands: the token manager's APDU sender
// (keycore/card/ApduSender.h) over the NDTransmit entry of the callback
// table. The module never calls the token manager's symbols directly.
#pragma once

#include "keycore/card/ApduSender.h"

namespace kq::v34 {

/**
 * @brief The module's transmission (a kq::card::TransmitFunction): the
 *        callback table's NDTransmit.
 * @param capacity the room of @p answer: at least kMaxAnswerData, the most
 *        NDTransmit writes (ApduSender::send and sendAndCopy hand that much).
 * @return the card's status word or the token manager's result code; 6 when
 *         the token manager has not handed over its callbacks; 7 for a room
 *         below kMaxAnswerData (nothing sent).
 */
unsigned long TransmitThroughCallbacks(long hDev, const unsigned char* command,
                                       unsigned long commandLen, unsigned char* answer,
                                       unsigned long capacity, unsigned long* answerLen);

/// The sender of the module's commands to the key behind @p hDev.
inline kq::card::ApduSender SenderFor(long hDev)
{
    return kq::card::ApduSender(TransmitThroughCallbacks, hDev);
}

} // namespace kq::v34
