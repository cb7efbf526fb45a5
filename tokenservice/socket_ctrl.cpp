#include "socket_ctrl.h"

#include "ModulePath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

char Socket_Name_Server[KQK_SOCKET_NAME_SIZE] = {0};

int CSocketCtrl::m_hListenSocket = -1;

namespace {

constexpr int kListenBacklog = 5;
constexpr int kStartAttempts = 20;
constexpr long kStartRetryMs = 300;
constexpr long kExecFailureSleepMs = 10;
/// The abstract address holds a 0 byte and the name in sun_path (108 bytes);
/// names from this length on cannot be addressed.
constexpr size_t kUnaddressableNameLen = 107;
constexpr const char* kDaemonNamePart = "KQTokenServer";

void sleepMs(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool serviceAddress(sockaddr_un& addr, socklen_t& len)
{
    unsigned n = 0;
    if (!KQKServiceAddress(&addr, &n))
        return false;
    len = static_cast<socklen_t>(n);
    return true;
}

/// Runs in the second child of LinkTo: only async-signal-safe calls, since
/// the caller may have other threads.
[[noreturn]] void execDaemon(const char* directory, const char* path)
{
    const int dirFd = open(directory, O_RDONLY | O_DIRECTORY);
    if (dirFd >= 0 && fchdir(dirFd) == 0) {
        // The daemon outlives the caller: hand it none of the caller's files.
        syscall(SYS_close_range, 3u, ~0u, 0u);
        char* const argv[] = {const_cast<char*>(path), nullptr};
        execv(path, argv);
    }
    if (dirFd >= 0)
        close(dirFd);
    sleepMs(kExecFailureSleepMs);
    _exit(0);
}

} // namespace

bool KQKServiceAddress(sockaddr_un* addr, unsigned* addrLen)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    const size_t n = strnlen(Socket_Name_Server, sizeof Socket_Name_Server);
    if (n >= kUnaddressableNameLen) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr->sun_path + 1, Socket_Name_Server, n);
    *addrLen = static_cast<unsigned>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return true;
}

bool FindDaemonExecutable(std::string& directory, std::string& file)
{
    char moduleDir[4096] = {0};
    get_module_path(moduleDir);
    const std::string relative = std::string(moduleDir) + "../pcsc";
    char resolved[PATH_MAX];
    directory = realpath(relative.c_str(), resolved) != nullptr ? resolved : relative;
    directory += "/";

    file = kDaemonNamePart;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr)
        return false;
    bool found = false;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_type & 4)
            continue;
        if (std::strstr(entry->d_name, kDaemonNamePart) != nullptr) {
            file = entry->d_name;
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

CSocketCtrl::CSocketCtrl() : m_socket(-1), m_timeout(0), m_isServer(0)
{
}

CSocketCtrl::~CSocketCtrl()
{
    Close();
}

void CSocketCtrl::SetTimeout(int seconds)
{
    m_timeout = seconds;
}

bool CSocketCtrl::CreateSocket(int* fd)
{
    *fd = -1;
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        perror("call socket() failed!");
        return false;
    }
    if (m_timeout != 0) {
        timeval tv{m_timeout, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    *fd = s;
    return true;
}

bool CSocketCtrl::CreateServer()
{
    m_isServer = 1;
    int fd = -1;
    if (!CreateSocket(&fd))
        return false;
    m_hListenSocket = fd;

    sockaddr_un addr;
    socklen_t len = 0;
    if (!serviceAddress(addr, len) || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        perror("call bind() failed!");
        close(fd);
        m_hListenSocket = -1;
        // Another daemon serves this name. Leave without running destructors:
        // the token list's threads are still running.
        std::fflush(nullptr);
        _exit(0);
    }
    if (listen(fd, kListenBacklog) != 0) {
        perror("call listen() failed!");
        close(fd);
        m_hListenSocket = -1;
        return false;
    }
    return true;
}

bool CSocketCtrl::Accept()
{
    if (m_hListenSocket == -1 && !CreateServer())
        return false;
    int fd;
    do {
        fd = accept4(m_hListenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
    if (fd < 0) {
        close(m_hListenSocket);
        m_hListenSocket = -1;
        return false;
    }
    Close();
    m_socket = fd;
    return true;
}

bool CSocketCtrl::ConnectToServer()
{
    sockaddr_un addr;
    socklen_t len = 0;
    if (!serviceAddress(addr, len))
        return false;
    int rc;
    do {
        rc = connect(m_socket, reinterpret_cast<sockaddr*>(&addr), len);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool CSocketCtrl::LinkTo()
{
    m_isServer = 0;
    Close();
    if (!CreateSocket(&m_socket))
        return false;
    if (ConnectToServer())
        return true;

    // Work out what to run before forking: the children may only make
    // async-signal-safe calls.
    std::string directory, file;
    FindDaemonExecutable(directory, file);
    const std::string path = directory + file;

    const pid_t child = fork();
    if (child < 0) {
        Close();
        return false;
    }
    if (child == 0) {
        // Fork once more and leave, so that the daemon is not our caller's child.
        if (fork() == 0)
            execDaemon(directory.c_str(), path.c_str());
        _exit(0);
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }

    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        Close();
        if (!CreateSocket(&m_socket))
            return false;
        if (ConnectToServer())
            return true;
        sleepMs(kStartRetryMs);
    }
    perror("Connect to KQTokenServer Failed!\n");
    Close();
    return false;
}

void CSocketCtrl::Close()
{
    if (m_socket >= 0) {
        close(m_socket);
        m_socket = -1;
    }
}

int CSocketCtrl::SendBuf(const void* buf, int len)
{
    if (m_socket < 0)
        return -2;
    // MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE in our caller.
    const ssize_t n = send(m_socket, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0 || n != len)
        return -1;
    return len;
}

int CSocketCtrl::RecvBuf(void* buf, int len)
{
    if (m_socket < 0)
        return -2;
    ssize_t n;
    do {
        n = read(m_socket, buf, static_cast<size_t>(len));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}
