/*
 * Pairs a request buffer with a response buffer and runs them over a context or a bare socket. A
 * handle is first resolved by lookUpContext or lookUpToken, then an Exchange is filled and run.
 * Token requests pass through tokenRequest, which checks the token's context anew each time;
 * withBusyRetry repeats it, and simpleTokenRequest bundles these steps for requests without data.
 */
#include "kqkapi/Exchange.h"

#include "kqkapi/HandleManager.h"
#include "tokenservice/KQKMessage.h"
#include "tokenservice/KQKUtil.h"
#include "tokenservice/socket_ctrl.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace kq::kqkapi {

namespace {

constexpr auto kBusyRetryPause = std::chrono::milliseconds(100);

/// The token's context, when it is still registered.
unsigned long liveContextOf(const CToken& token, std::shared_ptr<CContext>& context)
{
    // The shared pointer keeps the context alive during the call. That alone does not prove it
    // usable: another holder may keep a released context alive, hence the check for registration.
    context = token.context();
    if (!context || !HandleManager.isContextHandleValid(HandleOf(context)))
        return KQK_ERR_INVALID_HANDLE;
    return KQK_OK;
}

} // namespace

bool isBadHandle(unsigned long handle)
{
    return handle == 0 || handle == ~0UL;
}

uint32_t readU32(const uint8_t* at)
{
    uint32_t value;
    // Copying avoids an unaligned read; the bytes are taken in host order.
    std::memcpy(&value, at, sizeof value);
    return value;
}

Exchange::Exchange(uint32_t type, uint32_t tokenId)
    : m_request(new COMMMESSAGE), m_response(new COMMMESSAGE)
{
    m_request->dwCode = type;
    m_request->dwTokenID = tokenId;
    m_request->dwDataLen = 0;
    m_response->dwCode = 0;
    m_response->dwTokenID = 0;
    m_response->dwDataLen = 0;
}

Exchange::~Exchange()
{
    // Both buffers may hold PINs or APDU data, and explicit_bzero is not optimised away. The
    // minimum keeps the wipe inside byData whatever length a response header carried.
    for (COMMMESSAGE* msg : {m_request.get(), m_response.get()})
        explicit_bzero(msg->byData, std::min(msg->dwDataLen, KQK_MAX_DATA_LEN));
}

// Appends to the data already there. Zero length returns early, so data may then be null, as with
// getDevList's missing filter. The caller must keep the total within KQK_MAX_DATA_LEN.
void Exchange::put(const void* data, size_t len)
{
    if (len == 0)
        return;
    std::memcpy(m_request->byData + m_request->dwDataLen, data, len);
    m_request->dwDataLen += static_cast<uint32_t>(len);
}

void Exchange::putText(const char* text)
{
    // The terminator is sent too, which separates consecutive texts.
    put(text, std::strlen(text) + 1);
}

unsigned long Exchange::run(CContext& context)
{
    return context.CommMessage(m_request.get(), m_response.get());
}

unsigned long Exchange::run(CSocketCtrl& socket)
{
    if (!SendCommMessage(&socket, m_request.get()) || !RecvCommMessage(&socket, m_response.get()))
        return KQK_ERR_COMMUNICATION;
    return m_response->dwCode;
}

unsigned long lookUpContext(unsigned long hContext, std::shared_ptr<CContext>& context)
{
    if (isBadHandle(hContext))
        return KQK_ERR_BAD_ARGUMENT;
    context = HandleManager.getContext(hContext);
    return context ? KQK_OK : KQK_ERR_INVALID_HANDLE;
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

unsigned long tokenRequest(const CToken& token, Exchange& exchange)
{
    std::shared_ptr<CContext> context;
    const unsigned long rc = liveContextOf(token, context);
    return rc != KQK_OK ? rc : exchange.run(*context);
}

// Sends the same request again until the answer is other than busy or the wait time is over; 0
// waits without limit. With 250 ms and quick answers, tries start at about 0, 100 and 200 ms, then
// busy is returned. A context released meanwhile ends the loop, because tokenRequest reports an
// invalid handle.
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

unsigned long simpleTokenRequest(unsigned long hToken, uint32_t type, bool busyRetry)
{
    std::shared_ptr<CToken> token;
    const unsigned long rc = lookUpToken(hToken, token);
    if (rc != KQK_OK)
        return rc;
    Exchange exchange(type, static_cast<uint32_t>(token->tokenId()));
    return busyRetry ? withBusyRetry(*token, exchange) : tokenRequest(*token, exchange);
}

} // namespace kq::kqkapi
