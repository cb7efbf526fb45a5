/*
 * Wraps the AF_UNIX stream calls so that callers get a plain result and find the cause of a
 * failure in errno. An address from abstractAddress or pathAddress goes to connectTo on the client
 * side, or to bindAndListen and then acceptClient on the server side; the connected descriptor
 * then serves the read and write functions. Nothing here keeps state or closes a descriptor, so
 * closing is left to the caller.
 */
#include "common/LocalSocket.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kq::localsocket {

namespace {

bool setTimeout(int fd, int option, int seconds)
{
    timeval tv{};
    tv.tv_sec = seconds;
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

const sockaddr* raw(const Address& address)
{
    return reinterpret_cast<const sockaddr*>(&address.sun);
}

} // namespace

bool abstractAddress(const char* name, size_t len, Address& out)
{
    if (len > kMaxAbstractNameLen) {
        errno = ENAMETOOLONG;
        return false;
    }
    Address a;
    a.sun.sun_family = AF_UNIX;
    std::memcpy(a.sun.sun_path + 1, name, len);
    // The kernel takes each byte within the length as part of an abstract name, so the length must
    // end with the name: a 3-byte name gives the offset of sun_path + 1 + 3.
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
    out = a;
    return true;
}

bool pathAddress(const char* path, Address& out)
{
    // The scan stops one byte past the limit, which is enough to recognise a path that is too
    // long.
    const size_t len = strnlen(path, kMaxPathLen + 1);
    if (len == 0 || len > kMaxPathLen) {
        errno = len == 0 ? EINVAL : ENAMETOOLONG;
        return false;
    }
    Address a;
    a.sun.sun_family = AF_UNIX;
    std::memcpy(a.sun.sun_path, path, len);
    // The address starts zeroed, so the byte after the path is already the terminating zero
    // counted by the + 1.
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + 1);
    out = a;
    return true;
}

int openStream(int receiveTimeoutSeconds)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && receiveTimeoutSeconds != 0)
        setReceiveTimeout(fd, receiveTimeoutSeconds);
    return fd;
}

bool setReceiveTimeout(int fd, int seconds)
{
    return setTimeout(fd, SO_RCVTIMEO, seconds);
}

bool setSendTimeout(int fd, int seconds)
{
    return setTimeout(fd, SO_SNDTIMEO, seconds);
}

bool connectTo(int fd, const Address& address, OnSignal onSignal)
{
    int rc;
    do {
        rc = connect(fd, raw(address), address.length);
    } while (rc != 0 && errno == EINTR && onSignal == OnSignal::Retry);
    return rc == 0;
}

ListenResult bindAndListen(int fd, const Address& address, int backlog)
{
    if (bind(fd, raw(address), address.length) != 0)
        return ListenResult::BindFailed;
    // When this fails, the descriptor remains bound to the address until it is closed.
    if (listen(fd, backlog) != 0)
        return ListenResult::ListenFailed;
    return ListenResult::Listening;
}

int acceptClient(int listenFd)
{
    int fd;
    do {
        fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
    return fd;
}

ssize_t sendSome(int fd, const void* data, size_t len)
{
    return send(fd, data, len, MSG_NOSIGNAL);
}

ssize_t receiveSome(int fd, void* buf, size_t len)
{
    ssize_t n;
    do {
        n = recv(fd, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool writeFull(int fd, const void* data, size_t len)
{
    const auto* p = static_cast<const unsigned char*>(data);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = send(fd, p + done, len - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A short send moves the start on: if 6 of 10 bytes went out, the next call sends 4 from
        // offset 6.
        done += static_cast<size_t>(n);
    }
    return true;
}

ssize_t readFull(int fd, void* buf, size_t len)
{
    auto* p = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < len) {
        // Interrupted calls were already repeated inside receiveSome, so a negative result is a
        // real error or a time-out, and the count so far is dropped.
        const ssize_t n = receiveSome(fd, p + done, len - done);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool peerCredentials(int fd, ucred& credentials)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    // Read into a local, so credentials changes only when the kernel returned a whole record.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    credentials = cred;
    return true;
}

} // namespace kq::localsocket
