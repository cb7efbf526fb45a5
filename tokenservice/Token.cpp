/*
 * Drives one card handle and decides which connection may use it. Connect opens the handle and
 * reads the identity through NDTransmit, which builds on TransmitAPDU; that asks CanBeOperate
 * before touching the card. BeginTransaction and EndTransaction change the owner, depth and
 * release time by which CanBeOperate judges. Public methods call one another with m_lock already
 * held, so that lock must be recursive. An exchange that finds the card gone only marks the object
 * stale; the handle stays open until Disconnect or the destructor closes it.
 */
#include "tokenservice/Token.h"

#include "tokenservice/KQKLog.h"
#include "tokenservice/KQKProtocol.h"
#include "tokenservice/KQKUtil.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace {

constexpr SCARDHANDLE kNoCard = -1;
// ISO 7816 status words start with 6 or 9, so this value cannot be mistaken for an answer of the
// card.
constexpr uint16_t kExchangeFailed = 0xFFFF;
constexpr uint8_t kPendingAnswer = 0x61;
constexpr uint8_t kCmdGetModel[] = {0x80, 0x19, 0x00, 0x00, 0x00};
constexpr uint8_t kCmdGetAtrAnswer[] = {0x00, 0x12, 0x00, 0x00, 0x00};
/// The identity keeps the hex of at most this many bytes of the 00 12 answer.
constexpr uint32_t kIdentityHexBytes = 255;
constexpr uint64_t kTradeSignCountLimit = 0xFFFFFFFFu;

/// Answers after which the handle no longer reaches the card it was opened on.
/// pcsc-lite answers SCARD_E_INVALID_VALUE for a handle of a reader that went
/// and came back under the same name: the new reader does not know it.
bool cardWentAway(LONG rv)
{
    switch (rv) {
    case SCARD_E_INVALID_VALUE:
    case SCARD_W_REMOVED_CARD:
    case SCARD_W_RESET_CARD:
    case SCARD_E_NO_SMARTCARD:
    case SCARD_E_INVALID_HANDLE:
    case SCARD_E_READER_UNAVAILABLE:
        return true;
    default:
        return false;
    }
}

} // namespace

CToken::CToken(const std::string& readerName, uint64_t tokenId, PcscApi& pcsc, CKQKLog& log,
               TickSource now)
    : m_tradeSignCount(0), m_tradeSignOn(0), m_idleSince(now()), m_tokenId(tokenId), m_card(kNoCard),
      m_activeProtocol(0), m_readerName(readerName), m_owner(0), m_lastOwner(0), m_depth(0),
      m_releaseTime(0), m_pcsc(pcsc), m_log(log), m_now(now)
{
}

CToken::~CToken()
{
    // Runs when the last holder lets go of the key, so a request still at work keeps its handle.
    // The PcscApi and log references must outlive the object.
    Disconnect();
}

unsigned long CToken::gettid_local()
{
    return static_cast<unsigned long>(pthread_self());
}

ConnectionId CToken::NewConnectionId()
{
    static std::atomic<ConnectionId> last{0};
    // The atomic pre-increment gives concurrent callers different ids and starts at 1, which keeps
    // 0 free for "no owner".
    return ++last;
}

