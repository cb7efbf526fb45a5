/*
 * Runs Xvfb as a child process and takes the display number from the first line it prints. When a
 * start fails, the constructor sets m_error and leaves m_displayNumber at -1, which is what
 * started() tests. displayAnswers needs no XvfbServer object: it only tries to connect, so it also
 * works for a server that another process started.
 */
#include "tests/gui/XvfbServer.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace kqtest {

namespace {

bool connectsTo(const std::string& path, bool abstract)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;
    // Counts the leading zero byte of an abstract name, and ">=" keeps one byte free for the
    // terminator of a file path.
    if (path.size() + offset >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    // An abstract name is exactly as long as this length says, so trailing zeros would make it
    // another name. For display 99 the path has 18 characters: 1 + 18 bytes for the abstract name,
    // 18 + 1 with the terminator for the file.
    const socklen_t length = static_cast<socklen_t>(
        offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    close(fd);
    return ok;
}

} // namespace

bool displayAnswers(int displayNumber)
{
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(displayNumber);
    return connectsTo(path, true) || connectsTo(path, false);
}

XvfbServer::XvfbServer(const XvfbOptions& options)
    : m_options(options)
{
    const std::string program = KQTEST_XVFB_PROGRAM;
    if (program.empty() || access(program.c_str(), X_OK) != 0) {
        m_error = "Xvfb is not installed (scripts/install-deps.sh installs it)";
        return;
    }
    const std::string screen = std::to_string(options.width) + "x"
        + std::to_string(options.height) + "x" + std::to_string(options.depth);
    ChildOptions childOptions;
    // The display number comes on standard output once clients can connect;
    // the server's complaints go to the test's errors.
    childOptions.captureOutput = true;
    childOptions.endWithTestProgram = true;
    // -noreset keeps the server from resetting when its last client disconnects, as happens
    // between two test windows.
    m_process = std::make_unique<ChildProcess>(
        std::vector<std::string>{program, "-displayfd", "1", "-screen", "0", screen,
                                 "-dpi", "96", "-nolisten", "tcp", "-noreset"},
        childOptions);
    std::string line;
    if (!m_process->started() || !m_process->readLine(line, Millis(15000))) {
        m_error = "Xvfb did not report a display number";
        m_process.reset();
        return;
    }
    try {
        // stoi throws on text that is no number, before the assignment, so the display number
        // stays -1.
        m_displayNumber = std::stoi(line);
    } catch (...) {
        m_error = "Xvfb reported \"" + line + "\" for a display number";
        m_process.reset();
    }
}

XvfbServer::~XvfbServer()
{
    if (!m_process)
        return;
    // SIGTERM comes first so that Xvfb can remove its lock file and socket.
    m_process->kill(SIGTERM);
    m_process->wait(nullptr, Millis(5000));
    // ~ChildProcess kills what is left.
}

} // namespace kqtest
