// The list of present keys, kept equal to the key readers of the PC/SC
// service by the device-event thread; the saved PIN caches of removed keys;
// the PIN-cache sweep.
#pragma once

#include "common/CriticalSection.h"
#include "tokenservice/PINCachc.h"
#include "tokenservice/PcscApi.h"
#include "tokenservice/Token.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CKQKLog;

/// Readers of the keys' driver begin with this (compared exactly).
constexpr const char* KQK_READER_PREFIX = "KQTokenServerV5";
/// Keys whose identity contains this keep their PIN cache across removal.
constexpr const char* KQK_KEEP_CACHE_MODEL = "KQKMPV1";
/// The first key object of a run gets this plus the step.
constexpr uint64_t KQK_FIRST_TOKEN_ID_BASE = 0x20000000;
constexpr uint64_t KQK_TOKEN_ID_STEP = 16;

class CTokenManager
{
public:
    CTokenManager(PcscApi& pcsc, CKQKLog& log, TickSource now);
    /// Stops the threads when they run.
    ~CTokenManager();

    CTokenManager(const CTokenManager&) = delete;
    CTokenManager& operator=(const CTokenManager&) = delete;

    /// Starts the device-event thread, then the sweep thread.
    /// @retval false a thread could not be started (the second is not tried).
    bool Init();
    /// Ends both threads and waits for them. The daemon never does; tests do.
    void Stop();

    /// After the first listing of the readers or the first failed attempt to
    /// reach the PC/SC service.
    bool IsReady() const { return m_ready.load() != 0; }

    /// A key found in the list. The list shares its ownership, so a key that
    /// is removed meanwhile stays alive until its last user lets go.
    using TokenRef = std::shared_ptr<CToken>;

    void beginReadTokenList() { m_listLock.lock(); }
    void endReadTokenList() { m_listLock.unlock(); }
    void beginWriteTokenList() { m_listLock.lock(); }
    void endWriteTokenList() { m_listLock.unlock(); }
    /// The token-list lock, for CAutoCriticalSection.
    CCriticalSection* TokenListLock() { return &m_listLock; }

    /// The first key with @p id, or null; the list lock is held for the
    /// search only.
    TokenRef getTokenByID(uint64_t id);
    /// @p token is in the list (false for null and all ones).
    bool isTokenValid(CToken* token);
    /**
     * @brief Ids of the keys whose lower-cased reader name contains the
     * lower-cased @p filter (every key for an empty one), in list order.
     * @param sizeBytes room of @p ids in bytes (8 a id).
     * @return the number written.
     */
    uint32_t getTokenList(const char* filter, uint64_t* ids, size_t sizeBytes);
    /// The first key whose reader name equals @p readerName, ignoring case;
    /// the caller holds the token-list lock.
    CToken* FindToken(const std::string& readerName);

    /// Connects a key in @p readerName (outside the list lock) and lists it.
    bool AddToken(const std::string& readerName);
    /// Takes the key off the list and marks it removed; waits for a request
    /// in progress on it before its PIN cache is saved.
    bool RemoveToken(const std::string& readerName);
    void RemoveAllTokens();
    /// Removes the keys whose card went away under their handle (IsStale);
    /// the next AddToken of their readers lists them anew, under new ids.
    /// @return the number removed.
    size_t RemoveStaleTokens();
    /// Ends the device-event thread's wait early, so that stale keys are
    /// replaced at once instead of at the next reader change.
    void WakeDeviceEvents();

    /// Releases everything @p caller holds on every key: its exclusive use
    /// (at any depth) and all of its connection counts.
    void LogoffThread(ConnectionId caller);

    void SweepPINCache();
    void ClearGlobalPINCache();

    /// Reader names of @p context, in order.
    /// @retval 0 also when no reader is there.
    LONG listReaders(SCARDCONTEXT context, std::vector<std::string>& names);

    static void* DeviceEventThread(void* self);
    static void* SchemingTaskThread(void* self);

private:
    void RunDeviceEvents();
    void RunSweeps();
    bool ConnectService();
    void ReleaseContexts();
    void SetReady();
    /// Sleeps @p ms unless Stop comes first; true when stopping.
    bool Pause(std::chrono::microseconds duration);
    /// The present keys, taken under the list lock and used without it.
    std::vector<TokenRef> Snapshot();
    bool Stopping() const { return m_stopping.load(); }

    std::atomic<uint16_t> m_ready;
    SCARDCONTEXT m_context;
    uint64_t m_lastTokenId;
    // Lock order of the daemon:
    //   a key's request lock (CToken::RequestLock, held across a request's
    //   operation and its card exchange) -> that key's state lock
    //   (CToken::StateLock, brief) -> m_savedLock -> the lock of one PIN
    //   cache -> the log lock.
    // No thread holds the locks of two keys at once. m_listLock guards the
    // list (m_TokenVector, m_context, m_lastTokenId) and nothing else: while
    // it is held no other lock is taken but the log lock, and no key lock is
    // held while it is taken, so a key busy with a long card exchange holds
    // up only the requests to that key. The server's thread-count lock
    // stands alone.
    CCriticalSection m_listLock;
    CCriticalSection m_savedLock;
    std::map<std::string, CPINCachc> m_savedCaches;
    std::vector<TokenRef> m_TokenVector;
    pthread_t m_eventThread;
    pthread_t m_sweepThread;

    PcscApi& m_pcsc;
    CKQKLog& m_log;
    TickSource m_now;

    /// The device-event thread's own context, for listing and the PnP wait.
    SCARDCONTEXT m_listContext;
    std::mutex m_listContextMutex;  ///< lets Stop cancel a wait in progress
    /// Who sends the identity commands of a key being added.
    const ConnectionId m_eventConnection;
    bool m_eventStarted;
    std::atomic<bool> m_wakeRequested;
    bool m_sweepStarted;
    std::atomic<bool> m_stopping;
    std::atomic<bool> m_eventThreadDone;
    std::mutex m_stopMutex;
    std::condition_variable m_stopSignal;
};
