// A client context: one connection to the token service.
#pragma once

#include "common/CriticalSection.h"
#include "tokenservice/KQKProtocol.h"
#include "tokenservice/socket_ctrl.h"

#include <atomic>
#include <cstdint>

class CContext
{
public:
    CContext();
    virtual ~CContext();

    CContext(const CContext&) = delete;
    CContext& operator=(const CContext&) = delete;

    /**
     * @brief Connects to the service named by Socket_Name_Server, starting
     *        it when it does not answer. Once per context.
     * @retval 0 connected.
     * @retval 0x80000405 already connected.
     * @retval 0x80000401 the service cannot be reached or started.
     */
    unsigned long EstablishContext();

    /// One write of the header and its data.
    bool SendCommMessage(const COMMMESSAGE* msg);
    /// Reads one whole message (never more than the message's size).
    bool RecvCommMessage(COMMMESSAGE* msg);

    /**
     * @brief One request and its response, under the context's lock, so that
     *        threads sharing the context never interleave their messages.
     * @return the response's code.
     * @retval 0x80000403 not connected, or the send or the read failed. The
     *         context stays marked connected: later exchanges fail the same way.
     */
    unsigned long CommMessage(const COMMMESSAGE* request, COMMMESSAGE* response);

    /// Set by KQK_CancelWaitForDevEvent, cleared when a wait starts.
    std::atomic<uint16_t> m_cancel;
    /// 1 while KQK_WaitForDevEvent runs on this context.
    std::atomic<uint16_t> m_waiting;

private:
    CSocketCtrl m_socket;
    uint16_t m_connected;
    CCriticalSection m_lock;
};
