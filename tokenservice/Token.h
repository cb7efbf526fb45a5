// One key in a reader: its PC/SC connection and identity, exclusive use per
// client connection, connection counts, PIN cache and trade-sign PIN counter.
#pragma once

#include "common/CriticalSection.h"
#include "tokenservice/PINCachc.h"
#include "tokenservice/PcscApi.h"

#include <cstdint>
#include <map>
#include <string>

class CKQKLog;

/// A client connection, as a key sees it: the id of the daemon thread that
/// serves it. 0 means none.
using ServiceThreadId = unsigned long;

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
    unsigned long Connect(SCARDCONTEXT context, ServiceThreadId caller);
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
    unsigned long TransmitAPDU(ServiceThreadId caller, const uint8_t* command, uint32_t commandLen,
                               uint8_t* answer, uint32_t* answerLen);

    /**
     * @brief Exchange that fetches a pending answer (61xx) with one GET RESPONSE.
     * @param[out] answer room for KQK_MAX_APDU_ANSWER bytes; gets the data
     *        without the status word, @p answerLen its length.
     * @return the status word, or 0xFFFF when the exchange failed.
     */
    uint16_t NDTransmit(ServiceThreadId caller, const uint8_t* command, uint32_t commandLen,
                        uint8_t* answer, uint32_t* answerLen);

    bool CanBeOperate(ServiceThreadId caller);
    /// @retval 0 owned one level deeper. @retval KQK_ERR_TOKEN_BUSY held by another.
    unsigned long BeginTransaction(ServiceThreadId caller);
    /// @retval 0 one level back (all levels with @p force). @retval KQK_ERR_TOKEN_BUSY held by another.
    unsigned long EndTransaction(ServiceThreadId caller, bool force);

    /// Ends @p caller's exclusive use at any depth when it owns the key;
    /// changes nothing for a caller that does not (no grace restarts).
    void ReleaseOwnership(ServiceThreadId caller);

    void ClientConnect(ServiceThreadId caller);
    /// Drops one of the caller's connections, or all of them.
    void ClientDisconnect(ServiceThreadId caller, bool all);
    uint32_t GetCurConnects();
    /// Since when the key has had no connection (0 while it has one).
    uint64_t GetIdleSince();

    CPINCachc& PINCache() { return m_pinCache; }

    /// Switches the trade-sign PIN counter on or off; its count restarts at 0.
    void EnableTradeSignPINCounter(bool on);
    void GetTradeSignPINCount(uint8_t* on, uint64_t* count);
    /**
     * @param[out] count the count after the step (unchanged when refused).
     * @retval KQK_ERR_TSPC_DISABLED the counter is off.
     * @retval KQK_ERR_TSPC_LIMIT the counter is at its limit.
     */
    unsigned long IncrementTradeSignPINCount(uint64_t* count);

    /// The calling thread's id.
    static ServiceThreadId gettid_local();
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
    std::map<ServiceThreadId, uint32_t> m_connections;
    ServiceThreadId m_owner;
    ServiceThreadId m_lastOwner;
    int32_t m_depth;
    uint64_t m_releaseTime;
    mutable CCriticalSection m_lock;

    PcscApi& m_pcsc;
    CKQKLog& m_log;
    TickSource m_now;
};
