/*
 * Turns requests and responses into readable trace lines and writes them to a file or a console
 * stream. SendLog_Recv and SendLog_Send have the Translate functions build the text, then pass it
 * through SendLogFormat to SendLog, which adds the time, escapes control characters and hands one
 * finished line to WriteLine. WriteLine holds the lock while it writes and opens the file when the
 * first line needs it. The mode flags are read without that lock, so SetMode has to come before
 * other threads log.
 */
#include "tokenservice/KQKLog.h"

#include "tokenservice/KQKUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr const char* kNoMemoryText = "memery not enough";
/// Status word bytes of an answer, command header bytes of a command.
constexpr size_t kSwLen = 2;
constexpr size_t kApduHeaderLen = 4;

// The message table is expanded into the cases of this switch and of knownType(), so an entry
// added to the table reaches both.
const char* requestTraceFormat(uint32_t type)
{
    switch (type) {
#define KQK_TRACE_CASE(name, code, trace) \
    case code:                            \
        return trace;
        KQK_MESSAGE_TYPES(KQK_TRACE_CASE)
#undef KQK_TRACE_CASE
    default:
        return KQK_UNKNOWN_MESSAGE_TEXT;
    }
}

bool knownType(uint32_t type)
{
    switch (type) {
#define KQK_KNOWN_CASE(name, code, trace) case code:
        KQK_MESSAGE_TYPES(KQK_KNOWN_CASE)
#undef KQK_KNOWN_CASE
        return true;
    default:
        return false;
    }
}

/// snprintf that reports how much it really wrote (never more than the room).
size_t appendFormat(char* out, size_t outSize, size_t used, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// vsnprintf returns the length the text would have needed, so the result is capped. With outSize
// 10 and used 8, a text of 5 characters gives min(13, 9) = 9, the place of the NUL; a further call
// then returns at once.
size_t appendFormat(char* out, size_t outSize, size_t used, const char* format, ...)
{
    if (used + 1 >= outSize)
        return used;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out + used, outSize - used, format, args);
    va_end(args);
    if (n < 0)
        return used;
    return std::min(used + static_cast<size_t>(n), outSize - 1);
}

// Three characters are kept for each byte and one more is allocated: 2 bytes take a buffer of 7,
// cut back to 6.
std::string hexText(const uint8_t* bytes, size_t len)
{
    std::string text(len * 3 + 1, '\0');
    bytes2hexstr(bytes, len, &text[0]);
    text.resize(len * 3);
    return text;
}

/// Appends @p text with every control character written as an escape, so
/// that a text (a reader name, a client's device filter) can never start a
/// line of its own; bytes from 0x80 up (the UTF-8 of the texts) stay.
void appendEscaped(std::string& line, const char* text, size_t len)
{
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and pass
    // the test for values below 0x20. An escape such as \x1B is four characters, which with the
    // NUL fill hex.
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\n': line += "\\n"; break;
        case '\r': line += "\\r"; break;
        case '\t': line += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                line += hex;
            } else {
                line += static_cast<char>(c);
            }
        }
    }
}

} // namespace

// Opens nothing yet; a descriptor of -1 means that no file is open. A null path selects the
// default one, and a null console drops the lines meant for it.
CKQKLog::CKQKLog(const char* filePath, FILE* console)
    : m_enabled(0), m_toFile(0), m_fd(-1), m_path(filePath ? filePath : KQK_LOG_FILE_PATH),
      m_console(console)
{
}

// The console stream belongs to the caller and stays open.
CKQKLog::~CKQKLog()
{
    if (m_fd >= 0)
        close(m_fd);
}

void CKQKLog::SetMode(bool enabled, bool toFile)
{
    m_enabled = enabled ? 1 : 0;
    m_toFile = toFile ? 1 : 0;
}

bool CKQKLog::OpenFile()
{
    // The file lives in a directory everybody can write to: follow no link,
    // never block on a FIFO, and keep it only when it is our own plain file.
    const int fd = open(m_path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat st;
    // The checks look at the opened descriptor, not at the path, so they hold for the very file
    // that will be written. A link count other than 1 means the file has another name too, or none
    // any more.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        close(fd);
        return false;
    }
    // Stored after the checks have passed, so a refused file leaves m_fd at -1.
    m_fd = fd;
    return true;
}

