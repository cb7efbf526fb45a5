#include "uiserver/printlogtofile.h"

#include <QByteArray>

#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool appendLogLine(const char* path, const QByteArray& line)
{
    // O_NONBLOCK: a FIFO put in the log's place must not hold the server up.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat st {};
    // Another user's file, a hard link to something else, a device or a
    // pipe: not ours to write.
    const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()
        && st.st_nlink == 1;
    const bool written = ours && writeAll(fd, line.constData(), static_cast<size_t>(line.size()));
    ::close(fd);
    return written;
}

void printlogtofile(QtMsgType, const QMessageLogContext&, const QString& msg)
{
    static std::mutex mutex;
    const QByteArray line = msg.toUtf8() + '\n';
    std::lock_guard<std::mutex> lock(mutex);
    appendLogLine(kUILogFile, line);
}
