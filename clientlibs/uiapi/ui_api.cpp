// The UI client library's exports. Each runs in the export frame and writes
// its "Enter"/"Exit" lines through a call trace.
#include "clientlibs/uiapi/ui_api.h"

#include "clientlibs/ipcsock/socket_ctrl.h"
#include "common/CallTrace.h"
#include "common/ExportFrame.h"
#include "common/ExportList.h"
#include "common/loglibfun.h"

#include <string.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

namespace {

// Pause between two requests while the server still reports UI_NOT_READY.
constexpr useconds_t kAskAgainPauseUs = 100 * 1000;
constexpr size_t kListBufferSize = 4096; // u32 type + text + zero
// A waiting-dialog request puts a 4-byte type in front of the caller's data, so that much less of
// the data area is left.
constexpr size_t kWaitingDataMax = UI_MAX_DATA - 4;

// One connection and one pair of buffers per process (see kquiapi.def).
CSocketCtrl SockCtrl;
// Both records are sent and received as raw bytes. m_ReqPack keeps its content after a send, which
// AsyncRequest relies on to repeat it; m_RespPack is overwritten by each answer.
UIPACK m_ReqPack;
UIPACK m_RespPack;
// Set while the answer buffer may hold PIN bytes.
bool g_pinInAnswer = false;

#define UI_LOG(...) LogA("UI", 0, 0, __VA_ARGS__)

/// Runs an export's body: an exception answers @p failure.
template <typename Body>
unsigned long framed(unsigned long failure, Body&& body) noexcept
{
    return kq::exportCall(failure, std::forward<Body>(body));
}

enum class ExitStyle {
    Named, ///< UI_SUCCESS and UI_COMM_FAILED by name, others as 0x%x
    Code,  ///< every result as 0x%x
};

// Hands rc back unchanged, so an export can log its result and return it in one statement.
unsigned long logExit(kq::CallTrace& trace, unsigned long rc, ExitStyle style)
{
    if (style == ExitStyle::Named && rc == UI_SUCCESS)
        trace.exit(", return UI_SUCCESS");
    else if (style == ExitStyle::Named && rc == UI_COMM_FAILED)
        trace.exit(", return UI_COMM_FAILED");
    else
        trace.exit(", return 0x%x", static_cast<unsigned>(rc));
    return rc;
}

void wipeAnswer()
{
    // explicit_bzero is used because a plain memset may be optimised away when the compiler sees
    // no later read of the memory.
    explicit_bzero(&m_RespPack, sizeof m_RespPack);
    g_pinInAnswer = false;
}

/// Every export starts here: PIN bytes handed out by the previous call are
/// valid only until now.
void beginCall(kq::CallTrace& trace)
{
    // The flag spares calls that follow no PIN the cost of clearing the whole buffer. The wipe
    // comes before anything else in the call, so old PIN bytes are gone even if the export fails
    // early.
    if (g_pinInAnswer)
        wipeAnswer();
    trace.enter();
}

// memcpy lets p have any alignment; UI_BeginSession, for one, writes at offset 2. The bytes go out
// in host order.
void putU32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}

// The second length in a PIN record starts right after the first PIN, so its address can be
// unaligned and a direct uint32_t read would not be valid.
uint32_t getU32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

/// Places a request in m_ReqPack. The callers bound @p len beforehand.
void prepareRequest(uint32_t code, const void* data, uint32_t len)
{
    // Only len bytes of the data area are replaced. Older bytes behind them stay in the buffer but
    // are not sent, because CommWithServer goes by length.
    m_ReqPack.code = code;
    m_ReqPack.length = len;
    if (data != nullptr && len != 0)
        std::memcpy(m_ReqPack.data, data, len);
}

// Fills buf with exactly len bytes, however the stream splits them. A length of 0 succeeds without
// a read; a closed peer, an error or a time-out all give false.
bool recvExact(void* buf, uint32_t len)
{
    auto* p = static_cast<uint8_t*>(buf);
    uint32_t got = 0;
    while (got < len) {
        const int n = SockCtrl.RecvBuf(p + got, static_cast<int>(len - got));
        if (n < 1)
            return false;
        got += static_cast<uint32_t>(n);
    }
    return true;
}

