// Request handlers of the context and the key's use: context, device list,
// connect, exclusive use (transactions), card exchange, presence and name.
#include "tokenservice/HandlerSupport.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using tokenservice::writeU32;

namespace {

// Bounds the reply as well as the local array: 128 ids of 4 bytes take 512 bytes.
constexpr uint32_t kMaxDevListIds = 128;

/// Each "," ends an item.
std::vector<std::string> filterItems(std::string text)
{
    // The added comma closes the last item, so the loop needs no special case after it. "a:1,b:2"
    // gives "a:1" and "b:2"; "a:1," gives "a:1" and an empty item, which HF_GetDevList refuses for
    // its missing colon.
    text += ',';
    std::vector<std::string> items;
    size_t start = 0;
    for (size_t comma = text.find(','); comma != std::string::npos; comma = text.find(',', start)) {
        items.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

} // namespace

void CKQKServer::HF_EstablishContext(const COMMMESSAGE* request, COMMMESSAGE* response,
                                     const ClientConnection&)
{
    // The token id field carries the client's magic number here, as no key is named yet.
    response->dwCode = request->dwTokenID == KQK_CLIENT_MAGIC ? KQK_OK : KQK_ERR_BAD_REQUEST_DATA;
}

void CKQKServer::HF_ReleaseContext(const COMMMESSAGE*, COMMMESSAGE* response, const ClientConnection&)
{
    // HF_EstablishContext records nothing, so there is nothing to undo.
    response->dwCode = KQK_OK;
}

void CKQKServer::HF_GetDevList(const COMMMESSAGE* request, COMMMESSAGE* response,
                               const ClientConnection&)
{
    uint64_t ids[kMaxDevListIds];
    uint32_t count = 0;
    if (request->dwDataLen == 0) {
        // The room is passed in bytes, while the result counts ids.
        count = m_tokenManager.getTokenList("", ids, sizeof ids);
    } else {
        const auto* text = reinterpret_cast<const char*>(request->byData);
        // The text ends at its first NUL or at dwDataLen, so a client need not send a terminator.
        const std::vector<std::string> items = filterItems(std::string(text, strnlen(text, request->dwDataLen)));
        for (const std::string& item : items) {
            // All items are checked before the first lookup, so one bad item refuses the whole
            // request.
            if (item.find(':') == std::string::npos) {
                response->dwCode = KQK_ERR_BAD_REQUEST_DATA;
                return;
            }
        }
        // The label before the ":" is not used; each item's matches follow
        // the previous ones, up to the room of the reply.
        for (const std::string& item : items) {
            const std::string part = item.substr(item.find(':') + 1);
            // If the first item matched 3 keys, the next one writes from ids[3] with room for 125
            // ids, 1000 bytes. Nothing here removes duplicates, so an id returned for two items is
            // listed twice.
            count += m_tokenManager.getTokenList(part.c_str(), ids + count,
                                                 (kMaxDevListIds - count) * sizeof ids[0]);
        }
    }
    if (count == 0) {
        response->dwCode = KQK_ERR_NO_TOKEN;
        return;
    }
    // The ids are held in 64 bits but the reply carries their low 32 bits, so 3 keys make 12 bytes
    // of data.
    for (uint32_t i = 0; i < count; ++i)
        writeU32(response, 4 * i, static_cast<uint32_t>(ids[i]));
    response->dwDataLen = 4 * count;
    response->dwCode = KQK_OK;
}

void CKQKServer::HF_Connect(const COMMMESSAGE* request, COMMMESSAGE* response,
                            const ClientConnection& client)
{
    // OnToken finds the key, holds its request lock around this operation and stores the returned
    // value in dwCode. An unknown or removed key is answered there and the operation does not run.
    OnToken(request, response, [&](CToken& token) {
        token.ClientConnect(client.id);
        return KQK_OK;
    });
}

void CKQKServer::HF_Disconnect(const COMMMESSAGE* request, COMMMESSAGE* response,
                               const ClientConnection& client)
{
    OnToken(request, response, [&](CToken& token) {
        // Both steps run under the key's request lock, so no other request that goes through
        // OnToken can use the key between them.
        token.ReleaseOwnership(client.id);
        token.ClientDisconnect(client.id, false);
        return KQK_OK;
    });
}

void CKQKServer::HF_BeginTransaction(const COMMMESSAGE* request, COMMMESSAGE* response,
                                     const ClientConnection& client)
{
    OnToken(request, response, [&](CToken& token) { return token.BeginTransaction(client.id); });
}

void CKQKServer::HF_EndTransaction(const COMMMESSAGE* request, COMMMESSAGE* response,
                                   const ClientConnection& client)
{
    OnToken(request, response,
            [&](CToken& token) { return token.EndTransaction(client.id, false); });
}

void CKQKServer::HF_TransmitAPDU(const COMMMESSAGE* request, COMMMESSAGE* response,
                                 const ClientConnection& client)
{
    OnToken(request, response, [&](CToken& token) {
        uint32_t answerLen = 0;
        // The answer is written straight into the response, but its length is set on success
        // alone, so a failed exchange does not announce data.
        const unsigned long rv = token.TransmitAPDU(client.id, request->byData, request->dwDataLen,
                                                    response->byData, &answerLen);
        if (rv == KQK_OK)
            response->dwDataLen = answerLen;
        return rv;
    });
}

void CKQKServer::HF_IsDevPresent(const COMMMESSAGE* request, COMMMESSAGE* response,
                                 const ClientConnection&)
{
    // A lookup without OnToken: it does not take the key's request lock and so need not wait for
    // an operation running on that key.
    response->dwCode = m_tokenManager.getTokenByID(request->dwTokenID) ? KQK_OK : KQK_ERR_INVALID_TOKEN;
}

void CKQKServer::HF_GetDevDescription(const COMMMESSAGE* request, COMMMESSAGE* response,
                                      const ClientConnection&)
{
    OnToken(request, response, [&](CToken& token) {
        const std::string& name = token.getTokenDescription();
        // A longer name is cut to the room of the reply. No NUL is sent; dwDataLen gives the
        // length.
        const uint32_t len = static_cast<uint32_t>(std::min<size_t>(name.size(), KQK_MAX_DATA_LEN));
        std::memcpy(response->byData, name.data(), len);
        response->dwDataLen = len;
        return KQK_OK;
    });
}
