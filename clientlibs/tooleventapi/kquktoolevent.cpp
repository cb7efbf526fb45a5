// The tool-event client's exports, each in the export frame. The data they
// share is declared, with its type, by kquktoolevent.h.
#include "clientlibs/tooleventapi/kquktoolevent.h"

#include "clientlibs/tooleventapi/socket_ctrl.h"
#include "common/ExportFrame.h"
#include "common/ExportList.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace {

constexpr const char kToolSocketName[] = "KQUSBKEYTOOL_KMPV";
// Returned for an event lost on this side: refused payload, no connection, failed exchange or
// exception. It differs from the two answers the protocol defines (0 and 2), so a caller can tell
// a lost event from one the server answered.
constexpr unsigned long kDropped = 1;

/// Runs an export's body: an exception drops the event.
template <typename Body>
unsigned long framed(Body&& body) noexcept
{
    return kq::exportCall(kDropped, std::forward<Body>(body));
}

// Backing memory for the request and answer records, reached through m_reqPack and m_respPack.
// Each event overwrites both, so nothing in them outlives the next call.
alignas(8) unsigned char g_reqStorage[sizeof(COMMREQPACK)];
alignas(8) unsigned char g_respStorage[sizeof(COMMRESPPACK)];

CSocketCtrl SockCtrl;

// Reads until *got reaches want, counting bytes that are already in buf. Each read asks only for
// the missing bytes, so nothing past want is taken. On failure *got still tells how much arrived,
// which the callers print.
bool recvAtLeast(unsigned char* buf, int want, int* got)
{
    while (*got < want) {
        const int n = SockCtrl.RecvBuff(buf + *got, want - *got);
        if (n < 1)
            return false;
        *got += n;
    }
    return true;
}

/// Sends the request in m_reqPack and reads one whole answer into m_respPack.
bool CommWithServer()
{
    // Only the used part of the record travels: a 2-byte payload gives 10 + 2 = 12 bytes, not the
    // full 10250.
    const int reqLen = static_cast<int>(TOOLEVENT_REQ_HEADER + m_reqPack->datalen);
    const int sent = SockCtrl.SendBuff(m_reqPack, reqLen);
    if (sent != reqLen) {
        std::printf("SockCtrl.SendBuff return %d\n", sent);
        return false;
    }
    auto* resp = reinterpret_cast<unsigned char*>(m_respPack);
    int got = 0;
    if (!recvAtLeast(resp, static_cast<int>(TOOLEVENT_RESP_HEADER), &got)) {
        std::printf("SockCtrl.RecvBuff return too short datas %d\n", got);
        return false;
    }
    // len is a 16-bit value from the peer and can reach 65535, while the data area holds 10240
    // bytes. The test must come before the second read, which would otherwise run past the buffer.
    if (m_respPack->len > TOOLEVENT_MAX_DATA) {
        std::printf("SockCtrl.RecvBuff get nomatch datalen%d\n", got);
        return false;
    }
    // The count goes on from the 6 header bytes. With len 20 the target is 26, so 20 more bytes
    // are read; with len 0 the target is already met and no read takes place.
    if (!recvAtLeast(resp, static_cast<int>(TOOLEVENT_RESP_HEADER + m_respPack->len), &got)) {
        std::printf("SockCtrl.RecvBuff get nomatch datalen%d\n", got);
        return false;
    }
    return true;
}

/// A piece of an event's payload.
struct Part {
    const void* data;
    size_t len;
};

/// One event: connect, send the header and the payload pieces, read the answer, close.
unsigned long sendEvent(unsigned long slotId, ToolEvent event, std::initializer_list<Part> parts)
{
    size_t total = 0;
    for (const Part& p : parts)
        total += p.len;
    // Refused before anything is sent: the payload must fit the data area.
    if (total > TOOLEVENT_MAX_DATA) {
        std::printf("event %u payload of %zu bytes too long, dropped\n",
                    static_cast<unsigned>(event), total);
        return kDropped;
    }
    if (!SockCtrl.LinkTo(kToolSocketName)) {
        std::printf("SockCtrl.LinkTo %s failed\n", kToolSocketName);
        return kDropped;
    }
    // Clearing the header is enough: payload bytes left from an earlier event lie beyond datalen
    // or are overwritten, and CommWithServer sends nothing past datalen.
    std::memset(m_reqPack, 0, TOOLEVENT_REQ_HEADER);
    m_reqPack->slotID = static_cast<uint32_t>(slotId);
    m_reqPack->event = event;
    m_reqPack->datalen = static_cast<uint16_t>(total);
    size_t pos = 0;
    for (const Part& p : parts) {
        // An empty piece may carry a null pointer, as a missing label does, and memcpy must not be
        // given one even for zero bytes.
        if (p.len != 0)
            std::memcpy(m_reqPack->data + pos, p.data, p.len);
        pos += p.len;
    }
    if (!CommWithServer()) {
        std::printf("CommWithServer failed\n");
        // The protocol allows one exchange per connection, so the socket is closed on failure as
        // well as on success.
        SockCtrl.CloseSocket();
        return kDropped;
    }
    const unsigned long resp = m_respPack->resp;
    if (resp != 0)
        std::printf("m_respPack->resp = %lu\n", resp);
    SockCtrl.CloseSocket();
    return resp;
}

