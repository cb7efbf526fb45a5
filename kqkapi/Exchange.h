// The request/response exchange with the token service and the handle
// checks every call makes before it sends anything.
#pragma once

#include "kqkapi/ClientToken.h"
#include "kqkapi/Context.h"
#include "tokenservice/KQKProtocol.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class CSocketCtrl;

namespace kq::kqkapi {

/// 0 and all ones are never handles.
bool isBadHandle(unsigned long handle);

/// Null and all ones are never output pointers.
template <typename T>
bool isBadPointer(T* pointer)
{
    return pointer == nullptr || reinterpret_cast<uintptr_t>(pointer) == ~0UL;
}

/// A u32 of a reply, in host byte order.
uint32_t readU32(const uint8_t* at);

/**
 * One request and its response, allocated for the call. The data parts
 * (they may carry PINs or card data) are wiped when the call is done.
 */
class Exchange
{
public:
    Exchange(uint32_t type, uint32_t tokenId);
    ~Exchange();

    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    /// Whether @p len more data bytes fit the request.
    bool fits(size_t len) const { return len <= KQK_MAX_DATA_LEN - m_request->dwDataLen; }

    /// Appends to the request's data; the caller has checked fits().
    void put(const void* data, size_t len);
    void putU32(uint32_t value) { put(&value, sizeof value); }
    /// The text and its NUL.
    void putText(const char* text);

    /// Through a context (under its lock).
    unsigned long run(CContext& context);
    /// Straight over a socket of the caller's own.
    unsigned long run(CSocketCtrl& socket);

    uint32_t replyLen() const { return m_response->dwDataLen; }
    const uint8_t* reply() const { return m_response->byData; }

private:
    std::unique_ptr<COMMMESSAGE> m_request;
    std::unique_ptr<COMMMESSAGE> m_response;
};

/// The live context of @p hContext. @retval 0x80000108 bad handle.
/// @retval 0x80000405 not a live context.
unsigned long lookUpContext(unsigned long hContext, std::shared_ptr<CContext>& context);

/// The live token of @p hToken whose context is still registered.
unsigned long lookUpToken(unsigned long hToken, std::shared_ptr<CToken>& token);

/// One exchange about the token's key, through its context if that is still live.
unsigned long tokenRequest(const CToken& token, Exchange& exchange);

/// Repeats the exchange every 100 ms while the key is in another
/// connection's exclusive use, up to the token's wait time-out (0: for
/// ever). The first attempt is always made.
unsigned long withBusyRetry(const CToken& token, Exchange& exchange);

/// A request of @p type about the token's key, without data.
unsigned long simpleTokenRequest(unsigned long hToken, uint32_t type, bool busyRetry);

} // namespace kq::kqkapi
