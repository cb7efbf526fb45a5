// Framing of COMMMESSAGE on the service socket, for both ends.
#pragma once

#include "tokenservice/KQKProtocol.h"

class CSocketCtrl;

/**
 * @brief Reads one message into @p msg (which has room for the largest one).
 *
 * Reads until the header and its dwDataLen data bytes are in. Bytes beyond
 * the message that came in the same read are dropped: a peer has one
 * message in flight per connection. A declared length above the maximum
 * can never be completed and fails at once.
 * @retval false short read, end of stream, error or oversized message.
 */
bool RecvCommMessage(CSocketCtrl* socket, COMMMESSAGE* msg);

/// Writes the header and dwDataLen data bytes in one write.
/// @retval false the write failed or was short (or dwDataLen is too big).
bool SendCommMessage(CSocketCtrl* socket, const COMMMESSAGE* msg);
