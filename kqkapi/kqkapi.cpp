// The KQK_ exports: each call checks its handles and arguments, then becomes
// one or more request/response exchanges with the token service.
#include "kqkapi.h"

#include "ClientToken.h"
#include "Context.h"
#include "HandleManager.h"
#include "KQKMessage.h"
#include "KQKProtocol.h"
#include "KQKUtil.h"
#include "socket_ctrl.h"

#define KQ_KQKAPI_FUN_TYPES_ONLY
#include "kqkapi_fun.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>

// The binders' pointer types must match what we export.
static_assert(std::is_same_v<PFN_KQK_EstablishContext, decltype(&KQK_EstablishContext)>);
static_assert(std::is_same_v<PFN_KQK_ReleaseContext, decltype(&KQK_ReleaseContext)>);
static_assert(std::is_same_v<PFN_KQK_GetDevList, decltype(&KQK_GetDevList)>);
static_assert(std::is_same_v<PFN_KQK_GetDevDescr, decltype(&KQK_GetDevDescr)>);
static_assert(std::is_same_v<PFN_KQK_WaitForDevEvent, decltype(&KQK_WaitForDevEvent)>);
static_assert(std::is_same_v<PFN_KQK_CancelWaitForDevEvent, decltype(&KQK_CancelWaitForDevEvent)>);
static_assert(std::is_same_v<PFN_KQK_Connect, decltype(&KQK_Connect)>);
static_assert(std::is_same_v<PFN_KQK_Disconnect, decltype(&KQK_Disconnect)>);
static_assert(std::is_same_v<PFN_KQK_BeginTransaction, decltype(&KQK_BeginTransaction)>);
static_assert(std::is_same_v<PFN_KQK_EndTransaction, decltype(&KQK_EndTransaction)>);
static_assert(std::is_same_v<PFN_KQK_TransmitAPDU, decltype(&KQK_TransmitAPDU)>);
static_assert(std::is_same_v<PFN_KQK_TransmitAPDUwithRetryMech,
                             decltype(&KQK_TransmitAPDUwithRetryMech)>);
static_assert(std::is_same_v<PFN_KQK_IsDevPresent, decltype(&KQK_IsDevPresent)>);
static_assert(std::is_same_v<PFN_KQK_GetPINCache, decltype(&KQK_GetPINCache)>);
static_assert(std::is_same_v<PFN_KQK_SetPINCache, decltype(&KQK_SetPINCache)>);
static_assert(std::is_same_v<PFN_KQK_ClearGlobalPINCache, decltype(&KQK_ClearGlobalPINCache)>);
static_assert(std::is_same_v<PFN_KQK_EnableTradeSignPINCounter,
                             decltype(&KQK_EnableTradeSignPINCounter)>);
static_assert(std::is_same_v<PFN_KQK_GetTradeSignPINCount, decltype(&KQK_GetTradeSignPINCount)>);
static_assert(std::is_same_v<PFN_KQK_IncrementTradeSignPINCount,
                             decltype(&KQK_IncrementTradeSignPINCount)>);

/// Owner name of the per-user PIN cache: the effective user id as "%08X",
/// written by the first KQK_EstablishContext of the process.
char g_szUserName[260] = {0};

