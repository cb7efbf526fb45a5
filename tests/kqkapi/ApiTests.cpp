// The client library's exports against a scripted service: handle and
// argument checks, the requests as sent, replies that do not fit, busy
// retry and device events.
//
// Each test runs its own copy of the staged library from a scratch tree
// "lib/" + "pcsc/": the copy names the service after the file it finds in
// "pcsc/", which is where the scripted service listens.
#include "tests/kqkapi/FakeService.h"
#include "tests/kqkapi/KqkApiLib.h"
#include "tests/support/StagedTree.h"
#include "tokenservice/KQKProtocol.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using kqkapitest::appendU32;
using kqkapitest::Bytes;
using kqkapitest::FakeService;
using kqkapitest::idList;
using kqkapitest::KqkApiLib;

namespace fs = std::filesystem;

namespace {

constexpr unsigned long kKeyId = 0x20000010;
constexpr unsigned long kAllOnes = ~0UL;
constexpr uint8_t kCanary = 0xA5;

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string userName()
{
    char name[16];
    std::snprintf(name, sizeof name, "%08X", static_cast<unsigned>(geteuid()));
    return name;
}

Bytes text(const std::string& s, bool withNul)
{
    Bytes bytes(s.begin(), s.end());
    if (withNul)
        bytes.push_back(0);
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes u32(uint32_t value)
{
    Bytes bytes;
    appendU32(bytes, value);
    return bytes;
}

/// A caller's buffer of @p capacity bytes with guard bytes behind it.
struct GuardedBuffer
{
    explicit GuardedBuffer(size_t capacity) : capacity(capacity), bytes(capacity + 64, kCanary) {}
    unsigned char* data() { return bytes.data(); }
    bool guardIntact() const
    {
        for (size_t i = capacity; i < bytes.size(); ++i)
            if (bytes[i] != kCanary)
                return false;
        return true;
    }
    size_t capacity;
    Bytes bytes;
};

/// A scratch install tree holding a copy of the staged library.
class KqkapiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kqkapi-unit-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_root = pattern;
        fs::create_directory(m_root + "/lib");
        fs::create_directory(m_root + "/pcsc");
        fs::copy_file(kqtest::StagedTree::libDir() + "libkqkapi.so", m_root + "/lib/libkqkapi.so");
        static int serial = 0;
        m_serviceName = "KQTokenServer_unit" + std::to_string(getpid()) + "_" + std::to_string(++serial);
        // Any file whose name holds "KQTokenServer" names the service; this
        // one cannot be run, so nothing is ever started from here.
        FILE* f = std::fopen((m_root + "/pcsc/" + m_serviceName).c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::fclose(f);
        m_api = std::make_unique<KqkApiLib>(m_root + "/lib/libkqkapi.so");
        ASSERT_TRUE(m_api->ok()) << m_api->error();
    }

    void TearDown() override
    {
        m_service.reset();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    KqkApiLib& api() { return *m_api; }

    FakeService& serve(FakeService::Script script = FakeService::ok)
    {
        m_service = std::make_unique<FakeService>(m_serviceName + ".socket", std::move(script));
        EXPECT_TRUE(m_service->listening());
        return *m_service;
    }

    FakeService& service() { return *m_service; }

    unsigned long establish()
    {
        unsigned long context = 0;
        EXPECT_EQ(0u, api().EstablishContext(&context));
        return context;
    }

    unsigned long connect(unsigned long context, unsigned long timeout = 0)
    {
        unsigned long token = 0;
        EXPECT_EQ(0u, api().Connect(context, kKeyId, &token, timeout));
        return token;
    }

    std::string m_root;
    std::string m_serviceName;
    std::unique_ptr<KqkApiLib> m_api;
    std::unique_ptr<FakeService> m_service;
};

// One export called with a handle in the handle's place.
struct HandleCall
{
    const char* name;
    bool takesToken;
    std::function<unsigned long(KqkApiLib&, unsigned long)> call;
};

std::vector<HandleCall> handleCalls()
{
    static unsigned char buffer[KQK_PIN_CACHE_CAPACITY];
    static const unsigned char command[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    return {
        {"ReleaseContext", false, [](KqkApiLib& a, unsigned long h) { return a.ReleaseContext(h); }},
        {"GetDevList", false, [](KqkApiLib& a, unsigned long h) {
             unsigned long ids[KQK_DEV_LIST_CAPACITY];
             uint32_t count;
             return a.GetDevList(h, nullptr, ids, &count);
         }},
        {"GetDevDescr", false, [](KqkApiLib& a, unsigned long h) {
             char name[KQK_DEV_DESCR_CAPACITY];
             return a.GetDevDescr(h, kKeyId, name);
         }},
        {"WaitForDevEvent", false, [](KqkApiLib& a, unsigned long h) {
             unsigned long id;
             return a.WaitForDevEvent(h, nullptr, &id, 0);
         }},
        {"CancelWaitForDevEvent", false, [](KqkApiLib& a, unsigned long h) { return a.CancelWaitForDevEvent(h); }},
        {"Connect", false, [](KqkApiLib& a, unsigned long h) {
             unsigned long token;
             return a.Connect(h, kKeyId, &token, 0);
         }},
        {"Disconnect", true, [](KqkApiLib& a, unsigned long h) { return a.Disconnect(h); }},
        {"BeginTransaction", true, [](KqkApiLib& a, unsigned long h) { return a.BeginTransaction(h); }},
        {"EndTransaction", true, [](KqkApiLib& a, unsigned long h) { return a.EndTransaction(h); }},
        {"TransmitAPDU", true, [](KqkApiLib& a, unsigned long h) {
             int len;
             return a.TransmitAPDU(h, command, sizeof command, buffer, &len);
         }},
        {"TransmitAPDUwithRetryMech", true, [](KqkApiLib& a, unsigned long h) {
             int len;
             return a.TransmitAPDUwithRetryMech(h, command, sizeof command, buffer, &len, 0, 0);
         }},
        {"IsDevPresent", true, [](KqkApiLib& a, unsigned long h) { return a.IsDevPresent(h); }},
        {"SetCurrentADF", true, [](KqkApiLib& a, unsigned long h) { return a.SetCurrentADF(h, 0x3F12); }},
        {"GetCurrentADF", true, [](KqkApiLib& a, unsigned long h) {
             unsigned long adf;
             return a.GetCurrentADF(h, &adf);
         }},
        {"ClearADFPinCache", true, [](KqkApiLib& a, unsigned long h) { return a.ClearADFPinCache(h, 0, 0); }},
        {"GetPINCache", true, [](KqkApiLib& a, unsigned long h) {
             uint32_t len;
             return a.GetPINCache(h, 0, buffer, &len);
         }},
        {"SetPINCache", true, [](KqkApiLib& a, unsigned long h) { return a.SetPINCache(h, 0, buffer, 4, 1000); }},
        {"EnableTradeSignPINCounter", true, [](KqkApiLib& a, unsigned long h) {
             return a.EnableTradeSignPINCounter(h, 1);
         }},
        {"GetTradeSignPINCount", true, [](KqkApiLib& a, unsigned long h) {
             unsigned char on;
             uint64_t count;
             return a.GetTradeSignPINCount(h, &on, &count);
         }},
        {"IncrementTradeSignPINCount", true, [](KqkApiLib& a, unsigned long h) {
             return a.IncrementTradeSignPINCount(h);
         }},
    };
}

TEST_F(KqkapiTest, HandlesThatAreNotLiveAreRefusedWithoutAnyRequest)
{
    serve();
    const unsigned long context = establish();
    const unsigned long token = connect(context);
    const size_t before = service().requests().size();
    unsigned long notAHandle = 0;
    const auto unknown = reinterpret_cast<unsigned long>(&notAHandle);

    for (const auto& c : handleCalls()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KQK_ERR_BAD_ARGUMENT, c.call(api(), 0));
        EXPECT_EQ(KQK_ERR_BAD_ARGUMENT, c.call(api(), kAllOnes));
        EXPECT_EQ(KQK_ERR_INVALID_HANDLE, c.call(api(), unknown));
        // A live handle of the other kind is not one of these.
        EXPECT_EQ(KQK_ERR_INVALID_HANDLE, c.call(api(), c.takesToken ? context : token));
    }
    EXPECT_EQ(before, service().requests().size());
}

TEST_F(KqkapiTest, TokenOfAReleasedContextIsRefusedByEveryTokenFunction)
{
    serve();
    const unsigned long context = establish();
    const unsigned long token = connect(context);
    ASSERT_EQ(0u, api().ReleaseContext(context));
    const size_t before = service().requests().size();

    for (const auto& c : handleCalls()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KQK_ERR_INVALID_HANDLE, c.call(api(), c.takesToken ? token : context));
    }
    EXPECT_EQ(before, service().requests().size());
}

TEST_F(KqkapiTest, BadArgumentsAreRefusedWithoutAnyRequest)
{
    serve();
    const unsigned long context = establish();
    const unsigned long token = connect(context);
    const size_t before = service().requests().size();

    unsigned char buffer[KQK_PIN_CACHE_CAPACITY];
    std::vector<unsigned char> longCommand(8192, 0x00);
    const std::string longFilter(261, 'a');
    unsigned long ids[KQK_DEV_LIST_CAPACITY];
    unsigned long id = 0;
    uint32_t count = 0, len32 = 0;
    int len = 0;
    char name[KQK_DEV_DESCR_CAPACITY];
    unsigned char on = 0;
    uint64_t tradeCount = 0;
    auto* allOnesInt = reinterpret_cast<int*>(kAllOnes);

    struct Case
    {
        const char* what;
        unsigned long rc;
    };
    const Case cases[] = {
        {"EstablishContext null", api().EstablishContext(nullptr)},
        {"EstablishContext all ones", api().EstablishContext(reinterpret_cast<unsigned long*>(kAllOnes))},
        {"GetDevList null count", api().GetDevList(context, nullptr, ids, nullptr)},
        {"GetDevList filter of 261", api().GetDevList(context, longFilter.c_str(), ids, &count)},
        {"GetDevDescr id 0", api().GetDevDescr(context, 0, name)},
        {"GetDevDescr null text", api().GetDevDescr(context, kKeyId, nullptr)},
        {"WaitForDevEvent null id", api().WaitForDevEvent(context, nullptr, nullptr, 0)},
        {"Connect id 0", api().Connect(context, 0, &id, 0)},
        {"Connect null out", api().Connect(context, kKeyId, nullptr, 0)},
        {"Transmit null command", api().TransmitAPDU(token, nullptr, 5, buffer, &len)},
        {"Transmit length 0", api().TransmitAPDU(token, buffer, 0, buffer, &len)},
        {"Transmit length -1", api().TransmitAPDU(token, buffer, -1, buffer, &len)},
        {"Transmit length 8192", api().TransmitAPDU(token, longCommand.data(), 8192, buffer, &len)},
        {"Transmit null answer", api().TransmitAPDU(token, buffer, 5, nullptr, &len)},
        {"Transmit null length", api().TransmitAPDU(token, buffer, 5, buffer, nullptr)},
        {"Transmit all-ones length", api().TransmitAPDU(token, buffer, 5, buffer, allOnesInt)},
        {"GetCurrentADF null", api().GetCurrentADF(token, nullptr)},
        {"GetPINCache null buffer", api().GetPINCache(token, 0, nullptr, &len32)},
        {"GetPINCache null length", api().GetPINCache(token, 0, buffer, nullptr)},
        {"SetPINCache length -1", api().SetPINCache(token, 0, buffer, -1, 1000)},
        {"SetPINCache length 10240", api().SetPINCache(token, 0, buffer, 10240, 1000)},
        {"SetPINCache null value", api().SetPINCache(token, 0, nullptr, 4, 1000)},
        {"GetTradeSignPINCount null on", api().GetTradeSignPINCount(token, nullptr, &tradeCount)},
        {"GetTradeSignPINCount null count", api().GetTradeSignPINCount(token, &on, nullptr)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KQK_ERR_BAD_ARGUMENT, c.rc) << c.what;
    EXPECT_EQ(before, service().requests().size());
}

TEST_F(KqkapiTest, RequestsCarryTheirDataAsSent)
{
    serve([](const FakeService::Request& r) {
        FakeService::Reply reply;
        if (r.type == CMD_GetCurrentADF)
            reply.data = u32(0x3F12);
        if (r.type == CMD_GetTradeSignPINCount)
            reply.data = Bytes(9, 0);
        if (r.type == CMD_GetDevList)
            reply.data = idList({kKeyId});
        if (r.type == CMD_TransmitAPDU)
            reply.data = {0x90, 0x00};
        return reply;
    });
    const unsigned long context = establish();
    const unsigned long token = connect(context);
    const std::string filter260(260, 'f');
    const unsigned char pin[] = {'1', '2', '3', '4'};
    const unsigned char apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    unsigned long ids[KQK_DEV_LIST_CAPACITY];
    uint32_t count = 0, len32 = 0;
    unsigned char buffer[KQK_APDU_ANSWER_CAPACITY];
    char name[KQK_DEV_DESCR_CAPACITY];
    unsigned long adf = 0;
    unsigned char on = 0;
    uint64_t tradeCount = 0;
    int len = 0;

    struct Case
    {
        const char* what;
        std::function<unsigned long()> call;
        uint32_t type;
        uint32_t tokenId;
        Bytes data;
    };
    const Case cases[] = {
        {"GetDevList with filter", [&] { return api().GetDevList(context, "usb:sim", ids, &count); },
         CMD_GetDevList, 0, text("usb:sim", false)},
        {"GetDevList 260 characters", [&] { return api().GetDevList(context, filter260.c_str(), ids, &count); },
         CMD_GetDevList, 0, text(filter260, false)},
        {"GetDevList null filter", [&] { return api().GetDevList(context, nullptr, ids, &count); },
         CMD_GetDevList, 0, {}},
        {"GetDevDescr", [&] { return api().GetDevDescr(context, 0x2000001F, name); },
         CMD_GetDevDescription, 0x2000001F, {}},
        {"BeginTransaction", [&] { return api().BeginTransaction(token); }, CMD_BeginTransaction, kKeyId, {}},
        {"EndTransaction", [&] { return api().EndTransaction(token); }, CMD_EndTransaction, kKeyId, {}},
        {"IsDevPresent", [&] { return api().IsDevPresent(token); }, CMD_IsDevPresent, kKeyId, {}},
        {"TransmitAPDU", [&] { return api().TransmitAPDU(token, apdu, sizeof apdu, buffer, &len); },
         CMD_TransmitAPDU, kKeyId, Bytes(apdu, apdu + sizeof apdu)},
        {"SetCurrentADF", [&] { return api().SetCurrentADF(token, 0x3F12); }, CMD_SetCurrentADF, kKeyId,
         u32(0x3F12)},
        {"GetCurrentADF", [&] { return api().GetCurrentADF(token, &adf); }, CMD_GetCurrentADF, kKeyId, {}},
        {"ClearADFPinCache", [&] { return api().ClearADFPinCache(token, 0x3F12, 77); }, CMD_ClearADFPinCache,
         kKeyId, concat({u32(0x3F12), u32(77), text(userName(), true)})},
        {"GetPINCache of the user", [&] { return api().GetPINCache(token, 0, buffer, &len32); },
         CMD_GetPINCache, kKeyId, concat({u32(0), text(userName(), true)})},
        {"GetPINCache of a process", [&] { return api().GetPINCache(token, 4242, buffer, &len32); },
         CMD_GetPINCache, kKeyId, concat({u32(4242), text("", true)})},
        {"SetPINCache of the user", [&] { return api().SetPINCache(token, 0, pin, 4, 300000); },
         CMD_SetPINCache, kKeyId, concat({u32(0), u32(300000), text(userName(), true), text("1234", false)})},
        {"SetPINCache empty for a process", [&] { return api().SetPINCache(token, 4242, nullptr, 0, 5); },
         CMD_SetPINCache, kKeyId, concat({u32(4242), u32(5), text("", true)})},
        {"EnableTradeSignPINCounter", [&] { return api().EnableTradeSignPINCounter(token, 2); },
         CMD_EnableTradeSignPINCounter, kKeyId, {2}},
        {"GetTradeSignPINCount", [&] { return api().GetTradeSignPINCount(token, &on, &tradeCount); },
         CMD_GetTradeSignPINCount, kKeyId, {}},
        {"IncrementTradeSignPINCount", [&] { return api().IncrementTradeSignPINCount(token); },
         CMD_IncrementTradeSignPINCount, kKeyId, {}},
        {"Disconnect", [&] { return api().Disconnect(token); }, CMD_Disconnect, kKeyId, {}},
        {"ReleaseContext", [&] { return api().ReleaseContext(context); }, CMD_ReleaseContext, 0, {}},
    };

    // The connection opens with the handshake, then the key is connected.
    auto requests = service().requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(CMD_EstablishContext, requests[0].type);
    EXPECT_EQ(KQK_CLIENT_MAGIC, requests[0].tokenId);
    EXPECT_EQ(CMD_Connect, requests[1].type);
    EXPECT_EQ(kKeyId, requests[1].tokenId);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = service().requests().size();
        EXPECT_EQ(0u, c.call());
        requests = service().requests();
        ASSERT_EQ(before + 1, requests.size());
        EXPECT_EQ(c.type, requests.back().type);
        EXPECT_EQ(c.tokenId, requests.back().tokenId);
        EXPECT_EQ(c.data, requests.back().data);
        EXPECT_EQ(1, requests.back().connection);
    }
}

// The caller's buffers have the sizes the header names; the service is not
// trusted to keep within them.
TEST_F(KqkapiTest, RepliesThatDoNotFitTheCallersBufferAreRefused)
{
    FakeService::Reply next;
    std::mutex lock;
    serve([&](const FakeService::Request& r) {
        std::lock_guard<std::mutex> guard(lock);
        return r.type == CMD_EstablishContext || r.type == CMD_Connect ? FakeService::Reply{} : next;
    });
    const unsigned long context = establish();
    const unsigned long token = connect(context);
    const unsigned char apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};

