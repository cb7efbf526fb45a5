// A test program in miniature for the tests of XvfbServer:
//
//   kqtest_xvfb_probe
//
// starts an XvfbServer, prints "DISPLAYNUMBER PID" of it, then reads
// commands: "kill" (SIGKILL to itself), "abort"; at the end of its input it
// returns normally.
#include "tests/gui/XvfbServer.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main()
{
    kqtest::XvfbServer xvfb;
    if (!xvfb.started()) {
        std::fprintf(stderr, "kqtest_xvfb_probe: %s\n", xvfb.error().c_str());
        return 1;
    }
    std::printf("%d %d\n", xvfb.displayNumber(), static_cast<int>(xvfb.pid()));
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        if (std::strcmp(line, "kill\n") == 0)
            raise(SIGKILL);
        if (std::strcmp(line, "abort\n") == 0)
            std::abort();
    }
    return 0;
}
