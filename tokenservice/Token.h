// One key in a reader: its PC/SC connection and identity, exclusive use per
// client connection, connection counts, PIN cache and trade-sign PIN counter.
#pragma once

#include "common/CriticalSection.h"
#include "tokenservice/PINCachc.h"
#include "tokenservice/PcscApi.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

class CKQKLog;

/// A client connection, as a key sees it. Each connection gets its own id
/// (CToken::NewConnectionId), never given again in the daemon's life: a
/// thread id would be, and the next connection would inherit its owner's
/// rights on a key. 0 means none.
using ConnectionId = uint64_t;

/// Milliseconds for intervals; GetTickCount in the daemon, a test clock in tests.
using TickSource = uint64_t (*)();

/// Room an answer buffer of TransmitAPDU must have.
constexpr uint32_t KQK_MAX_APDU_ANSWER = 8192;
/// The owner's last release keeps others out this long (ms); from one more on
/// anybody may use the key.
constexpr uint64_t KQK_EXCLUSIVE_GRACE_MS = 300;

class CToken
{
public:
    CToken(const std::string& readerName, uint64_t tokenId, PcscApi& pcsc, CKQKLog& log,
           TickSource now);
    ~CToken();

    CToken(const CToken&) = delete;
    CToken& operator=(const CToken&) = delete;

    uint64_t getID() const { return m_tokenId; }
    const std::string& getTokenDescription() const { return m_readerName; }
    /// The identity text read at connect: the model string, "_" and the hex of
    /// the key's answer to 00 12 00 00 00 (as far as the key answered).
    std::string getIdentity() const;
    /// The reader name equals @p name, ignoring case.
    bool MatchDescription(const std::string& name) const;

    /**
     * @brief Connects with @p context and reads the identity.
     * @param caller the thread that runs the identity commands.
     * @retval 0 connected (also when the identity commands failed).
     * @retval KQK_ERR_DEVICE PC/SC refused the connection.
     */
    unsigned long Connect(SCARDCONTEXT context, ConnectionId caller);
    /// @retval 0 closed. @retval KQK_ERR_INVALID_TOKEN not connected.
    unsigned long Disconnect();

    /**
     * @brief One card exchange for @p caller.
     * @param[out] answer room for KQK_MAX_APDU_ANSWER bytes.
     * @param[out] answerLen bytes received, status word included.
     * @retval KQK_ERR_DEVICE PC/SC failed or the answer is shorter than 2 bytes.
     * @retval KQK_ERR_INVALID_TOKEN not connected.
     * @retval KQK_ERR_TOKEN_BUSY another connection holds the key.
     */
    unsigned long TransmitAPDU(ConnectionId caller, const uint8_t* command, uint32_t commandLen,
                               uint8_t* answer, uint32_t* answerLen);

    /**
     * @brief Exchange that fetches a pending answer (61xx) with one GET RESPONSE.
     * @param[out] answer room for KQK_MAX_APDU_ANSWER bytes; gets the data
     *        without the status word, @p answerLen its length.
     * @return the status word, or 0xFFFF when the exchange failed.
     */
    uint16_t NDTransmit(ConnectionId caller, const uint8_t* command, uint32_t commandLen,
                        uint8_t* answer, uint32_t* answerLen);

    bool CanBeOperate(ConnectionId caller);
    /// @retval 0 owned one level deeper. @retval KQK_ERR_TOKEN_BUSY held by another.
    unsigned long BeginTransaction(ConnectionId caller);
    /// @retval 0 one level back (all levels with @p force). @retval KQK_ERR_TOKEN_BUSY held by another.
    unsigned long EndTransaction(ConnectionId caller, bool force);

    /// Ends @p caller's exclusive use at any depth when it owns the key;
    /// changes nothing for a caller that does not (no grace restarts).
    void ReleaseOwnership(ConnectionId caller);

    void ClientConnect(ConnectionId caller);
    /// Drops one of the caller's connections, or all of them.
    void ClientDisconnect(ConnectionId caller, bool all);
    uint32_t GetCurConnects();
    /// Since when the key has had no connection (0 while it has one).
    uint64_t GetIdleSince();

    CPINCachc& PINCache() { return m_pinCache; }

    /// Serialises the requests to this key: a request holds it across its
    /// whole operation, card exchange included, so requests to one key do
    /// not mix while other keys are not held up. The key's state (owner,
    /// connection counts, ...) has its own short lock inside, never held
    /// across a card exchange, so a connection that ends can let go of a key
    /// that is busy with someone else's exchange.
    CCriticalSection* RequestLock() { return &m_requestLock; }
    /// The state lock, for a caller that makes several state changes as one.
    CCriticalSection* StateLock() { return &m_lock; }

    /// The key was taken off the list: requests that found it before must not
    /// act on it any more (checked under RequestLock()).
    void MarkRemoved() { m_removed = true; }
    bool IsRemoved() const { return m_removed.load(); }

    /// PC/SC answered an exchange as if the card had gone (removed, reset,
    /// no card, dead handle): the key in the reader is not the one this object
    /// connected to, even when the reader name is the same.
    bool IsStale() const { return m_stale.load(); }

    /// Switches the trade-sign PIN counter on or off; its count restarts at 0.
    void EnableTradeSignPINCounter(bool on);
    void GetTradeSignPINCount(uint8_t* on, uint64_t* count);
    /**
     * @param[out] count the count after the step (unchanged when refused).
     * @retval KQK_ERR_TSPC_DISABLED the counter is off.
     * @retval KQK_ERR_TSPC_LIMIT the counter is at its limit.
     */
    unsigned long IncrementTradeSignPINCount(uint64_t* count);

    /// The calling thread's id (for trace lines; not an identity).
    static unsigned long gettid_local();
    /// A connection id not given before in this process (1, 2, ...).
    static ConnectionId NewConnectionId();
    /// Bytes as upper-case hex, "%02X" each, no separators.
    static std::string getAsciiStr(const uint8_t* bytes, uint32_t len);

private:
    friend class CTokenTestAccess;

    void TraceConnections();
    bool IsConnected() const;

    std::string m_identity;
    uint64_t m_tradeSignCount;
    uint8_t m_tradeSignOn;
    CPINCachc m_pinCache;
    uint64_t m_idleSince;
    uint64_t m_tokenId;
    SCARDHANDLE m_card;
    uint64_t m_activeProtocol;
    std::string m_readerName;
    std::map<ConnectionId, uint32_t> m_connections;
    ConnectionId m_owner;
    ConnectionId m_lastOwner;
    int32_t m_depth;
    uint64_t m_releaseTime;
    /// Guards the state fields above; held briefly, never across a card
    /// exchange. Taken after m_requestLock, never before it.
    mutable CCriticalSection m_lock;
    /// See RequestLock; taken before m_lock.
    CCriticalSection m_requestLock;
    std::atomic<bool> m_removed{false};
    std::atomic<bool> m_stale{false};

    PcscApi& m_pcsc;
    CKQKLog& m_log;
    TickSource m_now;
};
