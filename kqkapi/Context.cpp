/*
 * Carries requests over one service socket: EstablishContext links it once, and CommMessage then
 * sends a request and reads its response under the same lock.
 */
#include "kqkapi/Context.h"

#include "tokenservice/KQKMessage.h"

CContext::CContext() : m_cancel(0), m_waiting(0), m_connected(0)
{
}

CContext::~CContext() = default;

unsigned long CContext::EstablishContext()
{
    CAutoCriticalSection guard(&m_lock);
    if (m_connected)
        return KQK_ERR_INVALID_HANDLE;
    if (!m_socket.LinkTo())
        return KQK_ERR_NO_SERVICE;
    m_connected = 1;
    return KQK_OK;
}

bool CContext::SendCommMessage(const COMMMESSAGE* msg)
{
    return ::SendCommMessage(&m_socket, msg);
}

bool CContext::RecvCommMessage(COMMMESSAGE* msg)
{
    return ::RecvCommMessage(&m_socket, msg);
}

unsigned long CContext::CommMessage(const COMMMESSAGE* request, COMMMESSAGE* response)
{
    CAutoCriticalSection guard(&m_lock);
    // The order matters: an unlinked context never touches the socket, and a failed send skips the
    // wait for a response.
    if (!m_connected || !SendCommMessage(request) || !RecvCommMessage(response))
        return KQK_ERR_COMMUNICATION;
    return response->dwCode;
}
