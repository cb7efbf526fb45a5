// The kqkeysim program, run for real: framing, control socket, pull,
// restart with the same image, and a clean stop on SIGTERM.
#include "common/KeyDerivation.h"
#include "keysim/AlgorithmStandIn.h"
#include "tests/keysim/KeyTestSupport.h"
#include "tests/keysim/LineHostDriver.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using keytest::Answer;
using kqtest::fromHex;
using keytest::ScratchDir;

constexpr int kIoTimeoutMs = 5000;

bool pathExists(const std::string& p)
{
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Runs a program, returns its exit status (-1 when it did not end in time)
// and its output (stdout and stderr) without the last newline.
int run(const std::vector<std::string>& args, std::string& out)
{
    const kqtest::ProgramRun r = kqtest::runProgram(args, kqtest::ChildOptions::captured(),
                                                    kqtest::Millis(kIoTimeoutMs));
    out = r.output;
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return r.timedOut ? -1 : r.exitCode();
}

class KeySimProgramTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        m_key.reset();
        for (int fd : m_fds)
            ::close(fd);
    }

    void start(std::vector<std::string> extra = {})
    {
        ::unlink(pidfile().c_str());
        std::vector<std::string> args = {KQKEYSIM_PROGRAM, "--socket", socketPath(), "--image",
                                         m_dir.file("key.img"), "--control", controlPath(),
                                         "--pidfile", pidfile(), "--log", m_dir.file("key.log")};
        args.insert(args.end(), extra.begin(), extra.end());
        m_key = std::make_unique<kqtest::ChildProcess>(args);
        ASSERT_TRUE(m_key->started());
        // the pidfile appears once the key listens
        for (int i = 0; i < 500 && !pathExists(pidfile()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(pathExists(pidfile())) << "kqkeysim did not come up";
        std::ifstream in(pidfile());
        pid_t written = 0;
        in >> written;
        ASSERT_EQ(written, m_key->pid());
    }

    /// Its exit status after SIGTERM; -1 when it did not end in time.
    int stop()
    {
        m_key->kill(SIGTERM);
        int status = 0;
        const bool ended = m_key->wait(&status, kqtest::Millis(kIoTimeoutMs));
        m_key.reset();
        return ended ? kqtest::exitCode(status) : -1;
    }

    int connectDriver()
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath().c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        m_fds.push_back(fd);
        return fd;
    }

    static void sendRaw(int fd, const std::vector<uint8_t>& bytes)
    {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    static void sendFrame(int fd, const std::vector<uint8_t>& payload)
    {
        std::vector<uint8_t> f = {static_cast<uint8_t>(payload.size() >> 8),
                                  static_cast<uint8_t>(payload.size())};
        f.insert(f.end(), payload.begin(), payload.end());
        sendRaw(fd, f);
    }

    // Reads exactly n bytes; false on end of stream or time-out.
    static bool readExact(int fd, uint8_t* out, size_t n)
    {
        size_t got = 0;
        while (got < n) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, kIoTimeoutMs) <= 0)
                return false;
            const ssize_t r = ::recv(fd, out + got, n - got, 0);
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }

    static std::vector<uint8_t> recvFrame(int fd)
    {
        uint8_t hdr[2];
        if (!readExact(fd, hdr, 2)) {
            ADD_FAILURE() << "no frame";
            return {};
        }
        std::vector<uint8_t> payload(static_cast<size_t>(hdr[0] << 8 | hdr[1]));
        if (!readExact(fd, payload.data(), payload.size()))
            ADD_FAILURE() << "frame cut short";
        return payload;
    }

    static Answer apdu(int fd, const std::string& cmdHex)
    {
        sendFrame(fd, fromHex(cmdHex));
        return keytest::split(recvFrame(fd));
    }

    // True when the key closed the connection (within the time-out).
    static bool closedByPeer(int fd)
    {
        uint8_t b;
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, kIoTimeoutMs) == 1 && ::recv(fd, &b, 1, 0) == 0;
    }

    int ctl(const std::string& words, std::string& answer)
    {
        std::vector<std::string> args = {KQKEYSIM_PROGRAM, "ctl", controlPath()};
        std::istringstream in(words);
        for (std::string w; in >> w;)
            args.push_back(w);
        return run(args, answer);
    }

    std::string socketPath() const { return m_dir.file("key.sock"); }
    std::string controlPath() const { return m_dir.file("key.ctl"); }
    std::string pidfile() const { return m_dir.file("key.pid"); }

    ScratchDir m_dir;
    std::unique_ptr<kqtest::ChildProcess> m_key;
    std::vector<int> m_fds;
};

