#include "socket_ctrl.h"

#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

alignas(8) unsigned char g_sendPackStorage[sizeof(COMMRESPPACK)];

/// Abstract address: path byte 0 is zero, the name follows; names of 107
/// bytes or more do not fit.
bool makeAddr(const char* name, sockaddr_un* addr, socklen_t* len)
{
    const size_t n = std::strlen(name);
    if (n >= sizeof addr->sun_path - 1)
        return false;
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path + 1, name, n);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return true;
}

} // namespace

COMMRESPPACK* sendPack = reinterpret_cast<COMMRESPPACK*>(g_sendPackStorage);

CSocketCtrl::CSocketCtrl() : m_hListenSocket(-1), m_hSocket(-1), m_nTimeout(1) {}

bool CSocketCtrl::CreateSocket(int* phSocket)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::printf("error call socket()\n");
        return false;
    }
    if (m_nTimeout != 0) {
        timeval tv{};
        tv.tv_sec = m_nTimeout;
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    *phSocket = fd;
    return true;
}

bool CSocketCtrl::LinkTo(const char* name)
{
    CloseSocket();
    if (!CreateSocket(&m_hSocket)) {
        std::printf("LinkTo(%s) failed\n", name);
        return false;
    }
    sockaddr_un addr{};
    socklen_t len = 0;
    makeAddr(name, &addr, &len);
    if (connect(m_hSocket, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        std::printf("connect(%s) failed\n", name);
        std::fflush(stdout);
        perror("call connect()");
        CloseSocket();
        return false;
    }
    return true;
}

void CSocketCtrl::CloseSocket()
{
    if (m_hSocket >= 0)
        close(m_hSocket);
    m_hSocket = -1;
}

void CSocketCtrl::CloseServer()
{
    if (m_hListenSocket >= 0)
        close(m_hListenSocket);
    m_hListenSocket = -1;
}

int CSocketCtrl::SendBuff(void* data, int len)
{
    if (m_hSocket < 0) {
        std::printf("SendBuff():m_sock failed\n");
        return -2;
    }
    if (len < 0)
        return -1;
    // MSG_NOSIGNAL: a peer that has gone gives -1, never SIGPIPE.
    const ssize_t n = send(m_hSocket, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    std::printf("SendBuff writelen %zd\n", n);
    return n == len ? len : -1;
}

int CSocketCtrl::RecvBuff(void* buf, int size)
{
    if (m_hSocket < 0) {
        std::printf("RecvBuff():m_sock failed\n");
        return -2;
    }
    if (size < 0)
        return -1;
    ssize_t n;
    do {
        n = recv(m_hSocket, buf, static_cast<size_t>(size), 0);
        std::printf("RecvBuff readlen %zd\n", n);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

bool CSocketCtrl::CreateServer(const char* name)
{
    sockaddr_un addr{};
    socklen_t len = 0;
    if (!makeAddr(name, &addr, &len)) {
        std::printf("makeAddr() failed\n");
        return false;
    }
    if (!CreateSocket(&m_hListenSocket)) {
        std::printf("CreateSocket() failed\n");
        return false;
    }
    bool ok = bind(m_hListenSocket, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
    if (!ok)
        std::printf("bind() failed\n");
    if (ok && listen(m_hListenSocket, 5) != 0) {
        std::printf("listen() failed\n");
        ok = false;
    }
    if (!ok)
        CloseServer();
    return ok;
}

bool CSocketCtrl::Accept(const char* name)
{
    if (m_hListenSocket < 0 && !CreateServer(name))
        return false;
    CloseSocket();
    sockaddr_un peer{};
    socklen_t peerLen = sizeof peer;
    int fd;
    do {
        fd = accept4(m_hListenSocket, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    m_hSocket = fd;
    return fd >= 0;
}

bool CSocketCtrl::RecvPack(void* buf)
{
    auto* bytes = static_cast<unsigned char*>(buf);
    int got = RecvBuff(bytes, static_cast<int>(sizeof(COMMREQPACK)));
    if (got < static_cast<int>(TOOLEVENT_REQ_HEADER)) {
        std::printf("RecvBuff return %d, failed\n", got);
        return false;
    }
    uint16_t datalen;
    std::memcpy(&datalen, bytes + offsetof(COMMREQPACK, datalen), sizeof datalen);
    // datalen is a u16: without this check a peer could claim 65535 bytes.
    if (datalen > TOOLEVENT_MAX_DATA) {
        std::printf("RecvPack datalen %u too long, failed\n", static_cast<unsigned>(datalen));
        return false;
    }
    const int want = static_cast<int>(TOOLEVENT_REQ_HEADER + datalen);
    while (got < want) {
        const int n = RecvBuff(bytes + got, want - got);
        if (n < 1) {
            std::printf("RecvBuff return %d, failed\n", n);
            return false;
        }
        got += n;
    }
    for (int i = 0; i < got; ++i)
        std::printf("%02X ", bytes[i]);
    std::printf("\n");
    return true;
}

bool CSocketCtrl::SendResp(unsigned long resp, void* data, unsigned long len)
{
    if (len > TOOLEVENT_MAX_DATA) {
        std::printf("SendResp len %lu too long, failed\n", len);
        return false;
    }
    sendPack->resp = static_cast<uint32_t>(resp);
    sendPack->len = static_cast<uint16_t>(len);
    if (data != nullptr && len != 0 && data != sendPack->data)
        std::memmove(sendPack->data, data, len);
    return SendBuff(sendPack, static_cast<int>(TOOLEVENT_RESP_HEADER + len)) > 0;
}
