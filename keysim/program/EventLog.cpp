/*
 * Appends timestamped lines to a log file: open() must succeed before write() has an effect, and
 * the destructor closes the file.
 */
#include "keysim/program/EventLog.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace keysim {

EventLog::~EventLog()
{
    if (m_file != nullptr)
        std::fclose(m_file);
}

bool EventLog::open(const std::string& path, std::string& error)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = path + ": cannot open log: " + std::strerror(errno);
        return false;
    }
    // On success the stream takes over fd, so fclose() in the destructor closes both; on failure
    // fd has to be closed here.
    m_file = ::fdopen(fd, "a");
    if (m_file == nullptr) {
        error = path + ": cannot open log: " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    return true;
}

void EventLog::write(const std::string& line)
{
    if (m_file == nullptr)
        return;
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm t;
    ::localtime_r(&ts.tv_sec, &t);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &t);
    std::fprintf(m_file, "%s.%03ld kqkeysim[%d] %s\n", stamp, ts.tv_nsec / 1000000L,
                 static_cast<int>(::getpid()), line.c_str());
    // Flushed per line, so a reader of the file sees events as they happen.
    std::fflush(m_file);
}

} // namespace keysim