    auto reply = [](Bytes data, int64_t declared = -1) {
        FakeService::Reply r;
        r.data = std::move(data);
        r.declaredLen = declared;
        return r;
    };
    std::vector<uint32_t> ids129(129, kKeyId), ids128(128, kKeyId);

    struct Case
    {
        const char* what;
        FakeService::Reply reply;
        unsigned long rc;
        std::function<unsigned long(GuardedBuffer&)> call;
        size_t capacity;
    };
    auto devList = [&](GuardedBuffer& b) {
        uint32_t count = 99;
        const unsigned long rc =
            api().GetDevList(context, nullptr, reinterpret_cast<unsigned long*>(b.data()), &count);
        EXPECT_EQ(rc == 0 ? 128u : 0u, count);
        return rc;
    };
    auto descr = [&](GuardedBuffer& b) {
        const unsigned long rc = api().GetDevDescr(context, kKeyId, reinterpret_cast<char*>(b.data()));
        EXPECT_EQ(rc == 0 ? 259u : 0u, std::strlen(reinterpret_cast<char*>(b.data())));
        return rc;
    };
    auto transmit = [&](GuardedBuffer& b) {
        int len = -7;
        const unsigned long rc = api().TransmitAPDU(token, apdu, sizeof apdu, b.data(), &len);
        EXPECT_EQ(rc == 0 ? 8192 : -7, len);
        return rc;
    };
    auto pinCache = [&](GuardedBuffer& b) {
        uint32_t len = 7;
        const unsigned long rc = api().GetPINCache(token, 0, b.data(), &len);
        EXPECT_EQ(rc == 0 ? 10239u : 7u, len);
        return rc;
    };
    auto adf = [&](GuardedBuffer& b) {
        return api().GetCurrentADF(token, reinterpret_cast<unsigned long*>(b.data()));
    };
    auto tradeCount = [&](GuardedBuffer& b) {
        return api().GetTradeSignPINCount(token, b.data(), reinterpret_cast<uint64_t*>(b.data() + 8));
    };
    const size_t idBytes = KQK_DEV_LIST_CAPACITY * sizeof(unsigned long);
    const Case cases[] = {
        {"device list of 128 ids", reply(idList(ids128)), 0, devList, idBytes},
        {"device list of 129 ids", reply(idList(ids129)), KQK_ERR_BAD_REPLY_DATA, devList, idBytes},
        {"device list of 6 bytes", reply(Bytes(6, 1)), KQK_ERR_BAD_REPLY_DATA, devList, idBytes},
        {"reader name of 259", reply(Bytes(259, 'r')), 0, descr, KQK_DEV_DESCR_CAPACITY},
        {"reader name of 260", reply(Bytes(260, 'r')), KQK_ERR_BAD_REPLY_DATA, descr, KQK_DEV_DESCR_CAPACITY},
        {"answer of 8192", reply(Bytes(8192, 0x90)), 0, transmit, KQK_APDU_ANSWER_CAPACITY},
        {"answer of 8193", reply(Bytes(8193, 0x90)), KQK_ERR_BAD_REPLY_DATA, transmit, KQK_APDU_ANSWER_CAPACITY},
        {"answer of 1", reply(Bytes(1, 0x90)), KQK_ERR_BAD_REPLY_DATA, transmit, KQK_APDU_ANSWER_CAPACITY},
        {"answer announcing 10241", reply({}, 10241), KQK_ERR_COMMUNICATION, transmit, KQK_APDU_ANSWER_CAPACITY},
        {"PIN value of 10239", reply(Bytes(10239, 'p')), 0, pinCache, KQK_PIN_CACHE_CAPACITY},
        {"PIN value of 10240", reply(Bytes(10240, 'p')), KQK_ERR_BAD_REPLY_DATA, pinCache, KQK_PIN_CACHE_CAPACITY},
        {"ADF of 3 bytes", reply(Bytes(3, 1)), KQK_ERR_BAD_REPLY_DATA, adf, sizeof(unsigned long)},
        {"ADF of 8 bytes", reply(Bytes(8, 1)), KQK_ERR_BAD_REPLY_DATA, adf, sizeof(unsigned long)},
        {"trade-sign count of 8 bytes", reply(Bytes(8, 1)), KQK_ERR_BAD_REPLY_DATA, tradeCount, 16},
        {"trade-sign count of 10 bytes", reply(Bytes(10, 1)), KQK_ERR_BAD_REPLY_DATA, tradeCount, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> guard(lock);
            next = c.reply;
        }
        GuardedBuffer buffer(c.capacity);
        EXPECT_EQ(c.rc, c.call(buffer));
        EXPECT_TRUE(buffer.guardIntact());
        if (c.rc == KQK_ERR_COMMUNICATION)
            break; // the connection is gone
    }
}

