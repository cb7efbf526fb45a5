#include "keysim/StateFile.h"

#include "keysim/SettingsParser.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keysim {

namespace {

class Fd
{
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

std::string sysError(const std::string& path, const char* what)
{
    return path + ": " + what + ": " + std::strerror(errno);
}

std::string directoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool StateFile::exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool StateFile::read(const std::string& path, CardState& out, std::string& error)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        error = sysError(path, "cannot open");
        return false;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        error = sysError(path, "cannot stat");
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        return false;
    }
    if (st.st_size > static_cast<off_t>(SettingsParser::kMaxText)) {
        error = path + ": larger than " + std::to_string(SettingsParser::kMaxText) + " bytes";
        return false;
    }

    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = sysError(path, "cannot read");
            return false;
        }
        if (n == 0)
            break;
        // the file may grow after fstat; keep the bound anyway
        if (text.size() + static_cast<size_t>(n) > SettingsParser::kMaxText) {
            error = path + ": larger than " + std::to_string(SettingsParser::kMaxText) + " bytes";
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
    }

    std::string why;
    if (!SettingsParser::parse(text, out, why)) {
        error = path + ": " + why;
        return false;
    }
    return true;
}

bool StateFile::write(const std::string& path, const CardState& state, std::string& error)
{
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    const std::string text = state.serialise();
    {
        ::unlink(tmp.c_str());
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0) {
            error = sysError(tmp, "cannot create");
            return false;
        }
        if (!writeAll(fd.get(), text) || ::fsync(fd.get()) != 0) {
            error = sysError(tmp, "cannot write");
            ::unlink(tmp.c_str());
            return false;
        }
        if (::close(fd.release()) != 0) {
            error = sysError(tmp, "cannot close");
            ::unlink(tmp.c_str());
            return false;
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        error = sysError(path, "cannot replace");
        ::unlink(tmp.c_str());
        return false;
    }
    // make the rename itself durable
    Fd dir(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
    return true;
}

} // namespace keysim
