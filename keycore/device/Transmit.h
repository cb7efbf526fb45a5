// The APDU exchange below NDTransmit: the bounded form the card commands
// send through, and the single exchange it is made of.
#pragma once

#include "keycore/device/ApduLimits.h"

struct _SlotInfo;

/**
 * @brief NDTransmit with a bounded answer: at most @p dwRespCapacity data
 *        bytes are written to @p pbResp; a longer answer is 0x30 and nothing
 *        is copied. The card commands of the token manager send through this
 *        form (it has the signature of kq::card::TransmitFunction).
 */
unsigned long NDTransmitBounded(long hDev, const unsigned char* pbComm, unsigned long dwCommLen,
                                unsigned char* pbResp, unsigned long dwRespCapacity,
                                unsigned long* pdwRespLen);

/// One exchange without transaction or GET RESPONSE (line protection
/// applied). Same answers as NDTransmitBounded apart from argument checks.
unsigned long __Transmit(_SlotInfo* hDev, const unsigned char* pbComm, unsigned long dwCommLen,
                         unsigned char* pbResp, unsigned long dwRespCapacity,
                         unsigned long* pdwRespLen);
