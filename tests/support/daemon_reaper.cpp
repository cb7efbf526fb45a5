// The helper of kqtest::DaemonReaper:
//
//   kqtest_daemon_reaper DAEMON
//
// waits for the end of its standard input (the test program closes it, or
// ends), then stops every process running DAEMON.
#include "tests/support/Daemons.h"

#include <unistd.h>

#include <cstdio>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kqtest_daemon_reaper DAEMON\n");
        return 2;
    }
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
    kqtest::stopProcesses(kqtest::processesRunning(argv[1]));
    return 0;
}
