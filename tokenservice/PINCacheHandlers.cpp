// Request handlers of the PIN cache (values, current ADF, global clear) and
// of the trade-sign PIN counter.
#include "tokenservice/HandlerSupport.h"

#include <cstdio>
#include <cstring>
#include <string>

using tokenservice::readOwner;
using tokenservice::readU32;
using tokenservice::writeU32;

namespace {

/**
 * A PIN-cache request names the asking process in one of the two forms the
 * client library sends: its own process id with no owner (the per-process
 * cache), or process id 0 with its effective user id as "%08X" (the per-user
 * cache). Anything else would let one local user read or plant another's PIN.
 */
bool pinCacheAccessAllowed(uint32_t procId, const std::string& owner, const ClientConnection& client)
{
    // Without credentials for the connection nothing in the request can be checked against the
    // process behind it, so either form is refused.
    if (!client.credentialsKnown)
        return false;
    // Process id 0 is refused here because it stands for the per-user registration, which must
    // come with a user name. For a client with pid 4321, 4321 with no owner passes, while 0 or
    // 4322 with no owner fails.
    if (owner.empty())
        return procId != 0 && procId == static_cast<uint32_t>(client.pid);
    char userName[16];
    // Eight hex digits and the terminator take 9 of the 16 bytes. User id 1000 gives "000003E8";
    // the comparison is exact, so lower-case digits or missing zeros do not match.
    std::snprintf(userName, sizeof userName, "%08X", static_cast<unsigned>(client.uid));
    return procId == 0 && owner == userName;
}

} // namespace

void CKQKServer::HF_GetPINCache(const COMMMESSAGE* request, COMMMESSAGE* response,
                                const ClientConnection& client)
{
    const uint32_t procId = readU32(request, 0);
    std::string owner;
    if (!readOwner(request, 4, owner)) {
        response->dwCode = KQK_ERR_BAD_REQUEST_DATA;
        return;
    }
    OnToken(request, response, [&](CToken& token) -> unsigned long {
        // A refused identity gets the same code that Get returns for a missing value, so the asker
        // cannot tell whether a value exists.
        if (!pinCacheAccessAllowed(procId, owner, client))
            return KQK_ERR_NOT_INITIALIZED;
        uint32_t len = 0;
        // Get writes straight into the response, so byData must have room for
        // KQK_PINCACHE_MAX_VALUE bytes. The length goes through a local and reaches the response
        // only on success.
        const unsigned long rv = token.PINCache().Get(owner, procId, client.uid, response->byData, &len);
        if (rv == KQK_OK)
            response->dwDataLen = len;
        return rv;
    });
}

void CKQKServer::HF_SetPINCache(const COMMMESSAGE* request, COMMMESSAGE* response,
                                const ClientConnection& client)
{
    const uint32_t procId = readU32(request, 0);
    const uint32_t lifetime = readU32(request, 4);
    std::string owner;
    if (!readOwner(request, 8, owner)) {
        response->dwCode = KQK_ERR_BAD_REQUEST_DATA;
        return;
    }
    // The value starts after two 4-byte numbers, the owner and its terminator, and runs to the end
    // of the data. With owner "000003E8" the offset is 8 + 8 + 1 = 17, so 23 bytes of data leave a
    // 6-byte value. The subtraction relies on readOwner having accepted an owner that ends inside
    // the data. A length of 0 makes Set unregister the process.
    const uint32_t valueOffset = 8 + static_cast<uint32_t>(owner.size()) + 1;
    const uint8_t* value = request->byData + valueOffset;
    const uint32_t valueLen = request->dwDataLen - valueOffset;
    OnToken(request, response, [&](CToken& token) -> unsigned long {
        if (!pinCacheAccessAllowed(procId, owner, client))
            return KQK_ERR_NOT_INITIALIZED;
        return token.PINCache().Set(owner, procId, client.uid, value, valueLen, lifetime);
    });
}

void CKQKServer::HF_SetCurrentADF(const COMMMESSAGE* request, COMMMESSAGE* response,
                                  const ClientConnection&)
{
    const uint32_t adf = readU32(request, 0);
    OnToken(request, response, [&](CToken& token) { return token.PINCache().SetCurrentADF(adf); });
}

void CKQKServer::HF_ClearADFPinCache(const COMMMESSAGE* request, COMMMESSAGE* response,
                                     const ClientConnection&)
{
    const uint32_t adf = readU32(request, 0);
    const uint32_t procId = readU32(request, 4);
    // The owner can be empty because the cache ignores it and the process id when clearing. ADF 0
    // empties the whole cache instead of one value.
    OnToken(request, response,
            [&](CToken& token) { return token.PINCache().ClearADFPinCahce(adf, procId, std::string()); });
}

void CKQKServer::HF_GetCurrentADF(const COMMMESSAGE* request, COMMMESSAGE* response,
                                  const ClientConnection&)
{
    OnToken(request, response, [&](CToken& token) {
        uint64_t adf = 0;
        token.PINCache().GetCurrentADF(&adf);
        // The cache keeps 64 bits but the protocol carries 32; nothing is lost for an ADF set
        // through HF_SetCurrentADF, which reads 32 bits as well.
        writeU32(response, 0, static_cast<uint32_t>(adf));
        response->dwDataLen = 4;
        return KQK_OK;
    });
}

void CKQKServer::HF_ClearGlobalPINCache(const COMMMESSAGE*, COMMMESSAGE* response,
                                        const ClientConnection&)
{
    // Drops the caches saved from removed keys that wait for their key to return. The caches of
    // keys still listed stay as they are.
    m_tokenManager.ClearGlobalPINCache();
    response->dwCode = KQK_OK;
}

void CKQKServer::HF_EnableTradeSignPINCounter(const COMMMESSAGE* request, COMMMESSAGE* response,
                                              const ClientConnection&)
{
    const bool on = request->byData[0] != 0;
    OnToken(request, response, [&](CToken& token) {
        // Switching on a counter that is already on also sets its count back to 0.
        token.EnableTradeSignPINCounter(on);
        return KQK_OK;
    });
}

void CKQKServer::HF_GetTradeSignPINCount(const COMMMESSAGE* request, COMMMESSAGE* response,
                                         const ClientConnection&)
{
    OnToken(request, response, [&](CToken& token) {
        uint8_t on = 0;
        uint64_t count = 0;
        token.GetTradeSignPINCount(&on, &count);
        response->byData[0] = on;
        // The count follows the flag byte at offset 1, which is not aligned for a 64-bit store,
        // hence the memcpy. The answer is 1 + 8 = 9 bytes, with the count in host byte order.
        std::memcpy(response->byData + 1, &count, sizeof count);
        response->dwDataLen = 1 + sizeof count;
        return KQK_OK;
    });
}

void CKQKServer::HF_IncrementTradeSignPINCount(const COMMMESSAGE* request, COMMMESSAGE* response,
                                               const ClientConnection&)
{
    OnToken(request, response, [&](CToken& token) {
        uint64_t count = 0;
        const unsigned long rv = token.IncrementTradeSignPINCount(&count);
        // The count is sent even when the step was refused, so the client still learns where the
        // counter stands.
        std::memcpy(response->byData, &count, sizeof count);
        response->dwDataLen = sizeof count;
        return rv;
    });
}
