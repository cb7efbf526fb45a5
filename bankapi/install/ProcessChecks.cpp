/*
 * Tells whether two background programs run by reading a line count from a shell pipeline, and can
 * launch their start script. A name is checked before it becomes part of the command, and the
 * printed count decides the status. The service check asks for the token server first and for the
 * daemon only if that one runs. A non-zero status then either goes back to the caller or, when
 * starting is allowed, leads to the script, which is spawned directly and waited for.
 */
#include "bankapi/install/ProcessChecks.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef KQ_INSTALL_ROOT
#error "KQ_INSTALL_ROOT (the product's install root) must be defined"
#endif

extern char** environ;

namespace {

constexpr char kTokenServer[] = "KQTokenServer_kmpv";
constexpr char kPcscDaemon[] = "kqpcscd_kmpv";
constexpr size_t kAnswerSize = 512;
constexpr size_t kLongestName = 255;

/// The name goes into a shell command between single quotes: only
/// characters that need no quoting at all are let through.
bool isPlainName(const char* name)
{
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > kLongestName)
        return false;
    for (const char* c = name; *c != '\0'; ++c) {
        // Explicit ranges, unlike isalnum, do not change with the host's locale, and bytes of 0x80
        // and above fail them whether char is signed or not.
        const bool plain = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') ||
                           (*c >= '0' && *c <= '9') || *c == '_' || *c == '.' || *c == '-';
        if (!plain)
            return false;
    }
    return true;
}

/// Runs @p path with no arguments and waits for it to end, as system()
/// would, but without a shell between. The child starts with the signal
/// dispositions a fresh program expects, whatever the host has set up.
void runAndWait(const std::string& path)
{
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return;
    sigset_t none;
    sigemptyset(&none);
    sigset_t reset;
    sigemptyset(&reset);
    // Ignored signals stay ignored across exec, so these are set back to their defaults; the empty
    // mask does the same for blocked ones.
    for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGALRM, SIGUSR1, SIGUSR2})
        sigaddset(&reset, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &reset);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string arg0 = path;
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so the message is made from that and not from
    // errno.
    if (spawned != 0) {
        std::printf("run %s failed: %s\n", path.c_str(), std::strerror(spawned));
        return;
    }
    int status = 0;
    // Only an interrupted wait is repeated; another failure, such as ECHILD where the host ignores
    // SIGCHLD, ends the loop.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

int detect_process(const char* name)
{
    if (!isPlainName(name)) {
        std::printf("detect_process refuses the name %s\n", name ? name : "(null)");
        return 146;
    }
    const std::string cmd = std::string("ps -ef|grep -c '") + name + "'";
    std::printf("detect_process cmd %s\n", cmd.c_str());
    // This text survives only if the pipe yields no line, which separates 146 from a low count;
    // grep -c prints a line even for 0.
    char answer[kAnswerSize] = "ABNORMAL";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr)
        return 146;
    char line[kAnswerSize];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::memcpy(answer, line, std::strlen(line) + 1);
        std::printf("detect_process return %s\n", answer);
        if (std::atoi(answer) >= 3) {
            pclose(pipe);
            return 0;
        }
    }
    pclose(pipe);
    return std::strcmp(answer, "ABNORMAL") == 0 ? 146 : 105;
}

namespace bankapi {

int CheckServiceRunningUnder(const char* root, bool start)
{
    int result = detect_process(kTokenServer);
    std::printf("detect_process %s return  %d\n", kTokenServer, result);
    if (result == 0) {
        result = detect_process(kPcscDaemon);
        std::printf("detect_process %s return  %d\n", kPcscDaemon, result);
        if (result == 0)
            return 0;
    }
    // A 146 from either check also leads to the script when start is set, not just a 105.
    if (!start)
        return result;
    runAndWait(std::string(root) + "/files/pcsc/kqtokenserver.sh");
    return 0;
}

} // namespace bankapi

int CheckServiceRunning(bool start)
{
    return bankapi::CheckServiceRunningUnder(KQ_INSTALL_ROOT, start);
}