std::string CToken::getAsciiStr(const uint8_t* bytes, uint32_t len)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(len * 2u);
    for (uint32_t i = 0; i < len; ++i) {
        // The high half of the byte comes first: 0x3B becomes "3B".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

std::string CToken::getIdentity() const
{
    CAutoCriticalSection guard(&m_lock);
    return m_identity;
}

bool CToken::MatchDescription(const std::string& name) const
{
    if (m_log.LogEnabled())
        m_log.SendLogFormat("MatchDescription:  current:%s, tomatch=%s\n", name.c_str(),
                            m_readerName.c_str());
    return strToLower(m_readerName) == strToLower(name);
}

bool CToken::IsConnected() const
{
    // Both 0 and kNoCard count as no handle.
    return m_card != 0 && m_card != kNoCard;
}

unsigned long CToken::Connect(SCARDCONTEXT context, ConnectionId caller)
{
    CAutoCriticalSection guard(&m_lock);
    if (m_log.LogEnabled())
        m_log.SendLogFormat("准备连接: %s\n", m_readerName.c_str());

    DWORD protocol = 0;
    SCARDHANDLE card = kNoCard;
    const LONG rv = m_pcsc.Connect(context, m_readerName.c_str(), SCARD_SHARE_SHARED,
                                   SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
    if (rv != SCARD_S_SUCCESS) {
        if (m_log.LogEnabled())
            m_log.SendLogFormat("设备连接失败: %s, 0x%08X\n", m_readerName.c_str(),
                                static_cast<unsigned>(rv));
        m_card = kNoCard;
        return KQK_ERR_DEVICE;
    }
    m_card = card;
    m_activeProtocol = protocol;

    std::vector<uint8_t> answer(KQK_MAX_APDU_ANSWER);
    uint32_t len = 0;
    if (NDTransmit(caller, kCmdGetModel, sizeof kCmdGetModel, answer.data(), &len) == 0x9000) {
        // The model text ends at the first zero byte, or at the full length when there is none: 41
        // 42 00 43 gives "AB".
        const auto* end = static_cast<const uint8_t*>(std::memchr(answer.data(), 0, len));
        m_identity.assign(reinterpret_cast<const char*>(answer.data()),
                          end ? static_cast<size_t>(end - answer.data()) : len);
    }
    // A failure of either command is tolerated. If only this one succeeds, the identity starts
    // with "_".
    if (NDTransmit(caller, kCmdGetAtrAnswer, sizeof kCmdGetAtrAnswer, answer.data(), &len) == 0x9000) {
        m_identity += "_";
        m_identity += getAsciiStr(answer.data(), std::min(len, kIdentityHexBytes));
    }

    if (m_log.LogEnabled())
        m_log.SendLogFormat("设备已连接: %08x, %s, ATR=%s\n", static_cast<unsigned>(m_tokenId),
                            m_readerName.c_str(), m_identity.c_str());
    return KQK_OK;
}

unsigned long CToken::Disconnect()
{
    CAutoCriticalSection guard(&m_lock);
    if (!IsConnected())
        return KQK_ERR_INVALID_TOKEN;
    // The card is left as it is, without a reset, because the connection is shared and other
    // programs may be using it.
    m_pcsc.Disconnect(m_card, SCARD_LEAVE_CARD);
    if (m_log.LogEnabled())
        m_log.SendLogFormat("设备已关闭: %08x, %s\n", static_cast<unsigned>(m_tokenId),
                            m_readerName.c_str());
    m_card = kNoCard;
    return KQK_OK;
}

unsigned long CToken::TransmitAPDU(ConnectionId caller, const uint8_t* command, uint32_t commandLen,
                                   uint8_t* answer, uint32_t* answerLen)
{
    SCARDHANDLE card;
    const SCARD_IO_REQUEST* pci;
    {
        CAutoCriticalSection guard(&m_lock);
        if (!IsConnected())
            return KQK_ERR_INVALID_TOKEN;
        if (!CanBeOperate(caller))
            return KQK_ERR_TOKEN_BUSY;
        card = m_card;
        // The protocol header must match the protocol agreed at connect; only T0 and T1 were
        // offered there.
        pci = m_activeProtocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    }
    // The state lock is not held across the exchange, which may take long:
    // requests to this key are serialised by RequestLock, and the handle
    // stays open until the object is destroyed.
    DWORD received = KQK_MAX_APDU_ANSWER;
    const LONG rv = m_pcsc.Transmit(card, pci, command, commandLen, answer, &received);
    // The mark is never taken back in this class. The token manager looks for it and drops the
    // key, so that the reader can be listed again as a new one.
    if (cardWentAway(rv))
        m_stale = true;
    // A library that claims more than the room it was given is not believed.
    if (rv != SCARD_S_SUCCESS || received < 2 || received > KQK_MAX_APDU_ANSWER)
        return KQK_ERR_DEVICE;
    *answerLen = static_cast<uint32_t>(received);
    return KQK_OK;
}

uint16_t CToken::NDTransmit(ConnectionId caller, const uint8_t* command, uint32_t commandLen,
                            uint8_t* answer, uint32_t* answerLen)
{
    uint32_t len = 0;
    if (TransmitAPDU(caller, command, commandLen, answer, &len) != KQK_OK)
        return kExchangeFailed;
    // Only a bare 61xx is followed up: 61 10 sends 00 C0 00 00 10, and the second answer
    // overwrites the first in the same buffer. If that one ends in 61xx again, it is returned as
    // the status word without another fetch.
    if (len == 2 && answer[0] == kPendingAnswer) {
        const uint8_t getResponse[] = {0x00, 0xC0, 0x00, 0x00, answer[1]};
        if (TransmitAPDU(caller, getResponse, sizeof getResponse, answer, &len) != KQK_OK)
            return kExchangeFailed;
    }
    // TransmitAPDU guarantees at least 2 bytes, so these indexes hold. An answer of 2 bytes leaves
    // a data length of 0.
    const uint16_t sw = static_cast<uint16_t>((answer[len - 2] << 8) | answer[len - 1]);
    *answerLen = len - 2;
    return sw;
}

bool CToken::CanBeOperate(ConnectionId caller)
{
    CAutoCriticalSection guard(&m_lock);
    if (m_owner != 0)
        return m_owner == caller;
    // After a release at 1000 ms only the last owner gets through up to and including 1300; from
    // 1301 on anybody does.
    if (m_now() - m_releaseTime > KQK_EXCLUSIVE_GRACE_MS)
        return true;
    return caller == m_lastOwner;
}

unsigned long CToken::BeginTransaction(ConnectionId caller)
{
    CAutoCriticalSection guard(&m_lock);
    if (!CanBeOperate(caller))
        return KQK_ERR_TOKEN_BUSY;
    m_owner = caller;
    // Remembered now because m_owner is cleared at release, and the grace period still has to
    // recognise this connection.
    m_lastOwner = caller;
    ++m_depth;
    return KQK_OK;
}

unsigned long CToken::EndTransaction(ConnectionId caller, bool force)
{
    CAutoCriticalSection guard(&m_lock);
    if (!CanBeOperate(caller))
        return KQK_ERR_TOKEN_BUSY;
    // After two begins the first plain end leaves depth 1 and the owner in place; the second, or a
    // single forced one, frees the key and starts the grace period.
    if (force || m_owner == 0)
        m_depth = 0;
    else if (m_depth >= 1)
        --m_depth;
    if (m_depth == 0) {
        m_owner = 0;
        m_releaseTime = m_now();
    }
    return KQK_OK;
}

void CToken::ReleaseOwnership(ConnectionId caller)
{
    CAutoCriticalSection guard(&m_lock);
    if (m_owner == caller)
        EndTransaction(caller, true);
}

void CToken::TraceConnections()
{
    if (m_log.LogEnabled())
        m_log.SendLogFormat("  当前 %u 个连接, %s\n", GetCurConnects(), m_readerName.c_str());
}

void CToken::ClientConnect(ConnectionId caller)
{
    CAutoCriticalSection guard(&m_lock);
    ++m_connections[caller];
    m_idleSince = 0;
    TraceConnections();
}

void CToken::ClientDisconnect(ConnectionId caller, bool all)
{
    CAutoCriticalSection guard(&m_lock);
    const auto it = m_connections.find(caller);
    if (it != m_connections.end()) {
        // The entry is erased at the last connection and not kept at 0, so the map holds only
        // callers that are connected.
        if (all || it->second <= 1)
            m_connections.erase(it);
        else
            --it->second;
    }
    if (GetCurConnects() == 0)
        m_idleSince = m_now();
    TraceConnections();
}

uint32_t CToken::GetCurConnects()
{
    CAutoCriticalSection guard(&m_lock);
    uint32_t total = 0;
    // Connections are summed, not callers: one caller with 2 and another with 1 give 3.
    for (const auto& entry : m_connections)
        total += entry.second;
    return total;
}

uint64_t CToken::GetIdleSince()
{
    CAutoCriticalSection guard(&m_lock);
    return m_idleSince;
}

void CToken::EnableTradeSignPINCounter(bool on)
{
    CAutoCriticalSection guard(&m_lock);
    m_tradeSignOn = on ? 1 : 0;
    m_tradeSignCount = 0;
}

void CToken::GetTradeSignPINCount(uint8_t* on, uint64_t* count)
{
    CAutoCriticalSection guard(&m_lock);
    *on = m_tradeSignOn ? 1 : 0;
    *count = m_tradeSignCount;
}

unsigned long CToken::IncrementTradeSignPINCount(uint64_t* count)
{
    CAutoCriticalSection guard(&m_lock);
    *count = m_tradeSignCount;
    if (!m_tradeSignOn)
        return KQK_ERR_TSPC_DISABLED;
    // The count can reach the limit but not pass it: 0xFFFFFFFE still steps to 0xFFFFFFFF, and the
    // next call is refused with the count unchanged.
    if (m_tradeSignCount >= kTradeSignCountLimit)
        return KQK_ERR_TSPC_LIMIT;
    *count = ++m_tradeSignCount;
    return KQK_OK;
}
