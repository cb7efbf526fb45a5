// kqkeysim: one simulated v3.4 key behind a Unix socket, for the test rig.
//
//   kqkeysim --socket PATH --image FILE [--settings FILE] [--serial TEXT]
//            [--derivation FILE] [--control PATH] [--pidfile FILE] [--log FILE]
//
// --derivation names the key derivation settings (the installation's
// KeyDerivation.ini) the key's authentication keys come from. A file that
// does not exist leaves the key without them (a warning; EXTERNAL
// AUTHENTICATE then answers 6A88); a malformed one stops the program.
//
// A key whose model string asks for line protection ("G72", "F71", "D71",
// "H71") needs its files (see keysim/LineProtection.h; the settings lines
// line_settings and genuineness_key name others than the build's own): a
// file that is missing or unusable stops the program before any image is
// written.
//   kqkeysim ctl PATH WORDS...
#include "keysim/AlgorithmStandIn.h"
#include "keysim/Card.h"
#include "keysim/program/ControlClient.h"
#include "keysim/program/EventLog.h"
#include "common/KeyDerivation.h"
#include "keysim/program/SimServer.h"
#include "keysim/StateFile.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace {

const char kUsage[] =
    "usage: kqkeysim --socket PATH --image FILE [--settings FILE] [--serial TEXT]\n"
    "                [--derivation FILE] [--control PATH] [--pidfile FILE] [--log FILE]\n"
    "       kqkeysim ctl PATH WORDS...\n";

struct Options
{
    std::string socketPath;
    std::string image;
    std::string settings;
    std::string serial;
    bool haveSerial = false;
    std::string derivation;
    std::string control;
    std::string pidfile;
    std::string log;
};

bool parseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "kqkeysim: %s needs a value\n", a.c_str());
            return false;
        }
        const std::string v = argv[++i];
        if (a == "--socket")
            o.socketPath = v;
        else if (a == "--image")
            o.image = v;
        else if (a == "--settings")
            o.settings = v;
        else if (a == "--serial") {
            o.serial = v;
            o.haveSerial = true;
        } else if (a == "--derivation")
            o.derivation = v;
        else if (a == "--control")
            o.control = v;
        else if (a == "--pidfile")
            o.pidfile = v;
        else if (a == "--log")
            o.log = v;
        else {
            std::fprintf(stderr, "kqkeysim: unknown option %s\n", a.c_str());
            return false;
        }
    }
    if (o.socketPath.empty() || o.image.empty()) {
        std::fprintf(stderr, "kqkeysim: --socket and --image are required\n");
        return false;
    }
    return true;
}

int serve(const Options& o)
{
    keysim::SimServer::blockStopSignals();

    keysim::EventLog log;
    std::string error;
    if (!o.log.empty() && !log.open(o.log, error)) {
        std::fprintf(stderr, "kqkeysim: %s\n", error.c_str());
        return 1;
    }

    // Derivation settings before the image: a bad file leaves nothing behind.
    std::shared_ptr<kq::KeyDerivation> derivation;
    if (!o.derivation.empty()) {
        struct stat st;
        if (::stat(o.derivation.c_str(), &st) != 0) {
            std::fprintf(stderr, "kqkeysim: warning: %s not found; the key cannot be authenticated\n",
                         o.derivation.c_str());
            log.write("no derivation settings at " + o.derivation);
        } else {
            derivation = std::make_shared<kq::KeyDerivation>(keysim::standInEncrypt,
                                                             keysim::standInHash);
            if (!derivation->loadFile(o.derivation, error)) {
                std::fprintf(stderr, "kqkeysim: %s\n", error.c_str());
                log.write("bad derivation settings: " + error);
                return 1;
            }
        }
    }

    // The image, when present, is the key; settings only shape a new key.
    keysim::CardState initial = keysim::CardState::defaults();
    if (!keysim::StateFile::exists(o.image)) {
        if (!o.settings.empty() && !keysim::StateFile::read(o.settings, initial, error)) {
            std::fprintf(stderr, "kqkeysim: %s\n", error.c_str());
            return 1;
        }
        if (o.haveSerial && !initial.setSerial(o.serial)) {
            std::fprintf(stderr, "kqkeysim: --serial must be 1..%zu bytes\n",
                         keysim::CardState::kMaxSerial);
            return 1;
        }
    }
    std::unique_ptr<keysim::Card> card = keysim::Card::open(o.image, std::move(initial), error);
    if (!card) {
        std::fprintf(stderr, "kqkeysim: %s\n", error.c_str());
        log.write("cannot open key: " + error);
        return 1;
    }

    if (derivation)
        card->setDerivation(std::move(derivation));

    keysim::SimServer server(*card, log);
    if (!server.start({o.socketPath, o.control, o.pidfile}, error)) {
        std::fprintf(stderr, "kqkeysim: %s\n", error.c_str());
        log.write("cannot start: " + error);
        return 1;
    }
    return server.run();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0)
        return keysim::ControlClient::main(argc, argv);
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    Options o;
    if (!parseOptions(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    return serve(o);
}
