// The server side and framing of the tool-event socket, compiled in.
#include "tests/clientlibs/TestSupport.h"
#include "clientlibs/tooleventapi/socket_ctrl.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

/// A server object with one accepted client connection.
struct Connected {
    std::string name = kqtest::uniqueName("kqtes");
    CSocketCtrl server;
    int client = -1;

    // Connecting before Accept works on one thread because the connection waits in the listen
    // queue. The checks are EXPECT because googletest's fatal assertions cannot be used in a
    // constructor.
    Connected()
    {
        EXPECT_TRUE(server.CreateServer(name.c_str()));
        client = kqtest::connectAbstract(name);
        EXPECT_GE(client, 0);
        EXPECT_TRUE(server.Accept(name.c_str()));
    }
    // Tests that close the client themselves set it to -1, which prevents a second close of a
    // number that may have been reused.
    ~Connected()
    {
        server.CloseSocket();
        server.CloseServer();
        if (client >= 0)
            close(client);
    }
};

TEST(ToolEventSocket, RecvPackReadsARequestThatArrivesInPieces)
{
    Connected c;
    // The header announces five data bytes but only two travel with it. The pause before the tail
    // makes RecvPack go back for the other three.
    const uint8_t head[] = {1, 0, 0, 0, 4, 0, 0, 0, 5, 0, 'a', 'b'};
    const uint8_t tail[] = {'c', 'd', 'e'};
    std::thread sender([&] {
        kqtest::writeAll(c.client, head, sizeof head);
        usleep(100 * 1000);
        kqtest::writeAll(c.client, tail, sizeof tail);
    });
    std::vector<uint8_t> buf(sizeof(COMMREQPACK));
    testing::internal::CaptureStdout();
    const bool ok = c.server.RecvPack(buf.data());
    const std::string out = testing::internal::GetCapturedStdout();
    // Joined before the first fatal assertion: returning while the thread is still joinable would
    // terminate the program.
    sender.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(0, std::memcmp(buf.data() + 10, "abcde", 5));
    // The dump shows the whole record of 15 bytes, header included, with a blank after the last
    // byte.
    EXPECT_NE(std::string::npos, out.find("01 00 00 00 04 00 00 00 05 00 61 62 63 64 65 \n")) << out;
}

TEST(ToolEventSocket, RecvPackRefusesClosedPeerAndOversizeLength)
{
    {
        Connected c;
        close(c.client);
        c.client = -1;
        std::vector<uint8_t> buf(sizeof(COMMREQPACK));
        testing::internal::CaptureStdout();
        EXPECT_FALSE(c.server.RecvPack(buf.data()));
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("RecvBuff return 0, failed"));
    }
    {
        // datalen 0xFFFF: the bytes behind it would run past the buffer
        Connected c;
        // Some 12000 bytes really follow, more than the 10240 data bytes a record may carry, so
        // the refusal cannot be put down to missing data.
        std::vector<uint8_t> req = {1, 0, 0, 0, 4, 0, 0, 0, 0xFF, 0xFF};
        req.resize(req.size() + 12000, 0x41);
        std::thread sender([&] { kqtest::writeAll(c.client, req.data(), req.size()); });
        std::vector<uint8_t> buf(sizeof(COMMREQPACK));
        EXPECT_FALSE(c.server.RecvPack(buf.data()));
        // RecvPack may leave most of the data unread, and the sender could then block in writeAll.
        // The shutdown makes its send fail so that the join returns.
        shutdown(c.client, SHUT_RDWR);
        sender.join();
    }
}

TEST(ToolEventSocket, SendRespWritesTheAnswerAndRefusesOversize)
{
    Connected c;
    // Without data the answer is six bytes: four for the code and two for a zero length.
    EXPECT_TRUE(c.server.SendResp(0, nullptr, 0));
    uint8_t answer[6];
    ASSERT_TRUE(kqtest::readExact(c.client, answer, sizeof answer, 1000));
    EXPECT_EQ(std::vector<uint8_t>(6, 0), std::vector<uint8_t>(answer, answer + 6));

    char data[] = "xyz";
    EXPECT_TRUE(c.server.SendResp(2, data, 3));
    uint8_t withData[9];
    ASSERT_TRUE(kqtest::readExact(c.client, withData, sizeof withData, 1000));
    // Code 2 takes four bytes, length 3 takes two, and the data follows directly.
    EXPECT_EQ((std::vector<uint8_t>{2, 0, 0, 0, 3, 0, 'x', 'y', 'z'}),
              std::vector<uint8_t>(withData, withData + 9));

    // One byte above the limit of 10240. The short read afterwards shows that not even a header
    // was sent.
    std::vector<uint8_t> big(10241);
    EXPECT_FALSE(c.server.SendResp(0, big.data(), big.size()));
    EXPECT_FALSE(kqtest::readExact(c.client, answer, 1, 200)) << "nothing was sent";
}

TEST(ToolEventSocket, ClientConnectsOnceAndReadsTimeOutAfterASecond)
{
    CSocketCtrl client;
    const std::string nobody = kqtest::uniqueName("kqtes");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(client.LinkTo(nobody.c_str()));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStdout().find("connect(" + nobody + ") failed\n"));

    const std::string name = kqtest::uniqueName("kqtes");
    // This listener never accepts. The link still succeeds through the queue, but no data ever
    // comes, so the read can end only by its time-out. The same client object is used again after
    // its failed link.
    const int listener = kqtest::listenAbstract(name);
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(client.LinkTo(name.c_str()));
    char buf[8];
    const long long start = kqtest::nowMs();
    EXPECT_EQ(-1, client.RecvBuff(buf, sizeof buf));
    const long long took = kqtest::nowMs() - start;
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 2500);
    client.CloseSocket();
    // A closed socket gives -2, distinct from the -1 of the timed-out read.
    EXPECT_EQ(-2, client.SendBuff(buf, 1));
    close(listener);
}

} // namespace