void CKQKLog::WriteLine(const std::string& line)
{
    // Keeps lines of different threads from mixing and lets one thread at a time open the file.
    CAutoCriticalSection guard(&m_lock);
    if (m_toFile) {
        if (m_fd < 0 && !OpenFile())
            return;  // dropped; the next line tries again
        size_t done = 0;
        // write() may take a part of the line; the loop goes on with the rest and repeats a call
        // that a signal interrupted. Any other error gives up the rest of this line but keeps the
        // file open.
        while (done < line.size()) {
            const ssize_t n = write(m_fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
    } else if (m_console != nullptr) {
        std::fwrite(line.data(), 1, line.size(), m_console);
        std::fflush(m_console);
    }
}

void CKQKLog::SendLog(const char* text)
{
    if (!LogEnabled())
        return;
    std::string line = getcurrenttime();
    line += ' ';
    size_t len = std::strlen(text);
    // Takes off one newline at most: "a\n\n" is written as a, a visible \n escape and the real
    // line end.
    if (len > 0 && text[len - 1] == '\n')
        --len;  // the line's own end
    appendEscaped(line, text, len);
    line += '\n';
    WriteLine(line);
}

void CKQKLog::SendLogFormat(const char* format, ...)
{
    if (!LogEnabled())
        return;
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the second pass needs its own copy. The buffer is n + 1
    // bytes for the NUL, and the copy is released even when measuring fails.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n >= 0) {
        std::vector<char> text(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        SendLog(text.data());
    }
    va_end(again);
}

void CKQKLog::SendLog_Recv(unsigned long threadId, const COMMMESSAGE* request)
{
    if (!LogEnabled())
        return;
    // When this buffer cannot be had, a fixed text is logged in place of the request.
    std::unique_ptr<char[]> text(new (std::nothrow) char[KQK_TRACE_TEXT_SIZE]);
    if (!text) {
        SendLogFormat("%08lx -> %s\n", threadId, kNoMemoryText);
        return;
    }
    TranslateClientRequest(request, text.get(), KQK_TRACE_TEXT_SIZE);
    // The text is passed as an argument of %s, so a percent sign in it is not read as a format.
    SendLogFormat("%08lx -> %s\n", threadId, text.get());
}

// The request's type has to be passed in, as the response's dwCode holds the result and does not
// tell what was asked.
void CKQKLog::SendLog_Send(unsigned long threadId, uint32_t requestType, const COMMMESSAGE* response)
{
    if (!LogEnabled())
        return;
    std::unique_ptr<char[]> text(new (std::nothrow) char[KQK_TRACE_TEXT_SIZE]);
    if (!text) {
        SendLogFormat("%08lx <- %s\n", threadId, kNoMemoryText);
        return;
    }
    TranslateServerResponse(requestType, response, text.get(), KQK_TRACE_TEXT_SIZE);
    SendLogFormat("%08lx <- %s\n", threadId, text.get());
}

size_t TranslateClientRequest(const COMMMESSAGE* request, char* out, size_t outSize)
{
    if (outSize == 0)
        return 0;
    out[0] = '\0';
    // The length field may claim more than the buffer holds; the cap keeps the reads below inside
    // byData.
    const uint32_t len = std::min(request->dwDataLen, KQK_MAX_DATA_LEN);
    switch (request->dwCode) {
    case CMD_GetDevList: {
        if (len == 0)
            return appendFormat(out, outSize, 0, "GetDevList()");
        // The filter may come without a NUL; then all len bytes are taken.
        const auto* end = static_cast<const uint8_t*>(std::memchr(request->byData, 0, len));
        const std::string filter(reinterpret_cast<const char*>(request->byData),
                                 end ? static_cast<size_t>(end - request->byData) : len);
        return appendFormat(out, outSize, 0, "GetDevList(\"%s\")", filter.c_str());
    }
    case CMD_TransmitAPDU: {
        // The header only: the data field may carry a PIN.
        const std::string header = hexText(request->byData, std::min<size_t>(len, kApduHeaderLen));
        return appendFormat(out, outSize, 0, "TransmitAPDU(%08x,%03d)  -> %s", request->dwTokenID,
                            static_cast<int>(len), header.c_str());
    }
    default: {
        const char* format = requestTraceFormat(request->dwCode);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // The formats come from the message table; each takes the token id at most.
        return appendFormat(out, outSize, 0, format, request->dwTokenID);
#pragma GCC diagnostic pop
    }
    }
}

size_t TranslateServerResponse(uint32_t requestType, const COMMMESSAGE* response, char* out,
                               size_t outSize)
{
    if (outSize == 0)
        return 0;
    out[0] = '\0';
    const uint32_t len = std::min(response->dwDataLen, KQK_MAX_DATA_LEN);
    const std::string result = TranslateErrorCode(response->dwCode);
    switch (requestType) {
    case CMD_GetDevList: {
        // Whole ids are counted, so 10 bytes of data give 2 and the last 2 bytes are ignored.
        const uint32_t count = len / 4;
        size_t used = appendFormat(out, outSize, 0, "res=%s,DevNum=%d", result.c_str(),
                                   static_cast<int>(count));
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t id;
            std::memcpy(&id, response->byData + 4 * i, sizeof id);
            // used carries the end of the text from one id to the next; once the buffer is full,
            // further ids leave it unchanged.
            used = appendFormat(out, outSize, used, ", %08x", id);
        }
        return used;
    }
    case CMD_GetDevDescription: {
        // The name arrives without a NUL, so its length has to come from len.
        const std::string name(reinterpret_cast<const char*>(response->byData), len);
        return appendFormat(out, outSize, 0, "res=%s,Desc=\"%s\"", result.c_str(), name.c_str());
    }
    case CMD_TransmitAPDU: {
        // The status word only: the rest of the answer is the card's data.
        const std::string sw = len >= kSwLen ? hexText(response->byData + len - kSwLen, kSwLen) : "";
        return appendFormat(out, outSize, 0, "res=%s                                  <- %s",
                            result.c_str(), sw.c_str());
    }
    // These types get the unknown-message text without a result code, whether or not the message
    // table lists them.
    case CMD_SetCurrentADF:
    case CMD_ClearADFPinCache:
    case CMD_GetCurrentADF:
        return appendFormat(out, outSize, 0, "%s", KQK_UNKNOWN_MESSAGE_TEXT);
    default:
        if (!knownType(requestType))
            return appendFormat(out, outSize, 0, "%s", KQK_UNKNOWN_MESSAGE_TEXT);
        return appendFormat(out, outSize, 0, "res=%s", result.c_str());
    }
}
