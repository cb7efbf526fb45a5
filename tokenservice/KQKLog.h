// The daemon's optional trace: every line starts with the local time and a
// blank; lines go to the trace file ("-l") or to standard output ("-d").
#pragma once

#include "common/CriticalSection.h"
#include "tokenservice/KQKProtocol.h"

#include <cstdint>
#include <cstdio>
#include <string>

constexpr const char* KQK_LOG_FILE_PATH = "/tmp/KQTokenServer.log";

/// Size of the buffer each request and response text is built in.
constexpr size_t KQK_TRACE_TEXT_SIZE = 16384;

class CKQKLog
{
public:
    /**
     * @param filePath the trace file; the daemon uses KQK_LOG_FILE_PATH, tests
     *        their own scratch file.
     * @param console where "-d" lines go (standard output in the daemon).
     */
    explicit CKQKLog(const char* filePath = KQK_LOG_FILE_PATH, FILE* console = stdout);
    ~CKQKLog();

    CKQKLog(const CKQKLog&) = delete;
    CKQKLog& operator=(const CKQKLog&) = delete;

    /// Set once by main before any thread starts; only read afterwards.
    void SetMode(bool enabled, bool toFile);

    /// Callers ask before they build a text.
    bool LogEnabled() const { return m_enabled != 0; }

    /**
     * Writes one line: the time stamp, a blank and @p text, which ends with
     * "\n" (added when missing). Control characters inside the text are
     * written as visible escapes (a backslash and n, r, t, or x and two hex
     * digits), so that no text, least of all one a client sent, can add
     * lines of its own.
     */
    void SendLog(const char* text);
    /// SendLog of a printf-formatted text.
    void SendLogFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));

    /// "%08lx -> <request text>\n"
    void SendLog_Recv(unsigned long threadId, const COMMMESSAGE* request);
    /// "%08lx <- <response text>\n"
    void SendLog_Send(unsigned long threadId, uint32_t requestType, const COMMMESSAGE* response);

private:
    bool OpenFile();
    void WriteLine(const std::string& line);

    CCriticalSection m_lock;
    int16_t m_enabled;
    int16_t m_toFile;
    int m_fd;
    std::string m_path;
    FILE* m_console;
};

/// Request text of the trace ("Connect(20000010)", ...); returns its length.
size_t TranslateClientRequest(const COMMMESSAGE* request, char* out, size_t outSize);

/// Response text of the trace, chosen by the request's type; returns its length.
size_t TranslateServerResponse(uint32_t requestType, const COMMMESSAGE* response, char* out,
                               size_t outSize);