TEST_F(KeySimProgramTest, ServesFramingAndControlThenStopsCleanly)
{
    start({"--serial", "SIMTEST"});
    const int fd = connectDriver();

    sendFrame(fd, {1});   // power on: no answer
    sendFrame(fd, {4});
    EXPECT_EQ(recvFrame(fd), keysim::CardState::defaults().atr());

    const Answer serial = apdu(fd, "807C000000");
    EXPECT_EQ(serial.sw, 0x9000);
    EXPECT_EQ(serial.data, std::vector<uint8_t>({'S', 'I', 'M', 'T', 'E', 'S', 'T'}));
    EXPECT_EQ(apdu(fd, "00A4").sw, 0x6700);   // too short for a command

    std::string answer;
    EXPECT_EQ(ctl("fault pending61", answer), 0);
    EXPECT_EQ(answer, "ok");
    EXPECT_EQ(ctl("fault sideways", answer), 1);
    EXPECT_EQ(answer, "error unknown fault 'sideways'");

    EXPECT_EQ(apdu(fd, "8019000000").sw, 0x6114);
    const Answer first = apdu(fd, "00C000000C");
    EXPECT_EQ(first.sw, 0x6108);
    const Answer rest = apdu(fd, "00C0000008");
    EXPECT_EQ(rest.sw, 0x9000);
    std::string model(first.data.begin(), first.data.end());
    model.append(rest.data.begin(), rest.data.end());
    EXPECT_EQ(model, "KQKMPV3 V3.4 USB Key");

    // A delayed answer does not hold up the control socket.
    EXPECT_EQ(ctl("fault delay 1500", answer), 0);
    sendFrame(fd, fromHex("807C000000"));
    EXPECT_EQ(ctl("ping", answer), 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the answer came before its delay";
    EXPECT_EQ(keytest::split(recvFrame(fd)).sw, 0x9000);

    EXPECT_EQ(stop(), 0);
    EXPECT_FALSE(pathExists(socketPath()));
    EXPECT_FALSE(pathExists(controlPath()));
    EXPECT_TRUE(pathExists(m_dir.file("key.img")));

    // the log has events and headers, never answer data
    std::ifstream logFile(m_dir.file("key.log"));
    const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("driver connected"), std::string::npos);
    EXPECT_NE(log.find("apdu 807C0000"), std::string::npos);
    EXPECT_EQ(log.find("53494D54455354"), std::string::npos);   // "SIMTEST"
}

TEST_F(KeySimProgramTest, BrokenDriversLoseTheirConnectionOnly)
{
    start();
    // vanishes half-way through a frame
    const int gone = connectDriver();
    sendRaw(gone, {0x00, 0x10, 0x00, 0xA4, 0x00});
    ::shutdown(gone, SHUT_RDWR);

    // an empty frame is not a command; the key answers and keeps serving
    const int fd = connectDriver();
    sendFrame(fd, {});
    EXPECT_EQ(keytest::split(recvFrame(fd)).sw, 0x6700);
    sendFrame(fd, {4});
    EXPECT_FALSE(recvFrame(fd).empty());
    EXPECT_EQ(apdu(fd, "807C000000").sw, 0x9000);
}

TEST_F(KeySimProgramTest, PullClosesTheDriverAndRefusesNewOnesUntilCleared)
{
    start();
    const int fd = connectDriver();
    EXPECT_EQ(apdu(fd, "807C000000").sw, 0x9000);

    std::string answer;
    ASSERT_EQ(ctl("fault pull", answer), 0);
    EXPECT_TRUE(closedByPeer(fd));
    EXPECT_TRUE(closedByPeer(connectDriver()));

    ASSERT_EQ(ctl("fault clear", answer), 0);
    const int back = connectDriver();
    sendFrame(back, {4});
    EXPECT_EQ(recvFrame(back), keysim::CardState::defaults().atr());
}

TEST_F(KeySimProgramTest, RestartKeepsTheImageAndIgnoresNewInitialValues)
{
    start({"--serial", "FIRST"});
    int fd = connectDriver();
    ASSERT_EQ(apdu(fd, "00A40000023F12").sw, 0x9000);
    ASSERT_EQ(apdu(fd, "80E0002007280004F1F1FFFF").sw, 0x9000);
    ASSERT_EQ(apdu(fd, "00D6000002CAFE").sw, 0x9000);
    ASSERT_EQ(stop(), 0);

    start({"--serial", "SECOND"});
    fd = connectDriver();
    EXPECT_EQ(apdu(fd, "807C000000").data, std::vector<uint8_t>({'F', 'I', 'R', 'S', 'T'}));
    ASSERT_EQ(apdu(fd, "00A40000023F12").sw, 0x9000);
    ASSERT_EQ(apdu(fd, "00A40000020020").sw, 0x9000);
    EXPECT_EQ(apdu(fd, "00B0000000").data, fromHex("CAFE0000"));
}

TEST_F(KeySimProgramTest, BadSettingsStopTheStartWithTheLine)
{
    m_dir.write("key.conf", "model = x\nspeed = 9\n");
    std::string out;
    const int status = run({KQKEYSIM_PROGRAM, "--socket", socketPath(), "--image", m_dir.file("key.img"),
                            "--settings", m_dir.file("key.conf")},
                           out);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "kqkeysim: " + m_dir.file("key.conf") + ": line 2: unknown key 'speed'");
    EXPECT_FALSE(pathExists(m_dir.file("key.img")));
    EXPECT_FALSE(pathExists(socketPath()));
}

