// The logging library's two exports, each in the export frame: whatever
// goes wrong, the line is dropped. The definitions take their C linkage and
// visibility from log.h.
#include "platform/log/log.h"

#include "common/ExportFrame.h"
#include "common/ExportList.h"
#include "common/ModulePath.h"
#include "platform/log/LogFormatter.h"
#include "platform/log/LogSettings.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace {

const kq::log::LogSettings& settings()
{
    static std::once_flag once;
    static kq::log::LogSettings loaded;
    std::call_once(once, [] {
        std::string dir;
        if (kq::moduleDirectoryOf(reinterpret_cast<const void*>(&settings), dir))
            loaded = kq::log::loadLogSettings(dir);
    });
    return loaded;
}

/// "YYYY-MM-DD HH:MM:SS.mmm [pid:tid] tag: text\n"
std::string lineOf(const std::string& tag, const std::string& text)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local {};
    localtime_r(&now.tv_sec, &local);
    char stamp[128];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03ld [%ld:%ld] ",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, now.tv_nsec / 1000000L,
                  static_cast<long>(getpid()), static_cast<long>(syscall(SYS_gettid)));
    return stamp + tag + ": " + text + "\n";
}

void writeAll(int fd, const std::string& line)
{
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

void emit(const std::string& tag, const std::string& text)
{
    const kq::log::LogSettings& s = settings();
    if (s.target == kq::log::LogSettings::Target::Off)
        return;
    const std::string line = lineOf(tag, text);
    if (s.target == kq::log::LogSettings::Target::Stderr) {
        writeAll(STDERR_FILENO, line);
        return;
    }
    // Opened per line, appending, never through a symbolic link: the file
    // may sit in a shared directory such as /tmp.
    const int fd = ::open(s.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                          0600);
    if (fd < 0)
        return;
    writeAll(fd, line);
    ::close(fd);
}

} // namespace

void LogA(const char* tag, int, int, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    kq::exportCallVoid([&] {
        if (settings().target == kq::log::LogSettings::Target::Off)
            return;
        const std::string text = kq::log::formatLine(format, ap);
        emit(tag ? tag : "", text);
    });
    va_end(ap);
}

void LogW(const wchar_t* tag, int, int, const wchar_t* format, ...)
{
    va_list ap;
    va_start(ap, format);
    kq::exportCallVoid([&] {
        if (settings().target == kq::log::LogSettings::Target::Off)
            return;
        // The wide format becomes UTF-8 and goes through the same formatter:
        // "%s" then takes a char*, "%ls" a wchar_t*, as in wprintf.
        const std::string narrow = format ? kq::log::toUtf8(format) : std::string();
        const std::string text = kq::log::formatLine(narrow.c_str(), ap);
        emit(tag ? kq::log::toUtf8(tag) : std::string(), text);
    });
    va_end(ap);
}

// Every definition has the type its list entry gives.
#define KQ_FUNCTION KQ_CHECK_EXPORT
#include "platform/log/log.def"
