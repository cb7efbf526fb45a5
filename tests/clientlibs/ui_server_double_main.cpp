// The UI server double as a program, for start-on-demand tests: a test's
// ui.sh starts it in the background.
//
//   ui_server_double NAME CODE-LOG
//     listens on NAME, answers every request with success, appends each
//     request code to the file CODE-LOG and ends once its first client has
//     gone (or after 30 s).
//
//   ui_server_double NAME EVENT-LOG SCRIPT
//     scripted mode: a PinDialogUser (UiServerDouble.h) answers, following
//     the file SCRIPT, one answer a line:
//       enter PIN1 [PIN2]   PINs entered ("-" for an empty one)
//       cancel              the user cancels the dialog
//       timeout POLLS       not ready for POLLS polls, then the dialog closes
//       removed             the key is pulled out
//       retry yes|no        the next retry question is answered so
//     Once every dialog answer is used and no client is connected any more
//     (or after 30 s), the dialogs shown (PinDialogUser::shown) and then each
//     violation, prefixed "violation ", are written to EVENT-LOG and the
//     program ends.
#include "tests/clientlibs/TestSupport.h"
#include "tests/clientlibs/UiServerDouble.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

constexpr long long kLifetimeMs = 30000;

std::string pinArgument(const std::string& word)
{
    return word == "-" ? std::string() : word;
}

/// Reads the script into @p user; false (with a message) on a bad line.
bool loadScript(const std::string& path, kqtest::PinDialogUser& user)
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "ui_server_double: cannot read %s\n", path.c_str());
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string verb;
        if (!(words >> verb) || verb[0] == '#')
            continue;
        std::string a;
        std::string b;
        if (verb == "enter" && (words >> a)) {
            words >> b;
            user.enter(pinArgument(a), pinArgument(b));
        } else if (verb == "cancel") {
            user.cancel();
        } else if (verb == "timeout" && (words >> a)) {
            user.timeOut(std::stoi(a));
        } else if (verb == "removed") {
            user.keyRemoved();
        } else if (verb == "retry" && (words >> a) && (a == "yes" || a == "no")) {
            user.retry(a == "yes");
        } else {
            std::fprintf(stderr, "ui_server_double: bad script line: %s\n", line.c_str());
            return false;
        }
    }
    return true;
}

int serveScripted(const std::string& name, const std::string& log, const std::string& script)
{
    kqtest::PinDialogUser user;
    if (!loadScript(script, user))
        return 2;
    kqtest::UiServerDouble server(name, user);
    if (!server.listening()) {
        std::perror("ui_server_double: listen");
        return 1;
    }
    const long long end = kqtest::nowMs() + kLifetimeMs;
    while (kqtest::nowMs() < end) {
        const bool idle = server.connectionsAccepted() == server.connectionsEnded();
        if (idle && server.connectionsEnded() > 0 && user.answersLeft() == 0)
            break;
        usleep(20 * 1000);
    }
    if (FILE* f = std::fopen(log.c_str(), "a")) {
        for (const std::string& event : user.shown())
            std::fprintf(f, "%s\n", event.c_str());
        for (const std::string& violation : user.violations())
            std::fprintf(f, "violation %s\n", violation.c_str());
        std::fclose(f);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s NAME CODE-LOG | %s NAME EVENT-LOG SCRIPT\n", argv[0],
                     argv[0]);
        return 2;
    }
    if (argc == 4)
        return serveScripted(argv[1], argv[2], argv[3]);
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
    const long long end = kqtest::nowMs() + kLifetimeMs;
    while (server.connectionsEnded() == 0 && kqtest::nowMs() < end)
        usleep(20 * 1000);
    return 0;
}
