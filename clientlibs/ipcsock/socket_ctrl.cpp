#include "clientlibs/ipcsock/socket_ctrl.h"

#include "common/ExportFrame.h"
#include "common/LocalSocket.h"
#include "common/ModulePath.h"
#include "common/loglibfun.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

// Who provides the logger: libkquiapi binds its own LogA and links it in; a
// process that uses libipcsock by itself exports a LogA pointer of its own.
// The weak reference lets libipcsock load where nobody provides one, and then
// it logs nothing.
extern PFN_LogA LogA __attribute__((weak));

#define UI_LOG(...)                                    \
    do {                                               \
        if (&LogA != nullptr && LogA != nullptr)       \
            LogA("UI", 0, 0, __VA_ARGS__);             \
    } while (0)

char g_ServerName[256];

namespace {

namespace ls = kq::localsocket;

constexpr const char* kServerMarker = "KQUIServer";
constexpr const char* kDefaultServerName = "KQUIServer_plenara";
constexpr int kStartRetries = 100;
constexpr useconds_t kRetryPauseUs = 100 * 1000;

/// The abstract address of @p name. A name too long to address leaves the
/// empty address, which bind and connect refuse like any unanswered name.
ls::Address nameAddress(const char* name)
{
    ls::Address addr;
    ls::abstractAddress(name, std::strlen(name), addr);
    return addr;
}

/// Directory of this library, with its trailing "/".
bool ownDirectory(std::string* dir)
{
    return kq::moduleDirectoryOf(reinterpret_cast<const void*>(&genServerName), *dir);
}

/// First entry of @p dir whose name contains the server marker. The d_type
/// test is a bit test on purpose: directories, block devices and sockets are
/// skipped, entries of unknown type are looked at.
bool findServerEntry(const std::string& dir, std::string* entry)
{
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    while (const dirent* e = readdir(d)) {
        if (e->d_type & 4)
            continue;
        if (std::strstr(e->d_name, kServerMarker) != nullptr) {
            if (entry)
                *entry = e->d_name;
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

/// Runs @p path with no arguments and no shell and waits for it the way
/// system() does: SIGCHLD blocked and SIGINT/SIGQUIT ignored while waiting,
/// so neither the host's handlers nor a terminal key interfere. A path with
/// blanks or shell characters is just a path here.
void runStartCommand(const std::string& path)
{
    struct sigaction ignore {};
    struct sigaction oldInt {};
    struct sigaction oldQuit {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &oldInt);
    sigaction(SIGQUIT, &ignore, &oldQuit);

    sigset_t block;
    sigset_t oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    if (oldInt.sa_handler != SIG_IGN)
        sigaddset(&defaults, SIGINT);
    if (oldQuit.sa_handler != SIG_IGN)
        sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &oldMask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string argv0 = path;
    char* argv[] = {argv0.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ) == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawnattr_destroy(&attr);

    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGQUIT, &oldQuit, nullptr);
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
}

/// The start command: the tools directory's ui.sh when the directory holds
/// the server program, else the directory + "KQUIServer". Empty when the
/// tools directory does not exist (nothing to start).
std::string startCommand()
{
    std::string own;
    if (!ownDirectory(&own))
        return std::string();
    const std::string tools = own + "../tools";
    char resolved[PATH_MAX];
    if (realpath(tools.c_str(), resolved) == nullptr)
        return std::string();
    const std::string dir = std::string(resolved) + "/";
    return dir + (findServerEntry(dir, nullptr) ? "ui.sh" : kServerMarker);
}

bool tryConnect(int fd, const ls::Address& addr)
{
    return ls::connectTo(fd, addr, ls::OnSignal::GiveUp);
}

} // namespace

CSocketCtrl::CSocketCtrl() : m_hListenSocket(-1), m_hSocket(-1), m_nTimeout(0), m_bIsServer(0) {}

CSocketCtrl::~CSocketCtrl()
{
    Close();
    if (m_hListenSocket >= 0) {
        close(m_hListenSocket);
        m_hListenSocket = -1;
    }
}

void CSocketCtrl::SetTimeout(int seconds)
{
    m_nTimeout = seconds;
}

bool CSocketCtrl::CreateSocket(int* phSocket)
{
    // Close-on-exec: the start command and whatever it starts must not
    // inherit our connections.
    const int fd = ls::openStream(m_nTimeout);
    if (fd < 0) {
        perror("call socket()");
        return false;
    }
    *phSocket = fd;
    return true;
}

bool CSocketCtrl::CreateServer(const char* name)
{
    m_bIsServer = 1;
    if (!CreateSocket(&m_hListenSocket))
        return false;
    const ls::ListenResult result = ls::bindAndListen(m_hListenSocket, nameAddress(name), 5);
    if (result == ls::ListenResult::BindFailed)
        perror("call bind()");
    if (result == ls::ListenResult::ListenFailed)
        perror("call listen()");
    const bool ok = result == ls::ListenResult::Listening;
    if (!ok) {
        close(m_hListenSocket);
        m_hListenSocket = -1;
    }
    return ok;
}

bool CSocketCtrl::Accept(const char* name)
{
    if (m_hListenSocket < 0 && !CreateServer(name))
        return false;
    Close();
    const int fd = ls::acceptClient(m_hListenSocket);
    m_hSocket = fd;
    return fd >= 0;
}

bool CSocketCtrl::LinkTo(const char* name)
{
    m_bIsServer = 0;
    UI_LOG("Enter LinkTo, szServerName=%s", name);
    Close();
    if (!CreateSocket(&m_hSocket)) {
        UI_LOG("Exit LinkTo, CreateSocket failed");
        return false;
    }
    UI_LOG("CreateSocket finished");
    const ls::Address addr = nameAddress(name);
    if (tryConnect(m_hSocket, addr))
        return true;

    UI_LOG("connect failed, start UIServer");
    const std::string command = startCommand();
    if (command.empty()) {
        UI_LOG("tools directory not found, nothing to start");
    } else {
        UI_LOG("Enter system(%s)", command.c_str());
        runStartCommand(command);
        UI_LOG("Exit system(%s)", command.c_str());
    }

    for (int left = kStartRetries; left > 0; --left) {
        UI_LOG("Retry...left %d, call close(0x%x)(m_hSocket=0x%x)", left, m_hSocket, m_hSocket);
        Close();
        if (!CreateSocket(&m_hSocket)) {
            UI_LOG("Retry CreateSocket failed");
            return false;
        }
        UI_LOG("Enter connect()");
        if (tryConnect(m_hSocket, addr))
            return true;
        UI_LOG("connect failed, sleep finshed");
        usleep(kRetryPauseUs);
    }
    perror("Connect to KQUIServer Failed!\n");
    Close();
    UI_LOG("Connect to KQUIServer Failed! Return FALSE!");
    return false;
}

void CSocketCtrl::Close()
{
    // Descriptor 0 is a valid socket in a process that closed its stdin.
    if (m_hSocket >= 0)
        close(m_hSocket);
    m_hSocket = -1;
}

int CSocketCtrl::SendBuf(void* data, int len)
{
    if (m_hSocket < 0)
        return -2;
    if (len < 0)
        return -1;
    const ssize_t n = ls::sendSome(m_hSocket, data, static_cast<size_t>(len));
    return n == len ? len : -1;
}

int CSocketCtrl::RecvBuf(void* buf, int size)
{
    if (m_hSocket < 0)
        return -2;
    if (size < 0)
        return -1;
    const ssize_t n = ls::receiveSome(m_hSocket, buf, static_cast<size_t>(size));
    return n < 0 ? -1 : static_cast<int>(n);
}

bool CSocketCtrl::GetPeerUid(uid_t* uid) const
{
    if (m_hSocket < 0 || uid == nullptr)
        return false;
    ucred cred{};
    if (!ls::peerCredentials(m_hSocket, cred))
        return false;
    *uid = cred.uid;
    return true;
}

extern "C" int get_voraxsafe_dir(char* name)
{
    return kq::exportCall(0, [&] {
        if (name == nullptr)
            return 0;
        std::string dirName;
        if (!kq::moduleDirectoryNameOf(reinterpret_cast<const void*>(&get_voraxsafe_dir), dirName))
            return 0;
        const size_t n = std::min(dirName.size(), static_cast<size_t>(4095));
        std::memcpy(name, dirName.data(), n);
        name[n] = '\0';
        return 1;
    });
}

extern "C" void genServerName()
{
    kq::exportCallVoid([] {
        std::string own;
        std::string name;
        if (!ownDirectory(&own) || !findServerEntry(own + "../tools/", &name))
            name = kDefaultServerName;
        // d_name holds at most 255 bytes, so the name always fits with its zero.
        const size_t n = std::min(name.size(), sizeof g_ServerName - 1);
        std::memcpy(g_ServerName, name.data(), n);
        g_ServerName[n] = '\0';
    });
}
