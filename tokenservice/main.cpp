// KQTokenServer_kmpv: the token service daemon.
//   (no option)  no trace
//   -l           trace to /tmp/KQTokenServer.log
//   -d           trace to standard output
#include "tokenservice/KQKServer.h"
#include "tokenservice/PcscLiteApi.h"
#include "tokenservice/socket_ctrl.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

PcscLiteApi g_pcsc;

} // namespace

/// The daemon's one server object.
CKQKServer KQKS(g_pcsc);

namespace {

/// A stop signal ends the daemon at once with status 0. Only _exit is safe
/// here; the trace writes each line through, so nothing is lost.
extern "C" void onStop(int)
{
    _exit(0);
}

/// The socket is named after the file the daemon was started from, so the
/// client library (which finds that file) derives the same name.
void setSocketNameFromExecutable()
{
    char path[4096];
    const ssize_t got = readlink("/proc/self/exe", path, sizeof path - 1);
    path[got < 0 ? 0 : got] = '\0';
    const char* slash = std::strrchr(path, '/');
    const std::string name = std::string(slash != nullptr ? slash + 1 : path) + ".socket";
    // A name this long cannot be bound anyway; it is cut, never overrun.
    const size_t n = std::min(name.size(), sizeof Socket_Name_Server - 1);
    std::memcpy(Socket_Name_Server, name.data(), n);
    Socket_Name_Server[n] = '\0';
}

void installSignals()
{
    struct sigaction stop {};
    stop.sa_handler = onStop;
    sigemptyset(&stop.sa_mask);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM})
        sigaction(sig, &stop, nullptr);

    // A client that vanishes before its reply costs only its own connection.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    // SIGSEGV and SIGABRT keep their default action: a crash must not look
    // like a clean stop. The stop signals may arrive blocked from whoever
    // started us.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM})
        sigaddset(&stopSignals, sig);
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "-l") == 0)
        KQKS.Log().SetMode(true, true);
    else if (argc > 1 && std::strcmp(argv[1], "-d") == 0)
        KQKS.Log().SetMode(true, false);

    setSocketNameFromExecutable();
    installSignals();
    return KQKS.Run();
}
