// Local stream socket in the abstract Unix namespace (tool-event variant):
// one-second receive time-out on every socket, a client that connects once
// and starts nothing, a server side, and the framing of tool-event records.
// Its messages are lines on standard output.
#pragma once

#include "clientlibs/tooleventapi/commpack.h"

#define KQ_TOOLEVENT_EXPORT __attribute__((visibility("default")))

/**
 * @brief One socket that listens as a server or connects as a client.
 *
 * One object serves one thread at a time. The object does not close its
 * sockets when it ends. LinkTo and Accept close a connection still open.
 */
class CSocketCtrl
{
public:
    CSocketCtrl();

    CSocketCtrl(const CSocketCtrl&) = delete;
    CSocketCtrl& operator=(const CSocketCtrl&) = delete;

    /// New AF_UNIX stream socket with the receive time-out into @p phSocket.
    bool CreateSocket(int* phSocket);
    /// One connection attempt to the abstract @p name; nothing is started.
    bool LinkTo(const char* name);
    void CloseSocket();
    /// @retval len all sent. @retval -1 error or short write. @retval -2 no connection.
    int SendBuff(void* data, int len);
    /// @retval >0 bytes. @retval 0 peer closed. @retval -1 error or time-out. @retval -2 no connection.
    int RecvBuff(void* buf, int size);

    bool CreateServer(const char* name);
    void CloseServer();
    /// Waits up to the time-out for one client (creating the server first).
    bool Accept(const char* name);

    /**
     * @brief Reads one whole request (header and its datalen bytes).
     * @param[out] buf room for a COMMREQPACK (10250 bytes).
     * @retval false short or failed read, or a datalen beyond 10240.
     */
    bool RecvPack(void* buf);

    /**
     * @brief Writes one answer from sendPack: resp, len, then len bytes of @p data.
     * @retval false @p len beyond 10240, or nothing went out.
     */
    bool SendResp(unsigned long resp, void* data, unsigned long len);

private:
    int m_hListenSocket;
    int m_hSocket;
    int m_nTimeout;
};

/// Answer buffer of SendResp, allocated at load and never freed.
extern "C" KQ_TOOLEVENT_EXPORT COMMRESPPACK* sendPack;