// Stores the low 32 bits in the caller's variable and returns a piece pointing at it. That
// variable must live until sendEvent has copied the payload, which is why the exports keep it in
// the lambda's scope.
Part u32Part(uint32_t* storage, unsigned long value)
{
    *storage = static_cast<uint32_t>(value);
    return Part{storage, sizeof *storage};
}

size_t labelLength(const char* label)
{
    return label ? std::strlen(label) : 0;
}

} // namespace

COMMREQPACK* m_reqPack = reinterpret_cast<COMMREQPACK*>(g_reqStorage);
COMMRESPPACK* m_respPack = reinterpret_cast<COMMRESPPACK*>(g_respStorage);

extern "C" {

unsigned long KQUKTOOL_Device_Inited(unsigned long slotId, char* label,
                                     unsigned char userPinRetries, unsigned char adminPinRetries)
{
    // The two retry counters come first at fixed positions; the label fills the rest without a
    // terminating zero. A 5-character label makes datalen 7, from which the receiver can derive
    // the label's length.
    return framed([&] {
        const unsigned char retries[2] = {userPinRetries, adminPinRetries};
        return sendEvent(slotId, DEVICE_INITED,
                         {Part{retries, sizeof retries}, Part{label, labelLength(label)}});
    });
}

unsigned long KQUKTOOL_Device_Label_Changed(unsigned long slotId, char* label)
{
    return framed(
        [&] { return sendEvent(slotId, DEVICE_LABEL_CHANGED, {Part{label, labelLength(label)}}); });
}

unsigned long KQUKTOOL_Cert_Updated(unsigned long slotId, unsigned char priKeyId,
                                    unsigned long containerId, unsigned long containerType,
                                    unsigned char* cert, unsigned long certLen)
{
    return framed([&] {
        // A null certificate is accepted only with length 0; the payload then holds just the 9
        // bytes in front of it.
        if (cert == nullptr && certLen != 0) {
            std::printf("KQUKTOOL_Cert_Updated without certificate, dropped\n");
            return kDropped;
        }
        uint32_t id;
        uint32_t type;
        // Payload order is container id (4 bytes), container type (4), private key id (1), then
        // the certificate. A 1000-byte certificate gives datalen 1009.
        return sendEvent(slotId, CERT_UPDATED,
                         {u32Part(&id, containerId), u32Part(&type, containerType),
                          Part{&priKeyId, 1}, Part{cert, certLen}});
    });
}

unsigned long KQUKTOOL_Cert_Removed(unsigned long slotId, unsigned long containerId,
                                    unsigned long containerType)
{
    return framed([&] {
        uint32_t id;
        uint32_t type;
        return sendEvent(slotId, CERT_REMOVED,
                         {u32Part(&id, containerId), u32Part(&type, containerType)});
    });
}

unsigned long KQUKTOOL_Cert_Removed_By_PriKeyID(unsigned long slotId, unsigned char priKeyId)
{
    return framed(
        [&] { return sendEvent(slotId, CERT_REMOVED_BY_PRIKEYID, {Part{&priKeyId, 1}}); });
}

unsigned long KQUKTOOL_Device_PINInfo_Changed(unsigned long slotId, unsigned char pinType,
                                              unsigned char retriesLeft)
{
    return framed([&] {
        const unsigned char info[2] = {pinType, retriesLeft};
        return sendEvent(slotId, DEVICE_PININFO_CHANGED, {Part{info, sizeof info}});
    });
}

} // extern "C"

// Every function definition has the type its list entry gives (the data
// definitions are checked by their declarations in kquktoolevent.h).
#define KQ_FUNCTION KQ_CHECK_EXPORT
#include "clientlibs/tooleventapi/kquktoolevent.def"
