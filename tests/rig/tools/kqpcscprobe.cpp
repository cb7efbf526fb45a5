// kqpcscprobe: looks at PC/SC the way a client does, to observe the rig.
//
// It talks to whichever pcscd PCSCLITE_CSOCK_NAME names (the system's when
// unset); `scripts/rig.sh env STATE` prints the value for a rig.
//
//   kqpcscprobe list                   the reader names, one a line
//   kqpcscprobe show                   per reader: the power-on ATR it reports,
//                                      and from the key its model string,
//                                      its "ATR" answer and its serial number
//   kqpcscprobe apdu READER HEX        one command; prints the ATR and the answer
//   kqpcscprobe pnp MS                 one wait for a reader to come or go
//   kqpcscprobe watch SECONDS          prints readers as they come and go
//   kqpcscprobe wait READER present|gone MS
//                                      waits until the reader is (no longer) listed
//
// READER is a reader name, a key's USB serial or a unique prefix of a name.
// Exit status: 0 done; 1 usage; 2 a PC/SC call or a key failed; 3 time-out
// (pnp, wait) or no such reader.
#include "tests/rig/support/PcscCard.h"
#include "tests/rig/support/PcscContext.h"
#include "tests/support/Hex.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kqtest;

namespace {

enum ExitStatus { kOk = 0, kUsage = 1, kFailed = 2, kTimeout = 3 };

const char kUsageText[] =
    "usage: kqpcscprobe list | show | apdu READER HEX | pnp MS | watch SECONDS |\n"
    "                   wait READER present|gone MS\n";

void printTimestamp()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    std::printf("[%02d:%02d:%02d.%03ld] ", local.tm_hour, local.tm_min, local.tm_sec,
                now.tv_nsec / 1000000);
}

bool parseNumber(const char* text, long& value)
{
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return *text && !*end && value >= 0;
}

int failWith(const char* what, LONG rv)
{
    std::printf("%s: %s\n", what, pcscText(rv).c_str());
    return kFailed;
}

int listCommand()
{
    PcscContext context;
    if (!context.ok())
        return failWith("establish", context.result());
    std::vector<std::string> readers;
    LONG rv = context.listReaders(readers);
    if (rv != SCARD_S_SUCCESS)
        return failWith("list", rv);
    for (const auto& reader : readers)
        std::printf("%s\n", reader.c_str());
    if (readers.empty())
        std::printf("(no readers)\n");
    return kOk;
}

// One line of `show`: the answer to @p command as text or hex, or what went
// wrong. Returns false when the key did not answer with 9000.
bool showItem(const PcscCard& card, const char* label, const Bytes& command, bool asText)
{
    ApduAnswer answer;
    LONG rv = card.exchange(command, answer);
    if (rv != SCARD_S_SUCCESS) {
        std::printf("  %-13s error: %s\n", label, pcscText(rv).c_str());
        return false;
    }
    if (answer.sw != 0x9000) {
        std::printf("  %-13s error: the key answered SW %04X\n", label, answer.sw);
        return false;
    }
    std::string value = asText ? printable(answer.data) : toHex(answer.data);
    std::printf("  %-13s %s\n", label, value.c_str());
    return true;
}

int showCommand()
{
    PcscContext context;
    if (!context.ok())
        return failWith("establish", context.result());
    std::vector<std::string> readers;
    LONG rv = context.listReaders(readers);
    if (rv != SCARD_S_SUCCESS)
        return failWith("list", rv);
    if (readers.empty()) {
        std::printf("(no readers)\n");
        return kOk;
    }
    bool allOk = true;
    for (const auto& reader : readers) {
        std::printf("%s\n", reader.c_str());
        PcscCard card(context, reader);
        if (!card.ok()) {
            std::printf("  %-13s error: %s\n", "connect:", pcscText(card.result()).c_str());
            allOk = false;
            continue;
        }
        Bytes atr;
        rv = card.atr(atr);
        if (rv == SCARD_S_SUCCESS) {
            std::printf("  %-13s %s\n", "power-on ATR:", toHex(atr).c_str());
        } else {
            std::printf("  %-13s error: %s\n", "power-on ATR:", pcscText(rv).c_str());
            allOk = false;
        }
        allOk &= showItem(card, "model:", {0x80, 0x19, 0x00, 0x00, 0x00}, true);
        allOk &= showItem(card, "ATR answer:", {0x00, 0x12, 0x00, 0x00, 0x00}, false);
        allOk &= showItem(card, "serial:", {0x80, 0x7C, 0x00, 0x00, 0x00}, true);
    }
    return allOk ? kOk : kFailed;
}