namespace {

using namespace std::chrono_literals;

constexpr unsigned long kAllOnes = ~0UL;
constexpr size_t kMaxFilterLen = 260;
/// Commands from this length on are refused.
constexpr int kCommandLenLimit = 8192;
constexpr int kMaxPinCacheValue = 10239;
constexpr uint32_t kTradeSignCountReplyLen = 9;
constexpr auto kBusyRetryPause = 100ms;
constexpr auto kEventPollPause = 200ms;
constexpr auto kCancelPollPause = 20ms;
/// A wait that comes this long after the last one reads its baseline anew.
constexpr uint64_t kBaselineMaxAgeMs = 20001;

std::mutex g_userNameLock;
/// Guards Socket_Name_Server and the start of the service.
std::mutex g_serviceLock;

/**
 * The keys a device-event wait compares against, for the whole process:
 * every context and filter shares it. It holds as many ids as one device
 * list can carry, so no key is ever left out of it.
 */
struct EventBaseline
{
    std::mutex lock;
    unsigned long DevIDListA[KQK_DEV_LIST_CAPACITY] = {};
    uint32_t DevNumA = 0;
    uint64_t dwLastTimeStamp = 0;
    bool everRead = false;
};

EventBaseline g_baseline;

bool isBadHandle(unsigned long handle)
{
    return handle == 0 || handle == kAllOnes;
}

template <typename T>
bool isBadPointer(T* pointer)
{
    return pointer == nullptr || reinterpret_cast<uintptr_t>(pointer) == kAllOnes;
}

uint32_t readU32(const uint8_t* at)
{
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

/**
 * One request and its response, allocated for the call. The data parts
 * (they may carry PINs or card data) are wiped when the call is done.
 */
class Exchange
{
public:
    Exchange(uint32_t type, uint32_t tokenId)
        : m_request(new COMMMESSAGE), m_response(new COMMMESSAGE)
    {
        m_request->dwCode = type;
        m_request->dwTokenID = tokenId;
        m_request->dwDataLen = 0;
        m_response->dwCode = 0;
        m_response->dwTokenID = 0;
        m_response->dwDataLen = 0;
    }

    ~Exchange()
    {
        for (COMMMESSAGE* msg : {m_request.get(), m_response.get()})
            explicit_bzero(msg->byData, std::min(msg->dwDataLen, KQK_MAX_DATA_LEN));
    }

    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    /// Whether @p len more data bytes fit the request.
    bool fits(size_t len) const { return len <= KQK_MAX_DATA_LEN - m_request->dwDataLen; }

    /// Appends to the request's data; the caller has checked fits().
    void put(const void* data, size_t len)
    {
        if (len == 0)
            return;
        std::memcpy(m_request->byData + m_request->dwDataLen, data, len);
        m_request->dwDataLen += static_cast<uint32_t>(len);
    }
    void putU32(uint32_t value) { put(&value, sizeof value); }
    /// The text and its NUL.
    void putText(const char* text) { put(text, std::strlen(text) + 1); }

    /// Through a context (under its lock).
    unsigned long run(CContext& context) { return context.CommMessage(m_request.get(), m_response.get()); }

    /// Straight over a socket of the caller's own.
    unsigned long run(CSocketCtrl& socket)
    {
        if (!SendCommMessage(&socket, m_request.get()) || !RecvCommMessage(&socket, m_response.get()))
            return KQK_ERR_COMMUNICATION;
        return m_response->dwCode;
    }

    const COMMMESSAGE& response() const { return *m_response; }
    uint32_t replyLen() const { return m_response->dwDataLen; }
    const uint8_t* reply() const { return m_response->byData; }

private:
    std::unique_ptr<COMMMESSAGE> m_request;
    std::unique_ptr<COMMMESSAGE> m_response;
};

/// Runs an export's body; nothing thrown leaves the library.
template <typename Body>
unsigned long guarded(Body&& body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return KQK_ERR_NO_MEMORY;
    } catch (...) {
        return KQK_ERR_COMMUNICATION;
    }
}

unsigned long lookUpContext(unsigned long hContext, std::shared_ptr<CContext>& context)
{
    if (isBadHandle(hContext))
        return KQK_ERR_BAD_ARGUMENT;
    context = HandleManager.getContext(hContext);
    return context ? KQK_OK : KQK_ERR_INVALID_HANDLE;
}

/// The token's context, when it is still registered.
unsigned long liveContextOf(const CToken& token, std::shared_ptr<CContext>& context)
{
    context = token.context();
    if (!context || !HandleManager.isContextHandleValid(HandleOf(context)))
        return KQK_ERR_INVALID_HANDLE;
    return KQK_OK;
}

unsigned long lookUpToken(unsigned long hToken, std::shared_ptr<CToken>& token)
{
    if (isBadHandle(hToken))
        return KQK_ERR_BAD_ARGUMENT;
    token = HandleManager.getToken(hToken);
    if (!token)
        return KQK_ERR_INVALID_HANDLE;
    std::shared_ptr<CContext> context;
    return liveContextOf(*token, context);
}

/// One exchange about the token's key, through its context if that is still live.
unsigned long tokenRequest(const CToken& token, Exchange& exchange)
{
    std::shared_ptr<CContext> context;
    const unsigned long rc = liveContextOf(token, context);
    return rc != KQK_OK ? rc : exchange.run(*context);
}

/// Repeats the exchange every 100 ms while the key is in another
/// connection's exclusive use, up to the token's wait time-out (0: for
/// ever). The first attempt is always made.
unsigned long withBusyRetry(const CToken& token, Exchange& exchange)
{
    const uint64_t start = GetTickCount();
    uint64_t elapsed = 0;
    unsigned long rc = KQK_ERR_TOKEN_BUSY;
    while (token.waitTimeout() == 0 || elapsed < token.waitTimeout()) {
        rc = tokenRequest(token, exchange);
        if (rc != KQK_ERR_TOKEN_BUSY)
            break;
        std::this_thread::sleep_for(kBusyRetryPause);
        elapsed = GetTickCount() - start;
    }
    return rc;
}

void setUserNameOnce()
{
    std::lock_guard<std::mutex> guard(g_userNameLock);
    if (g_szUserName[0] == '\0')
        std::snprintf(g_szUserName, sizeof g_szUserName, "%08X", static_cast<unsigned>(geteuid()));
}

/// The owner name a PIN-cache request carries: the user's for the shared
/// cache (process id 0), none for a process's own.
const char* ownerFor(unsigned long procId)
{
    return procId == 0 ? g_szUserName : "";
}

/// Names the service after its executable in the "pcsc" directory beside
/// ours; ".socket" alone when there is none. Caller holds g_serviceLock.
void nameService()
{
    std::string directory, file;
    const bool found = FindDaemonExecutable(directory, file);
    std::snprintf(Socket_Name_Server, KQK_SOCKET_NAME_SIZE, "%s.socket", found ? file.c_str() : "");
}

unsigned long establishContext(unsigned long* phContext)
{
    if (isBadPointer(phContext))
        return KQK_ERR_BAD_ARGUMENT;
    setUserNameOnce();

    auto context = std::make_shared<CContext>();
    unsigned long rc;
    {
        std::lock_guard<std::mutex> guard(g_serviceLock);
        nameService();
        rc = context->EstablishContext();
    }
    if (rc != KQK_OK)
        return rc;

    Exchange exchange(CMD_EstablishContext, KQK_CLIENT_MAGIC);
    rc = exchange.run(*context);
    if (rc != KQK_OK)
        return rc;
    if (!HandleManager.addCContextHandle(context))
        return KQK_ERR_INVALID_HANDLE;
    *phContext = HandleOf(context);
    return KQK_OK;
}

unsigned long releaseContext(unsigned long hContext)
{
    std::shared_ptr<CContext> context;
    const unsigned long checked = lookUpContext(hContext, context);
    if (checked != KQK_OK)
        return checked;
    Exchange exchange(CMD_ReleaseContext, 0);
    const unsigned long rc = exchange.run(*context);
    HandleManager.deleteCContextHandle(hContext);
    return rc;
}

unsigned long getDevList(unsigned long hContext, const char* filter, unsigned long* ids,
                         uint32_t* count)
{
    if (isBadPointer(count) || isBadHandle(hContext))
        return KQK_ERR_BAD_ARGUMENT;
    const size_t filterLen = filter != nullptr ? strnlen(filter, kMaxFilterLen + 1) : 0;
    if (filterLen > kMaxFilterLen)
        return KQK_ERR_BAD_ARGUMENT;
    std::shared_ptr<CContext> context;
    const unsigned long checked = lookUpContext(hContext, context);
    if (checked != KQK_OK)
        return checked;

    *count = 0;
    Exchange exchange(CMD_GetDevList, 0);
    exchange.put(filter, filterLen);
    const unsigned long rc = exchange.run(*context);
    if (rc != KQK_OK)
        return rc;
    const uint32_t len = exchange.replyLen();
    if (len % 4 != 0 || len / 4 > KQK_DEV_LIST_CAPACITY)
        return KQK_ERR_BAD_REPLY_DATA;
    *count = len / 4;
    if (ids != nullptr) {
        for (uint32_t i = 0; i < *count; ++i)
            ids[i] = readU32(exchange.reply() + 4 * i);
    }
    return KQK_OK;
}

unsigned long getDevDescr(unsigned long hContext, unsigned long tokenId, char* text)
{
    if (isBadHandle(hContext) || tokenId == 0 || isBadPointer(text))
        return KQK_ERR_BAD_ARGUMENT;
    text[0] = '\0';
    std::shared_ptr<CContext> context;
    const unsigned long checked = lookUpContext(hContext, context);
    if (checked != KQK_OK)
        return checked;

    Exchange exchange(CMD_GetDevDescription, static_cast<uint32_t>(tokenId));
    const unsigned long rc = exchange.run(*context);
    if (rc != KQK_OK)
        return rc;
    const uint32_t len = exchange.replyLen();
    if (len >= KQK_DEV_DESCR_CAPACITY)
        return KQK_ERR_BAD_REPLY_DATA;
    std::memcpy(text, exchange.reply(), len);
    text[len] = '\0';
    return KQK_OK;
}

/// Marks a context as waiting for the length of a device-event wait.
class WaitingMark
{
public:
    explicit WaitingMark(CContext& context) : m_context(context)
    {
        m_context.m_cancel = 0;
        m_context.m_waiting = 1;
    }
    ~WaitingMark() { m_context.m_waiting = 0; }

