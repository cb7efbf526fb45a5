// Plumbing of local (AF_UNIX) stream sockets under the socket classes of the
// token service, the UI client and the tool-event client: address building,
// socket creation, connect, listen and accept, and the reads and writes that
// survive signals. Plain calls on descriptors; the callers keep their own
// members, messages and retry policies.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>

namespace kq::localsocket {

/// Longest abstract name: sun_path keeps the leading 0 byte and room for a
/// terminating zero after the name, as every peer of ours builds its address.
constexpr size_t kMaxAbstractNameLen = sizeof(sockaddr_un::sun_path) - 2;

/// Longest path name: sun_path also holds the path's terminating zero.
constexpr size_t kMaxPathLen = sizeof(sockaddr_un::sun_path) - 1;

/// An AF_UNIX address as bind and connect take it. Left at its zero value
/// (length 0), bind and connect refuse it with EINVAL.
struct Address
{
    sockaddr_un sun{};
    socklen_t length = 0;
};

/**
 * @brief Builds the abstract address of @p name: a 0 byte, then the name's
 *        @p len bytes without a terminating zero.
 * @retval false @p len is beyond kMaxAbstractNameLen (errno ENAMETOOLONG);
 *         @p out is untouched.
 */
bool abstractAddress(const char* name, size_t len, Address& out);

/**
 * @brief Builds the address of the file system path @p path.
 * @retval false @p path is empty (errno EINVAL) or longer than kMaxPathLen
 *         (errno ENAMETOOLONG); @p out is untouched.
 */
bool pathAddress(const char* path, Address& out);

/**
 * @brief Creates an AF_UNIX stream socket, close-on-exec so that the programs
 *        a caller starts inherit none of its connections.
 * @param[in] receiveTimeoutSeconds receive time-out (0: none). Setting it is
 *            best effort, as a fresh local socket always takes it.
 * @return the descriptor, or -1 with errno from socket().
 */
int openStream(int receiveTimeoutSeconds);

/// Receive time-out of @p fd in whole seconds (0: wait for ever).
/// @retval false setsockopt failed (errno).
bool setReceiveTimeout(int fd, int seconds);

/// Send time-out of @p fd in whole seconds (0: wait for ever).
/// @retval false setsockopt failed (errno).
bool setSendTimeout(int fd, int seconds);

/// What a blocking connect does when a signal interrupts it.
enum class OnSignal
{
    GiveUp, ///< fail with EINTR
    Retry   ///< connect again: a local connect can be repeated after EINTR
};

/// Connects @p fd to @p address.
/// @retval false not connected; errno from the last connect().
bool connectTo(int fd, const Address& address, OnSignal onSignal);

/// The step of bindAndListen that failed, if any.
enum class ListenResult
{
    Listening,
    BindFailed,  ///< errno from bind(): EADDRINUSE when another holds the name
    ListenFailed ///< errno from listen()
};

/// Binds @p fd to @p address and listens with @p backlog. The descriptor
/// stays open whatever the result.
ListenResult bindAndListen(int fd, const Address& address, int backlog);

/**
 * @brief Accepts one connection on @p listenFd, close-on-exec.
 *
 * A signal (EINTR) and a client that left before it was accepted
 * (ECONNABORTED) do not end the wait. A receive time-out on @p listenFd
 * bounds it (EAGAIN).
 * @return the connected descriptor, or -1 with errno.
 */
int acceptClient(int listenFd);

/**
 * @brief One send() of @p len bytes with MSG_NOSIGNAL: a peer that went away
 *        gives -1 (EPIPE) instead of raising SIGPIPE in the caller's process.
 * @return the bytes sent (fewer than @p len when a signal or time-out cut the
 *         send short), or -1 with errno.
 */
ssize_t sendSome(int fd, const void* data, size_t len);

/**
 * @brief One recv() of at most @p len bytes, repeated when a signal
 *        interrupts it before anything arrived.
 * @return the bytes read; 0 when the peer has closed; -1 with errno on error
 *         or time-out (EAGAIN).
 */
ssize_t receiveSome(int fd, void* buf, size_t len);

/**
 * @brief Sends all @p len bytes (MSG_NOSIGNAL), resuming after signals and
 *        short sends.
 * @retval false an error or time-out (errno; EPIPE when the peer has gone).
 *         Part of the data may have gone out.
 */
bool writeFull(int fd, const void* data, size_t len);

/**
 * @brief Reads exactly @p len bytes, however the peer splits them, resuming
 *        after signals.
 * @return @p len when all arrived; fewer when the peer closed the stream first
 *         (that many bytes are in @p buf); -1 with errno on an error or
 *         time-out (part of @p buf may be written).
 */
ssize_t readFull(int fd, void* buf, size_t len);

/// The process, user and group of the peer connected to @p fd, as the kernel
/// recorded them when the connection was made (SO_PEERCRED). On a local socket
/// that is not connected the kernel answers pid 0, uid and gid -1.
/// @retval false @p fd is not a socket, or the kernel cannot tell.
bool peerCredentials(int fd, ucred& credentials);

} // namespace kq::localsocket
