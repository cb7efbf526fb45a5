// The dispatcher: one route per message type, with the data lengths the type
// accepts, to its HF_ handler (ContextHandlers.cpp, PINCacheHandlers.cpp).
#include "tokenservice/KQKServer.h"

namespace {

constexpr uint32_t kMaxFilterLen = 260;
constexpr uint32_t kMaxCommandLen = 8192;
// One less than the 10240 data bytes a message can hold.
constexpr uint32_t kMaxPinCacheRequest = 10239;
constexpr uint32_t kAnyLen = KQK_MAX_DATA_LEN;

using Handler = void (CKQKServer::*)(const COMMMESSAGE*, COMMMESSAGE*, const ClientConnection&);

/// Data lengths each type accepts; anything else is answered KQK_ERR_BAD_REQUEST_DATA.
struct Route
{
    uint32_t type;
    // Both bounds are inclusive; equal bounds demand an exact length, as 4 and 4 do for
    // CMD_SetCurrentADF.
    uint32_t minLen;
    uint32_t maxLen;
    Handler handler;
};

// Expands to 0 +1 +1 and so on, one +1 per row of KQK_MESSAGE_TYPES, which gives 19 at present.
#define KQK_COUNT_TYPE(name, code, trace) +1
constexpr size_t kMessageTypeCount = 0 KQK_MESSAGE_TYPES(KQK_COUNT_TYPE);
#undef KQK_COUNT_TYPE

// MessageHandle checks these lengths before the handler runs, so a handler reached through it can
// count on its minimum being there. Lowering a minimum therefore means revisiting the handler.
const Route kRoutes[] = {
    {CMD_EstablishContext, 0, kAnyLen, &CKQKServer::HF_EstablishContext},
    {CMD_ReleaseContext, 0, 0, &CKQKServer::HF_ReleaseContext},
    {CMD_GetDevList, 0, kMaxFilterLen, &CKQKServer::HF_GetDevList},
    {CMD_Connect, 0, 0, &CKQKServer::HF_Connect},
    {CMD_Disconnect, 0, 0, &CKQKServer::HF_Disconnect},
    {CMD_BeginTransaction, 0, 0, &CKQKServer::HF_BeginTransaction},
    {CMD_EndTransaction, 0, 0, &CKQKServer::HF_EndTransaction},
    {CMD_TransmitAPDU, 1, kMaxCommandLen, &CKQKServer::HF_TransmitAPDU},
    {CMD_IsDevPresent, 0, 0, &CKQKServer::HF_IsDevPresent},
    {CMD_GetDevDescription, 0, 0, &CKQKServer::HF_GetDevDescription},
    {CMD_GetPINCache, 5, kMaxPinCacheRequest, &CKQKServer::HF_GetPINCache},
    {CMD_SetPINCache, 9, kMaxPinCacheRequest, &CKQKServer::HF_SetPINCache},
    {CMD_SetCurrentADF, 4, 4, &CKQKServer::HF_SetCurrentADF},
    {CMD_ClearADFPinCache, 9, kMaxPinCacheRequest, &CKQKServer::HF_ClearADFPinCache},
    {CMD_GetCurrentADF, 0, kAnyLen, &CKQKServer::HF_GetCurrentADF},
    {CMD_ClearGlobalPINCache, 0, kAnyLen, &CKQKServer::HF_ClearGlobalPINCache},
    {CMD_EnableTradeSignPINCounter, 1, 1, &CKQKServer::HF_EnableTradeSignPINCounter},
    {CMD_GetTradeSignPINCount, 0, 0, &CKQKServer::HF_GetTradeSignPINCount},
    {CMD_IncrementTradeSignPINCount, 0, 0, &CKQKServer::HF_IncrementTradeSignPINCount},
};
// Stops the build when a message type is added without a route. It compares counts only, so a type
// entered twice could hide a missing one.
static_assert(sizeof kRoutes / sizeof kRoutes[0] == kMessageTypeCount, "one route per message type");

// Scans the table in order and returns null for a type without a route.
const Route* findRoute(uint32_t type)
{
    for (const Route& route : kRoutes)
        if (route.type == type)
            return &route;
    return nullptr;
}

} // namespace

void CKQKServer::MessageHandle(const COMMMESSAGE* request, COMMMESSAGE* response,
                               const ClientConnection& client)
{
    // Success with no data is the default, so a handler need change only what differs.
    response->dwCode = KQK_OK;
    response->dwTokenID = request->dwTokenID;
    response->dwDataLen = 0;

    const Route* route = findRoute(request->dwCode);
    if (route == nullptr) {
        response->dwCode = KQK_ERR_UNKNOWN_MESSAGE;
        return;
    }
    // An empty CMD_TransmitAPDU has length 0, below its minimum of 1, and is refused here; Serve
    // then sends the reply and closes the connection.
    if (request->dwDataLen < route->minLen || request->dwDataLen > route->maxLen) {
        response->dwCode = KQK_ERR_BAD_REQUEST_DATA;
        return;
    }
    (this->*route->handler)(request, response, client);
}
