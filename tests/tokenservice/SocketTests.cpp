// The daemon's server over a real socket, with the simulated PC/SC service:
// a raw client speaks COMMMESSAGE to it.
#include "tokenservice/KQKServer.h"

#include "tests/tokenservice/FakePcsc.h"
#include "tests/tokenservice/RawClient.h"
#include "tests/tokenservice/TestSupport.h"
#include "tokenservice/socket_ctrl.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

namespace {

using tstest::Bytes;
using tstest::FakePcsc;
using tstest::keyReader;
using tstest::RawClient;
using tstest::Request;

// Id of the first key a new server lists. Each test builds its own server with one key plugged in,
// so the key has this id in all of them.
constexpr uint32_t kFirstId = 0x20000010;

// Runs a real server inside the test process against a simulated PC/SC service with one key.
// Members are destroyed in reverse order, so the server goes before the service object it was
// built with.
class SocketTest : public ::testing::Test
{
protected:
    void SetUp() override { start(nullptr); }

    // Separate from SetUp() so that a derived fixture can pass a trace stream. An assertion that
    // fails here returns from this function only, but gtest then skips the test body because the
    // failure happened during SetUp().
    void start(FILE* console)
    {
        // The process id keeps test programs running side by side off each other's socket. The
        // name must be set before the server starts and before a RawClient connects, since both
        // use this global.
        std::snprintf(Socket_Name_Server, sizeof Socket_Name_Server, "KQTokenServer_test_%d.socket", getpid());
        pcsc.plug(keyReader(1));
        server = std::make_unique<CKQKServer>(pcsc, "/nonexistent/trace.log", console);
        if (console != nullptr)
            server->Log().SetMode(true, false);
        ASSERT_TRUE(server->Start());
        // The list call takes the room in bytes, here 32 for four ids, and returns how many it
        // wrote. Waiting for the key lets the tests use kFirstId at once.
        uint64_t ids[4];
        ASSERT_TRUE(tstest::waitUntil([&] { return server->TokenManager().getTokenList("", ids, sizeof ids) == 1; }));
    }

