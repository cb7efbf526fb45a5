// The token service daemon's server: start sequence, listen thread, one
// request thread per client connection (KQKServer.cpp), and the dispatcher of
// the protocol (MessageDispatch.cpp) with its request handlers by family
// (ContextHandlers.cpp, PINCacheHandlers.cpp).
#pragma once

#include "common/CriticalSection.h"
#include "tokenservice/KQKLog.h"
#include "tokenservice/KQKProtocol.h"
#include "tokenservice/KQKUtil.h"
#include "tokenservice/TokenManager.h"

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <set>

class CSocketCtrl;

/// Most request threads at a time; further clients wait in the listen backlog.
constexpr uint32_t KQK_MAX_REQUEST_THREADS = 1000;

/// Who sent a request: its connection's id towards the keys, the peer
/// credentials read from the socket at accept, and the serving thread.
struct ClientConnection
{
    ConnectionId id = 0;
    bool credentialsKnown = false;
    pid_t pid = 0;
    uid_t uid = 0;  ///< effective user id of the connecting process
    unsigned long thread = 0;  ///< the serving thread, named in trace lines
};

class CKQKServer
{
public:
    /**
     * @param pcsc the PC/SC service (pcsc-lite in the daemon).
     * @param logPath the trace file for "-l".
     * @param console where "-d" lines go.
     * @param now the interval clock.
     */
    explicit CKQKServer(PcscApi& pcsc, const char* logPath = KQK_LOG_FILE_PATH, FILE* console = stdout,
                        TickSource now = GetTickCount);
    /// Stops what Start started.
    ~CKQKServer();

    CKQKServer(const CKQKServer&) = delete;
    CKQKServer& operator=(const CKQKServer&) = delete;

    /// Start, then wait for the listen thread (which runs for ever).
    /// Returns when the token manager's threads cannot be started.
    int Run();
    /// Starts the token manager's threads, waits until it is ready and starts
    /// the listen thread. @retval false a thread could not be started.
    bool Start();
    /// Stops listening, ends every connection and the token manager's
    /// threads. The daemon ends by a signal instead; tests stop.
    void Stop();

    CKQKLog& Log() { return m_log; }
    CTokenManager& TokenManager() { return m_tokenManager; }

    /// Answers one request: @p response gets the result code and any reply data.
    void MessageHandle(const COMMMESSAGE* request, COMMMESSAGE* response, const ClientConnection& client);

#define KQK_HANDLER_DECLARATION(name, code, trace) \
    void HF_##name(const COMMMESSAGE* request, COMMMESSAGE* response, const ClientConnection& client);
    KQK_MESSAGE_TYPES(KQK_HANDLER_DECLARATION)
#undef KQK_HANDLER_DECLARATION

    /// The running request threads. The listen thread counts each one before
    /// starting it (and takes the count back when it cannot start), so that
    /// no more than KQK_MAX_REQUEST_THREADS ever run; each ends with
    /// MinusThreadCount.
    uint32_t PlusThreadCount();
    uint32_t MinusThreadCount();
    uint32_t GetThreadCount();
    bool IsReachMaxThreadCount();

    static void* ClientListenThread(void* self);
    static void* RequestProcessingThread(void* job);

private:
    void Listen();
    /// Serves one connection; @p started is the thread count the listen
    /// thread took for it, which Serve gives back at its end.
    void Serve(CSocketCtrl* socket, ClientConnection client, uint32_t started);
    /// Answers @p operation's result on the key the request names, run under
    /// that key's lock; KQK_ERR_INVALID_TOKEN when there is no such key.
    /// Defined in HandlerSupport.h for the handler files.
    template <typename Operation>
    void OnToken(const COMMMESSAGE* request, COMMMESSAGE* response, Operation operation);

    CKQKLog m_log;
    CTokenManager m_tokenManager;
    uint32_t m_threadCount;
    CCriticalSection m_threadCountLock;
    pthread_t m_listenThread;

    bool m_listenStarted;
    std::atomic<bool> m_stopping;
    std::atomic<bool> m_listenDone;
    /// Request threads from their creation to their very last step.
    std::atomic<int> m_liveRequests;
    /// Sockets of the running request threads (under m_threadCountLock),
    /// so that Stop can end their reads.
    std::set<int> m_openConnections;
};
