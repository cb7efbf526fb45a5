/*
 * Makes and probes stream sockets at filesystem paths, reporting failures as text in the caller's
 * error string. connectTo and listenAt both build their address through makeAddress before they
 * open a descriptor, so a bad path leaves nothing to undo. listenAt also uses connectTo to probe a
 * socket file already at the path. A returned descriptor belongs to the caller.
 */
#include "keysim/program/UnixSocket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace keysim {

namespace {

bool makeAddress(const std::string& path, sockaddr_un& addr, std::string& error)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The strict bound keeps one zeroed byte after the path as its terminator: with the 108-byte
    // sun_path of Linux, 107 bytes pass and 108 are refused.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        error = path + ": socket path empty or longer than " +
                std::to_string(sizeof addr.sun_path - 1) + " bytes";
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

std::string sysError(const std::string& path, const char* what)
{
    return path + ": " + what + ": " + std::strerror(errno);
}

} // namespace

bool UnixSocket::identify(const std::string& path, dev_t& dev, ino_t& ino)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
}

int UnixSocket::connectTo(const std::string& path, std::string& error)
{
    sockaddr_un addr;
    if (!makeAddress(path, addr, error))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = sysError(path, "socket");
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The text is built before close, which could overwrite errno.
        error = sysError(path, "cannot connect");
        ::close(fd);
        return -1;
    }
    return fd;
}

int UnixSocket::listenAt(const std::string& path, std::string& error)
{
    sockaddr_un addr;
    if (!makeAddress(path, addr, error))
        return -1;

    struct stat st;
    // lstat judges the path itself, so a symbolic link is refused even when it leads to a socket.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + ": exists and is not a socket";
            return -1;
        }
        std::string ignored;
        const int probe = connectTo(path, ignored);
        if (probe >= 0) {
            ::close(probe);
            error = path + ": another process listens there";
            return -1;
        }
        ::unlink(path.c_str());
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = sysError(path, "socket");
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = sysError(path, "cannot bind");
        ::close(fd);
        return -1;
    }
    if (::listen(fd, 8) != 0) {
        // bind has already created the socket file, so it is removed along with the descriptor.
        error = sysError(path, "cannot listen");
        ::close(fd);
        ::unlink(path.c_str());
        return -1;
    }
    return fd;
}

} // namespace keysim