    FakePcsc pcsc;
    std::unique_ptr<CKQKServer> server;
};

TEST_F(SocketTest, MalformedRequestsAreAnsweredAndEndTheConnection)
{
    // The entries break the rules in different ways: an altered magic, surplus fields, missing
    // fields, or a length set by length(), which adds no data bytes of its own. CMD_IsDevPresent,
    // for example, succeeds below without data and is refused here with four bytes.
    const Request malformed[] = {
        Request(CMD_EstablishContext, KQK_CLIENT_MAGIC ^ 1),
        Request(CMD_ReleaseContext).u32(0),
        Request(CMD_GetDevList).length(261),
        Request(CMD_GetDevList).text("a:usb,", false),
        Request(CMD_Connect, kFirstId).u32(0),
        Request(CMD_Disconnect, kFirstId).u32(0),
        Request(CMD_BeginTransaction, kFirstId).u32(0),
        Request(CMD_EndTransaction, kFirstId).u32(0),
        Request(CMD_TransmitAPDU, kFirstId),
        Request(CMD_TransmitAPDU, kFirstId).length(8193),
        Request(CMD_IsDevPresent, kFirstId).u32(0),
        Request(CMD_GetDevDescription, kFirstId).u32(0),
        Request(CMD_GetPINCache, kFirstId).u32(0),
        Request(CMD_SetPINCache, kFirstId).u32(0).u32(0),
        Request(CMD_SetCurrentADF, kFirstId).u32(1).u32(2),
        Request(CMD_ClearADFPinCache, kFirstId).u32(1).u32(2),
        Request(CMD_EnableTradeSignPINCounter, kFirstId).u32(1),
        Request(CMD_GetTradeSignPINCount, kFirstId).u32(1),
        Request(CMD_IncrementTradeSignPINCount, kFirstId).u32(1),
    };
    for (const Request& request : malformed) {
        SCOPED_TRACE(::testing::Message() << std::hex << request.msg.dwCode << std::dec << ", "
                                          << request.msg.dwDataLen << " bytes");
        // A fresh connection per entry, because the bad request ends it.
        RawClient client;
        // A valid request first shows that the connection worked, so the hang-up below is due to
        // the malformed one.
        EXPECT_EQ(KQK_OK, client.exchange(Request(CMD_IsDevPresent, kFirstId)).dwCode);
        const COMMMESSAGE reply = client.exchange(request);
        EXPECT_EQ(KQK_ERR_BAD_REQUEST_DATA, reply.dwCode);
        // Even a refusal carries the request's token id back. For CMD_EstablishContext that field
        // holds the magic, so the altered magic returns.
        EXPECT_EQ(request.msg.dwTokenID, reply.dwTokenID);
        EXPECT_TRUE(client.closedByDaemon());
    }
}

TEST_F(SocketTest, UnknownTypeIsAnsweredAndTheConnectionStays)
{
    RawClient client;
    // An unknown type is not treated like malformed data: it gets an error with no data, and the
    // same connection then completes a handshake.
    const COMMMESSAGE reply = client.exchange(Request(0x8140, 0x55));
    EXPECT_EQ(KQK_ERR_UNKNOWN_MESSAGE, reply.dwCode);
    EXPECT_EQ(0x55u, reply.dwTokenID);
    EXPECT_EQ(0u, reply.dwDataLen);
    EXPECT_EQ(KQK_OK, client.exchange(Request(CMD_EstablishContext, KQK_CLIENT_MAGIC)).dwCode);
}

TEST_F(SocketTest, OversizedMessageEndsTheConnectionWithoutAnswer)
{
    RawClient client;
    Request oversized(CMD_GetDevList);
    // One byte over the largest data length. This case gets no error reply at all, so
    // closedByDaemon() must see the end of the stream first.
    oversized.msg.dwDataLen = KQK_MAX_DATA_LEN + 1;
    client.sendBytes(&oversized.msg, sizeof oversized.msg);  // the daemon may hang up mid-way
    client.sendBytes("x", 1);
    EXPECT_TRUE(client.closedByDaemon());

    RawClient next;
    EXPECT_EQ(KQK_OK, next.exchange(Request(CMD_EstablishContext, KQK_CLIENT_MAGIC)).dwCode)
        << "the daemon serves on";
}

TEST_F(SocketTest, HeaderInPiecesAndReleaseContext)
{
    RawClient client;
    const Request establish(CMD_EstablishContext, KQK_CLIENT_MAGIC);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&establish.msg);
    // Without data the header is the whole message. Five bytes are only part of it, and the pause
    // gives the server time to read them alone, so it has to keep them and wait for the rest.
    ASSERT_TRUE(client.sendBytes(bytes, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(client.sendBytes(bytes + 5, KQK_HEADER_LEN - 5));
    COMMMESSAGE reply;
    ASSERT_TRUE(client.receive(reply));
    EXPECT_EQ(KQK_OK, reply.dwCode);

    // The release is answered before the server closes the connection; closing first would lose
    // the reply.
    EXPECT_EQ(KQK_OK, client.exchange(Request(CMD_ReleaseContext)).dwCode);
    EXPECT_TRUE(client.closedByDaemon());
}

TEST_F(SocketTest, PinCacheFormsAreCheckedAgainstThePeer)
{
    RawClient client;
    const uint32_t pid = static_cast<uint32_t>(getpid());
    const std::string user = tstest::userName(geteuid());
    // The owner's NUL separates it from the value. The value has none and ends where the data
    // length says.
    const auto store = [&](uint32_t p, const std::string& owner) {
        return client.exchange(Request(CMD_SetPINCache, kFirstId).u32(p).u32(300000).text(owner).text("1234", false)).dwCode;
    };
    // Client and server share this process, so the peer's process id and user are our own. A store
    // names either the process with an empty owner, or process 0 with the user name; a claim that
    // differs from the peer is refused.
    EXPECT_EQ(KQK_OK, store(pid, ""));
    EXPECT_EQ(KQK_OK, store(0, user));
    EXPECT_EQ(KQK_ERR_NOT_INITIALIZED, store(pid + 1, ""));
    EXPECT_EQ(KQK_ERR_NOT_INITIALIZED, store(0, tstest::userName(geteuid() + 1)));
    // The two refused stores must not have disturbed what was stored under this user's name.
    const COMMMESSAGE value = client.exchange(Request(CMD_GetPINCache, kFirstId).u32(0).text(user));
    EXPECT_EQ(KQK_OK, value.dwCode);
    EXPECT_EQ("1234", std::string(value.byData, value.byData + value.dwDataLen));
}

TEST_F(SocketTest, ExclusiveUseBetweenConnections)
{
    RawClient owner, other;
    const Request begin(CMD_BeginTransaction, kFirstId), end(CMD_EndTransaction, kFirstId);
    ASSERT_EQ(KQK_OK, owner.exchange(Request(CMD_Connect, kFirstId)).dwCode);
    ASSERT_EQ(KQK_OK, owner.exchange(begin).dwCode);
    // This connection never sent CMD_Connect, so the refusal comes from the owner's hold alone.
    EXPECT_EQ(KQK_ERR_TOKEN_BUSY, other.exchange(begin).dwCode);
    EXPECT_EQ(KQK_ERR_TOKEN_BUSY, other.exchange(Request(CMD_TransmitAPDU, kFirstId).u32(0xA4)).dwCode);
    ASSERT_EQ(KQK_OK, owner.exchange(end).dwCode);
    EXPECT_EQ(KQK_ERR_TOKEN_BUSY, other.exchange(begin).dwCode) << "right after the release";
    // No TestClock is passed to this server, so the test really has to sleep past the 300 ms grace
    // after a release.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(KQK_OK, other.exchange(begin).dwCode) << "400 ms after it";

    // A connection that ends releases its keys (and has the grace itself).
    other.closeNow();
    // Has to cover both the server noticing the closed socket and the grace that follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(KQK_OK, owner.exchange(begin).dwCode);
}

TEST_F(SocketTest, ClientThatVanishesCostsOnlyItsConnection)
{
    // Each client leaves without reading its reply, so the server may write to a closed socket. An
    // unhandled SIGPIPE there would end this whole process.
    for (int i = 0; i < 20; ++i) {
        RawClient gone;
        gone.send(Request(CMD_GetDevList));
    }
    RawClient client;
    const COMMMESSAGE list = client.exchange(Request(CMD_GetDevList));
    EXPECT_EQ(KQK_OK, list.dwCode);
    EXPECT_EQ(std::vector<uint32_t>{kFirstId}, tstest::idsOf(list));
}

// Collects the server's trace in memory. The text is complete only after the server has stopped
// and the stream is closed, which is why tests read it through traced().
class SocketTraceTest : public SocketTest
{
protected:
    // Does not call the base SetUp(), which would start the server without a stream.
    void SetUp() override
    {
        console = open_memstream(&buffer, &size);
        ASSERT_NE(nullptr, console);
        start(console);
    }
    /// Everything traced, once the server has stopped.
    std::string traced()
    {
        // The order matters: the server may write until it is gone, and fclose() brings buffer and
        // size up to date. The buffer then belongs to the caller and must be freed.
        server.reset();
        std::fclose(console);
        console = nullptr;
        std::string text(buffer, size);
        std::free(buffer);
        buffer = nullptr;
        return text;
    }
    void TearDown() override
    {
        // A non-null console means traced() has not run yet, so the stream is closed exactly once,
        // even when a test stops early.
        if (console)
            traced();
    }

    FILE* console = nullptr;
    char* buffer = nullptr;
    size_t size = 0;
};

TEST_F(SocketTraceTest, RequestAndResponseLines)
{
    {
        RawClient client;
        client.exchange(Request(CMD_EstablishContext, KQK_CLIENT_MAGIC));
        // Three equal lists in a row leave three request lines but a single response line.
        for (int i = 0; i < 3; ++i)
            client.exchange(Request(CMD_GetDevList));
        client.exchange(Request(CMD_Connect, kFirstId));
        // VERIFY with the PIN 1234 in its data field.
        client.exchange(Request(CMD_TransmitAPDU, kFirstId).bytes(Bytes{0x00, 0x20, 0x00, 0x01, 0x04, 0x31, 0x32, 0x33, 0x34}));
        client.exchange(Request(CMD_SetPINCache, kFirstId).u32(getpid()).u32(0).text("").text("PIN-5678", false));
        client.exchange(Request(CMD_ReleaseContext));
        // Waits for the server to end the connection before the client goes away.
        client.closedByDaemon();
    }
    const std::string text = traced();
    // Counts matches at every position, overlapping ones included: "aa" occurs twice in "aaa". The
    // text searched for must not be empty.
    const auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(1u, count("服务运行中......\n"));
    EXPECT_EQ(1u, count(" -- 线程启动，当前活动线程数 1\n"));
    EXPECT_EQ(1u, count(" -- 线程结束，当前活动线程数 0\n"));
    EXPECT_EQ(1u, count(" -> EstablishContext()\n"));
    EXPECT_EQ(3u, count(" -> GetDevList()\n"));
    EXPECT_EQ(1u, count(" <- res=OK,DevNum=1, 20000010\n")) << "one response line for a run of lists";
    EXPECT_EQ(1u, count(" -> Connect(20000010)\n"));
    // Nine bytes were sent, but the trace shows only the length and the first four, which leaves
    // out the PIN.
    EXPECT_EQ(1u, count(" -> TransmitAPDU(20000010,009)  -> 00 20 00 01 \n"));
    EXPECT_EQ(1u, count(" <- res=OK" + std::string(34, ' ') + "<- 90 00 \n"));
    EXPECT_EQ(1u, count(" -> SetPINCache(20000010)\n"));
    EXPECT_EQ(1u, count(" -> ReleaseContext()\n"));
    // The PIN must appear neither as hex bytes nor as text, and the stored value's digits must not
    // appear either.
    EXPECT_EQ(0u, count("31 32 33 34"));
    EXPECT_EQ(0u, count("1234"));
    EXPECT_EQ(0u, count("5678"));
    EXPECT_EQ(std::string::npos, tstest::withoutTimeStamps(text).find("!! ")) << "every line has its time stamp";
}

} // namespace