TEST_F(KqkapiTest, ReaderNameIsEmptiedWhenTheServiceRefuses)
{
    serve([](const FakeService::Request& r) {
        FakeService::Reply reply;
        if (r.type == CMD_GetDevDescription)
            reply.code = KQK_ERR_INVALID_TOKEN;
        return reply;
    });
    const unsigned long context = establish();
    char name[KQK_DEV_DESCR_CAPACITY] = "stale";
    EXPECT_EQ(KQK_ERR_INVALID_TOKEN, api().GetDevDescr(context, kKeyId, name));
    EXPECT_STREQ("", name);
}

TEST_F(KqkapiTest, BusyKeyIsRetriedEvery100msUntilTheTimeout)
{
    std::atomic<int> busyLeft{1000};
    serve([&](const FakeService::Request& r) {
        FakeService::Reply reply;
        if ((r.type == CMD_BeginTransaction || r.type == CMD_TransmitAPDU) && busyLeft-- > 0)
            reply.code = KQK_ERR_TOKEN_BUSY;
        else if (r.type == CMD_TransmitAPDU)
            reply.data = {0x90, 0x00};
        return reply;
    });
    const unsigned long context = establish();

    // 250 ms: attempts at about 0, 100 and 200 ms, then the busy code.
    const unsigned long patient = connect(context, 250);
    auto start = Clock::now();
    EXPECT_EQ(KQK_ERR_TOKEN_BUSY, api().BeginTransaction(patient));
    EXPECT_GE(msSince(start), 250);
    EXPECT_LT(msSince(start), 1000);
    // A loaded machine can stretch a pause enough to leave out the last try.
    const size_t attempts = service().requestsOf(CMD_BeginTransaction).size();
    EXPECT_GE(attempts, 2u);
    EXPECT_LE(attempts, 3u);

    // 0 waits for ever: here until the third attempt.
    busyLeft = 2;
    const unsigned long forever = connect(context, 0);
    const unsigned char apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    unsigned char answer[KQK_APDU_ANSWER_CAPACITY];
    int len = 0;
    start = Clock::now();
    EXPECT_EQ(0u, api().TransmitAPDU(forever, apdu, sizeof apdu, answer, &len));
    EXPECT_GE(msSince(start), 190);
    EXPECT_EQ(2, len);
    EXPECT_EQ(3u, service().requestsOf(CMD_TransmitAPDU).size());

    // Other requests are not retried.
    busyLeft = 1000;
    EXPECT_EQ(0u, api().EndTransaction(forever));
    EXPECT_EQ(1u, service().requestsOf(CMD_EndTransaction).size());
}

