#include "tokenservice/socket_ctrl.h"

#include "common/LocalSocket.h"
#include "common/ModulePath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

char Socket_Name_Server[KQK_SOCKET_NAME_SIZE] = {0};

int CSocketCtrl::m_hListenSocket = -1;

namespace {

namespace ls = kq::localsocket;

constexpr int kListenBacklog = 5;
constexpr int kStartAttempts = 20;
constexpr long kStartRetryMs = 300;
constexpr long kExecFailureSleepMs = 10;
constexpr const char* kDaemonNamePart = "KQTokenServer";

void sleepMs(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool serviceAddress(ls::Address& addr)
{
    return ls::abstractAddress(Socket_Name_Server, strnlen(Socket_Name_Server, sizeof Socket_Name_Server),
                               addr);
}

/// Runs in the second child of LinkTo: only async-signal-safe calls, since
/// the caller may have other threads.
[[noreturn]] void execDaemon(const char* directory, const char* path)
{
    const int dirFd = open(directory, O_RDONLY | O_DIRECTORY);
    if (dirFd >= 0 && fchdir(dirFd) == 0) {
        // The daemon outlives the caller: hand it none of the caller's files,
        // its standard streams included (a caller whose output is a pipe
        // would otherwise never see it closed while the daemon runs).
        const int devNull = open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            dup2(devNull, STDIN_FILENO);
            dup2(devNull, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
        }
        syscall(SYS_close_range, 3u, ~0u, 0u);
        char* const argv[] = {const_cast<char*>(path), nullptr};
        execv(path, argv);
    }
    if (dirFd >= 0)
        close(dirFd);
    sleepMs(kExecFailureSleepMs);
    _exit(0);
}

/// Accept failures that pass (descriptors, memory, a client that left):
/// the listening socket itself is sound.
bool acceptFailureIsTransient(int error)
{
    switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
        return true;
    default:
        return false;
    }
}

} // namespace

bool KQKServiceAddress(sockaddr_un* addr, unsigned* addrLen)
{
    ls::Address a;
    a.sun.sun_family = AF_UNIX;
    const bool ok = serviceAddress(a);
    *addr = a.sun;
    if (ok)
        *addrLen = static_cast<unsigned>(a.length);
    return ok;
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
    const int s = ls::openStream(m_timeout);
    if (s < 0) {
        perror("call socket() failed!");
        return false;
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

    ls::Address addr;
    const ls::ListenResult result =
        serviceAddress(addr) ? ls::bindAndListen(fd, addr, kListenBacklog) : ls::ListenResult::BindFailed;
    if (result == ls::ListenResult::BindFailed) {
        perror("call bind() failed!");
        close(fd);
        m_hListenSocket = -1;
        // Another daemon serves this name. Leave without running destructors:
        // the token list's threads are still running.
        std::fflush(nullptr);
        _exit(0);
    }
    if (result == ls::ListenResult::ListenFailed) {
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
    const int fd = ls::acceptClient(m_hListenSocket);
    if (fd < 0) {
        // Closing the socket would free the name for anyone to bind and drop
        // every client waiting in the backlog: only a socket that no longer
        // listens is built again.
        if (!acceptFailureIsTransient(errno)) {
            close(m_hListenSocket);
            m_hListenSocket = -1;
        }
        return false;
    }
    Close();
    m_socket = fd;
    return true;
}

bool CSocketCtrl::ConnectToServer()
{
    ls::Address addr;
    return serviceAddress(addr) && ls::connectTo(m_socket, addr, ls::OnSignal::Retry);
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
    const ssize_t n = ls::sendSome(m_socket, buf, static_cast<size_t>(len));
    if (n < 0 || n != len)
        return -1;
    return len;
}

int CSocketCtrl::RecvBuf(void* buf, int len)
{
    if (m_socket < 0)
        return -2;
    const ssize_t n = ls::receiveSome(m_socket, buf, static_cast<size_t>(len));
    return n < 0 ? -1 : static_cast<int>(n);
}