TEST_F(KeySimProgramTest, DerivationSettingsEnableExternalAuthentication)
{
    kq::KeyDerivation kd(keysim::standInEncrypt, keysim::standInHash);
    std::string error;
    ASSERT_TRUE(kd.loadFile(KQ_DERIVATION_INI, error)) << error;
    auto externalAuth = [&](int fd) {
        const Answer atr = apdu(fd, "0012000000");
        const Answer challenge = apdu(fd, "0084000008");
        unsigned char key[16];
        EXPECT_TRUE(kd.keyValue(1, atr.data.data(), atr.data.size(), key));
        std::vector<uint8_t> cmd = fromHex("0082000008");
        cmd.resize(13);
        keysim::standInEncrypt(201, 1, key, 16, 0, nullptr, challenge.data.data(), 8, cmd.data() + 5);
        sendFrame(fd, cmd);
        return keytest::split(recvFrame(fd)).sw;
    };

    start({"--serial", "AUTH", "--derivation", KQ_DERIVATION_INI});
    EXPECT_EQ(externalAuth(connectDriver()), 0x9000);
    ASSERT_EQ(stop(), 0);

    // A file that is not there leaves a key that cannot be authenticated.
    start({"--derivation", m_dir.file("absent.ini")});
    EXPECT_EQ(externalAuth(connectDriver()), 0x6A88);
    ASSERT_EQ(stop(), 0);

    // A malformed one stops the start before any image is written.
    m_dir.write("bad.ini", "[variant0]\ntable = 00\n");
    std::string out;
    EXPECT_EQ(run({KQKEYSIM_PROGRAM, "--socket", socketPath(), "--image", m_dir.file("new.img"),
                   "--derivation", m_dir.file("bad.ini")},
                  out),
              1);
    EXPECT_EQ(out, "kqkeysim: " + m_dir.file("bad.ini") + ": line 2: table must be 128 bytes of hex");
    EXPECT_FALSE(pathExists(m_dir.file("new.img")));
}

TEST_F(KeySimProgramTest, ProtectedTrafficIsLoggedByClearHeaderOnly)
{
    m_dir.write("g72.conf", "model = KQKMPV3 G72\ndf = 3F00/3F12\n"
                            "ef = 3F00/3F12/0020 size=8 data=C0FFEE0123456789\n");
    start({"--settings", m_dir.file("g72.conf")});
    const int fd = connectDriver();
    const linetest::Transmit t = [fd](const linetest::Bytes& cmd) {
        sendFrame(fd, cmd);
        return recvFrame(fd);
    };
    linetest::HostLine l;
    ASSERT_TRUE(linetest::negotiate(t, 0x0BADF00D, l));
    EXPECT_EQ(linetest::exchange(t, l, fromHex("00A40000023F12")).sw, 0x9000);
    EXPECT_EQ(linetest::exchange(t, l, fromHex("00A40000020020")).sw, 0x9000);
    EXPECT_EQ(linetest::exchange(t, l, fromHex("00B0000008")).data, fromHex("C0FFEE0123456789"));
    const linetest::Bytes release =
        linetest::concat(linetest::concat(fromHex("80EF030005"), linetest::le32(l.identity)), {l.id});
    EXPECT_EQ(linetest::exchange(t, l, release).sw, 0x9000);
    EXPECT_EQ(t(linetest::protect(l, fromHex("00B0000008"))), fromHex("6A88"));
    ASSERT_EQ(stop(), 0);

    std::ifstream logFile(m_dir.file("key.log"));
    const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("apdu 80EF0201 len=140 -> 9000"), std::string::npos) << log;
    EXPECT_NE(log.find("apdu 00B00000 len=5 protected line 1 -> 9000 (8 data bytes)"), std::string::npos);
    EXPECT_NE(log.find("apdu 80EF0300 len=10 protected line 1 -> 9000"), std::string::npos);
    EXPECT_NE(log.find("on line 1 without session key -> 6A88"), std::string::npos);
    EXPECT_EQ(log.find("C0FFEE"), std::string::npos);
    EXPECT_EQ(log.find(kqtest::toHex(l.sessionKey)), std::string::npos);
    EXPECT_EQ(log.find(kqtest::toHex(linetest::Bytes(l.sessionKey.begin(), l.sessionKey.begin() + 4))),
              std::string::npos);
}

TEST_F(KeySimProgramTest, ProtectedModelWithoutItsKeyDoesNotStart)
{
    m_dir.write("g72.conf", "model = G72\ngenuineness_key = " + m_dir.file("absent.pem") + "\n");
    std::string out;
    EXPECT_EQ(run({KQKEYSIM_PROGRAM, "--socket", socketPath(), "--image", m_dir.file("key.img"),
                   "--settings", m_dir.file("g72.conf")},
                  out),
              1);
    EXPECT_NE(out.find("genuineness key"), std::string::npos) << out;
    EXPECT_NE(out.find(m_dir.file("absent.pem")), std::string::npos) << out;
    EXPECT_FALSE(pathExists(m_dir.file("key.img")));
    EXPECT_FALSE(pathExists(socketPath()));
}

} // namespace
