#include "tokenservice/TokenManager.h"

#include "tokenservice/KQKLog.h"
#include "tokenservice/KQKUtil.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr SCARDCONTEXT kNoContext = -1;
constexpr DWORD kReaderNamesSize = 32768;
constexpr DWORD kPnpWaitMs = 5000;
constexpr auto kServiceRetry = std::chrono::seconds(1);
constexpr auto kPollPause = std::chrono::microseconds(500);
/// Pause after a PnP wait that failed at once, so a broken wait cannot spin.
constexpr auto kFailedWaitPause = std::chrono::milliseconds(500);
constexpr auto kSweepInterval = std::chrono::seconds(5);
constexpr auto kStopPoll = std::chrono::milliseconds(10);
constexpr const char* kPnpReader = "\\\\?PnP?\\Notification";

uint64_t* const kAllOnesIds = reinterpret_cast<uint64_t*>(~uintptr_t(0));
CToken* const kAllOnesToken = reinterpret_cast<CToken*>(~uintptr_t(0));

} // namespace

CTokenManager::CTokenManager(PcscApi& pcsc, CKQKLog& log, TickSource now)
    : m_ready(0), m_context(kNoContext), m_lastTokenId(KQK_FIRST_TOKEN_ID_BASE), m_eventThread(),
      m_sweepThread(), m_pcsc(pcsc), m_log(log), m_now(now), m_listContext(kNoContext),
      m_eventConnection(CToken::NewConnectionId()), m_eventStarted(false), m_wakeRequested(false),
      m_sweepStarted(false), m_stopping(false), m_eventThreadDone(false)
{
}

CTokenManager::~CTokenManager()
{
    Stop();
    RemoveAllTokens();
    ReleaseContexts();
}

bool CTokenManager::Init()
{
    if (pthread_create(&m_eventThread, nullptr, DeviceEventThread, this) != 0)
        return false;
    m_eventStarted = true;
    if (pthread_create(&m_sweepThread, nullptr, SchemingTaskThread, this) != 0)
        return false;
    m_sweepStarted = true;
    return true;
}

void CTokenManager::Stop()
{
    {
        std::lock_guard<std::mutex> guard(m_stopMutex);
        m_stopping = true;
    }
    m_stopSignal.notify_all();
    if (m_eventStarted) {
        // The PnP wait may have begun just before the flag was set: cancel
        // until the thread is out.
        while (!m_eventThreadDone.load()) {
            {
                std::lock_guard<std::mutex> guard(m_listContextMutex);
                if (m_listContext != kNoContext)
                    m_pcsc.Cancel(m_listContext);
            }
            std::this_thread::sleep_for(kStopPoll);
        }
        pthread_join(m_eventThread, nullptr);
        m_eventStarted = false;
    }
    if (m_sweepStarted) {
        pthread_join(m_sweepThread, nullptr);
        m_sweepStarted = false;
    }
}

bool CTokenManager::Pause(std::chrono::microseconds duration)
{
    std::unique_lock<std::mutex> guard(m_stopMutex);
    return m_stopSignal.wait_for(guard, duration, [this] { return m_stopping.load(); });
}

void CTokenManager::SetReady()
{
    uint16_t notYet = 0;
    m_ready.compare_exchange_strong(notYet, 1);
}

CTokenManager::TokenRef CTokenManager::getTokenByID(uint64_t id)
{
    CAutoCriticalSection guard(&m_listLock);
    for (const TokenRef& token : m_TokenVector)
        if (token->getID() == id)
            return token;
    return nullptr;
}

bool CTokenManager::isTokenValid(CToken* token)
{
    if (token == nullptr || token == kAllOnesToken)
        return false;
    CAutoCriticalSection guard(&m_listLock);
    return std::any_of(m_TokenVector.begin(), m_TokenVector.end(),
                       [&](const TokenRef& listed) { return listed.get() == token; });
}

std::vector<CTokenManager::TokenRef> CTokenManager::Snapshot()
{
    CAutoCriticalSection guard(&m_listLock);
    return m_TokenVector;
}

uint32_t CTokenManager::getTokenList(const char* filter, uint64_t* ids, size_t sizeBytes)
{
    const size_t capacity = sizeBytes / sizeof(uint64_t);
    if (ids == nullptr || ids == kAllOnesIds || capacity == 0)
        return 0;
    const std::string wanted = filter != nullptr ? strToLower(filter) : std::string();

    // A key's id and reader name never change: no key lock is needed here.
    CAutoCriticalSection guard(&m_listLock);
    if (m_log.LogEnabled())
        m_log.SendLogFormat("getTokenList:m_TokenVector.size()=%d\n",
                            static_cast<int>(m_TokenVector.size()));
    uint32_t count = 0;
    for (const TokenRef& token : m_TokenVector) {
        const std::string& name = token->getTokenDescription();
        if (m_log.LogEnabled())
            m_log.SendLogFormat("getTokenList:pToken=%s\n", name.c_str());
        if (!wanted.empty() && strToLower(name).find(wanted) == std::string::npos)
            continue;
        if (count >= capacity)
            break;
        ids[count++] = token->getID();
    }
    return count;
}

