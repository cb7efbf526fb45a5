#include "ServiceFixture.h"

#include "clientlibs/uiapi/ui_protocol.h"

#include <QCoreApplication>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace uitest {
namespace {

std::mutex g_logLock;
std::vector<std::string> g_log;

void captureMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    std::lock_guard<std::mutex> guard(g_logLock);
    g_log.push_back(message.toStdString());
}

void pumpOnce()
{
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

} // namespace

std::vector<std::string> capturedLog()
{
    std::lock_guard<std::mutex> guard(g_logLock);
    return g_log;
}

Bytes u32(uint32_t value)
{
    Bytes out(4);
    std::memcpy(out.data(), &value, 4);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text0(const std::string& text)
{
    Bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

Bytes beginData(uint32_t keyId)
{
    return cat({Bytes{0, 0}, u32(keyId)});
}

Bytes pinRecord(const std::string& pin1, const std::string& pin2)
{
    return cat({u32(static_cast<uint32_t>(pin1.size())), Bytes(pin1.begin(), pin1.end()),
                u32(static_cast<uint32_t>(pin2.size())), Bytes(pin2.begin(), pin2.end())});
}

Client::Client(const std::string& name)
{
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    timeval tv{15, 0}; // a hung server fails the test instead of the run
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

Client::~Client()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void Client::sendRaw(const Bytes& bytes)
{
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
}

void Client::send(uint32_t code, const Bytes& data)
{
    sendRaw(cat({u32(code), u32(static_cast<uint32_t>(data.size())), data}));
}

Client::Answer Client::receive()
{
    Answer answer;
    uint8_t header[8];
    size_t got = 0;
    while (got < sizeof header) {
        const ssize_t n = ::recv(m_fd, header + got, sizeof header - got, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ADD_FAILURE() << "no answer within the client's time-out";
            answer.code = 0xFFFFFFFF;
            return answer;
        }
        if (n <= 0) { // closed, or reset when the server left our request unread
            EXPECT_EQ(0u, got) << "the server closed the connection inside an answer";
            answer.closed = true;
            return answer;
        }
        got += static_cast<size_t>(n);
    }
    uint32_t length = 0;
    std::memcpy(&answer.code, header, 4);
    std::memcpy(&length, header + 4, 4);
    answer.data.resize(length);
    got = 0;
    while (got < length) {
        const ssize_t n = ::recv(m_fd, answer.data.data() + got, length - got, 0);
        if (n <= 0) {
            ADD_FAILURE() << "answer data cut short";
            answer.closed = true;
            return answer;
        }
        got += static_cast<size_t>(n);
    }
    return answer;
}

Client::Answer Client::request(uint32_t code, const Bytes& data)
{
    send(code, data);
    return receive();
}

Client::Answer Client::poll(uint32_t code, const Bytes& data)
{
    Answer answer;
    for (int round = 0; round < 300; ++round) {
        answer = request(code, data);
        if (answer.closed || answer.code != UI_NOT_READY)
            return answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no answer after 300 polls";
    return answer;
}

void ServiceTest::SetUp()
{
    static int serial = 0;
    m_name = "kq_uiserver_test_" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
    QCoreApplication::setApplicationName(QString::fromStdString(m_name));
    FakeTokenService::bind();

    m_service = std::make_unique<FIFO_Service>(&m_controller, nullptr);
    m_service->moveToThread(&m_thread);
    m_controller.attach(m_service.get());
    m_thread.start();
    QMetaObject::invokeMethod(m_service.get(), "CreatePipeAndListen", Qt::QueuedConnection);
    ASSERT_TRUE(pumpUntil([this] { return m_service->isListening(); }))
        << "the service does not listen";
}

void ServiceTest::TearDown()
{
    stopService();
    FakeTokenService::unbind();
}

void ServiceTest::stopService()
{
    if (!m_service)
        return;
    m_service->StopPipeListening();
    m_thread.quit();
    EXPECT_TRUE(pumpUntil([this] { return m_thread.wait(1); }, 10)) << "request thread hangs";
    // The service's queued quit of the application lands here; no event
    // loop runs, so it ends nothing.
    QCoreApplication::processEvents();
}

void ServiceTest::withClient(const std::function<void()>& body)
{
    std::atomic<bool> done{false};
    std::thread client([&] {
        body();
        done = true;
    });
    while (!done)
        pumpOnce();
    client.join();
    QCoreApplication::processEvents();
}

void ServiceTest::expectDialogEvents(const std::vector<std::string>& expected)
{
    pumpUntil([&] { return m_controller.dialogEvents().size() >= expected.size(); });
    QCoreApplication::processEvents();
    EXPECT_EQ(expected, m_controller.dialogEvents());
}

bool ServiceTest::pumpUntil(const std::function<bool()>& done, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        pumpOnce();
    }
    return true;
}

} // namespace uitest

int main(int argc, char* argv[])
{
    qInstallMessageHandler(uitest::captureMessage);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