TEST_F(KqkapiTest, PinCacheRequestMustFitOneMessage)
{
    serve();
    const unsigned long context = establish();
    const unsigned long token = connect(context);
    const std::vector<unsigned char> value(10239, 'v');
    struct Case
    {
        unsigned long procId;
        int len;
        uint32_t sentLen; ///< 0: nothing sent
    };
    // Fixed fields 8 bytes; the user's name 8 characters and a NUL, or a NUL alone.
    const Case cases[] = {
        {0, 10222, 10239}, {0, 10223, 10240}, {0, 10224, 0}, {0, 10239, 0},
        {4242, 10230, 10239}, {4242, 10231, 10240}, {4242, 10232, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        const size_t before = service().requestsOf(CMD_SetPINCache).size();
        const unsigned long rc = api().SetPINCache(token, c.procId, value.data(), c.len, 1000);
        const auto sent = service().requestsOf(CMD_SetPINCache);
        if (c.sentLen == 0) {
            EXPECT_EQ(KQK_ERR_COMMUNICATION, rc);
            EXPECT_EQ(before, sent.size());
        } else {
            EXPECT_EQ(0u, rc);
            ASSERT_EQ(before + 1, sent.size());
            EXPECT_EQ(c.sentLen, sent.back().data.size());
        }
    }
    // Nothing was broken by the requests that were not sent.
    EXPECT_EQ(0u, api().IsDevPresent(token));
}

TEST_F(KqkapiTest, AnswersAreMappedAsDocumented)
{
    std::mutex lock;
    uint32_t failType = 0, failCode = 0;
    serve([&](const FakeService::Request& r) {
        std::lock_guard<std::mutex> guard(lock);
        FakeService::Reply reply;
        if (r.type == failType)
            reply.code = failCode;
        return reply;
    });
    auto failWith = [&](uint32_t type, uint32_t code) {
        std::lock_guard<std::mutex> guard(lock);
        failType = type;
        failCode = code;
    };
    const unsigned long context = establish();

    // A refused connect writes 0.
    failWith(CMD_Connect, KQK_ERR_INVALID_TOKEN);
    unsigned long refused = 12345;
    EXPECT_EQ(KQK_ERR_INVALID_TOKEN, api().Connect(context, kKeyId, &refused, 0));
    EXPECT_EQ(0u, refused);

    // A key that is gone: ending its transaction and disconnecting succeed,
    // and the disconnect frees the handle.
    failWith(0, 0);
    unsigned long token = connect(context);
    failWith(CMD_EndTransaction, KQK_ERR_INVALID_TOKEN);
    EXPECT_EQ(0u, api().EndTransaction(token));
    failWith(CMD_Disconnect, KQK_ERR_INVALID_TOKEN);
    EXPECT_EQ(0u, api().Disconnect(token));
    EXPECT_EQ(KQK_ERR_INVALID_HANDLE, api().IsDevPresent(token));

    // Any other refusal of a disconnect keeps the handle.
    failWith(0, 0);
    token = connect(context);
    failWith(CMD_Disconnect, KQK_ERR_DEVICE);
    EXPECT_EQ(KQK_ERR_DEVICE, api().Disconnect(token));
    EXPECT_EQ(0u, api().IsDevPresent(token));

    // The context goes whatever the answer to its release.
    failWith(CMD_ReleaseContext, KQK_ERR_UNKNOWN_MESSAGE);
    EXPECT_EQ(KQK_ERR_UNKNOWN_MESSAGE, api().ReleaseContext(context));
    EXPECT_EQ(KQK_ERR_INVALID_HANDLE, api().ReleaseContext(context));
}

TEST_F(KqkapiTest, RefusedHandshakeWritesNoContext)
{
    serve([](const FakeService::Request& r) {
        FakeService::Reply reply;
        if (r.type == CMD_EstablishContext)
            reply.code = KQK_ERR_BAD_REQUEST_DATA;
        return reply;
    });
    unsigned long context = 12345;
    EXPECT_EQ(KQK_ERR_BAD_REQUEST_DATA, api().EstablishContext(&context));
    EXPECT_EQ(12345u, context);
}

TEST_F(KqkapiTest, LostConnectionStaysLost)
{
    serve([](const FakeService::Request& r) {
        FakeService::Reply reply;
        reply.hangUp = r.type == CMD_IsDevPresent;
        return reply;
    });
    const unsigned long context = establish();
    const unsigned long token = connect(context);
    EXPECT_EQ(KQK_ERR_COMMUNICATION, api().IsDevPresent(token));
    EXPECT_EQ(KQK_ERR_COMMUNICATION, api().BeginTransaction(token));
    EXPECT_EQ(KQK_ERR_COMMUNICATION, api().ReleaseContext(context));
    EXPECT_EQ(KQK_ERR_INVALID_HANDLE, api().ReleaseContext(context));
}

TEST_F(KqkapiTest, ClearGlobalPinCacheUsesAConnectionOfItsOwn)
{
    serve([](const FakeService::Request& r) {
        FakeService::Reply reply;
        if (r.type == CMD_ClearGlobalPINCache)
            reply.code = 0x1234;
        return reply;
    });
    // Before any context the service is found as a context would find it.
    EXPECT_EQ(0x1234u, api().ClearGlobalPINCache());
    establish();
    EXPECT_EQ(0x1234u, api().ClearGlobalPINCache());

    const auto requests = service().requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ(CMD_ClearGlobalPINCache, requests[0].type);
    EXPECT_EQ(0u, requests[0].tokenId);
    EXPECT_TRUE(requests[0].data.empty());
    EXPECT_EQ(CMD_EstablishContext, requests[1].type);
    EXPECT_EQ(CMD_ClearGlobalPINCache, requests[2].type);
    // No handshake: each clear is alone on its connection.
    EXPECT_NE(requests[0].connection, requests[1].connection);
    EXPECT_NE(requests[1].connection, requests[2].connection);
}

TEST_F(KqkapiTest, ServiceThatCannotBeStartedGivesNoService)
{
    // No service listens, and the file in "pcsc/" cannot be run.
    unsigned long context = 12345;
    const auto start = Clock::now();
    EXPECT_EQ(KQK_ERR_NO_SERVICE, api().EstablishContext(&context));
    EXPECT_GE(msSince(start), 19 * 300);
    EXPECT_EQ(12345u, context);
}

/// A service whose device list the test sets.
class DevEventTest : public KqkapiTest
{
protected:
    void SetUp() override
    {
        KqkapiTest::SetUp();
        serve([this](const FakeService::Request& r) {
            FakeService::Reply reply;
            if (r.type == CMD_GetDevList) {
                std::lock_guard<std::mutex> guard(m_lock);
                reply.code = m_listCode;
                if (m_listCode == 0 && m_ids.empty())
                    reply.code = KQK_ERR_NO_TOKEN;
                else if (m_listCode == 0)
                    reply.data = idList(m_ids);
            }
            return reply;
        });
        m_context = establish();
    }

    void setKeys(std::vector<uint32_t> ids)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_ids = std::move(ids);
    }

    void failList(uint32_t code)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_listCode = code;
    }

    /// One wait; the id it reports in @p id.
    unsigned long wait(unsigned long& id, short block = 1)
    {
        id = 0;
        return api().WaitForDevEvent(m_context, "usb:", &id, block);
    }

    unsigned long m_context = 0;
    std::mutex m_lock;
    std::vector<uint32_t> m_ids;
    uint32_t m_listCode = 0;
};

