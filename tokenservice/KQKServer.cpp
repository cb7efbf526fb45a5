#include "KQKServer.h"

#include "KQKMessage.h"
#include "socket_ctrl.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kReadyPoll = std::chrono::milliseconds(100);
constexpr auto kListenPause = std::chrono::milliseconds(100);
constexpr auto kStopPoll = std::chrono::milliseconds(5);

constexpr uint32_t kMaxFilterLen = 260;
constexpr uint32_t kMaxDevListIds = 128;
constexpr uint32_t kMaxCommandLen = 8192;
constexpr uint32_t kMaxPinCacheRequest = 10239;
constexpr uint32_t kAnyLen = KQK_MAX_DATA_LEN;

/// What a request thread is started with.
struct RequestJob
{
    CKQKServer* server;
    CSocketCtrl* socket;
    ClientConnection client;
};

using Handler = void (CKQKServer::*)(const COMMMESSAGE*, COMMMESSAGE*, const ClientConnection&);

/// Data lengths each type accepts; anything else is answered 0x80000106.
struct Route
{
    uint32_t type;
    uint32_t minLen;
    uint32_t maxLen;
    Handler handler;
};

#define KQK_COUNT_TYPE(name, code, trace) +1
constexpr size_t kMessageTypeCount = 0 KQK_MESSAGE_TYPES(KQK_COUNT_TYPE);
#undef KQK_COUNT_TYPE

const Route kRoutes[] = {
    {CMD_EstablishContext, 0, kAnyLen, &CKQKServer::HF_EstablishContext},
    {CMD_ReleaseContext, 0, 0, &CKQKServer::HF_ReleaseContext},
    {CMD_GetDevList, 0, kMaxFilterLen, &CKQKServer::HF_GetDevList},
    {CMD_Connect, 0, 0, &CKQKServer::HF_Connect},
    {CMD_Disconnect, 0, 0, &CKQKServer::HF_Disconnect},
    {CMD_BeginTransaction, 0, 0, &CKQKServer::HF_BeginTransaction},
    {CMD_EndTransaction, 0, 0, &CKQKServer::HF_EndTransaction},
    {CMD_TransmitAPDU, 1, kMaxCommandLen, &CKQKServer::HF_TransmitAPDU},
    {CMD_IsDevPresent, 0, 0, &CKQKServer::HF_IsDevPresent},
    {CMD_GetDevDescription, 0, 0, &CKQKServer::HF_GetDevDescription},
    {CMD_GetPINCache, 5, kMaxPinCacheRequest, &CKQKServer::HF_GetPINCache},
    {CMD_SetPINCache, 9, kMaxPinCacheRequest, &CKQKServer::HF_SetPINCache},
    {CMD_SetCurrentADF, 4, 4, &CKQKServer::HF_SetCurrentADF},
    {CMD_ClearADFPinCache, 9, kMaxPinCacheRequest, &CKQKServer::HF_ClearADFPinCache},
    {CMD_GetCurrentADF, 0, kAnyLen, &CKQKServer::HF_GetCurrentADF},
    {CMD_ClearGlobalPINCache, 0, kAnyLen, &CKQKServer::HF_ClearGlobalPINCache},
    {CMD_EnableTradeSignPINCounter, 1, 1, &CKQKServer::HF_EnableTradeSignPINCounter},
    {CMD_GetTradeSignPINCount, 0, 0, &CKQKServer::HF_GetTradeSignPINCount},
    {CMD_IncrementTradeSignPINCount, 0, 0, &CKQKServer::HF_IncrementTradeSignPINCount},
};
static_assert(sizeof kRoutes / sizeof kRoutes[0] == kMessageTypeCount, "one route per message type");

const Route* findRoute(uint32_t type)
{
    for (const Route& route : kRoutes)
        if (route.type == type)
            return &route;
    return nullptr;
}

uint32_t readU32(const COMMMESSAGE* msg, uint32_t offset)
{
    uint32_t value;
    std::memcpy(&value, msg->byData + offset, sizeof value);
    return value;
}

void writeU32(COMMMESSAGE* msg, uint32_t offset, uint32_t value)
{
    std::memcpy(msg->byData + offset, &value, sizeof value);
}

/// The NUL-terminated owner name that starts at @p offset; false when the
/// data holds no NUL from there on (never read past dwDataLen).
bool readOwner(const COMMMESSAGE* msg, uint32_t offset, std::string& owner)
{
    if (offset >= msg->dwDataLen)
        return false;
    const auto* start = msg->byData + offset;
    const auto* nul = static_cast<const uint8_t*>(std::memchr(start, 0, msg->dwDataLen - offset));
    if (nul == nullptr)
        return false;
    owner.assign(reinterpret_cast<const char*>(start), static_cast<size_t>(nul - start));
    return true;
}

