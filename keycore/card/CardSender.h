// The sender of the token manager's own card commands.
#pragma once

#include "keycore/card/ApduSender.h"
#include "keycore/device/Transmit.h"

namespace kq::card {

/// Sends through NDTransmitBounded: the card transaction, line protection,
/// GET RESPONSE and the APDU log of the device layer.
inline ApduSender CardSender(long hDev)
{
    return ApduSender(NDTransmitBounded, hDev);
}

} // namespace kq::card