TEST_F(DevEventTest, EachCallReportsOneChange)
{
    unsigned long id = 0;
    setKeys({0x11});
    auto start = Clock::now();
    EXPECT_EQ(0u, wait(id, 0)); // the first call takes the baseline
    EXPECT_GE(msSince(start), 190);

    setKeys({0x11, 0x12});
    EXPECT_EQ(KQK_EVT_DEV_INSERTED, wait(id));
    EXPECT_EQ(0x12u, id);
    setKeys({0x11});
    EXPECT_EQ(KQK_EVT_DEV_REMOVED, wait(id));
    EXPECT_EQ(0x12u, id);
    setKeys({}); // the service answers "no key"
    EXPECT_EQ(KQK_EVT_DEV_REMOVED, wait(id));
    EXPECT_EQ(0x11u, id);
    setKeys({0x13, 0x14});
    EXPECT_EQ(KQK_EVT_DEV_INSERTED, wait(id));
    EXPECT_EQ(0x13u, id);
    EXPECT_EQ(KQK_EVT_DEV_INSERTED, wait(id));
    EXPECT_EQ(0x14u, id);
    EXPECT_EQ(0u, wait(id, 0));

    // The filter goes with every poll.
    for (const auto& request : service().requestsOf(CMD_GetDevList))
        EXPECT_EQ(text("usb:", false), request.data);

    failList(KQK_ERR_BAD_REQUEST_DATA);
    EXPECT_EQ(KQK_ERR_BAD_REQUEST_DATA, wait(id));
}