/**
 * A PIN-cache request names the asking process in one of the two forms the
 * client library sends: its own process id with no owner (the per-process
 * cache), or process id 0 with its effective user id as "%08X" (the per-user
 * cache). Anything else would let one local user read or plant another's PIN.
 */
bool pinCacheAccessAllowed(uint32_t procId, const std::string& owner, const ClientConnection& client)
{
    if (!client.credentialsKnown)
        return false;
    if (owner.empty())
        return procId != 0 && procId == static_cast<uint32_t>(client.pid);
    char userName[16];
    std::snprintf(userName, sizeof userName, "%08X", static_cast<unsigned>(client.uid));
    return procId == 0 && owner == userName;
}

/// Each "," ends an item.
std::vector<std::string> filterItems(std::string text)
{
    text += ',';
    std::vector<std::string> items;
    size_t start = 0;
    for (size_t comma = text.find(','); comma != std::string::npos; comma = text.find(',', start)) {
        items.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

void wipeData(COMMMESSAGE* msg)
{
    explicit_bzero(msg->byData, std::min(msg->dwDataLen, KQK_MAX_DATA_LEN));
}

} // namespace

CKQKServer::CKQKServer(PcscApi& pcsc, const char* logPath, FILE* console, TickSource now)
    : m_log(logPath, console), m_tokenManager(pcsc, m_log, now), m_threadCount(0), m_listenThread(),
      m_listenStarted(false), m_stopping(false), m_listenDone(false), m_liveRequests(0)
{
}

CKQKServer::~CKQKServer()
{
    Stop();
}

int CKQKServer::Run()
{
    if (!Start())
        return 0;
    pthread_join(m_listenThread, nullptr);
    m_listenStarted = false;
    return 0;
}

bool CKQKServer::Start()
{
    if (!m_tokenManager.Init())
        return false;
    while (!m_tokenManager.IsReady())
        std::this_thread::sleep_for(kReadyPoll);
    if (pthread_create(&m_listenThread, nullptr, ClientListenThread, this) != 0)
        return false;
    m_listenStarted = true;
    return true;
}

void CKQKServer::Stop()
{
    m_stopping = true;
    if (m_listenStarted) {
        // Knock at our own door until the listen thread has seen the flag
        // (it may not have bound the name yet).
        while (!m_listenDone.load()) {
            sockaddr_un addr;
            unsigned len = 0;
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0) {
                if (KQKServiceAddress(&addr, &len))
                    connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
                close(fd);
            }
            std::this_thread::sleep_for(kStopPoll);
        }
        pthread_join(m_listenThread, nullptr);
        m_listenStarted = false;
        if (CSocketCtrl::m_hListenSocket >= 0) {
            close(CSocketCtrl::m_hListenSocket);
            CSocketCtrl::m_hListenSocket = -1;
        }
    }
    {
        CAutoCriticalSection guard(&m_threadCountLock);
        for (int fd : m_openConnections)
            shutdown(fd, SHUT_RDWR);
    }
    while (m_liveRequests.load() != 0)
        std::this_thread::sleep_for(kStopPoll);
    m_tokenManager.Stop();
}

uint32_t CKQKServer::PlusThreadCount()
{
    CAutoCriticalSection guard(&m_threadCountLock);
    return ++m_threadCount;
}

uint32_t CKQKServer::MinusThreadCount()
{
    CAutoCriticalSection guard(&m_threadCountLock);
    return --m_threadCount;
}

uint32_t CKQKServer::GetThreadCount()
{
    CAutoCriticalSection guard(&m_threadCountLock);
    return m_threadCount;
}

bool CKQKServer::IsReachMaxThreadCount()
{
    return GetThreadCount() >= KQK_MAX_REQUEST_THREADS;
}

void* CKQKServer::ClientListenThread(void* self)
{
    auto* server = static_cast<CKQKServer*>(self);
    server->Listen();
    server->m_listenDone = true;
    return nullptr;
}

