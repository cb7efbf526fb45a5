// Contexts, the key list, connections, transactions and APDUs.
#include "kqkapi/Calls.h"

#include "kqkapi/Exchange.h"
#include "kqkapi/HandleManager.h"
#include "kqkapi/Service.h"
#include "kqkapi/kqkapi.h"

#include <string.h>

#include <cstring>

namespace kq::kqkapi {

namespace {

// Longest filter accepted, without its terminator: 260 characters pass, 261 are refused.
constexpr size_t kMaxFilterLen = 260;
/// Commands from this length on are refused.
constexpr int kCommandLenLimit = 8192;

} // namespace

// Connects a new context, announces it to the service and only then registers it as a handle.
// *phContext is written on success alone; on any earlier return the local shared pointer is the
// last owner here and the context goes with it.
unsigned long establishContext(unsigned long* phContext)
{
    if (isBadPointer(phContext))
        return KQK_ERR_BAD_ARGUMENT;
    setUserNameOnce();

    auto context = std::make_shared<CContext>();
    unsigned long rc;
    {
        // Naming the service and connecting to it form one step under the process-wide lock, so
        // threads establishing contexts cannot interleave them. The lock is released before the
        // exchange below.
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

// The handle is dropped whatever the exchange returns, so a broken connection cannot keep a
// context registered. The caller still gets the exchange's result.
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

// With ids null only the count is delivered. Otherwise ids needs room for KQK_DEV_LIST_CAPACITY
// entries, since the caller passes no size. Once the context is found, *count is 0 on every
// failure.
unsigned long getDevList(unsigned long hContext, const char* filter, unsigned long* ids,
                         uint32_t* count)
{
    if (isBadPointer(count) || isBadHandle(hContext))
        return KQK_ERR_BAD_ARGUMENT;
    // Scanning one character past the limit is enough to tell a filter that is too long, without
    // reading further. A null filter is sent as no data.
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
    // The reply is a packed array of 4-byte ids: 12 bytes give 3 ids, while 10 bytes are refused
    // as malformed.
    const uint32_t len = exchange.replyLen();
    if (len % 4 != 0 || len / 4 > KQK_DEV_LIST_CAPACITY)
        return KQK_ERR_BAD_REPLY_DATA;
    *count = len / 4;
    if (ids != nullptr) {
        // Ids are converted one by one because unsigned long may be wider than the 4 bytes each
        // takes in the reply.
        for (uint32_t i = 0; i < *count; ++i)
            ids[i] = readU32(exchange.reply() + 4 * i);
    }
    return KQK_OK;
}

// text needs room for KQK_DEV_DESCR_CAPACITY bytes. It is emptied before the lookup, so failures
// after the argument check leave an empty string.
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
    // A length equal to the capacity is refused too, as the terminator needs the last byte.
    if (len >= KQK_DEV_DESCR_CAPACITY)
        return KQK_ERR_BAD_REPLY_DATA;
    std::memcpy(text, exchange.reply(), len);
    text[len] = '\0';
    return KQK_OK;
}

// The timeout is only stored in the token for later requests that retry while busy; the connect
// itself is sent once. A failed exchange or registration sets *phToken to 0, whereas a bad
// argument or context leaves it untouched.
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
    // A key the service no longer knows has nothing left to disconnect, so its handle is dropped
    // as on success. After other errors the handle stays and the call can be repeated.
    if (rc == KQK_ERR_INVALID_TOKEN)
        rc = KQK_OK;
    if (rc == KQK_OK)
        HandleManager.deleteCTokenHandle(hToken);
    return rc;
}

// Retries while the key is busy, for as long as the token's wait time allows.
unsigned long beginTransaction(unsigned long hToken)
{
    return simpleTokenRequest(hToken, CMD_BeginTransaction, true);
}

unsigned long endTransaction(unsigned long hToken)
{
    const unsigned long rc = simpleTokenRequest(hToken, CMD_EndTransaction, false);
    if (rc == KQK_ERR_INVALID_TOKEN)
        return KQK_OK;
    return rc;
}

// The token is looked up before the other arguments are checked, so a bad handle is reported
// first. answerLen is output only: answer must have room for KQK_APDU_ANSWER_CAPACITY bytes.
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
    // An APDU answer ends with two status bytes, so anything shorter is not an answer.
    if (len < 2 || len > KQK_APDU_ANSWER_CAPACITY)
        return KQK_ERR_BAD_REPLY_DATA;
    std::memcpy(answer, exchange.reply(), len);
    *answerLen = static_cast<int>(len);
    return KQK_OK;
}

// Asks once, without a busy retry; the return code itself is the answer.
unsigned long isDevPresent(unsigned long hToken)
{
    return simpleTokenRequest(hToken, CMD_IsDevPresent, false);
}

} // namespace kq::kqkapi
