/*
 * Carries tool-event records over local stream sockets, for the client that reports events and for
 * a server that receives them. A client goes through LinkTo, SendBuff, RecvBuff and CloseSocket; a
 * server goes through Accept, which creates the listening socket on demand, then RecvPack and
 * SendResp. Both roles keep the open connection in m_hSocket, where a negative value means none,
 * while the listening socket is held apart and survives a change of client. SendResp builds its
 * answer in the process-wide sendPack buffer, so answers from different objects share that memory.
 */
#include "clientlibs/tooleventapi/socket_ctrl.h"

#include "common/LocalSocket.h"

#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

namespace ls = kq::localsocket;

alignas(8) unsigned char g_sendPackStorage[sizeof(COMMRESPPACK)];

/// The abstract address of @p name; false for a name too long to address.
bool makeAddr(const char* name, ls::Address& addr)
{
    // The name must not be null, since its length is taken with strlen.
    return ls::abstractAddress(name, std::strlen(name), addr);
}

} // namespace

COMMRESPPACK* sendPack = reinterpret_cast<COMMRESPPACK*>(g_sendPackStorage);

// -1 marks both sockets as absent; the time-out of 1 second is handed to each socket when
// CreateSocket opens it.
CSocketCtrl::CSocketCtrl() : m_hListenSocket(-1), m_hSocket(-1), m_nTimeout(1) {}

bool CSocketCtrl::CreateSocket(int* phSocket)
{
    const int fd = ls::openStream(m_nTimeout);
    // On failure *phSocket is left as it was, so a member that held -1 still reads as "no socket".
    if (fd < 0) {
        std::printf("error call socket()\n");
        return false;
    }
    *phSocket = fd;
    return true;
}

bool CSocketCtrl::LinkTo(const char* name)
{
    // Without this, the descriptor of an earlier connection would be overwritten and leak.
    CloseSocket();
    if (!CreateSocket(&m_hSocket)) {
        std::printf("LinkTo(%s) failed\n", name);
        return false;
    }
    // A name too long to address leaves the empty address, which connect refuses.
    ls::Address addr;
    makeAddr(name, addr);
    if (!ls::connectTo(m_hSocket, addr, ls::OnSignal::GiveUp)) {
        std::printf("connect(%s) failed\n", name);
        std::fflush(stdout);
        perror("call connect()");
        // An unconnected socket must not stay in m_hSocket, because SendBuff and RecvBuff take any
        // non-negative value for a connection.
        CloseSocket();
        return false;
    }
    return true;
}

void CSocketCtrl::CloseSocket()
{
    if (m_hSocket >= 0)
        close(m_hSocket);
    // Resetting to -1 makes a second call harmless; otherwise it could close an unrelated file
    // that has since been given the same descriptor number.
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
    const ssize_t n = ls::sendSome(m_hSocket, data, static_cast<size_t>(len));
    std::printf("SendBuff writelen %zd\n", n);
    // A partial write counts as failure: 4 of 10 bytes sent yields -1. The caller cannot learn how
    // much went out, so it cannot resume the record.
    return n == len ? len : -1;
}

int CSocketCtrl::RecvBuff(void* buf, int size)
{
    if (m_hSocket < 0) {
        std::printf("RecvBuff():m_sock failed\n");
        return -2;
    }
    // A negative size would turn into a huge size_t in the recv call.
    if (size < 0)
        return -1;
    // One recv per attempt rather than receiveSome: every attempt, an
    // interrupted one too, prints its line.
    ssize_t n;
    do {
        n = recv(m_hSocket, buf, static_cast<size_t>(size), 0);
        std::printf("RecvBuff readlen %zd\n", n);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

bool CSocketCtrl::CreateServer(const char* name)
{
    ls::Address addr;
    // The address is built first, so a name that is too long fails before there is a socket to
    // clean up.
    if (!makeAddr(name, addr)) {
        std::printf("makeAddr() failed\n");
        return false;
    }
    if (!CreateSocket(&m_hListenSocket)) {
        std::printf("CreateSocket() failed\n");
        return false;
    }
    const ls::ListenResult result = ls::bindAndListen(m_hListenSocket, addr, 5);
    if (result == ls::ListenResult::BindFailed)
        std::printf("bind() failed\n");
    if (result == ls::ListenResult::ListenFailed)
        std::printf("listen() failed\n");
    const bool ok = result == ls::ListenResult::Listening;
    // Closing resets m_hListenSocket, so the next Accept tries to create the server again instead
    // of waiting on a socket that does not listen.
    if (!ok)
        CloseServer();
    return ok;
}

bool CSocketCtrl::Accept(const char* name)
{
    // The name matters only while there is no listening socket; afterwards it is ignored.
    if (m_hListenSocket < 0 && !CreateServer(name))
        return false;
    CloseSocket();
    const int fd = ls::acceptClient(m_hListenSocket);
    // A failed accept stores a negative value, which the other methods read as no connection.
    m_hSocket = fd;
    return fd >= 0;
}

bool CSocketCtrl::RecvPack(void* buf)
{
    auto* bytes = static_cast<unsigned char*>(buf);
    // Asking for a full record cannot swallow a following request, because a connection carries
    // just one. The header must arrive whole in this first read.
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
    // With datalen 500 the target is 510; if the first read brought 200 bytes, the loop asks for
    // the remaining 310.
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
    // Tested before the narrowing to 16 bits, where 65536 would become 0.
    if (len > TOOLEVENT_MAX_DATA) {
        std::printf("SendResp len %lu too long, failed\n", len);
        return false;
    }
    sendPack->resp = static_cast<uint32_t>(resp);
    sendPack->len = static_cast<uint16_t>(len);
    // The caller may build its data directly in sendPack->data, which needs no copy; memmove also
    // copes with data that overlaps that area.
    if (data != nullptr && len != 0 && data != sendPack->data)
        std::memmove(sendPack->data, data, len);
    return SendBuff(sendPack, static_cast<int>(TOOLEVENT_RESP_HEADER + len)) > 0;
}
