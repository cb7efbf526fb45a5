// The UI server double as a program, for start-on-demand tests: a test's
// ui.sh starts it in the background. It listens on argv[1], answers every
// request with success, appends each request code to the file argv[2] and
// ends once its first client has gone (or after 30 s).
#include "tests/clientlibs/TestSupport.h"
#include "tests/clientlibs/UiServerDouble.h"

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s NAME CODE-LOG\n", argv[0]);
        return 2;
    }
    const std::string log = argv[2];
    kqtest::UiServerDouble server(argv[1], [log](const kqtest::UiRequest& r) {
        if (FILE* f = std::fopen(log.c_str(), "a")) {
            std::fprintf(f, "%u\n", r.code);
            std::fclose(f);
        }
        return kqtest::UiReply::result(0);
    });
    if (!server.listening()) {
        std::perror("ui_server_double: listen");
        return 1;
    }
    const long long end = kqtest::nowMs() + 30000;
    while (server.connectionsEnded() == 0 && kqtest::nowMs() < end)
        usleep(20 * 1000);
    return 0;
}