void CKQKServer::Listen()
{
    if (m_log.LogEnabled())
        m_log.SendLog("服务运行中......\n");

    pthread_attr_t detached;
    pthread_attr_init(&detached);
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);

    while (!m_stopping.load()) {
        if (IsReachMaxThreadCount()) {
            std::this_thread::sleep_for(kListenPause);
            continue;
        }
        auto* socket = new CSocketCtrl;
        if (!socket->Accept()) {
            delete socket;
            std::this_thread::sleep_for(kListenPause);
            continue;
        }
        if (m_stopping.load()) {
            delete socket;
            break;
        }

        auto* job = new RequestJob{this, socket, ClientConnection{}};
        ucred peer{};
        socklen_t peerLen = sizeof peer;
        if (getsockopt(socket->GetSocket(), SOL_SOCKET, SO_PEERCRED, &peer, &peerLen) == 0) {
            job->client.credentialsKnown = true;
            job->client.pid = peer.pid;
            job->client.uid = peer.uid;
        }

        ++m_liveRequests;
        pthread_t thread;
        if (pthread_create(&thread, &detached, RequestProcessingThread, job) != 0) {
            delete job;
            delete socket;
            --m_liveRequests;
            std::this_thread::sleep_for(kListenPause);
        }
    }
    pthread_attr_destroy(&detached);
}

void* CKQKServer::RequestProcessingThread(void* arg)
{
    std::unique_ptr<RequestJob> job(static_cast<RequestJob*>(arg));
    CKQKServer* server = job->server;
    server->Serve(job->socket, job->client);
    job.reset();
    // Last touch of the server: Stop may destroy it from here on.
    --server->m_liveRequests;
    return nullptr;
}

void CKQKServer::Serve(CSocketCtrl* socket, ClientConnection client)
{
    client.thread = CToken::gettid_local();
    const uint32_t started = PlusThreadCount();
    if (m_log.LogEnabled())
        m_log.SendLogFormat("%08lx -- 线程启动，当前活动线程数 %d\n", client.thread,
                            static_cast<int>(started));
    {
        CAutoCriticalSection guard(&m_threadCountLock);
        m_openConnections.insert(socket->GetSocket());
    }

    std::unique_ptr<COMMMESSAGE> request(new (std::nothrow) COMMMESSAGE);
    std::unique_ptr<COMMMESSAGE> response(new (std::nothrow) COMMMESSAGE);
    uint32_t previousType = 0;
    while (request && response && !m_stopping.load()) {
        if (!RecvCommMessage(socket, request.get()))
            break;
        const uint32_t type = request->dwCode;
        m_log.SendLog_Recv(client.thread, request.get());

        response->dwCode = KQK_OK;
        response->dwTokenID = request->dwTokenID;
        response->dwDataLen = 0;
        MessageHandle(request.get(), response.get(), client);

        // A client polling the device list would flood the trace.
        if (!(type == CMD_GetDevList && previousType == CMD_GetDevList))
            m_log.SendLog_Send(client.thread, type, response.get());
        previousType = type;

        const bool sent = SendCommMessage(socket, response.get());
        // Requests and replies may carry PINs and card data.
        wipeData(request.get());
        wipeData(response.get());
        if (!sent)
            break;
        const uint32_t result = response->dwCode;
        if (result == KQK_ERR_BAD_REQUEST_DATA || result == KQK_ERR_MAX_THREADS ||
            type == CMD_ReleaseContext)
            break;
    }
    request.reset();
    response.reset();

    {
        CAutoCriticalSection guard(&m_threadCountLock);
        m_openConnections.erase(socket->GetSocket());
    }
    delete socket;
    m_tokenManager.LogoffThread(client.thread);
    const uint32_t left = MinusThreadCount();
    if (m_log.LogEnabled())
        m_log.SendLogFormat("%08lx -- 线程结束，当前活动线程数 %d\n", client.thread,
                            static_cast<int>(left));
}

void CKQKServer::MessageHandle(const COMMMESSAGE* request, COMMMESSAGE* response,
                               const ClientConnection& client)
{
    response->dwCode = KQK_OK;
    response->dwTokenID = request->dwTokenID;
    response->dwDataLen = 0;

    const Route* route = findRoute(request->dwCode);
    if (route == nullptr) {
        response->dwCode = KQK_ERR_UNKNOWN_MESSAGE;
        return;
    }
    if (request->dwDataLen < route->minLen || request->dwDataLen > route->maxLen) {
        response->dwCode = KQK_ERR_BAD_REQUEST_DATA;
        return;
    }
    (this->*route->handler)(request, response, client);
}

template <typename Operation>
void CKQKServer::OnToken(const COMMMESSAGE* request, COMMMESSAGE* response, Operation operation)
{
    // The lock is taken before the lookup and held to the end, so the key
    // cannot be removed (nor its memory reused for another key) meanwhile.
    CAutoCriticalSection guard(m_tokenManager.TokenListLock());
    CToken* token = m_tokenManager.getTokenByID(request->dwTokenID);
    if (!m_tokenManager.isTokenValid(token)) {
        response->dwCode = KQK_ERR_INVALID_TOKEN;
        return;
    }
    response->dwCode = static_cast<uint32_t>(operation(*token));
}

