// The token service protocol: the message record and the message types.
// Shared word for word by the daemon and its client library; the result codes
// a response carries are listed in KQKResult.h.
#pragma once

#include "tokenservice/KQKResult.h"

#include <cstddef>
#include <cstdint>

#ifndef KQ_CLIENT_MAGIC
#error "KQ_CLIENT_MAGIC must come from the build (it marks a client of this protocol)"
#endif

/// Largest data part of a message.
constexpr uint32_t KQK_MAX_DATA_LEN = 10240;
/// The three u32 in front of the data.
constexpr uint32_t KQK_HEADER_LEN = 12;
/// Largest message on the socket; every reader and writer keeps a buffer this big.
constexpr uint32_t KQK_MAX_MESSAGE_LEN = KQK_HEADER_LEN + KQK_MAX_DATA_LEN;

/// The value a client puts in dwTokenID of CMD_EstablishContext.
constexpr uint32_t KQK_CLIENT_MAGIC = static_cast<uint32_t>(KQ_CLIENT_MAGIC);

/**
 * @brief One request or response.
 *
 * On the socket: the 12-byte header in host byte order followed by exactly
 * dwDataLen data bytes; no padding, no terminator.
 */
struct COMMMESSAGE
{
    uint32_t dwCode;     ///< request: message type; response: result code
    uint32_t dwTokenID;  ///< request: the key it is about (or the client magic); response: echoed
    uint32_t dwDataLen;  ///< number of data bytes, 0 to KQK_MAX_DATA_LEN
    uint8_t byData[KQK_MAX_DATA_LEN];
};

static_assert(offsetof(COMMMESSAGE, dwCode) == 0, "wire layout");
static_assert(offsetof(COMMMESSAGE, dwTokenID) == 4, "wire layout");
static_assert(offsetof(COMMMESSAGE, dwDataLen) == 8, "wire layout");
static_assert(offsetof(COMMMESSAGE, byData) == KQK_HEADER_LEN, "wire layout");
static_assert(sizeof(COMMMESSAGE) == KQK_MAX_MESSAGE_LEN, "no padding after the data");

/**
 * The message types: X(name, code, request trace format).
 *
 * The trace format is a printf format that receives the token id; "%08x"
 * appears where the trace shows it. CMD_GetDevList (with a filter) and
 * CMD_TransmitAPDU (length and command header) are formatted by the log with
 * their further arguments.
 */
#define KQK_MESSAGE_TYPES(X)                                                    \
    X(EstablishContext, 0x8010, "EstablishContext()")                          \
    X(ReleaseContext, 0x8020, "ReleaseContext()")                              \
    X(GetDevList, 0x8030, "GetDevList()")                                      \
    X(Connect, 0x8040, "Connect(%08x)")                                        \
    X(Disconnect, 0x8050, "Disconnect(%08x)")                                  \
    X(BeginTransaction, 0x8060, "BeginTransaction(%08x)")                      \
    X(EndTransaction, 0x8070, "EndTransaction(%08x)")                          \
    X(TransmitAPDU, 0x8080, "TransmitAPDU(%08x,%03d)  -> %s")                  \
    X(IsDevPresent, 0x8090, "IsDevPresent(%08x)")                              \
    X(GetDevDescription, 0x80A0, "GetDevDescription(%08x)")                    \
    X(GetPINCache, 0x80B0, "GetPINCache(%08x)")                                \
    X(SetPINCache, 0x80C0, "SetPINCache(%08x)")                                \
    X(SetCurrentADF, 0x80D0, "Unknow Message")                                 \
    X(ClearADFPinCache, 0x80E0, "Unknow Message")                              \
    X(GetCurrentADF, 0x80F0, "Unknow Message")                                 \
    X(ClearGlobalPINCache, 0x8100, "ClearGlobalPINCache")                      \
    X(EnableTradeSignPINCounter, 0x8110, "CMD_EnableTradeSignPINCounter")      \
    X(GetTradeSignPINCount, 0x8120, "CMD_GetTradeSignPINCount")                \
    X(IncrementTradeSignPINCount, 0x8130, "CMD_IncrementTradeSignPINCount")

enum KQKMessageType : uint32_t
{
#define KQK_ENUM_ENTRY(name, code, trace) CMD_##name = code,
    KQK_MESSAGE_TYPES(KQK_ENUM_ENTRY)
#undef KQK_ENUM_ENTRY
};

/// Trace text of a request type that is not listed.
constexpr const char* KQK_UNKNOWN_MESSAGE_TEXT = "Unknow Message";
