// What one slow key costs the requests to another: the daemon's server in
// process, over its socket, with two simulated keys. The fast key's round
// trips are measured alone, then while other clients keep the slow key busy
// (each of its answers takes --slow-ms).
//
//   slowkey_bench [--round-trips N] [--slow-ms MS] [--slow-clients C]
//
// Prints the median and the 90th percentile of both runs and their ratio.
// Exit status 0 when every exchange succeeded.
#include "tokenservice/KQKServer.h"

#include "tests/tokenservice/FakePcsc.h"
#include "tests/tokenservice/RawClient.h"
#include "tests/tokenservice/TestSupport.h"
#include "tokenservice/socket_ctrl.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using tstest::Bytes;
using tstest::Request;

constexpr uint32_t kSlowId = 0x20000010;
constexpr uint32_t kFastId = 0x20000020;
const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x00};

struct Options
{
    int roundTrips = 200;
    int slowMs = 2000;
    int slowClients = 2;
};

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const int value = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--round-trips") == 0)
            options.roundTrips = std::max(1, value);
        else if (std::strcmp(argv[i], "--slow-ms") == 0)
            options.slowMs = std::max(0, value);
        else if (std::strcmp(argv[i], "--slow-clients") == 0)
            options.slowClients = std::max(1, value);
    }
    return options;
}

/// Round trips in microseconds, sorted; empty when an exchange failed.
std::vector<double> measure(int count)
{
    tstest::RawClient client;
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        COMMMESSAGE reply{};
        const auto start = Clock::now();
        if (!client.send(Request(CMD_TransmitAPDU, kFastId).bytes(kSelect)) || !client.receive(reply) ||
            reply.dwCode != KQK_OK)
            return {};
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times;
}

double percentile(const std::vector<double>& sorted, double p)
{
    return sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1))];
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    std::snprintf(Socket_Name_Server, sizeof Socket_Name_Server, "KQTokenServer_bench_%d.socket", getpid());

    tstest::FakePcsc pcsc;
    tstest::FakeKey slow;
    slow.answer = [&](const Bytes&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(options.slowMs));
        return Bytes{0x90, 0x00};
    };
    pcsc.plug(tstest::keyReader(1), slow);
    pcsc.plug(tstest::keyReader(2));
    auto server = std::make_unique<CKQKServer>(pcsc, "/nonexistent/trace.log", nullptr);
    if (!server->Start() || !tstest::waitUntil([&] {
            uint64_t ids[4];
            return server->TokenManager().getTokenList("", ids, sizeof ids) == 2;
        })) {
        std::fprintf(stderr, "the server did not come up\n");
        return 1;
    }

    const std::vector<double> alone = measure(options.roundTrips);

    std::atomic<bool> stop{false};
    std::atomic<int> slowAnswered{0};
    std::atomic<bool> slowFailed{false};
    std::vector<std::thread> slowClients;
    for (int i = 0; i < options.slowClients; ++i)
        slowClients.emplace_back([&] {
            tstest::RawClient client;
            while (!stop.load()) {
                COMMMESSAGE reply{};
                if (!client.send(Request(CMD_TransmitAPDU, kSlowId).bytes(kSelect)) ||
                    !client.receive(reply) || reply.dwCode != KQK_OK) {
                    slowFailed = true;
                    return;
                }
                ++slowAnswered;
            }
        });
    // The slow key is inside an exchange before the measurement starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(options.slowMs, 50) + 20));
    const std::vector<double> beside = measure(options.roundTrips);
    stop = true;
    for (std::thread& t : slowClients)
        t.join();
    server.reset();

    if (alone.empty() || beside.empty() || slowFailed.load()) {
        std::fprintf(stderr, "an exchange failed\n");
        return 1;
    }
    std::printf("fast key, %d round trips; slow key answers after %d ms, %d clients on it\n",
                options.roundTrips, options.slowMs, options.slowClients);
    std::printf("  alone:            median %9.1f us, p90 %9.1f us\n", percentile(alone, 0.5),
                percentile(alone, 0.9));
    std::printf("  beside slow key:  median %9.1f us, p90 %9.1f us\n", percentile(beside, 0.5),
                percentile(beside, 0.9));
    std::printf("  median ratio:     %.3f (slow key answered %d times)\n",
                percentile(beside, 0.5) / percentile(alone, 0.5), slowAnswered.load());
    return 0;
}