void CKQKServer::HF_EstablishContext(const COMMMESSAGE* request, COMMMESSAGE* response,
                                     const ClientConnection&)
{
    response->dwCode = request->dwTokenID == KQK_CLIENT_MAGIC ? KQK_OK : KQK_ERR_BAD_REQUEST_DATA;
}

void CKQKServer::HF_ReleaseContext(const COMMMESSAGE*, COMMMESSAGE* response, const ClientConnection&)
{
    response->dwCode = KQK_OK;
}

void CKQKServer::HF_GetDevList(const COMMMESSAGE* request, COMMMESSAGE* response,
                               const ClientConnection&)
{
    uint64_t ids[kMaxDevListIds];
    uint32_t count = 0;
    if (request->dwDataLen == 0) {
        count = m_tokenManager.getTokenList("", ids, sizeof ids);
    } else {
        const auto* text = reinterpret_cast<const char*>(request->byData);
        const std::vector<std::string> items = filterItems(std::string(text, strnlen(text, request->dwDataLen)));
        for (const std::string& item : items) {
            if (item.find(':') == std::string::npos) {
                response->dwCode = KQK_ERR_BAD_REQUEST_DATA;
                return;
            }
        }
        // The label before the ":" is not used; each item's matches follow
        // the previous ones, up to the room of the reply.
        for (const std::string& item : items) {
            const std::string part = item.substr(item.find(':') + 1);
            count += m_tokenManager.getTokenList(part.c_str(), ids + count,
                                                 (kMaxDevListIds - count) * sizeof ids[0]);
        }
    }
    if (count == 0) {
        response->dwCode = KQK_ERR_NO_TOKEN;
        return;
    }
    for (uint32_t i = 0; i < count; ++i)
        writeU32(response, 4 * i, static_cast<uint32_t>(ids[i]));
    response->dwDataLen = 4 * count;
    response->dwCode = KQK_OK;
}

void CKQKServer::HF_Connect(const COMMMESSAGE* request, COMMMESSAGE* response,
                            const ClientConnection& client)
{
    OnToken(request, response, [&](CToken& token) {
        token.ClientConnect(client.thread);
        return KQK_OK;
    });
}

void CKQKServer::HF_Disconnect(const COMMMESSAGE* request, COMMMESSAGE* response,
                               const ClientConnection& client)
{
    OnToken(request, response, [&](CToken& token) {
        token.ReleaseOwnership(client.thread);
        token.ClientDisconnect(client.thread, false);
        return KQK_OK;
    });
}

void CKQKServer::HF_BeginTransaction(const COMMMESSAGE* request, COMMMESSAGE* response,
                                     const ClientConnection& client)
{
    OnToken(request, response, [&](CToken& token) { return token.BeginTransaction(client.thread); });
}

void CKQKServer::HF_EndTransaction(const COMMMESSAGE* request, COMMMESSAGE* response,
                                   const ClientConnection& client)
{
    OnToken(request, response,
            [&](CToken& token) { return token.EndTransaction(client.thread, false); });
}

void CKQKServer::HF_TransmitAPDU(const COMMMESSAGE* request, COMMMESSAGE* response,
                                 const ClientConnection& client)
{
    OnToken(request, response, [&](CToken& token) {
        uint32_t answerLen = 0;
        const unsigned long rv = token.TransmitAPDU(client.thread, request->byData, request->dwDataLen,
                                                    response->byData, &answerLen);
        if (rv == KQK_OK)
            response->dwDataLen = answerLen;
        return rv;
    });
}

void CKQKServer::HF_IsDevPresent(const COMMMESSAGE* request, COMMMESSAGE* response,
                                 const ClientConnection&)
{
    CAutoCriticalSection guard(m_tokenManager.TokenListLock());
    CToken* token = m_tokenManager.getTokenByID(request->dwTokenID);
    response->dwCode = m_tokenManager.isTokenValid(token) ? KQK_OK : KQK_ERR_INVALID_TOKEN;
}

void CKQKServer::HF_GetDevDescription(const COMMMESSAGE* request, COMMMESSAGE* response,
                                      const ClientConnection&)
{
    OnToken(request, response, [&](CToken& token) {
        const std::string& name = token.getTokenDescription();
        const uint32_t len = static_cast<uint32_t>(std::min<size_t>(name.size(), KQK_MAX_DATA_LEN));
        std::memcpy(response->byData, name.data(), len);
        response->dwDataLen = len;
        return KQK_OK;
    });
}

