/*
 * Sends one control command and turns the reply into output and an exit status. main() hands the
 * words from the command line to send(), which joins them, connects, and collects bytes until a
 * newline, a closed connection, the time limit or the size limit. On each failure the answer holds
 * the reason instead, so main() can print it behind "error ".
 */
#include "keysim/program/ControlClient.h"

#include "keysim/program/UnixSocket.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace keysim {

namespace {
// 8 MiB leaves eight bytes per trade byte for quoting, as a trade is at most 1 MiB.
constexpr size_t kMaxAnswer = 8u << 20;
} // namespace

bool ControlClient::send(const std::string& path, const std::vector<std::string>& words,
                         std::string& answer)
{
    std::string line;
    for (const auto& w : words) {
        if (!line.empty())
            line += ' ';
        line += w;
    }
    line += '\n';

    std::string error;
    const int fd = UnixSocket::connectTo(path, error);
    if (fd < 0) {
        answer = error;
        return false;
    }
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        answer = path + ": send failed: " + std::strerror(errno);
        ::close(fd);
        return false;
    }

    // Set once, so an answer arriving in small pieces cannot stretch the total wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    std::string in;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd, POLLIN, 0};
        // The check of left comes first because a negative timeout would make poll() wait without
        // end.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            answer = path + ": no answer";
            break;
        }
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            answer = path + ": closed without an answer";
            break;
        }
        in.append(buf, static_cast<size_t>(n));
        const size_t nl = in.find('\n');
        if (nl != std::string::npos) {
            answer = in.substr(0, nl);
            ::close(fd);
            return true;
        }
        // A display's text (a whole trade, quoted) is the longest answer.
        if (in.size() > kMaxAnswer) {
            answer = path + ": answer line too long";
            break;
        }
    }
    ::close(fd);
    return false;
}

int ControlClient::main(int argc, char** argv)
{
    // argv: kqkeysim ctl PATH WORDS...
    if (argc < 4) {
        std::fprintf(stderr, "usage: kqkeysim ctl PATH WORDS...\n");
        return 2;
    }
    std::vector<std::string> words(argv + 3, argv + argc);
    std::string answer;
    const bool got = send(argv[2], words, answer);
    std::printf("%s\n", got ? answer.c_str() : ("error " + answer).c_str());
    // Accepts "ok" and "ok 5" but not "okay"; everything else exits with 1.
    const bool ok = got && (answer == "ok" || answer.rfind("ok ", 0) == 0);
    return ok ? 0 : 1;
}

} // namespace keysim
