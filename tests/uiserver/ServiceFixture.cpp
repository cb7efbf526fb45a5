/*
 * Runs a request service in its own thread while the test's main thread acts as the GUI thread.
 * SetUp() names the process, binds the fake token service and starts listening by a queued call;
 * TearDown() stops it in reverse. No event loop runs here, so signals queued for the controller
 * arrive only while pumpUntil() or withClient() pumps. Qt messages from either thread go into one
 * list behind a mutex.
 */
#include "ServiceFixture.h"

#include <QCoreApplication>

#include <unistd.h>

#include <atomic>
#include <chrono>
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

void ServiceTest::SetUp()
{
    static int serial = 0;
    // The pid separates parallel processes and the serial separates cases within one process. The
    // name has to be set before the service starts listening.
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
    // quit() takes effect only when the thread's event loop has control, so listening is stopped
    // first. wait(1) blocks for one millisecond at a time, leaving room to pump.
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
    // Waits for the number of events only. The further round of events lets a surplus one arrive
    // and spoil the comparison.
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