int apduCommand(const std::string& key, const std::string& hex)
{
    auto command = tryFromHex(hex);
    if (!command || command->size() < 4) {
        std::fprintf(stderr, "kqpcscprobe: '%s' is not a command APDU in hex\n", hex.c_str());
        return kUsage;
    }
    PcscContext context;
    if (!context.ok())
        return failWith("establish", context.result());
    std::vector<std::string> readers;
    LONG rv = context.listReaders(readers);
    if (rv != SCARD_S_SUCCESS)
        return failWith("list", rv);
    std::string reader;
    switch (findReader(readers, key, reader)) {
    case ReaderMatch::Found:
        break;
    case ReaderMatch::Ambiguous:
        std::printf("reader: '%s' matches several readers\n", key.c_str());
        return kTimeout;
    case ReaderMatch::None:
        std::printf("reader: no reader matches '%s'\n", key.c_str());
        return kTimeout;
    }
    PcscCard card(context, reader);
    if (!card.ok())
        return failWith("connect", card.result());
    Bytes atr;
    if (card.atr(atr) == SCARD_S_SUCCESS)
        std::printf("reader %s\natr %s\n", reader.c_str(), toHex(atr).c_str());
    Bytes answer;
    rv = card.transmit(*command, answer);
    if (rv != SCARD_S_SUCCESS)
        return failWith("transmit", rv);
    std::printf("response %s\n", toHex(answer).c_str());
    return kOk;
}

int pnpCommand(long timeoutMs)
{
    PcscContext context;
    if (!context.ok())
        return failWith("establish", context.result());
    long elapsed = 0;
    LONG rv = context.waitReaderChange(static_cast<DWORD>(timeoutMs), &elapsed);
    std::printf("pnp: %s after %ld ms\n", pcscText(rv).c_str(), elapsed);
    if (rv == SCARD_S_SUCCESS)
        return kOk;
    return rv == SCARD_E_TIMEOUT ? kTimeout : kFailed;
}

// Follows the reader list for @p seconds, re-establishing the context when
// the service goes away, as a long-running client has to.
int watchCommand(long seconds)
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    while (Clock::now() < end) {
        PcscContext context;
        std::vector<std::string> readers;
        LONG rv = context.ok() ? context.listReaders(readers) : context.result();
        if (rv != SCARD_S_SUCCESS) {
            printTimestamp();
            std::printf("service: %s\n", pcscText(rv).c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            continue;
        }
        printTimestamp();
        std::printf("%zu reader(s)\n", readers.size());
        std::set<std::string> known(readers.begin(), readers.end());
        for (const auto& reader : known) {
            printTimestamp();
            std::printf("  %s\n", reader.c_str());
        }
        while (Clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            rv = context.waitReaderChange(static_cast<DWORD>(std::min<long>(left.count(), 1000)));
            if (rv == SCARD_E_TIMEOUT)
                continue;
            if (rv == SCARD_S_SUCCESS)
                rv = context.listReaders(readers);
            if (rv != SCARD_S_SUCCESS) {
                printTimestamp();
                std::printf("service lost: %s\n", pcscText(rv).c_str());
                break;
            }
            std::set<std::string> now(readers.begin(), readers.end());
            for (const auto& reader : now)
                if (!known.count(reader)) {
                    printTimestamp();
                    std::printf("+ %s\n", reader.c_str());
                }
            for (const auto& reader : known)
                if (!now.count(reader)) {
                    printTimestamp();
                    std::printf("- %s\n", reader.c_str());
                }
            known = now;
        }
    }
    return kOk;
}

int waitCommand(const std::string& key, bool present, long timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // a fresh context each round: the service may restart meanwhile
        PcscContext context;
        std::vector<std::string> readers;
        std::string reader;
        if (context.ok() && context.listReaders(readers) == SCARD_S_SUCCESS &&
            (findReader(readers, key, reader) == ReaderMatch::Found) == present) {
            std::printf("%s\n", present ? reader.c_str() : "gone");
            return kOk;
        }
        if (Clock::now() >= end) {
            std::printf("time-out: '%s' is %s after %ld ms\n", key.c_str(),
                        present ? "not listed" : "still listed", timeoutMs);
            return kTimeout;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    long number = 0;
    if (args.size() == 1 && args[0] == "list")
        return listCommand();
    if (args.size() == 1 && args[0] == "show")
        return showCommand();
    if (args.size() == 3 && args[0] == "apdu")
        return apduCommand(args[1], args[2]);
    if (args.size() == 2 && args[0] == "pnp" && parseNumber(argv[2], number))
        return pnpCommand(number);
    if (args.size() == 2 && args[0] == "watch" && parseNumber(argv[2], number))
        return watchCommand(number);
    if (args.size() == 4 && args[0] == "wait" && (args[2] == "present" || args[2] == "gone") &&
        parseNumber(argv[4], number))
        return waitCommand(args[1], args[2] == "present", number);
    std::fputs(kUsageText, stderr);
    return kUsage;
}