    WaitingMark(const WaitingMark&) = delete;
    WaitingMark& operator=(const WaitingMark&) = delete;

private:
    CContext& m_context;
};

bool listHolds(const unsigned long* ids, uint32_t count, unsigned long id)
{
    return std::find(ids, ids + count, id) != ids + count;
}

/// The device list, an empty one counting as a list.
unsigned long pollDevList(unsigned long hContext, const char* filter, unsigned long* ids,
                          uint32_t* count)
{
    const unsigned long rc = getDevList(hContext, filter, ids, count);
    if (rc == KQK_ERR_NO_TOKEN)
        return KQK_OK;
    return rc;
}

/// Compares @p current with the baseline; reports and records the first
/// change. Caller holds the baseline's lock.
unsigned long takeChange(const unsigned long* current, uint32_t count, unsigned long* tokenId)
{
    EventBaseline& base = g_baseline;
    for (uint32_t i = 0; i < count; ++i) {
        if (!listHolds(base.DevIDListA, base.DevNumA, current[i])) {
            *tokenId = current[i];
            // A current list never holds more ids than the baseline has room for.
            if (base.DevNumA < KQK_DEV_LIST_CAPACITY)
                base.DevIDListA[base.DevNumA++] = current[i];
            base.dwLastTimeStamp = GetTickCount();
            return KQK_EVT_DEV_INSERTED;
        }
    }
    for (uint32_t i = 0; i < base.DevNumA; ++i) {
        if (!listHolds(current, count, base.DevIDListA[i])) {
            *tokenId = base.DevIDListA[i];
            std::copy(base.DevIDListA + i + 1, base.DevIDListA + base.DevNumA, base.DevIDListA + i);
            --base.DevNumA;
            base.dwLastTimeStamp = GetTickCount();
            return KQK_EVT_DEV_REMOVED;
        }
    }
    return KQK_OK;
}

unsigned long waitForDevEvent(unsigned long hContext, const char* filter, unsigned long* tokenId,
                              short wait)
{
    if (isBadHandle(hContext) || isBadPointer(tokenId))
        return KQK_ERR_BAD_ARGUMENT;
    std::shared_ptr<CContext> context;
    const unsigned long checked = lookUpContext(hContext, context);
    if (checked != KQK_OK)
        return checked;

    WaitingMark mark(*context);
    unsigned long ids[KQK_DEV_LIST_CAPACITY];
    uint32_t count = 0;

    bool stale;
    {
        std::lock_guard<std::mutex> guard(g_baseline.lock);
        stale = !g_baseline.everRead || GetTickCount() - g_baseline.dwLastTimeStamp >= kBaselineMaxAgeMs;
    }
    if (stale) {
        const unsigned long rc = pollDevList(hContext, filter, ids, &count);
        if (rc != KQK_OK)
            return rc;
        std::lock_guard<std::mutex> guard(g_baseline.lock);
        std::copy(ids, ids + count, g_baseline.DevIDListA);
        g_baseline.DevNumA = count;
        g_baseline.everRead = true;
    }

    for (;;) {
        const unsigned long rc = pollDevList(hContext, filter, ids, &count);
        if (rc != KQK_OK)
            return rc;
        {
            std::lock_guard<std::mutex> guard(g_baseline.lock);
            const unsigned long change = takeChange(ids, count, tokenId);
            if (change != KQK_OK)
                return change;
        }
        std::this_thread::sleep_for(kEventPollPause);
        if (wait == 0 || context->m_cancel != 0)
            break;
    }
    std::lock_guard<std::mutex> guard(g_baseline.lock);
    g_baseline.dwLastTimeStamp = GetTickCount();
    return wait == 0 ? KQK_OK : KQK_EVT_CANCELLED;
}

unsigned long cancelWaitForDevEvent(unsigned long hContext)
{
    std::shared_ptr<CContext> context;
    const unsigned long checked = lookUpContext(hContext, context);
    if (checked != KQK_OK)
        return checked;
    context->m_cancel = 1;
    while (context->m_waiting != 0)
        std::this_thread::sleep_for(kCancelPollPause);
    std::this_thread::sleep_for(kCancelPollPause);
    return KQK_OK;
}

unsigned long clearGlobalPINCache()
{
    // A connection of its own, without the handshake.
    CSocketCtrl socket;
    {
        std::lock_guard<std::mutex> guard(g_serviceLock);
        // Before any context there is no name yet: find the service as a
        // context would, rather than start one that nobody can reach.
        if (Socket_Name_Server[0] == '\0')
            nameService();
        if (!socket.LinkTo())
            return KQK_ERR_NO_SERVICE;
    }
    Exchange exchange(CMD_ClearGlobalPINCache, 0);
    return exchange.run(socket);
}

unsigned long connectToken(unsigned long hContext, unsigned long tokenId, unsigned long* phToken,
                           unsigned long timeout)
{
    if (isBadHandle(hContext) || tokenId == 0 || isBadPointer(phToken))
        return KQK_ERR_BAD_ARGUMENT;
    std::shared_ptr<CContext> context;
    const unsigned long checked = lookUpContext(hContext, context);
    if (checked != KQK_OK)
        return checked;

    Exchange exchange(CMD_Connect, static_cast<uint32_t>(tokenId));
    const unsigned long rc = exchange.run(*context);
    if (rc != KQK_OK) {
        *phToken = 0;
        return rc;
    }
    auto token = std::make_shared<CToken>(context, tokenId, timeout);
    if (!HandleManager.addCTokenHandle(token)) {
        *phToken = 0;
        return KQK_ERR_INVALID_HANDLE;
    }
    *phToken = HandleOf(token);
    return KQK_OK;
}

unsigned long disconnectToken(unsigned long hToken)
{
    std::shared_ptr<CToken> token;
    unsigned long rc = lookUpToken(hToken, token);
    if (rc != KQK_OK)
        return rc;
    Exchange exchange(CMD_Disconnect, static_cast<uint32_t>(token->tokenId()));
    rc = tokenRequest(*token, exchange);
    if (rc == KQK_ERR_INVALID_TOKEN)
        rc = KQK_OK;
    if (rc == KQK_OK)
        HandleManager.deleteCTokenHandle(hToken);
    return rc;
}

/// A request of @p type about the token's key, without data.
unsigned long simpleTokenRequest(unsigned long hToken, uint32_t type, bool busyRetry)
{
    std::shared_ptr<CToken> token;
    const unsigned long rc = lookUpToken(hToken, token);
    if (rc != KQK_OK)
        return rc;
    Exchange exchange(type, static_cast<uint32_t>(token->tokenId()));
    return busyRetry ? withBusyRetry(*token, exchange) : tokenRequest(*token, exchange);
}

unsigned long transmit(unsigned long hToken, const unsigned char* command, int commandLen,
                       unsigned char* answer, int* answerLen)
{
    std::shared_ptr<CToken> token;
    unsigned long rc = lookUpToken(hToken, token);
    if (rc != KQK_OK)
        return rc;
    if (command == nullptr || commandLen < 1 || commandLen >= kCommandLenLimit ||
        isBadPointer(answer) || isBadPointer(answerLen))
        return KQK_ERR_BAD_ARGUMENT;

    Exchange exchange(CMD_TransmitAPDU, static_cast<uint32_t>(token->tokenId()));
    exchange.put(command, static_cast<size_t>(commandLen));
    rc = withBusyRetry(*token, exchange);
    if (rc != KQK_OK)
        return rc;
    const uint32_t len = exchange.replyLen();
    if (len < 2 || len > KQK_APDU_ANSWER_CAPACITY)
        return KQK_ERR_BAD_REPLY_DATA;
    std::memcpy(answer, exchange.reply(), len);
    *answerLen = static_cast<int>(len);
    return KQK_OK;
}

unsigned long setCurrentADF(unsigned long hToken, unsigned long adf)
{
    std::shared_ptr<CToken> token;
    const unsigned long rc = lookUpToken(hToken, token);
    if (rc != KQK_OK)
        return rc;
    Exchange exchange(CMD_SetCurrentADF, static_cast<uint32_t>(token->tokenId()));
    exchange.putU32(static_cast<uint32_t>(adf));
    return tokenRequest(*token, exchange);
}

unsigned long getCurrentADF(unsigned long hToken, unsigned long* adf)
{
    std::shared_ptr<CToken> token;
    unsigned long rc = lookUpToken(hToken, token);
    if (rc != KQK_OK)
        return rc;
    if (isBadPointer(adf))
        return KQK_ERR_BAD_ARGUMENT;
    Exchange exchange(CMD_GetCurrentADF, static_cast<uint32_t>(token->tokenId()));
    rc = tokenRequest(*token, exchange);
    if (rc != KQK_OK)
        return rc;
    if (exchange.replyLen() != 4)
        return KQK_ERR_BAD_REPLY_DATA;
    *adf = readU32(exchange.reply());
    return KQK_OK;
}

unsigned long clearADFPinCache(unsigned long hToken, unsigned long adf, unsigned long procId)
{
    std::shared_ptr<CToken> token;
    const unsigned long rc = lookUpToken(hToken, token);
    if (rc != KQK_OK)
        return rc;
    Exchange exchange(CMD_ClearADFPinCache, static_cast<uint32_t>(token->tokenId()));
    exchange.putU32(static_cast<uint32_t>(adf));
    exchange.putU32(static_cast<uint32_t>(procId));
    exchange.putText(g_szUserName);
    return tokenRequest(*token, exchange);
}

unsigned long getPINCache(unsigned long hToken, unsigned long procId, unsigned char* value,
                          uint32_t* valueLen)
{
    std::shared_ptr<CToken> token;
    unsigned long rc = lookUpToken(hToken, token);
    if (rc != KQK_OK)
        return rc;
    if (isBadPointer(value) || isBadPointer(valueLen))
        return KQK_ERR_BAD_ARGUMENT;
    Exchange exchange(CMD_GetPINCache, static_cast<uint32_t>(token->tokenId()));
    exchange.putU32(static_cast<uint32_t>(procId));
    exchange.putText(ownerFor(procId));
    rc = tokenRequest(*token, exchange);
    if (rc != KQK_OK)
        return rc;
    const uint32_t len = exchange.replyLen();
    if (len > KQK_PIN_CACHE_CAPACITY)
        return KQK_ERR_BAD_REPLY_DATA;
    std::memcpy(value, exchange.reply(), len);
    *valueLen = len;
    return KQK_OK;
}

unsigned long setPINCache(unsigned long hToken, unsigned long procId, const unsigned char* value,
                          int valueLen, unsigned long lifetime)
{
    std::shared_ptr<CToken> token;
    const unsigned long rc = lookUpToken(hToken, token);
    if (rc != KQK_OK)
        return rc;
    if (valueLen < 0 || valueLen > kMaxPinCacheValue || (value == nullptr && valueLen != 0))
        return KQK_ERR_BAD_ARGUMENT;

    Exchange exchange(CMD_SetPINCache, static_cast<uint32_t>(token->tokenId()));
    exchange.putU32(static_cast<uint32_t>(procId));
    exchange.putU32(static_cast<uint32_t>(lifetime));
    exchange.putText(ownerFor(procId));
    // A request that does not fit one message cannot be sent; the service
    // would never read it whole and would drop the connection.
    if (!exchange.fits(static_cast<size_t>(valueLen)))
        return KQK_ERR_COMMUNICATION;
    exchange.put(value, static_cast<size_t>(valueLen));
    return tokenRequest(*token, exchange);
}

unsigned long enableTradeSignPINCounter(unsigned long hToken, unsigned char on)
{
    std::shared_ptr<CToken> token;
    const unsigned long rc = lookUpToken(hToken, token);
    if (rc != KQK_OK)
        return rc;
    Exchange exchange(CMD_EnableTradeSignPINCounter, static_cast<uint32_t>(token->tokenId()));
    exchange.put(&on, 1);
    return tokenRequest(*token, exchange);
}

unsigned long getTradeSignPINCount(unsigned long hToken, unsigned char* on, uint64_t* count)
{
    std::shared_ptr<CToken> token;
    unsigned long rc = lookUpToken(hToken, token);
    if (rc != KQK_OK)
        return rc;
    if (isBadPointer(on) || isBadPointer(count))
        return KQK_ERR_BAD_ARGUMENT;
    Exchange exchange(CMD_GetTradeSignPINCount, static_cast<uint32_t>(token->tokenId()));
    rc = tokenRequest(*token, exchange);
    if (rc != KQK_OK)
        return rc;
    if (exchange.replyLen() != kTradeSignCountReplyLen)
        return KQK_ERR_BAD_REPLY_DATA;
    *on = exchange.reply()[0];
    std::memcpy(count, exchange.reply() + 1, sizeof *count);
    return KQK_OK;
}

} // namespace