CToken* CTokenManager::FindToken(const std::string& readerName)
{
    CAutoCriticalSection guard(&m_listLock);
    for (const TokenRef& token : m_TokenVector)
        if (token->MatchDescription(readerName))
            return token.get();
    return nullptr;
}

bool CTokenManager::AddToken(const std::string& readerName)
{
    if (readerName.empty())
        return false;
    if (readerName.compare(0, std::strlen(KQK_READER_PREFIX), KQK_READER_PREFIX) != 0) {
        if (m_log.LogEnabled())
            m_log.SendLogFormat("不是KQ设备:%s\n", readerName.c_str());
        return false;
    }

    SCARDCONTEXT context;
    TokenRef token;
    {
        CAutoCriticalSection guard(&m_listLock);
        if (FindToken(readerName) != nullptr)
            return false;
        m_lastTokenId += KQK_TOKEN_ID_STEP;
        context = m_context;
        token = std::make_shared<CToken>(readerName, m_lastTokenId, m_pcsc, m_log, m_now);
    }
    // The key's first exchanges run outside the list lock: requests to the
    // other keys go on meanwhile. Nobody else sees the key before it is listed.
    if (token->Connect(context, m_eventConnection) != KQK_OK)
        return false;

    const std::string identity = token->getIdentity();
    {
        CAutoCriticalSection saved(&m_savedLock);
        const auto it = m_savedCaches.find(identity);
        if (it != m_savedCaches.end()) {
            if (m_log.LogEnabled())
                m_log.SendLogFormat("PINCache Revertd: ATR %s\n", it->first.c_str());
            token->PINCache() = it->second;
            m_savedCaches.erase(it);  // its destructor wipes the values
        }
    }
    CAutoCriticalSection guard(&m_listLock);
    // Only the device-event thread adds keys, so the name is still free.
    m_TokenVector.push_back(token);
    return true;
}

bool CTokenManager::RemoveToken(const std::string& readerName)
{
    if (readerName.empty())
        return false;
    TokenRef token;
    {
        CAutoCriticalSection guard(&m_listLock);
        const auto it = std::find_if(m_TokenVector.begin(), m_TokenVector.end(),
                                     [&](const TokenRef& listed) { return listed->MatchDescription(readerName); });
        if (it == m_TokenVector.end())
            return false;
        token = *it;
        m_TokenVector.erase(it);
    }

    // A request that found the key before it left the list may still be at
    // work on it: the cache is saved after that request, and no later one
    // acts on the key.
    CAutoCriticalSection keyGuard(token->RequestLock());
    token->MarkRemoved();
    const std::string identity = token->getIdentity();
    if (identity.find(KQK_KEEP_CACHE_MODEL) != std::string::npos) {
        CAutoCriticalSection saved(&m_savedLock);
        m_savedCaches[identity] = token->PINCache();
        if (m_log.LogEnabled())
            m_log.SendLogFormat("PINCache Saved: Dev %s\n", identity.c_str());
    }
    return true;  // the last holder of the key closes its PC/SC connection
}

void CTokenManager::RemoveAllTokens()
{
    std::vector<TokenRef> removed;
    {
        CAutoCriticalSection guard(&m_listLock);
        removed.swap(m_TokenVector);
    }
    for (const TokenRef& token : removed)
        token->MarkRemoved();
}

size_t CTokenManager::RemoveStaleTokens()
{
    size_t count = 0;
    for (const TokenRef& token : Snapshot())
        if (token->IsStale() && RemoveToken(token->getTokenDescription()))
            ++count;
    return count;
}

void CTokenManager::WakeDeviceEvents()
{
    m_wakeRequested = true;
    std::lock_guard<std::mutex> guard(m_listContextMutex);
    if (m_listContext != kNoContext)
        m_pcsc.Cancel(m_listContext);
}

void CTokenManager::LogoffThread(ConnectionId caller)
{
    // Only what the connection holds: a forced end on a key it does not own
    // would restart the grace period and keep everybody else out for 300 ms.
    // The keys' state locks only: a key busy with another connection's
    // exchange does not hold up the end of this one.
    for (const TokenRef& token : Snapshot()) {
        CAutoCriticalSection keyGuard(token->StateLock());
        token->ReleaseOwnership(caller);
        token->ClientDisconnect(caller, true);
    }
}

void CTokenManager::SweepPINCache()
{
    for (const TokenRef& token : Snapshot()) {
        CAutoCriticalSection keyGuard(token->StateLock());
        // Read under the key's lock: the idle time must not start after it.
        const uint64_t now = m_now();
        CPINCachc& cache = token->PINCache();
        const uint64_t lifetime = cache.GetLifetime();
        if (token->GetCurConnects() == 0 && lifetime != 0 && lifetime < now - token->GetIdleSince())
            cache.Clear(0);
        else
            cache.SweepInvalidProcID();
    }
}

void CTokenManager::ClearGlobalPINCache()
{
    CAutoCriticalSection guard(&m_savedLock);
    m_savedCaches.clear();  // each cache wipes its values as it goes
    if (m_log.LogEnabled())
        m_log.SendLog("Global PINCache cleared\n");
}