/// Sends the prepared request and reads one whole answer. The header comes
/// first, so an answer announcing more than the buffer holds is refused
/// before any of its data is read, and no byte past the answer is consumed.
bool CommWithServer()
{
    // Checked before the sum is narrowed to int and before SendBuf reads the record, so the send
    // stays within m_ReqPack.
    if (m_ReqPack.length > UI_MAX_DATA)
        return false;
    const int total = static_cast<int>(UI_HEADER_SIZE + m_ReqPack.length);
    if (SockCtrl.SendBuf(&m_ReqPack, total) != total)
        return false;
    if (!recvExact(&m_RespPack, UI_HEADER_SIZE))
        return false;
    if (m_RespPack.length > UI_MAX_DATA)
        return false;
    // An answer without data has length 0 and is complete once its header has been read.
    return recvExact(m_RespPack.data, m_RespPack.length);
}

/// One exchange; UI_COMM_FAILED or the answer's result.
unsigned long exchangeOnce(uint32_t code, const void* data, uint32_t len)
{
    // Unlike AsyncRequest, this asks once and would pass UI_NOT_READY on to the caller, so it
    // suits requests that do not wait for the user.
    prepareRequest(code, data, len);
    return CommWithServer() ? m_RespPack.code : static_cast<unsigned long>(UI_COMM_FAILED);
}

/// Sends the prepared request again every 100 ms while the user has not answered.
unsigned long AsyncRequest()
{
    // The number of rounds has no limit: the calling thread stays here until the server gives
    // another result or an exchange fails. CommWithServer leaves m_ReqPack untouched, so every
    // round sends the same request.
    for (;;) {
        if (!CommWithServer())
            return UI_COMM_FAILED;
        if (m_RespPack.code != UI_NOT_READY)
            return m_RespPack.code;
        usleep(kAskAgainPauseUs);
    }
}

// For requests whose whole payload is one 32-bit value and whose answer may depend on the user.
// The local array may go out of use afterwards, because prepareRequest copies it.
unsigned long askU32(uint32_t code, uint32_t value)
{
    uint8_t data[4];
    putU32(data, value);
    prepareRequest(code, data, sizeof data);
    return AsyncRequest();
}

// Position of one PIN, counted from the start of m_RespPack.data.
struct PinSpan {
    uint32_t offset;
    uint32_t length;
};

/// Splits the PIN record of the answer; false when a length points past the data.
bool parsePinRecord(PinSpan* pin1, PinSpan* pin2)
{
    // The record is two runs of a 4-byte length and that many bytes. For a 6-byte first PIN and no
    // second, total is 14: the first length is read at 0 and its PIN starts at 4, the second
    // length is read at 10 and is 0, and pos ends at 14. Bytes after the second PIN are ignored.
    const uint32_t total = m_RespPack.length;
    uint32_t pos = 0;
    for (PinSpan* pin : {pin1, pin2}) {
        if (total - pos < 4)
            return false;
        pin->length = getU32(m_RespPack.data + pos);
        pos += 4;
        // pos never exceeds total, so the subtraction cannot wrap. Testing pos + length instead
        // could: a length of 0xFFFFFFFF would come out small and pass.
        if (pin->length > total - pos)
            return false;
        pin->offset = pos;
        pos += pin->length;
    }
    return true;
}

} // namespace

