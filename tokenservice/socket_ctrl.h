// The token service socket: an abstract local stream socket named after the
// daemon's executable. The daemon uses the server side, the client library
// the client side (which starts the daemon when nobody answers).
#pragma once

#include <cstdint>
#include <string>

/// Length of Socket_Name_Server, its NUL included.
constexpr unsigned KQK_SOCKET_NAME_SIZE = 128;

/// The service's socket name ("<executable file name>.socket"). The daemon
/// sets it at start, the client library before each connection.
extern char Socket_Name_Server[KQK_SOCKET_NAME_SIZE];

struct sockaddr_un;

/// The abstract address of Socket_Name_Server: AF_UNIX, a 0 byte, the name
/// without its NUL. False (ENAMETOOLONG) for a name that cannot be addressed.
bool KQKServiceAddress(sockaddr_un* addr, unsigned* addrLen);

/**
 * @brief Finds the daemon's executable: the first entry of the "../pcsc"
 *        directory beside this module that is not a directory (nor a block
 *        device or socket) and whose name contains "KQTokenServer".
 * @param[out] directory that directory, absolute when it exists, with "/".
 * @param[out] file the entry's name; "KQTokenServer" when none matched.
 * @retval false no entry matched, or the directory cannot be read.
 */
bool FindDaemonExecutable(std::string& directory, std::string& file);

class CSocketCtrl
{
public:
    CSocketCtrl();
    ~CSocketCtrl();

    CSocketCtrl(const CSocketCtrl&) = delete;
    CSocketCtrl& operator=(const CSocketCtrl&) = delete;

    /// Receive time-out (seconds, 0 none) for sockets created from now on.
    void SetTimeout(int seconds);

    /**
     * @brief Creates a local stream socket.
     * @param[out] fd the descriptor; -1 before the attempt.
     * @retval false "call socket() failed!" was written with perror.
     */
    bool CreateSocket(int* fd);

    /**
     * @brief Creates, binds and listens on the service socket (backlog 5).
     *
     * A name already bound ends the process with status 0 after
     * "call bind() failed!": that is how a second daemon goes away.
     * @retval false listen failed.
     */
    bool CreateServer();

    /// Accepts one connection into this object; builds the listening socket
    /// first when there is none. The listening socket (and with it the name)
    /// is kept across failed accepts, except when it no longer works
    /// (EBADF, EINVAL, ...): then the next Accept builds it again.
    bool Accept();

    /// Connects to the daemon, starting it from the "../pcsc" directory beside
    /// this module when it does not answer; retries 20 times, 300 ms apart.
    bool LinkTo();

    void Close();

    /// @retval -2 no socket. @retval -1 failed or short. Otherwise @p len.
    int SendBuf(const void* buf, int len);
    /// @retval -2 no socket. @retval -1 failed. @retval 0 end of stream.
    /// Otherwise the number of bytes read (at most @p len).
    int RecvBuf(void* buf, int len);

    /// The connected (or accepted) descriptor, -1 when none.
    int GetSocket() const { return m_socket; }

    /// The daemon's listening socket, -1 when none.
    static int m_hListenSocket;

private:
    bool ConnectToServer();

    int m_socket;
    int m_timeout;
    uint16_t m_isServer;
};
