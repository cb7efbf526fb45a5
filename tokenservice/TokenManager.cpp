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
      m_eventStarted(false), m_sweepStarted(false), m_stopping(false), m_eventThreadDone(false)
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

CToken* CTokenManager::getTokenByID(uint64_t id)
{
    CAutoCriticalSection guard(&m_listLock);
    for (CToken* token : m_TokenVector)
        if (token->getID() == id)
            return token;
    return nullptr;
}

bool CTokenManager::isTokenValid(CToken* token)
{
    if (token == nullptr || token == kAllOnesToken)
        return false;
    CAutoCriticalSection guard(&m_listLock);
    return std::find(m_TokenVector.begin(), m_TokenVector.end(), token) != m_TokenVector.end();
}

uint32_t CTokenManager::getTokenList(const char* filter, uint64_t* ids, size_t sizeBytes)
{
    const size_t capacity = sizeBytes / sizeof(uint64_t);
    if (ids == nullptr || ids == kAllOnesIds || capacity == 0)
        return 0;
    const std::string wanted = filter != nullptr ? strToLower(filter) : std::string();

    CAutoCriticalSection guard(&m_listLock);
    if (m_log.LogEnabled())
        m_log.SendLogFormat("getTokenList:m_TokenVector.size()=%d\n",
                            static_cast<int>(m_TokenVector.size()));
    uint32_t count = 0;
    for (CToken* token : m_TokenVector) {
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
    for (CToken* token : m_TokenVector)
        if (token->MatchDescription(readerName))
            return token;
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

    CAutoCriticalSection guard(&m_listLock);
    if (FindToken(readerName) != nullptr)
        return false;

    m_lastTokenId += KQK_TOKEN_ID_STEP;
    auto* token = new CToken(readerName, m_lastTokenId, m_pcsc, m_log, m_now);
    if (token->Connect(m_context, CToken::gettid_local()) != KQK_OK) {
        delete token;
        return false;
    }

    {
        CAutoCriticalSection saved(&m_savedLock);
        const auto it = m_savedCaches.find(token->getIdentity());
        if (it != m_savedCaches.end()) {
            if (m_log.LogEnabled())
                m_log.SendLogFormat("PINCache Revertd: ATR %s\n", it->first.c_str());
            token->PINCache() = it->second;
            m_savedCaches.erase(it);  // its destructor wipes the values
        }
    }
    m_TokenVector.push_back(token);
    return true;
}

bool CTokenManager::RemoveToken(const std::string& readerName)
{
    if (readerName.empty())
        return false;
    CAutoCriticalSection guard(&m_listLock);
    const auto it = std::find_if(m_TokenVector.begin(), m_TokenVector.end(),
                                 [&](CToken* token) { return token->MatchDescription(readerName); });
    if (it == m_TokenVector.end())
        return false;
    CToken* token = *it;

    const std::string identity = token->getIdentity();
    if (identity.find(KQK_KEEP_CACHE_MODEL) != std::string::npos) {
        CAutoCriticalSection saved(&m_savedLock);
        m_savedCaches[identity] = token->PINCache();
        if (m_log.LogEnabled())
            m_log.SendLogFormat("PINCache Saved: Dev %s\n", identity.c_str());
    }
    m_TokenVector.erase(it);
    delete token;
    return true;
}

void CTokenManager::RemoveAllTokens()
{
    CAutoCriticalSection guard(&m_listLock);
    for (CToken* token : m_TokenVector)
        delete token;
    m_TokenVector.clear();
}

void CTokenManager::LogoffThread(ServiceThreadId caller)
{
    CAutoCriticalSection guard(&m_listLock);
    // Only what the connection holds: a forced end on a key it does not own
    // would restart the grace period and keep everybody else out for 300 ms.
    for (CToken* token : m_TokenVector) {
        token->ReleaseOwnership(caller);
        token->ClientDisconnect(caller, true);
    }
}

void CTokenManager::SweepPINCache()
{
    CAutoCriticalSection guard(&m_listLock);
    const uint64_t now = m_now();
    for (CToken* token : m_TokenVector) {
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
            const LONG rv = m_pcsc.GetStatusChange(m_listContext, kPnpWaitMs, &pnp, 1);
            if (rv == SCARD_S_SUCCESS)
                pnp.dwCurrentState = pnp.dwEventState;
            else if (rv != SCARD_E_TIMEOUT && Pause(kFailedWaitPause))
                break;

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