extern "C" {

// Opens the connection that the other requests use, so it has to succeed first; without a
// connection SendBuf fails and they return UI_COMM_FAILED. On every failure path after LinkTo the
// connection is closed again.
unsigned long UI_BeginSession(unsigned long keyId, unsigned short flag)
{
    return framed(UI_COMM_FAILED, [&] {
        kq::CallTrace trace("UI", "UI_BeginSession");
        beginCall(trace);
        // The directory search runs only while the name is empty; later sessions reuse the name
        // found first.
        if (g_ServerName[0] == '\0')
            genServerName();
        UI_LOG("g_ServerName = %s", g_ServerName);
        if (!SockCtrl.LinkTo(g_ServerName))
            return logExit(trace, UI_COMM_FAILED, ExitStyle::Named);

        // The socket carries PINs: talk only to a server of our own user.
        uid_t peer = 0;
        // The check stands before the first request, so a refused server receives no data. An
        // unknown peer is refused as well, and is then logged with the initial value 0.
        if (!SockCtrl.GetPeerUid(&peer) || peer != geteuid()) {
            UI_LOG("UI server is not ours (peer uid %u), refused", static_cast<unsigned>(peer));
            SockCtrl.Close();
            return logExit(trace, UI_COMM_FAILED, ExitStyle::Named);
        }
        UI_LOG("LinkTo() successed");

        // Six bytes without padding: the flag at 0 and the low 32 bits of keyId at 2. On a
        // little-endian host, flag 1 and keyId 5 give 01 00 05 00 00 00.
        uint8_t data[6];
        std::memcpy(data, &flag, 2);
        putU32(data + 2, static_cast<uint32_t>(keyId));
        prepareRequest(REQ_BeginSession, data, sizeof data);
        if (!CommWithServer()) {
            SockCtrl.Close();
            return logExit(trace, UI_COMM_FAILED, ExitStyle::Named);
        }
        UI_LOG("CommWithServer() successed");
        const unsigned long rc = m_RespPack.code;
        // Any result but success ends the attempt, UI_NOT_READY included, since this request is
        // not repeated.
        if (rc != UI_SUCCESS)
            SockCtrl.Close();
        return logExit(trace, rc, ExitStyle::Named);
    });
}

unsigned long UI_EndSession(void)
{
    // Its contract: always UI_SUCCESS.
    return framed(UI_SUCCESS, [&] {
        kq::CallTrace trace("UI", "UI_EndSession");
        beginCall(trace);
        // The result is dropped on purpose: the connection is closed next whether or not the
        // server answered.
        exchangeOnce(REQ_EndSession, nullptr, 0);
        SockCtrl.Close();
        return logExit(trace, UI_SUCCESS, ExitStyle::Named);
    });
}

unsigned long UI_PIN_Show(unsigned long pinDialogType)
{
    return framed(UI_COMM_FAILED, [&] {
        kq::CallTrace trace("UI", "UI_PIN_Show");
        beginCall(trace);
        uint8_t data[4];
        putU32(data, static_cast<uint32_t>(pinDialogType));
        return logExit(trace, exchangeOnce(REQ_PIN_Show, data, sizeof data), ExitStyle::Named);
    });
}

// Waits for the user, then hands out pointers into m_RespPack rather than copies. They last until
// the next export begins. The text is not zero-terminated here, so the caller must go by the
// lengths and must not free the pointers.
unsigned long UI_PIN_GetPIN(char** pin1, unsigned long* len1, char** pin2, unsigned long* len2)
{
    return framed(UI_COMM_FAILED, [&] {
        kq::CallTrace trace("UI", "UI_PIN_GetPIN");
        beginCall(trace);
        prepareRequest(REQ_PIN_GetPIN, nullptr, 0);
        const unsigned long rc = AsyncRequest();
        if (rc != UI_SUCCESS)
            return logExit(trace, rc, ExitStyle::Code);

        // Set before parsing, so that the next call wipes the buffer even if this one leaves
        // early.
        g_pinInAnswer = true;
        PinSpan first{};
        PinSpan second{};
        if (!parsePinRecord(&first, &second)) {
            UI_LOG("PIN record does not fit the answer, refused");
            wipeAnswer();
            return logExit(trace, UI_COMM_FAILED, ExitStyle::Code);
        }
        auto* bytes = reinterpret_cast<char*>(m_RespPack.data);
        // For an empty PIN neither the pointer nor the length is written. The caller has to preset
        // both, or it cannot tell an absent PIN from values left by an earlier call.
        if (first.length != 0) {
            if (pin1)
                *pin1 = bytes + first.offset;
            if (len1)
                *len1 = first.length;
        }
        if (second.length != 0) {
            if (pin2)
                *pin2 = bytes + second.offset;
            if (len2)
                *len2 = second.length;
        }
        return logExit(trace, UI_SUCCESS, ExitStyle::Code);
    });
}

unsigned long UI_PIN_Retry(unsigned long triesLeft)
{
    return framed(UI_COMM_FAILED, [&] {
        kq::CallTrace trace("UI", "UI_PIN_Retry");
        beginCall(trace);
        // Goes through the repeating request, so the call blocks while the server reports that the
        // user has not decided.
        return logExit(trace, askU32(REQ_PIN_Retry, static_cast<uint32_t>(triesLeft)),
                       ExitStyle::Code);
    });
}

unsigned long UI_PIN_Finish(unsigned long outcome)
{
    return framed(UI_COMM_FAILED, [&] {
        kq::CallTrace trace("UI", "UI_PIN_Finish");
        beginCall(trace);
        return logExit(trace, askU32(REQ_PIN_Finish, static_cast<uint32_t>(outcome)),
                       ExitStyle::Code);
    });
}

unsigned long Waiting_Show(TypeOfWaitingDlg type)
{
    return framed(UI_COMM_FAILED, [&] {
        kq::CallTrace trace("UI", "Waiting_Show");
        beginCall(trace);
        uint8_t data[4];
        putU32(data, static_cast<uint32_t>(type));
        // The request holds the type alone; UI_Waiting_Show uses the same code with extra data
        // behind the type.
        return logExit(trace, exchangeOnce(REQ_Waiting_Show, data, sizeof data), ExitStyle::Code);
    });
}

unsigned long UI_Waiting_Show(unsigned long type, const void* data, unsigned long length)
{
    return framed(UI_COMM_FAILED, [&] {
        kq::CallTrace trace("UI", "UI_Waiting_Show");
        beginCall(trace);
        // Without data this becomes the plain request. Waiting_Show is a full export with its own
        // trace, so the log shows its Enter and Exit lines nested inside this call's.
        if (data == nullptr || length == 0)
            return logExit(trace, Waiting_Show(static_cast<TypeOfWaitingDlg>(type)),
                           ExitStyle::Code);
        // Compared at the full width of unsigned long, before 4 is added and the size is narrowed
        // to 32 bits, so a huge length can neither wrap nor be cut to a small one.
        if (length > kWaitingDataMax) {
            UI_LOG("waiting dialog data of %lu bytes does not fit, refused", length);
            return logExit(trace, UI_COMM_FAILED, ExitStyle::Named);
        }
        std::vector<uint8_t> request(4 + length);
        putU32(request.data(), static_cast<uint32_t>(type));
        std::memcpy(request.data() + 4, data, length);
        const unsigned long rc =
            exchangeOnce(REQ_Waiting_Show, request.data(), static_cast<uint32_t>(request.size()));
        return logExit(trace, rc, ExitStyle::Named);
    });
}

unsigned long UI_Waiting_Finish(void)
{
    return framed(UI_COMM_FAILED, [&] {
        kq::CallTrace trace("UI", "UI_Waiting_Finish");
        beginCall(trace);
        return logExit(trace, exchangeOnce(REQ_Waiting_Finish, nullptr, 0), ExitStyle::Named);
    });
}

unsigned long UI_List_Show(unsigned long listType, const char* list)
{
    return framed(UI_COMM_FAILED, [&] {
        kq::CallTrace trace("UI", "UI_List_Show");
        beginCall(trace);
        // A missing list is sent as an empty text, giving a 5-byte request: the type and the
        // terminating zero.
        if (list == nullptr)
            list = "";
        const size_t textLen = std::strlen(list);
        // The longest text that fits has 4091 characters: 4 + 4091 + 1 = 4096.
        if (4 + textLen + 1 > kListBufferSize) {
            UI_LOG("list of %zu characters does not fit, refused", textLen);
            return logExit(trace, UI_COMM_FAILED, ExitStyle::Named);
        }
        std::vector<uint8_t> request(4 + textLen + 1);
        putU32(request.data(), static_cast<uint32_t>(listType));
        std::memcpy(request.data() + 4, list, textLen + 1);
        const unsigned long rc =
            exchangeOnce(REQ_List_Show, request.data(), static_cast<uint32_t>(request.size()));
        return logExit(trace, rc, ExitStyle::Named);
    });
}

// index must have room for 4 bytes at any alignment, and may be null when only the result matters.
// It is written only on success.
unsigned long UI_List_GetSel(void* index)
{
    return framed(UI_COMM_FAILED, [&] {
        kq::CallTrace trace("UI", "UI_List_GetSel");
        beginCall(trace);
        prepareRequest(REQ_List_GetSel, nullptr, 0);
        unsigned long rc = AsyncRequest();
        if (rc == UI_SUCCESS) {
            // A success without the index would leave the caller with a stale one.
            if (m_RespPack.length != 4)
                rc = UI_COMM_FAILED;
            else if (index != nullptr)
                std::memcpy(index, m_RespPack.data, 4);
        }
        return logExit(trace, rc, ExitStyle::Code);
    });
}

unsigned long UI_Set_Language(unsigned long language)
{
    return framed(UI_COMM_FAILED, [&] {
        kq::CallTrace trace("UI", "UI_Set_Language");
        beginCall(trace);
        return logExit(trace, askU32(REQ_SET_LANGUAGE, static_cast<uint32_t>(language)),
                       ExitStyle::Code);
    });
}

unsigned long UI_MessageBox(unsigned long type, const char* title, const char* text)
{
    return framed(UI_COMM_FAILED, [&] {
        kq::CallTrace trace("UI", "UI_MessageBox");
        beginCall(trace);
        if (title == nullptr)
            title = "";
        if (text == nullptr)
            text = "";
        const size_t titleLen = std::strlen(title);
        const size_t textLen = std::strlen(text);
        // The 4 covers the type and the 2 covers the terminating zeros of both texts, so a request
        // that passes fits the data area exactly or with room to spare.
        if (titleLen + textLen > UI_MAX_DATA - 4 - 2) {
            UI_LOG("message box texts of %zu bytes do not fit, refused", titleLen + textLen);
            return logExit(trace, UI_COMM_FAILED, ExitStyle::Code);
        }
        // Type, title with its zero, then text with its zero. Title "Hi" and text "Yes" take 4 + 3
        // + 4 = 11 bytes, with the text starting at offset 7; the zeros are what separates the
        // two.
        std::vector<uint8_t> request(4 + titleLen + 1 + textLen + 1);
        putU32(request.data(), static_cast<uint32_t>(type));
        std::memcpy(request.data() + 4, title, titleLen + 1);
        std::memcpy(request.data() + 4 + titleLen + 1, text, textLen + 1);
        prepareRequest(REQ_MessageBox, request.data(), static_cast<uint32_t>(request.size()));
        // Blocks until the box has been answered; the result is the server's code for that answer.
        return logExit(trace, AsyncRequest(), ExitStyle::Code);
    });
}

// Runs while the library is being loaded, before a caller can reach any export that logs.
__attribute__((constructor)) void UIInit(void)
{
    // No directory: "log.so" is found through the loader's search path, or
    // is the logging library the loading process already has.
    kq::exportCallVoid([] { LoadLib_Log(0, nullptr); });
}

__attribute__((destructor)) void UIFini(void)
{
    kq::exportCallVoid([] {
        // Done whatever g_pinInAnswer says, because no later call will come to wipe a PIN handed
        // out by the last one.
        wipeAnswer();
        FreeLib_Log();
    });
}

} // extern "C"

// Every definition has the type its list entry gives.
#define KQ_FUNCTION KQ_CHECK_EXPORT
#include "clientlibs/uiapi/kquiapi.def"
