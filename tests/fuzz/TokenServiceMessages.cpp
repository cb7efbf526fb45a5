// Fuzz target: the bytes one client sends on its connection to the token
// service. The daemon's framing reads them from a real local socket and its
// dispatcher answers them, the way a request thread does, against a server
// built afresh for every input with two simulated keys (one of them held by
// another connection). Nothing survives an input but a listening socket, so
// an input behaves the same wherever it runs and whatever ran before.
//
// The input is delivered twice, to two fresh servers: once as the client
// library writes (one write per frame, each after the previous answer) with
// the trace on, once in a single write as a hostile client could (what
// follows the first frame of each read is dropped by the framing) with the
// trace off.
#include "tests/tokenservice/FakePcsc.h"
#include "tests/tokenservice/TestSupport.h"
#include "tokenservice/KQKMessage.h"
#include "tokenservice/KQKServer.h"
#include "tokenservice/socket_ctrl.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Fixed ids and credentials: ids, owner names and trace lines come out the
// same in every run. Key ids are the token list's first two (0x20000010,
// 0x20000020); the seeds name them.
constexpr unsigned long kClientId = 0x1111;
constexpr unsigned long kOtherClientId = 0x2222;
constexpr pid_t kClientPid = 4242;  // a per-process PIN-cache request names it as 0x1092
constexpr uid_t kClientUid = 1000;  // the per-user owner name is "000003E8"
constexpr uint32_t kHeldKeyId = 0x20000020;

/// Longest input used; more would only fill the socket buffers.
constexpr size_t kMaxInput = 64 * 1024;

void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_tokenservice_messages: %s\n", what);
    std::abort();
}

/// Key answers that depend on the command, so that answers of every size
/// and status word reach the dispatcher: INS 0x84 answers "61 08" (data
/// waits for GET RESPONSE), CLA 0xFF fails, P1 P2 = FF FF answers nearly a
/// full buffer, anything else echoes its data after the header.
tstest::Bytes keyAnswer(const tstest::Bytes& command)
{
    if (command.size() >= 2 && command[1] == 0x84)
        return {0x61, 0x08};
    if (!command.empty() && command[0] == 0xFF)
        return {0x6D, 0x00};
    if (command.size() >= 4 && command[2] == 0xFF && command[3] == 0xFF)
        return tstest::Bytes(KQK_MAX_APDU_ANSWER - 2, 0xA5);
    tstest::Bytes answer(command.size() > 5 ? command.begin() + 5 : command.end(), command.end());
    answer.push_back(0x90);
    answer.push_back(0x00);
    return answer;
}

/// The simulated service, taking the connects of a key list whose device
/// thread never ran (and so never opened a context) on a context of its own.
class FuzzPcsc : public tstest::FakePcsc
{
public:
    FuzzPcsc() { FakePcsc::EstablishContext(SCARD_SCOPE_SYSTEM, &m_context); }

    LONG Connect(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD preferredProtocols,
                 SCARDHANDLE* card, DWORD* activeProtocol) override
    {
        if (FakePcsc::IsValidContext(context) != SCARD_S_SUCCESS)
            context = m_context;
        return FakePcsc::Connect(context, reader, shareMode, preferredProtocols, card, activeProtocol);
    }

private:
    SCARDCONTEXT m_context = 0;
};

/// Where the trace goes: every trace line is built, none is kept.
FILE* traceSink()
{
    static FILE* sink = std::fopen("/dev/null", "w");
    if (sink == nullptr)
        fail("cannot open /dev/null");
    return sink;
}

/// A listening socket under a name the kernel picks, installed as the
/// daemon's, so that CSocketCtrl::Accept takes connections from it.
struct Listener
{
    sockaddr_un addr{};
    socklen_t addrLen = 0;
    int fd = -1;

    void ensure()
    {
        if (fd >= 0 && CSocketCtrl::m_hListenSocket == fd)
            return;
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        addr.sun_family = AF_UNIX;
        // Binding only the family asks for a unique abstract name.
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(sa_family_t)) != 0 ||
            listen(fd, 4) != 0)
            fail("cannot listen");
        addrLen = sizeof addr;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0)
            fail("getsockname");
        CSocketCtrl::m_hListenSocket = fd;
    }
};

/// Length of the frame at the front of @p data as its header declares it,
/// at most what is there; all of it when the declaration is out of range.
size_t frameLength(const uint8_t* data, size_t size)
{
    if (size < KQK_HEADER_LEN)
        return size;
    uint32_t dataLen;
    std::memcpy(&dataLen, data + 8, sizeof dataLen);
    if (dataLen > KQK_MAX_DATA_LEN)
        return size;
    return std::min(size, static_cast<size_t>(KQK_HEADER_LEN) + dataLen);
}

void sendAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            fail("send to the daemon's side failed");
        data += n;
        size -= static_cast<size_t>(n);
    }
}

/// Reads the answer the daemon's side wrote and checks its frame.
void readAnswer(int fd, const COMMMESSAGE& request)
{
    static COMMMESSAGE answer;
    if (recv(fd, &answer, KQK_HEADER_LEN, MSG_WAITALL) != static_cast<ssize_t>(KQK_HEADER_LEN))
        fail("answer header missing");
    if (answer.dwTokenID != request.dwTokenID)
        fail("answer does not echo the token id");
    if (answer.dwDataLen > KQK_MAX_DATA_LEN)
        fail("answer declares more data than a message holds");
    if (answer.dwDataLen > 0 &&
        recv(fd, answer.byData, answer.dwDataLen, MSG_WAITALL) != static_cast<ssize_t>(answer.dwDataLen))
        fail("answer data missing");
}

/// A server with keys in two readers; the second (kHeldKeyId) is in
/// exclusive use by another connection.
struct Fixture
{
    FuzzPcsc pcsc;
    CKQKServer server{pcsc, "/nonexistent/trace.log", traceSink(), tstest::TestClock::read};

    explicit Fixture(bool trace)
    {
        tstest::TestClock::now = 1000000;
        server.Log().SetMode(trace, false);
        tstest::FakeKey second;
        second.model = "KQKMPV1 V1.0 USB Key";
        second.modelPending = true;
        second.answer = keyAnswer;
        pcsc.plug(tstest::keyReader(1));
        pcsc.plug(tstest::keyReader(2), second);
        if (!server.TokenManager().AddToken(tstest::keyReader(1)) ||
            !server.TokenManager().AddToken(tstest::keyReader(2)))
            fail("keys not added");

        const ClientConnection other{kOtherClientId, true, kClientPid + 1, kClientUid + 1};
        COMMMESSAGE answer;
        for (uint32_t type : {CMD_Connect, CMD_BeginTransaction}) {
            tstest::Request request(type, kHeldKeyId);
            server.MessageHandle(&request.msg, &answer, other);
            if (answer.dwCode != KQK_OK)
                fail("the other connection cannot take its key");
        }
    }
};

/// One connection's life on the daemon's side: read, answer, reply, until
/// the stream ends or a request ends the connection. These are the steps of
/// CKQKServer::Serve (private, and tied to a thread per connection); keep
/// them in step with it.
void serveInput(const uint8_t* data, size_t size, bool frameByFrame, Listener& listener)
{
    Fixture fixture(frameByFrame);
    listener.ensure();
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&listener.addr), listener.addrLen) != 0)
        fail("cannot connect");
    CSocketCtrl connection;
    if (!connection.Accept())
        fail("cannot accept");

    const ClientConnection alice{kClientId, true, kClientPid, kClientUid};
    std::unique_ptr<COMMMESSAGE> request(new COMMMESSAGE);
    std::unique_ptr<COMMMESSAGE> response(new COMMMESSAGE);
    size_t sent = 0;
    uint32_t previousType = 0;
    for (;;) {
        if (sent < size) {
            const size_t chunk = frameByFrame ? frameLength(data + sent, size - sent) : size - sent;
            sendAll(client, data + sent, chunk);
            sent += chunk;
            if (sent == size)
                shutdown(client, SHUT_WR);
        } else if (size == 0) {
            shutdown(client, SHUT_WR);
        }
        if (!RecvCommMessage(&connection, request.get()))
            break;
        const uint32_t type = request->dwCode;
        fixture.server.Log().SendLog_Recv(kClientId, request.get());
        response->dwCode = KQK_OK;
        response->dwTokenID = request->dwTokenID;
        response->dwDataLen = 0;
        fixture.server.MessageHandle(request.get(), response.get(), alice);
        if (!(type == CMD_GetDevList && previousType == CMD_GetDevList))
            fixture.server.Log().SendLog_Send(kClientId, type, response.get());
        previousType = type;
        if (!SendCommMessage(&connection, response.get()))
            fail("the answer could not be sent");
        readAnswer(client, *request);
        const uint32_t result = response->dwCode;
        if (result == KQK_ERR_BAD_REQUEST_DATA || result == KQK_ERR_MAX_THREADS ||
            type == CMD_ReleaseContext)
            break;
    }
    close(client);
    fixture.server.TokenManager().LogoffThread(kClientId);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Listener listener;
    size = std::min(size, kMaxInput);
    serveInput(data, size, true, listener);
    serveInput(data, size, false, listener);
    return 0;
}
