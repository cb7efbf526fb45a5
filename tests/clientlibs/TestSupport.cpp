/*
 * Gives the tests scratch directories, whole-file reads and writes, and raw abstract sockets that
 * do not depend on the socket classes under test. Setup steps such as creating a directory or
 * writing a file throw on failure, while the socket calls report -1 or false so that a test can
 * assert on them. Both socket openers build their address through one shared function and so
 * accept the same names. The descriptors they return belong to the caller.
 */
#include "tests/clientlibs/TestSupport.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kqtest {

namespace {

// Uses lstat so that a symbolic link is removed itself and its target left alone. Contents go
// before the directory because rmdir needs it empty. Failures are ignored, as this runs from a
// destructor.
void removeTree(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = opendir(path.c_str())) {
            while (const dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..")
                    removeTree(path + "/" + n);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

bool abstractAddr(const std::string& name, sockaddr_un* addr, socklen_t* len)
{
    // With 108 bytes in sun_path the limit works out at 107, so 106 characters pass and 107 are
    // refused.
    if (name.size() >= sizeof addr->sun_path - 1)
        return false;
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // Byte 0 stays zero from the memset, which marks the name as abstract. The length must end
    // exactly at the last character, since trailing zeros would become part of the name.
    std::memcpy(addr->sun_path + 1, name.data(), name.size());
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return true;
}

} // namespace

ScratchDir::ScratchDir(const std::string& label)
{
    // mkdtemp replaces the X's in place, so the path is stored only after the call.
    std::string templ = "/tmp/" + label + ".XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + templ);
    m_path = templ;
}

ScratchDir::~ScratchDir()
{
    removeTree(m_path);
}

void makeDir(const std::string& path)
{
    // An existing path is accepted; missing parents are not created.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("mkdir " + path + ": " + std::strerror(errno));
}

void writeFile(const std::string& path, const std::string& content, mode_t mode)
{
    {
        // The inner block closes and so flushes the stream before the mode is set. chmod applies
        // the mode exactly, whatever the umask.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out)
            throw std::runtime_error("cannot write " + path);
        out << content;
    }
    chmod(path.c_str(), mode);
}

void copyFile(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + from);
    std::ostringstream s;
    s << in.rdbuf();
    // Copies are made executable whatever the mode of the source.
    writeFile(to, s.str(), 0755);
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string uniqueName(const std::string& prefix)
{
    // With pid 4242 and prefix "kqipc" the names run "kqipc4242_0", "kqipc4242_1" and so on.
    static std::atomic<int> counter{0};
    return prefix + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

int listenAbstract(const std::string& name)
{
    sockaddr_un addr{};
    socklen_t len = 0;
    if (!abstractAddr(name, &addr, &len))
        return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 5) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connectAbstract(const std::string& name)
{
    sockaddr_un addr{};
    socklen_t len = 0;
    if (!abstractAddr(name, &addr, &len))
        return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool readExact(int fd, void* buf, size_t n, int timeoutMs)
{
    auto* p = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < n) {
        // The time-out starts afresh for each wait, so a slow sender can stretch the whole read
        // well beyond timeoutMs.
        pollfd pfd{fd, POLLIN, 0};
        const int r = poll(&pfd, 1, timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        const ssize_t k = recv(fd, p + got, n - got, 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

bool writeAll(int fd, const void* buf, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(buf);
    while (n > 0) {
        // MSG_NOSIGNAL turns a vanished peer into a false result; SIGPIPE would end the test
        // program.
        const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

bool peerClosed(int fd, int timeoutMs)
{
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0)
        return false;
    char c;
    // Peeking leaves pending data in place. Unread bytes make this false even if the peer has
    // already closed behind them.
    return recv(fd, &c, 1, MSG_PEEK) == 0;
}

uint32_t le32(const uint8_t* p)
{
    // Each byte is widened before the shift, so a top byte of 0x80 or more does not overflow a
    // signed int. {7, 0, 0, 1} gives 0x01000007.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void putLe32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putLe16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

std::vector<uint8_t> bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace kqtest
