#include "ControllerFixture.h"

#include "clientlibs/uiapi/ui_protocol.h"
#include "tests/support/StagedTree.h"

#include <QApplication>
#include <QResource>
#include <QTextCodec>
#include <QTimer>
#include <QWidget>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__)
// Qt 5.15's offscreen platform never deletes its screen, and fontconfig and
// freetype keep their caches until exit (see the dialog tests' main()).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:libqoffscreen.so\n"
           "leak:QScreen::QScreen\n"
           "leak:QPlatformScreen::QPlatformScreen\n"
           "leak:QWindowSystemInterface::handleScreenAdded\n"
           "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n"
           "leak:libfontconfig.so\n"
           "leak:libfreetype.so\n";
}
#endif

namespace ctltest {
namespace {

namespace fs = std::filesystem;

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
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

} // namespace

std::vector<std::string> capturedLog()
{
    std::lock_guard<std::mutex> guard(g_logLock);
    return g_log;
}

bool logged(const std::string& text, size_t from)
{
    const auto log = capturedLog();
    for (size_t i = from; i < log.size(); ++i)
        if (log[i].find(text) != std::string::npos)
            return true;
    return false;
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

// ---- client ----------------------------------------------------------------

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
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0)
        close();
}

Client::~Client()
{
    close();
}

