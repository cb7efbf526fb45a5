// Local stream socket in the abstract Unix namespace (generic variant): the
// UI client's connection to the UI server, which it starts when nobody
// answers, and the lookup of the UI server's socket name.
#pragma once

#include <sys/types.h>

// libipcsock exports the class and the helpers; libkquiapi compiles the same
// code in and keeps all of it hidden.
#ifdef KQ_IPCSOCK_BUILD
#define KQ_IPCSOCK_API __attribute__((visibility("default")))
#else
#define KQ_IPCSOCK_API
#endif

/**
 * @brief One socket that listens as a server or connects as a client.
 *
 * One object serves one thread at a time. LinkTo and Accept expect that no
 * connection is open; an open one is closed first.
 */
class KQ_IPCSOCK_API CSocketCtrl
{
public:
    CSocketCtrl();
    /// Closes the connection and the listening socket.
    ~CSocketCtrl();

    CSocketCtrl(const CSocketCtrl&) = delete;
    CSocketCtrl& operator=(const CSocketCtrl&) = delete;

    /// Receive time-out in seconds (0 none) for every socket created afterwards.
    void SetTimeout(int seconds);

    /// @param[out] phSocket receives a new AF_UNIX stream socket.
    /// @retval false socket() failed ("call socket()" on standard error).
    bool CreateSocket(int* phSocket);

    /// Listening socket bound to the abstract @p name (backlog 5).
    /// @retval false the socket cannot be created, bound or set to listen.
    bool CreateServer(const char* name);

    /// Waits for one client (creating the listening socket first when there
    /// is none). @retval false no client (failure, or the time-out passed).
    bool Accept(const char* name);

    /**
     * @brief Connects to the abstract @p name.
     *
     * When nobody answers, runs the start script of the tools directory
     * beside this library's directory and tries 100 more times, 100 ms apart.
     * @retval true connected.
     * @retval false no connection is open afterwards.
     */
    bool LinkTo(const char* name);

    /// Closes the connection; the listening socket stays.
    void Close();

    /// @retval len all sent. @retval -1 error or short write. @retval -2 no connection.
    int SendBuf(void* data, int len);

    /// One read of at most @p size bytes (repeated when interrupted).
    /// @retval >0 bytes read. @retval 0 the peer has closed. @retval -1 error
    /// or time-out. @retval -2 no connection.
    int RecvBuf(void* buf, int size);

    /// @param[out] uid the user id of the connected peer (SO_PEERCRED).
    /// @retval false no connection, or the kernel cannot tell.
    bool GetPeerUid(uid_t* uid) const;

private:
    int m_hListenSocket;
    int m_hSocket;
    int m_nTimeout;
    unsigned short m_bIsServer;
};

extern "C" {

/// The UI server's socket name once genServerName has run; empty before.
KQ_IPCSOCK_API extern char g_ServerName[256];

/**
 * @brief Name of the directory that holds this library (its last component).
 * @param[out] name buffer of at least 4096 bytes.
 * @retval 1 written.
 * @retval 0 the loader cannot name the file, or its name holds no "/".
 */
KQ_IPCSOCK_API int get_voraxsafe_dir(char* name);

/**
 * @brief Fills g_ServerName with the first entry of the tools directory
 *        beside this library's directory whose name contains "KQUIServer"
 *        (directories excluded), or "KQUIServer_plenara" when there is none.
 */
KQ_IPCSOCK_API void genServerName();

} // extern "C"
