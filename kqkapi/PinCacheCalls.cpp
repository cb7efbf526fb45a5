// The key's current ADF, the PIN caches the service keeps for it, and the
// trade-sign PIN counter.
#include "kqkapi/Calls.h"

#include "kqkapi/Exchange.h"
#include "kqkapi/Service.h"
#include "kqkapi/kqkapi.h"
#include "tokenservice/socket_ctrl.h"

#include <cstring>
#include <mutex>

namespace kq::kqkapi {

namespace {

// The same number as KQK_PIN_CACHE_CAPACITY, so a value accepted by setPINCache() also passes the
// length check in getPINCache().
constexpr int kMaxPinCacheValue = 10239;
// One byte for the on/off state plus eight for the count.
constexpr uint32_t kTradeSignCountReplyLen = 9;

} // namespace

unsigned long setCurrentADF(unsigned long hToken, unsigned long adf)
{
    std::shared_ptr<CToken> token;
    const unsigned long rc = lookUpToken(hToken, token);
    if (rc != KQK_OK)
        return rc;
    Exchange exchange(CMD_SetCurrentADF, static_cast<uint32_t>(token->tokenId()));
    // The ADF travels as a u32, so only the low 32 bits of the caller's unsigned long are sent.
    exchange.putU32(static_cast<uint32_t>(adf));
    return tokenRequest(*token, exchange);
}

unsigned long getCurrentADF(unsigned long hToken, unsigned long* adf)
{
    std::shared_ptr<CToken> token;
    unsigned long rc = lookUpToken(hToken, token);
    if (rc != KQK_OK)
        return rc;
    // The handle is checked first, so a call with both a bad handle and a bad pointer reports the
    // handle.
    if (isBadPointer(adf))
        return KQK_ERR_BAD_ARGUMENT;
    Exchange exchange(CMD_GetCurrentADF, static_cast<uint32_t>(token->tokenId()));
    rc = tokenRequest(*token, exchange);
    if (rc != KQK_OK)
        return rc;
    // The length has to be settled before readU32(), which takes four bytes; on this and every
    // earlier failure *adf is left unwritten.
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
    // The data is ADF, process id, then name with its NUL. The user's name is sent whatever the
    // process id is, while getPINCache() and setPINCache() choose it through ownerFor().
    Exchange exchange(CMD_ClearADFPinCache, static_cast<uint32_t>(token->tokenId()));
    exchange.putU32(static_cast<uint32_t>(adf));
    exchange.putU32(static_cast<uint32_t>(procId));
    exchange.putText(g_szUserName);
    return tokenRequest(*token, exchange);
}

// *valueLen is only written, never read as a buffer size, so the caller must always provide
// KQK_PIN_CACHE_CAPACITY bytes at value.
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
    // Checked before the copy, because the length comes from the reply: 10239 bytes are still
    // copied, 10240 are refused. An empty reply succeeds with *valueLen set to 0.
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
    // A null value is accepted only together with length 0, which sends an empty value. The sign
    // test must come before the casts to size_t below, where -1 would become a huge length.
    if (valueLen < 0 || valueLen > kMaxPinCacheValue || (value == nullptr && valueLen != 0))
        return KQK_ERR_BAD_ARGUMENT;

    // These fields go in before fits() is asked, since it counts the room left after them. For the
    // shared cache with an eight-digit user name they take 4 + 4 + 9 = 17 bytes.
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

unsigned long clearGlobalPINCache()
{
    // A connection of its own, without the handshake.
    CSocketCtrl socket;
    {
        // The lock covers both the naming and LinkTo(), as the name is shared by the process and
        // linking may start the service. It is released before the exchange, so waiting for the
        // reply does not hold up other threads that need the lock.
        std::lock_guard<std::mutex> guard(g_serviceLock);
        // Before any context there is no name yet: find the service as a
        // context would, rather than start one that nobody can reach.
        if (Socket_Name_Server[0] == '\0')
            nameService();
        if (!socket.LinkTo())
            return KQK_ERR_NO_SERVICE;
    }
    // No handle is involved, so the request carries token id 0 instead of a key's id.
    Exchange exchange(CMD_ClearGlobalPINCache, 0);
    return exchange.run(socket);
}

unsigned long enableTradeSignPINCounter(unsigned long hToken, unsigned char on)
{
    std::shared_ptr<CToken> token;
    const unsigned long rc = lookUpToken(hToken, token);
    if (rc != KQK_OK)
        return rc;
    Exchange exchange(CMD_EnableTradeSignPINCounter, static_cast<uint32_t>(token->tokenId()));
    // The byte goes out as the caller gave it; it is not reduced to 0 or 1.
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
    // Only the exact length passes, so neither output is written from a short or an overlong
    // reply.
    if (exchange.replyLen() != kTradeSignCountReplyLen)
        return KQK_ERR_BAD_REPLY_DATA;
    *on = exchange.reply()[0];
    // The count starts at the second byte, so it is copied bytewise rather than read through a
    // uint64_t pointer. Its bytes are taken in the order they arrive, without conversion.
    std::memcpy(count, exchange.reply() + 1, sizeof *count);
    return KQK_OK;
}

unsigned long incrementTradeSignPINCount(unsigned long hToken)
{
    // Passing false asks for no busy retry, in line with the other calls here, which use
    // tokenRequest() directly.
    return simpleTokenRequest(hToken, CMD_IncrementTradeSignPINCount, false);
}

} // namespace kq::kqkapi
