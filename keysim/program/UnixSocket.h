// Unix stream sockets at filesystem paths.
#pragma once

#include <string>
#include <sys/types.h>

namespace keysim {

/// Small helpers around AF_UNIX stream sockets; all fds are close-on-exec.
class UnixSocket
{
public:
    /**
     * @brief Binds and listens at @p path.
     *
     * A socket file nobody listens on any more is removed first; a live
     * socket or any other kind of file at the path is an error.
     * @return the listening fd (non-blocking), or -1 with @p error set
     */
    static int listenAt(const std::string& path, std::string& error);

    /// Connects to @p path; -1 with @p error set on failure.
    static int connectTo(const std::string& path, std::string& error);

    /// Device and inode of the file at @p path (false when there is none).
    static bool identify(const std::string& path, dev_t& dev, ino_t& ino);
};

} // namespace keysim
