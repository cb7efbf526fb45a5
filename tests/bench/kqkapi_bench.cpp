// What the token service costs a client: per-APDU round trips through
// libkqkapi + daemon + pcscd against SCardTransmit straight to the same
// simulated key, and the throughput of many client processes sharing two
// keys under exclusive use.
//
//   kqkapi_bench [--round-trips N] [--clients C] [--transactions T]
//
// It brings up a rig of its own (pcscd and two simulated keys) and the
// staged daemon, which the staged library starts on demand; everything is
// stopped at the end. Each client process selects and reads a file of its
// own inside every transaction: an APDU of another client slipping into the
// transaction would make it read the wrong file, and is counted.
//
// Exit status 0 when every exchange succeeded and no transaction was
// interleaved.
#include "tests/kqkapi/KqkApiLib.h"
#include "tests/rig/support/PcscCard.h"
#include "tests/rig/support/PcscContext.h"
#include "tests/rig/support/Rig.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonReaper.h"
#include "tests/support/Daemons.h"
#include "tests/support/Hex.h"
#include "tests/support/StagedTree.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using kqkapitest::KqkApiLib;
using kqtest::Bytes;
using kqtest::ChildProcess;
using kqtest::toHex;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kLibrary = kqtest::StagedTree::libDir() + "libkqkapi.so";
const std::string kDaemon = kqtest::StagedTree::pcscDir() + "KQTokenServer_kmpv";

constexpr int kKeys = 2;
constexpr int kFilesPerKey = 16;
constexpr int kFileSize = 16;
constexpr int kWarmUp = 50;
constexpr int kBlocks = 10;
const Bytes kGetChallenge = {0x00, 0x84, 0x00, 0x00, 0x08};

struct Options
{
    int roundTrips = 2000;
    int clients = 16;
    int transactions = 50;
};

double microsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

/// The value below which @p fraction of @p values lie.
double quantile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    const auto at = values.begin() + static_cast<long>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

double median(const std::vector<double>& values)
{
    return quantile(values, 0.5);
}

/// The contents of file @p file (1..16) of key @p key: different for every file.
Bytes fileData(int key, int file)
{
    Bytes data(kFileSize);
    for (int i = 0; i < kFileSize; ++i)
        data[static_cast<size_t>(i)] = static_cast<uint8_t>(key * 0x40 + file * 4 + i);
    return data;
}

std::string keySettings(int key)
{
    std::ostringstream s;
    s << "df = 3F00/3F12\n";
    for (int file = 1; file <= kFilesPerKey; ++file) {
        char fid[8];
        std::snprintf(fid, sizeof fid, "%04X", file);
        const Bytes data = fileData(key, file);
        s << "ef = 3F00/3F12/" << fid << " size=" << kFileSize << " data=" << toHex(data)
          << "\n";
    }
    return s.str();
}

/// One client process: T transactions of SELECT DF, SELECT EF, READ BINARY.
/// Waits for "go" on standard input, then prints
/// "done <transactions> <apdus> <interleaved> <failures> <micros>".
int runClient(const std::string& library, unsigned long tokenId, int file, const std::string& expected,
              int transactions)
{
    KqkApiLib api(library);
    unsigned long context = 0, token = 0;
    if (!api.ok() || api.EstablishContext(&context) != 0 || api.Connect(context, tokenId, &token, 0) != 0) {
        std::cout << "failed to connect" << std::endl;
        return 1;
    }
    const unsigned char selectDf[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x12};
    const unsigned char selectEf[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, static_cast<unsigned char>(file)};
    const unsigned char read[] = {0x00, 0xB0, 0x00, 0x00, kFileSize};
    std::vector<unsigned char> answer(KQK_APDU_ANSWER_CAPACITY);
    auto sendOk = [&](const unsigned char* apdu, int len) {
        int answerLen = 0;
        return api.TransmitAPDU(token, apdu, len, answer.data(), &answerLen) == 0 && answerLen >= 2 &&
               answer[static_cast<size_t>(answerLen) - 2] == 0x90 && answer[static_cast<size_t>(answerLen) - 1] == 0;
    };

    std::string line;
    std::getline(std::cin, line);
    const auto start = Clock::now();
    int interleaved = 0, failures = 0, apdus = 0;
    for (int t = 0; t < transactions; ++t) {
        if (api.BeginTransaction(token) != 0) {
            ++failures;
            continue;
        }
        int answerLen = 0;
        const bool ok = sendOk(selectDf, sizeof selectDf) && sendOk(selectEf, sizeof selectEf) &&
                        api.TransmitAPDU(token, read, sizeof read, answer.data(), &answerLen) == 0;
        apdus += 3;
        if (!ok || answerLen != kFileSize + 2)
            ++failures;
        else if (toHex(answer.data(), kFileSize) != expected)
            ++interleaved;
        if (api.EndTransaction(token) != 0)
            ++failures;
    }
    const double micros = microsSince(start);
    api.Disconnect(token);
    api.ReleaseContext(context);
    std::cout << "done " << transactions << " " << apdus << " " << interleaved << " " << failures << " "
              << static_cast<long>(micros) << std::endl;
    return 0;
}