LONG CTokenManager::listReaders(SCARDCONTEXT context, std::vector<std::string>& names)
{
    names.clear();
    std::vector<char> buffer(kReaderNamesSize, '\0');
    DWORD length = kReaderNamesSize;
    const LONG rv = m_pcsc.ListReaders(context, buffer.data(), &length);
    if (rv == SCARD_E_NO_READERS_AVAILABLE)
        return SCARD_S_SUCCESS;
    if (rv != SCARD_S_SUCCESS)
        return rv;
    if (length < 2)
        return SCARD_S_SUCCESS;
    const char* p = buffer.data();
    const char* end = p + std::min<DWORD>(length, kReaderNamesSize);
    while (p < end) {
        const size_t n = strnlen(p, static_cast<size_t>(end - p));
        if (n == 0)
            break;
        names.emplace_back(p, n);
        p += n + 1;
    }
    return SCARD_S_SUCCESS;
}

bool CTokenManager::ConnectService()
{
    SCARDCONTEXT context = kNoContext;
    if (m_pcsc.EstablishContext(SCARD_SCOPE_SYSTEM, &context) != SCARD_S_SUCCESS)
        return false;
    SCARDCONTEXT listContext = kNoContext;
    if (m_pcsc.EstablishContext(SCARD_SCOPE_SYSTEM, &listContext) != SCARD_S_SUCCESS) {
        m_pcsc.ReleaseContext(context);
        return false;
    }
    {
        CAutoCriticalSection guard(&m_listLock);
        m_context = context;
    }
    std::lock_guard<std::mutex> guard(m_listContextMutex);
    m_listContext = listContext;
    return true;
}

void CTokenManager::ReleaseContexts()
{
    {
        CAutoCriticalSection guard(&m_listLock);
        if (m_context != kNoContext && m_pcsc.IsValidContext(m_context) == SCARD_S_SUCCESS)
            m_pcsc.ReleaseContext(m_context);
        m_context = kNoContext;
    }
    std::lock_guard<std::mutex> guard(m_listContextMutex);
    if (m_listContext != kNoContext && m_pcsc.IsValidContext(m_listContext) == SCARD_S_SUCCESS)
        m_pcsc.ReleaseContext(m_listContext);
    m_listContext = kNoContext;
}

void* CTokenManager::DeviceEventThread(void* self)
{
    auto* manager = static_cast<CTokenManager*>(self);
    manager->RunDeviceEvents();
    manager->m_eventThreadDone = true;
    return nullptr;
}

void* CTokenManager::SchemingTaskThread(void* self)
{
    static_cast<CTokenManager*>(self)->RunSweeps();
    return nullptr;
}

void CTokenManager::RunSweeps()
{
    while (!Pause(kSweepInterval))
        SweepPINCache();
}

void CTokenManager::RunDeviceEvents()
{
    while (!Stopping()) {
        if (m_log.LogEnabled())
            m_log.SendLog("准备连接到pcscd......\n");
        RemoveAllTokens();
        ReleaseContexts();

        if (!ConnectService()) {
            SetReady();
            if (Pause(kServiceRetry))
                break;
            continue;
        }
        if (m_log.LogEnabled())
            m_log.SendLog("已连接到pcscd\n");

        // Each wait gets the previous event state back, so that it blocks
        // until the number of readers changes instead of returning at once.
        // The first state is taken before the first listing: a reader that
        // comes or goes in between then ends the first wait.
        SCARD_READERSTATE pnp{};
        pnp.szReader = kPnpReader;
        pnp.dwCurrentState = SCARD_STATE_UNAWARE;
        if (m_pcsc.GetStatusChange(m_listContext, 0, &pnp, 1) == SCARD_S_SUCCESS)
            pnp.dwCurrentState = pnp.dwEventState;

        std::vector<std::string> known;
        if (listReaders(m_listContext, known) != SCARD_S_SUCCESS)
            continue;
        for (const std::string& name : known)
            AddToken(name);
        SetReady();

        while (!Pause(kPollPause)) {
            // A stale key cuts the wait short (WakeDeviceEvents).
            if (!m_wakeRequested.exchange(false)) {
                const LONG rv = m_pcsc.GetStatusChange(m_listContext, kPnpWaitMs, &pnp, 1);
                const bool woken = rv == SCARD_E_CANCELLED && m_wakeRequested.exchange(false);
                if (rv == SCARD_S_SUCCESS)
                    pnp.dwCurrentState = pnp.dwEventState;
                else if (rv != SCARD_E_TIMEOUT && !woken && Pause(kFailedWaitPause))
                    break;
            }
            // A key pulled and plugged back between two listings keeps its
            // reader name; its old handle then fails as a pulled card would.
            // It is dropped here and listed again below, as a new key.
            RemoveStaleTokens();

            std::vector<std::string> current;
            if (listReaders(m_listContext, current) != SCARD_S_SUCCESS)
                break;
            for (const std::string& name : current)
                AddToken(name);
            for (const std::string& name : known)
                if (std::find(current.begin(), current.end(), name) == current.end())
                    RemoveToken(name);
            known.swap(current);
        }
    }
}