void CKQKServer::HF_GetPINCache(const COMMMESSAGE* request, COMMMESSAGE* response,
                                const ClientConnection& client)
{
    const uint32_t procId = readU32(request, 0);
    std::string owner;
    if (!readOwner(request, 4, owner)) {
        response->dwCode = KQK_ERR_BAD_REQUEST_DATA;
        return;
    }
    OnToken(request, response, [&](CToken& token) -> unsigned long {
        if (!pinCacheAccessAllowed(procId, owner, client))
            return KQK_ERR_NOT_INITIALIZED;
        uint32_t len = 0;
        const unsigned long rv = token.PINCache().Get(owner, procId, client.uid, response->byData, &len);
        if (rv == KQK_OK)
            response->dwDataLen = len;
        return rv;
    });
}

void CKQKServer::HF_SetPINCache(const COMMMESSAGE* request, COMMMESSAGE* response,
                                const ClientConnection& client)
{
    const uint32_t procId = readU32(request, 0);
    const uint32_t lifetime = readU32(request, 4);
    std::string owner;
    if (!readOwner(request, 8, owner)) {
        response->dwCode = KQK_ERR_BAD_REQUEST_DATA;
        return;
    }
    const uint32_t valueOffset = 8 + static_cast<uint32_t>(owner.size()) + 1;
    const uint8_t* value = request->byData + valueOffset;
    const uint32_t valueLen = request->dwDataLen - valueOffset;
    OnToken(request, response, [&](CToken& token) -> unsigned long {
        if (!pinCacheAccessAllowed(procId, owner, client))
            return KQK_ERR_NOT_INITIALIZED;
        return token.PINCache().Set(owner, procId, client.uid, value, valueLen, lifetime);
    });
}

void CKQKServer::HF_SetCurrentADF(const COMMMESSAGE* request, COMMMESSAGE* response,
                                  const ClientConnection&)
{
    const uint32_t adf = readU32(request, 0);
    OnToken(request, response, [&](CToken& token) { return token.PINCache().SetCurrentADF(adf); });
}

void CKQKServer::HF_ClearADFPinCache(const COMMMESSAGE* request, COMMMESSAGE* response,
                                     const ClientConnection&)
{
    const uint32_t adf = readU32(request, 0);
    const uint32_t procId = readU32(request, 4);
    OnToken(request, response,
            [&](CToken& token) { return token.PINCache().ClearADFPinCahce(adf, procId, std::string()); });
}

void CKQKServer::HF_GetCurrentADF(const COMMMESSAGE* request, COMMMESSAGE* response,
                                  const ClientConnection&)
{
    OnToken(request, response, [&](CToken& token) {
        uint64_t adf = 0;
        token.PINCache().GetCurrentADF(&adf);
        writeU32(response, 0, static_cast<uint32_t>(adf));
        response->dwDataLen = 4;
        return KQK_OK;
    });
}

void CKQKServer::HF_ClearGlobalPINCache(const COMMMESSAGE*, COMMMESSAGE* response,
                                        const ClientConnection&)
{
    m_tokenManager.ClearGlobalPINCache();
    response->dwCode = KQK_OK;
}

void CKQKServer::HF_EnableTradeSignPINCounter(const COMMMESSAGE* request, COMMMESSAGE* response,
                                              const ClientConnection&)
{
    const bool on = request->byData[0] != 0;
    OnToken(request, response, [&](CToken& token) {
        token.EnableTradeSignPINCounter(on);
        return KQK_OK;
    });
}

void CKQKServer::HF_GetTradeSignPINCount(const COMMMESSAGE* request, COMMMESSAGE* response,
                                         const ClientConnection&)
{
    OnToken(request, response, [&](CToken& token) {
        uint8_t on = 0;
        uint64_t count = 0;
        token.GetTradeSignPINCount(&on, &count);
        response->byData[0] = on;
        std::memcpy(response->byData + 1, &count, sizeof count);
        response->dwDataLen = 1 + sizeof count;
        return KQK_OK;
    });
}

void CKQKServer::HF_IncrementTradeSignPINCount(const COMMMESSAGE* request, COMMMESSAGE* response,
                                               const ClientConnection&)
{
    OnToken(request, response, [&](CToken& token) {
        uint64_t count = 0;
        const unsigned long rv = token.IncrementTradeSignPINCount(&count);
        std::memcpy(response->byData, &count, sizeof count);
        response->dwDataLen = sizeof count;
        return rv;
    });
}
