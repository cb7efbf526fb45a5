// What the request handlers of CKQKServer share: reading the fields of a
// request's data and running an operation on the key a request names.
// Included by the handler files only.
#pragma once

#include "tokenservice/KQKServer.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace tokenservice {

/// The u32 at @p offset (host byte order); the route's minimum length
/// guarantees it is inside the data.
inline uint32_t readU32(const COMMMESSAGE* msg, uint32_t offset)
{
    uint32_t value;
    std::memcpy(&value, msg->byData + offset, sizeof value);
    return value;
}

inline void writeU32(COMMMESSAGE* msg, uint32_t offset, uint32_t value)
{
    std::memcpy(msg->byData + offset, &value, sizeof value);
}

/// The NUL-terminated owner name that starts at @p offset; false when the
/// data holds no NUL from there on (never read past dwDataLen).
inline bool readOwner(const COMMMESSAGE* msg, uint32_t offset, std::string& owner)
{
    if (offset >= msg->dwDataLen)
        return false;
    const auto* start = msg->byData + offset;
    const auto* nul = static_cast<const uint8_t*>(std::memchr(start, 0, msg->dwDataLen - offset));
    if (nul == nullptr)
        return false;
    owner.assign(reinterpret_cast<const char*>(start), static_cast<size_t>(nul - start));
    return true;
}

} // namespace tokenservice

template <typename Operation>
void CKQKServer::OnToken(const COMMMESSAGE* request, COMMMESSAGE* response, Operation operation)
{
    // The list lock is held for the lookup only; the reference keeps the key
    // alive, and its own lock keeps other requests to it out until the
    // operation is done. Requests to other keys go on meanwhile.
    const CTokenManager::TokenRef token = m_tokenManager.getTokenByID(request->dwTokenID);
    if (!token) {
        response->dwCode = KQK_ERR_INVALID_TOKEN;
        return;
    }
    {
        CAutoCriticalSection guard(token->RequestLock());
        // Removed while this request waited for it.
        if (token->IsRemoved()) {
            response->dwCode = KQK_ERR_INVALID_TOKEN;
            return;
        }
        response->dwCode = static_cast<uint32_t>(operation(*token));
    }
    if (token->IsStale())
        m_tokenManager.WakeDeviceEvents();
}