/// Token id of the key with USB serial @p serial.
unsigned long keyId(KqkApiLib& api, unsigned long context, const std::string& serial)
{
    unsigned long ids[KQK_DEV_LIST_CAPACITY];
    uint32_t count = 0;
    if (api.GetDevList(context, nullptr, ids, &count) != 0)
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        char name[KQK_DEV_DESCR_CAPACITY];
        if (api.GetDevDescr(context, ids[i], name) == 0 && std::strstr(name, ("(" + serial + ")").c_str()))
            return ids[i];
    }
    return 0;
}

bool parseOptions(int argc, char* argv[], Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return false;
        const int value = std::atoi(argv[++i]);
        if (value <= 0)
            return false;
        if (arg == "--round-trips")
            options.roundTrips = value;
        else if (arg == "--clients")
            options.clients = value;
        else if (arg == "--transactions")
            options.transactions = value;
        else
            return false;
    }
    return options.clients <= kKeys * kFilesPerKey;
}

/// Round trips of GET CHALLENGE, both ways, in alternating blocks so that
/// drift of the machine falls on both alike. False on any failed exchange.
bool measureRoundTrips(KqkApiLib& api, unsigned long token, const kqtest::PcscCard& card, int count)
{
    std::vector<double> direct, viaService, serviceOnly;
    unsigned char answer[KQK_APDU_ANSWER_CAPACITY];
    int answerLen = 0;
    Bytes raw;
    auto viaLibrary = [&] {
        return api.TransmitAPDU(token, kGetChallenge.data(), static_cast<int>(kGetChallenge.size()), answer,
                                &answerLen) == 0 && answerLen == 10;
    };
    auto straight = [&] { return card.transmit(kGetChallenge, raw) == SCARD_S_SUCCESS && raw.size() == 10; };

    for (int i = 0; i < kWarmUp; ++i)
        if (!viaLibrary() || !straight())
            return false;
    const int perBlock = std::max(1, count / kBlocks);
    for (int block = 0; block < kBlocks; ++block) {
        for (int i = 0; i < perBlock; ++i) {
            const auto start = Clock::now();
            if (!straight())
                return false;
            direct.push_back(microsSince(start));
        }
        for (int i = 0; i < perBlock; ++i) {
            const auto start = Clock::now();
            if (!viaLibrary())
                return false;
            viaService.push_back(microsSince(start));
        }
        // The hop to the daemon alone: a request that does not reach the card.
        for (int i = 0; i < perBlock; ++i) {
            const auto start = Clock::now();
            if (api.IsDevPresent(token) != 0)
                return false;
            serviceOnly.push_back(microsSince(start));
        }
    }
    const double d = median(direct), s = median(viaService);
    std::printf("round trip, GET CHALLENGE (00 84 00 00 08), %zu each:\n", direct.size());
    std::printf("  SCardTransmit straight to the key   median %8.1f us (10%% %.1f, 90%% %.1f)\n", d,
                quantile(direct, 0.1), quantile(direct, 0.9));
    std::printf("  through libkqkapi + daemon          median %8.1f us (10%% %.1f, 90%% %.1f)\n", s,
                quantile(viaService, 0.1), quantile(viaService, 0.9));
    std::printf("  ratio                               %8.2f\n", d > 0 ? s / d : 0.0);
    std::printf("  of which the hop to the daemon      median %8.1f us (IsDevPresent, no card I/O)\n",
                median(serviceOnly));
    return true;
}