TEST_F(DevEventTest, MoreThan32KeysAreFollowed)
{
    std::vector<uint32_t> ids;
    for (uint32_t i = 1; i <= 40; ++i)
        ids.push_back(0x100 + i);
    setKeys(ids);
    unsigned long id = 0;
    EXPECT_EQ(0u, wait(id, 0));

    ids.push_back(0x200);
    setKeys(ids);
    EXPECT_EQ(KQK_EVT_DEV_INSERTED, wait(id));
    EXPECT_EQ(0x200u, id);
    ids.erase(ids.begin() + 34);
    setKeys(ids);
    EXPECT_EQ(KQK_EVT_DEV_REMOVED, wait(id));
    EXPECT_EQ(0x100u + 35, id);
    EXPECT_EQ(0u, wait(id, 0));
}

TEST_F(DevEventTest, CancelFromAnotherThreadEndsTheWait)
{
    setKeys({0x11});
    std::atomic<bool> returned{false};
    unsigned long rc = 0, id = 0;
    std::thread waiter([&] {
        rc = wait(id);
        returned = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(returned);
    const auto start = Clock::now();
    EXPECT_EQ(0u, api().CancelWaitForDevEvent(m_context));
    // The cancel comes back only after the wait has.
    EXPECT_TRUE(returned);
    EXPECT_LT(msSince(start), 1000);
    waiter.join();
    EXPECT_EQ(KQK_EVT_CANCELLED, rc);
}

TEST_F(DevEventTest, ReleasingTheContextEndsAWaitOnIt)
{
    setKeys({0x11});
    std::atomic<bool> returned{false};
    unsigned long rc = 0, id = 0;
    std::thread waiter([&] {
        rc = wait(id);
        returned = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(0u, api().ReleaseContext(m_context));
    const auto start = Clock::now();
    while (!returned && msSince(start) < 5000)
        std::this_thread::sleep_for(10ms);
    waiter.join();
    EXPECT_EQ(KQK_ERR_INVALID_HANDLE, rc);
}

} // namespace
