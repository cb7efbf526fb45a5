/*
 * Moves whole length-prefixed messages over a stream socket, checking the declared length before
 * it sizes the rest of a read or a write.
 */
#include "tokenservice/KQKMessage.h"

#include "tokenservice/socket_ctrl.h"

#include <cstdint>

bool RecvCommMessage(CSocketCtrl* socket, COMMMESSAGE* msg)
{
    auto* buf = reinterpret_cast<uint8_t*>(msg);
    const int capacity = static_cast<int>(KQK_MAX_MESSAGE_LEN);
    int got = 0;
    // A stream may hand over the header in pieces: read until it is whole.
    while (got < static_cast<int>(KQK_HEADER_LEN)) {
        const int n = socket->RecvBuf(buf + got, capacity - got);
        if (n <= 0)
            return false;
        got += n;
    }
    // Checked before the sum below: a length of 0xFFFFFFFC plus 12 would wrap to 8 and pass for a
    // complete message.
    if (msg->dwDataLen > KQK_MAX_DATA_LEN)
        return false;
    const int want = static_cast<int>(KQK_HEADER_LEN + msg->dwDataLen);
    while (got < want) {
        // got is below want and want cannot exceed capacity, so the size asked for stays positive.
        const int n = socket->RecvBuf(buf + got, capacity - got);
        if (n <= 0)
            return false;
        got += n;
    }
    return true;
}

bool SendCommMessage(CSocketCtrl* socket, const COMMMESSAGE* msg)
{
    if (msg->dwDataLen > KQK_MAX_DATA_LEN)
        return false;
    const int len = static_cast<int>(KQK_HEADER_LEN + msg->dwDataLen);
    return socket->SendBuf(msg, len) == len;
}
