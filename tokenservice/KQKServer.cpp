// The server's life cycle: start and stop, the listen thread and one request
// thread per connection, within KQK_MAX_REQUEST_THREADS.
#include "tokenservice/KQKServer.h"

#include "tokenservice/KQKMessage.h"
#include "tokenservice/socket_ctrl.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

namespace {

constexpr auto kReadyPoll = std::chrono::milliseconds(100);
// Keeps the listen loop from spinning at the thread limit or after a failed accept or thread
// start.
constexpr auto kListenPause = std::chrono::milliseconds(100);
constexpr auto kStopPoll = std::chrono::milliseconds(5);

/// What a request thread is started with.
struct RequestJob
{
    CKQKServer* server;
    // Handed on to Serve, which deletes it; the job itself is freed by the request thread.
    CSocketCtrl* socket;
    ClientConnection client;
    uint32_t threadCount;  ///< the thread count with this thread counted
};

// Clears the data bytes only, so the header fields stay readable afterwards; the clamp keeps an
// excessive length inside byData.
void wipeData(COMMMESSAGE* msg)
{
    explicit_bzero(msg->byData, std::min(msg->dwDataLen, KQK_MAX_DATA_LEN));
}

} // namespace

// m_log must stay declared before m_tokenManager, which is constructed with it.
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
    // Already joined, so Stop must not join the thread a second time.
    m_listenStarted = false;
    return 0;
}

bool CKQKServer::Start()
{
    if (!m_tokenManager.Init())
        return false;
    while (!m_tokenManager.IsReady())
        std::this_thread::sleep_for(kReadyPoll);
    // On failure the token manager keeps running until Stop or the destructor ends it.
    if (pthread_create(&m_listenThread, nullptr, ClientListenThread, this) != 0)
        return false;
    m_listenStarted = true;
    return true;
}

// Shuts down in order of dependency: the listen thread, the connections, then the token manager
// that request threads still use. m_stopping stays set, so a later Start would get a listen thread
// that ends at once.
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
        // Closed only after the join, when the listen thread can no longer be using it.
        if (CSocketCtrl::m_hListenSocket >= 0) {
            close(CSocketCtrl::m_hListenSocket);
            CSocketCtrl::m_hListenSocket = -1;
        }
    }
    {
        // A thread registers its socket before it tests m_stopping, so it either gets this
        // shutdown or sees the flag. Serve erases the descriptor under this lock before deleting
        // the socket, so a number reused for another file is not shut down.
        CAutoCriticalSection guard(&m_threadCountLock);
        for (int fd : m_openConnections)
            shutdown(fd, SHUT_RDWR);
    }
    // Waits on m_liveRequests rather than m_threadCount, because Serve still logs after giving its
    // count back.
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
    // Set once Listen has returned; this ends the knocking in Stop, which then joins.
    server->m_listenDone = true;
    return nullptr;
}

void CKQKServer::Listen()
{
    if (m_log.LogEnabled())
        m_log.SendLog("服务运行中......\n");

    pthread_attr_t detached;
    pthread_attr_init(&detached);
    // Nobody joins request threads; m_liveRequests takes the place of a join.
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);

    while (!m_stopping.load()) {
        // The count is raised further down on this same thread, so between test and increment it
        // can only fall.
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
        // The accepted connection may be Stop's own knock, so it is dropped unserved.
        if (m_stopping.load()) {
            delete socket;
            break;
        }

        auto* job = new RequestJob{this, socket, ClientConnection{}, 0};
        ucred peer{};
        socklen_t peerLen = sizeof peer;
        // If this fails, uid stays 0, which is also root's number, so readers must test
        // credentialsKnown before relying on uid.
        if (getsockopt(socket->GetSocket(), SOL_SOCKET, SO_PEERCRED, &peer, &peerLen) == 0) {
            job->client.credentialsKnown = true;
            job->client.pid = peer.pid;
            job->client.uid = peer.uid;
        }

        // Counted before it starts: the limit is checked before the next
        // accept, and a thread that has not run yet must already count.
        job->threadCount = PlusThreadCount();
        // Raised before the thread exists: the thread lowers it as its last step, which could
        // otherwise come first and take it below zero.
        ++m_liveRequests;
        pthread_t thread;
        if (pthread_create(&thread, &detached, RequestProcessingThread, job) != 0) {
            // No thread took over the job, so job, socket and both counts are undone here.
            delete job;
            delete socket;
            MinusThreadCount();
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
    server->Serve(job->socket, job->client, job->threadCount);
    job.reset();
    // Last touch of the server: Stop may destroy it from here on.
    --server->m_liveRequests;
    return nullptr;
}

// Runs the request loop of one connection, one reply per request, until the peer goes, Stop
// interrupts or a reply ends it. Leaving the loop leads to a single cleanup path, which returns
// the thread count and logs the connection off at the token manager.
void CKQKServer::Serve(CSocketCtrl* socket, ClientConnection client, uint32_t started)
{
    client.thread = CToken::gettid_local();
    client.id = CToken::NewConnectionId();
    if (m_log.LogEnabled())
        m_log.SendLogFormat("%08lx -- 线程启动，当前活动线程数 %d\n", client.thread,
                            static_cast<int>(started));
    {
        CAutoCriticalSection guard(&m_threadCountLock);
        m_openConnections.insert(socket->GetSocket());
    }

    // A failed allocation leaves a null pointer; the loop is then skipped and the cleanup still
    // runs.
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
        // A request with bad data gets its answer first and then loses the connection; an unknown
        // message type keeps it.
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
    m_tokenManager.LogoffThread(client.id);
    const uint32_t left = MinusThreadCount();
    if (m_log.LogEnabled())
        m_log.SendLogFormat("%08lx -- 线程结束，当前活动线程数 %d\n", client.thread,
                            static_cast<int>(left));
}