/// C client processes, spread over the two keys, each with a file of its own.
bool measureThroughput(const std::string& self, const unsigned long ids[kKeys], const Options& options)
{
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int c = 0; c < options.clients; ++c) {
        const int key = c % kKeys + 1;
        const int file = c / kKeys + 1;
        const Bytes expected = fileData(key, file);
        char id[16];
        std::snprintf(id, sizeof id, "%lX", ids[key - 1]);
        clients.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{self, "--client", kLibrary, id, std::to_string(file), toHex(expected),
                                     std::to_string(options.transactions)},
            kqtest::ChildOptions::piped()));
        if (!clients.back()->started())
            return false;
    }
    // Let them all connect before the clock starts.
    usleep(500 * 1000);
    const auto start = Clock::now();
    for (auto& client : clients)
        client->writeLine("go");

    long transactions = 0, apdus = 0, interleaved = 0, failures = 0;
    std::vector<double> clientMicros;
    for (auto& client : clients) {
        std::string line;
        if (!client->readLine(line, std::chrono::milliseconds(600000))) {
            std::printf("a client did not finish\n");
            return false;
        }
        std::istringstream in(line);
        std::string word;
        long t = 0, a = 0, i = 0, f = 0, micros = 0;
        if (!(in >> word >> t >> a >> i >> f >> micros) || word != "done") {
            std::printf("client: %s\n", line.c_str());
            return false;
        }
        transactions += t;
        apdus += a;
        interleaved += i;
        failures += f;
        clientMicros.push_back(static_cast<double>(micros));
    }
    const double seconds = microsSince(start) / 1e6;
    std::sort(clientMicros.begin(), clientMicros.end());
    std::printf("throughput, %d client processes on %d keys, %d transactions each"
                " (begin, SELECT DF, SELECT EF, READ BINARY, end):\n",
                options.clients, kKeys, options.transactions);
    std::printf("  wall time %.2f s: %.0f transactions/s, %.0f APDUs/s\n", seconds,
                static_cast<double>(transactions) / seconds, static_cast<double>(apdus) / seconds);
    std::printf("  clients finished after %.2f s (first) to %.2f s (last)\n", clientMicros.front() / 1e6,
                clientMicros.back() / 1e6);
    std::printf("  interleaved transactions %ld, failed exchanges %ld\n", interleaved, failures);
    return interleaved == 0 && failures == 0;
}

int runBenchmark(const Options& options)
{
    kqtest::stopProcesses(kqtest::processesRunning(kDaemon));
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = '\0';
    // Stops the daemon the library starts, however this program ends.
    kqtest::DaemonReaper reaper(kDaemon);

    kqtest::Rig rig("kqkapi_bench");
    for (int key = 1; key <= kKeys; ++key) {
        auto rc = rig.setKeySettings(key, keySettings(key));
        if (rc)
            rc = rig.plug(key);
        if (!rc) {
            std::printf("rig: %s\n", rc.message());
            return 1;
        }
    }
    if (auto rc = rig.start(); !rc) {
        std::printf("rig: %s\n", rc.message());
        return 1;
    }

    KqkApiLib api(kLibrary);
    unsigned long context = 0, token = 0;
    if (!api.ok() || api.EstablishContext(&context) != 0) {
        std::printf("cannot reach the token service\n");
        return 1;
    }
    unsigned long ids[kKeys];
    for (int key = 1; key <= kKeys; ++key)
        ids[key - 1] = keyId(api, context, kqtest::Rig::defaultSerial(key));
    if (ids[0] == 0 || ids[1] == 0 || api.Connect(context, ids[0], &token, 0) != 0) {
        std::printf("the keys are not listed\n");
        return 1;
    }

    kqtest::PcscContext pcsc;
    kqtest::PcscCard card(pcsc, rig.readerFor(kqtest::Rig::defaultSerial(1)));
    if (!card.ok()) {
        std::printf("SCardConnect: %s\n", kqtest::pcscText(card.result()).c_str());
        return 1;
    }

    bool ok = measureRoundTrips(api, token, card, options.roundTrips);
    api.Disconnect(token);
    ok = measureThroughput(self, ids, options) && ok;
    api.ReleaseContext(context);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc == 7 && std::string(argv[1]) == "--client")
        return runClient(argv[2], std::strtoul(argv[3], nullptr, 16), std::atoi(argv[4]), argv[5],
                         std::atoi(argv[6]));
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: kqkapi_bench [--round-trips N] [--clients C (at most %d)] [--transactions T]\n",
                     kKeys * kFilesPerKey);
        return 2;
    }
    return runBenchmark(options);
}