extern "C" {

unsigned long KQK_EstablishContext(unsigned long* phContext)
{
    return guarded([&] { return establishContext(phContext); });
}

unsigned long KQK_ReleaseContext(unsigned long hContext)
{
    return guarded([&] { return releaseContext(hContext); });
}

unsigned long KQK_GetDevList(unsigned long hContext, const char* szFilter,
                             unsigned long* pdwIDList, uint32_t* pdwCount)
{
    return guarded([&] { return getDevList(hContext, szFilter, pdwIDList, pdwCount); });
}

unsigned long KQK_GetDevDescr(unsigned long hContext, unsigned long dwTokenID, char* szDescr)
{
    return guarded([&] { return getDevDescr(hContext, dwTokenID, szDescr); });
}

unsigned long KQK_WaitForDevEvent(unsigned long hContext, const char* szFilter,
                                  unsigned long* pdwTokenID, short bWait)
{
    return guarded([&] { return waitForDevEvent(hContext, szFilter, pdwTokenID, bWait); });
}

unsigned long KQK_CancelWaitForDevEvent(unsigned long hContext)
{
    return guarded([&] { return cancelWaitForDevEvent(hContext); });
}

unsigned long KQK_Connect(unsigned long hContext, unsigned long dwTokenID, unsigned long* phToken,
                          unsigned long dwTimeout)
{
    return guarded([&] { return connectToken(hContext, dwTokenID, phToken, dwTimeout); });
}

unsigned long KQK_Disconnect(unsigned long hToken)
{
    return guarded([&] { return disconnectToken(hToken); });
}

unsigned long KQK_BeginTransaction(unsigned long hToken)
{
    return guarded([&] { return simpleTokenRequest(hToken, CMD_BeginTransaction, true); });
}

unsigned long KQK_EndTransaction(unsigned long hToken)
{
    return guarded([&]() -> unsigned long {
        const unsigned long rc = simpleTokenRequest(hToken, CMD_EndTransaction, false);
        if (rc == KQK_ERR_INVALID_TOKEN)
            return KQK_OK;
        return rc;
    });
}

unsigned long KQK_TransmitAPDU(unsigned long hToken, const unsigned char* pbCmd, int nCmdLen,
                               unsigned char* pbResp, int* pnRespLen)
{
    return guarded([&] { return transmit(hToken, pbCmd, nCmdLen, pbResp, pnRespLen); });
}

unsigned long KQK_TransmitAPDUwithRetryMech(unsigned long hToken, const unsigned char* pbCmd,
                                            int nCmdLen, unsigned char* pbResp, int* pnRespLen,
                                            unsigned long, short)
{
    return guarded([&] { return transmit(hToken, pbCmd, nCmdLen, pbResp, pnRespLen); });
}

unsigned long KQK_IsDevPresent(unsigned long hToken)
{
    return guarded([&] { return simpleTokenRequest(hToken, CMD_IsDevPresent, false); });
}

unsigned long KQK_SetCurrentADF(unsigned long hToken, unsigned long dwADF)
{
    return guarded([&] { return setCurrentADF(hToken, dwADF); });
}

unsigned long KQK_GetCurrentADF(unsigned long hToken, unsigned long* pdwADF)
{
    return guarded([&] { return getCurrentADF(hToken, pdwADF); });
}

unsigned long KQK_ClearADFPinCache(unsigned long hToken, unsigned long dwADF, unsigned long dwProcID)
{
    return guarded([&] { return clearADFPinCache(hToken, dwADF, dwProcID); });
}

unsigned long KQK_GetPINCache(unsigned long hToken, unsigned long dwProcID, unsigned char* pbValue,
                              uint32_t* pdwLen)
{
    return guarded([&] { return getPINCache(hToken, dwProcID, pbValue, pdwLen); });
}

unsigned long KQK_SetPINCache(unsigned long hToken, unsigned long dwProcID,
                              const unsigned char* pbValue, int nLen, unsigned long dwLifetime)
{
    return guarded([&] { return setPINCache(hToken, dwProcID, pbValue, nLen, dwLifetime); });
}

unsigned long KQK_ClearGlobalPINCache(void)
{
    return guarded([] { return clearGlobalPINCache(); });
}

unsigned long KQK_EnableTradeSignPINCounter(unsigned long hToken, unsigned char bOn)
{
    return guarded([&] { return enableTradeSignPINCounter(hToken, bOn); });
}

unsigned long KQK_GetTradeSignPINCount(unsigned long hToken, unsigned char* pbOn,
                                       uint64_t* pqwCount)
{
    return guarded([&] { return getTradeSignPINCount(hToken, pbOn, pqwCount); });
}

unsigned long KQK_IncrementTradeSignPINCount(unsigned long hToken)
{
    return guarded([&] { return simpleTokenRequest(hToken, CMD_IncrementTradeSignPINCount, false); });
}

} // extern "C"