void Client::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void Client::send(uint32_t code, const Bytes& data)
{
    const Bytes frame = cat({u32(code), u32(static_cast<uint32_t>(data.size())), data});
    EXPECT_EQ(static_cast<ssize_t>(frame.size()), ::send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL))
        << "request " << code << " not sent";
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
        if (n <= 0) {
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
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    Answer answer;
    do {
        answer = request(code, data);
        if (answer.closed || answer.code != UI_NOT_READY)
            return answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    ADD_FAILURE() << "still not ready after 30 s";
    return answer;
}

// ---- scratch tree ----------------------------------------------------------

ScratchTree::ScratchTree()
{
    char pattern[] = "/tmp/kq-uictl-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    m_root = made;
    fs::create_directories(libDir());
    fs::create_directories(toolsDir());
    for (const char* name : {"libkqalg.so", "libaux.so", "log.so"})
        fs::create_symlink(kqtest::StagedTree::libDir() + name, libDir() + name);
    fs::create_symlink(KQTEST_STUB_KQKAPI, libDir() + "libkqkapi.so");
    std::ofstream(libDir() + "VoraxSafe.ini") << "[VoraxSafe]\n"
                                                 "Name            = KQ USBKey Provider\n"
                                                 "MinPinLen       = 6\n"
                                                 "MaxPinLen       = 8\n"
                                                 "PinCacheMode    = 1\n"
                                                 "ContainerCount  = 6\n"
                                                 "DataObjectCount = 8\n"
                                                 "UIFlag          = 0\n"
                                                 "CertStore       =\n";
}

ScratchTree::~ScratchTree()
{
    if (m_root.empty())
        return;
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
}

void ScratchTree::writeConf(const std::string& text) const
{
    { std::ofstream(confPath(), std::ios::trunc) << text; }
    ::chmod(confPath().c_str(), 0600);
}

std::string ScratchTree::readConf() const
{
    std::ifstream in(confPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void ScratchTree::writeWorkingConf(const std::string& extra) const
{
    writeConf("[General]\nSAFEPATH=" + libDir() + "\n" + extra);
}

void ScratchTree::setKeyPresent(bool present) const
{
    const std::string flag = libDir() + "key_absent";
    if (present)
        std::remove(flag.c_str());
    else
        std::ofstream{flag};
}

// ---- threads and the event loop ----------------------------------------------

ClientThread::ClientThread(std::function<void()> body)
    : m_thread([this, body = std::move(body)] {
          body();
          m_done = true;
      })
{
}

ClientThread::~ClientThread()
{
    finish();
}

bool ClientThread::finish(int seconds)
{
    if (!m_thread.joinable())
        return true;
    const bool ended = pumpUntil([this] { return done(); }, seconds);
    // The client's own time-outs end it in any case.
    m_thread.join();
    QCoreApplication::processEvents();
    return ended;
}

bool pumpUntil(const std::function<bool()>& done, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        pumpOnce();
    }
    return true;
}

int runUntilQuit(int limitMs)
{
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(limitMs);
    return QCoreApplication::exec();
}

// ---- fixture -----------------------------------------------------------------

void ControllerTest::SetUp()
{
    m_logStart = capturedLog().size();
    m_socketName = QCoreApplication::applicationName().toStdString();
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    m_oldCwd = cwd;
    ASSERT_EQ(::chdir(m_tree.toolsDir().c_str()), 0);
    m_resource = kqtest::StagedTree::toolsDir() + "uiserver.rcc";
    ASSERT_TRUE(QResource::registerResource(QString::fromStdString(m_resource))) << m_resource;
}

void ControllerTest::TearDown()
{
    // A message box still waiting would hold the request thread.
    if (m_service && m_service->messageDialog() != nullptr)
        m_service->SetMsgStatus(0);
    stop();
    if (!m_resource.empty())
        QResource::unregisterResource(QString::fromStdString(m_resource));
    if (!m_oldCwd.empty()) {
        EXPECT_EQ(::chdir(m_oldCwd.c_str()), 0);
    }
    if (HasFailure()) {
        const auto log = capturedLog();
        std::fprintf(stderr, "---- Qt messages of this case:\n");
        for (size_t i = m_logStart; i < log.size(); ++i)
            std::fprintf(stderr, "%s\n", log[i].c_str());
    }
}

void ControllerTest::useResource(const std::string& rcc)
{
    QResource::unregisterResource(QString::fromStdString(m_resource));
    m_resource = rcc;
    ASSERT_TRUE(QResource::registerResource(QString::fromStdString(m_resource))) << m_resource;
}

bool ControllerTest::start()
{
    m_service = std::make_unique<UI_Service>(1.0f);
    return m_service->isStarted();
}

void ControllerTest::stop()
{
    m_service.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

std::unique_ptr<Client> ControllerTest::session()
{
    std::unique_ptr<Client> client;
    // The request thread binds the socket shortly after start-up.
    pumpUntil([&] {
        client = std::make_unique<Client>(m_socketName);
        return client->connected();
    }, 10);
    EXPECT_TRUE(client->connected()) << "nobody listens on " << m_socketName;
    if (!client->connected())
        return client;
    const auto begun = client->request(REQ_BeginSession, cat({Bytes{0, 0}, u32(0)}));
    EXPECT_EQ(begun.code, static_cast<uint32_t>(UI_SUCCESS));
    return client;
}

std::vector<QWidget*> ControllerTest::visibleWindows()
{
    std::vector<QWidget*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible())
            out.push_back(w);
    return out;
}

} // namespace ctltest

int main(int argc, char* argv[])
{
    // The system language: zh_CN, unless the case asks for the C locale
    // with LANG naming Traditional Chinese. Set before Qt reads it.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LC_NUMERIC", "LANGUAGE"})
        ::unsetenv(name);
    if (qEnvironmentVariableIsSet("KQTEST_SYSTEM_LOCALE_C")) {
        ::setenv("LC_ALL", "C", 1);
        ::setenv("LANG", "zh_TW.UTF-8", 1);
    } else {
        ::setenv("LANG", "zh_CN.UTF-8", 1);
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_FONT_DPI"))
        qputenv("QT_FONT_DPI", "96");

    qInstallMessageHandler(ctltest::captureMessage);
    QCoreApplication::setAttribute(Qt::AA_DisableHighDpiScaling);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    // The socket's name: one per process, so parallel cases never meet.
    QCoreApplication::setApplicationName(QStringLiteral("kq_uictl_%1").arg(::getpid()));

    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
