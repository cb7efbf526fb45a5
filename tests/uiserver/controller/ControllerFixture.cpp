/*
 * Builds a scratch installation, starts the controller inside it and lets a test act as user and
 * client at once. SetUp() enters the tree's tools folder and registers the resource file; a test
 * then writes a conf, calls start() and connects with session(). Client calls that wait for the
 * user run in a ClientThread, while the main thread delivers events through pumpUntil().
 * TearDown() undoes this in reverse, and main() fixes language, platform and DPI before Qt starts.
 */
#include "ControllerFixture.h"

#include "clientlibs/uiapi/ui_protocol.h"
#include "tests/support/StagedTree.h"

#include <QApplication>
#include <QResource>
#include <QTextCodec>
#include <QTimer>
#include <QWidget>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// Called in whichever thread logs, hence the lock. Nothing is printed here; TearDown() writes out
// the messages of a case that failed.
void captureMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    std::lock_guard<std::mutex> guard(g_logLock);
    g_log.push_back(message.toStdString());
}

void pumpOnce()
{
    QCoreApplication::processEvents();
    // processEvents() does not deliver DeferredDelete events, and no exec() is running to do so.
    // Without this line, objects handed to deleteLater() would stay alive and waits for a QPointer
    // to become null would time out.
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
    // Searches a copy, so the lock is not held meanwhile. A start index at or past the end finds
    // nothing.
    const auto log = capturedLog();
    for (size_t i = from; i < log.size(); ++i)
        if (log[i].find(text) != std::string::npos)
            return true;
    return false;
}

// ---- scratch tree ----------------------------------------------------------

ScratchTree::ScratchTree()
{
    // mkdtemp() replaces the X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char pattern[] = "/tmp/kq-uictl-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        // m_root stays empty, which tells the destructor that there is nothing to remove.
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
    // Removes the symbolic links themselves, not the staged libraries behind them. The overload
    // with an error code keeps a failed removal from throwing out of the destructor.
    fs::remove_all(m_root, ignored);
}

// The inner block closes the stream, so the text is on disk before the mode is changed and before
// a reader opens the file.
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
    // The extra text follows SAFEPATH directly, so its lines belong to [General] until it opens a
    // section of its own.
    writeConf("[General]\nSAFEPATH=" + libDir() + "\n" + extra);
}

void ScratchTree::setKeyPresent(bool present) const
{
    // The file's existence means "no key", so a test can switch it while the server runs. Removing
    // a missing file is harmless. The braces below matter: with parentheses the statement would
    // declare a variable called flag and create no file.
    const std::string flag = libDir() + "key_absent";
    if (present)
        std::remove(flag.c_str());
    else
        std::ofstream{flag};
}

// ---- threads and the event loop ----------------------------------------------

ClientThread::ClientThread(std::function<void()> body)
    : m_thread([this, body = std::move(body)] {
          // m_done is declared before m_thread and is therefore initialised before this body can
          // run.
          body();
          m_done = true;
      })
{
}

ClientThread::~ClientThread()
{
    // Joins even when an ASSERT leaves the test early. The body usually refers to locals of the
    // test, which must outlive the thread.
    finish();
}

bool ClientThread::finish(int seconds)
{
    // After the first call the thread is joined, so later calls return true even if the first one
    // timed out.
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
    // The condition is tested before the clock and before pumping: one that already holds returns
    // true without processing events.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        pumpOnce();
    }
    return true;
}

int runUntilQuit(int limitMs)
{
    // The timer is a local, so an early quit destroys it and no late exit(99) can hit a following
    // event loop.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(limitMs);
    return QCoreApplication::exec();
}

// ---- fixture -----------------------------------------------------------------

void ControllerTest::SetUp()
{
    // Marks where this case's messages begin in the process-wide log.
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
    // The controller goes before its resource file is unregistered, and the working directory is
    // left before m_tree deletes it.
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
    // Stored before the check, so TearDown() unregisters the file that took the staged one's
    // place.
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
    // Deletes what the controller's destructor left to deleteLater(), so no widget is carried into
    // the next case.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

std::unique_ptr<Client> ControllerTest::session()
{
    std::unique_ptr<Client> client;
    // The request thread binds the socket shortly after start-up.
    pumpUntil([&] {
        // Each round makes a new client, because a client tries to connect once, on construction.
        // The last one is returned even if unconnected, so the result is never null.
        client = std::make_unique<Client>(m_socketName);
        return client->connected();
    }, 10);
    EXPECT_TRUE(client->connected()) << "nobody listens on " << m_socketName;
    if (!client->connected())
        return client;
    const auto begun = client->request(REQ_BeginSession, kqtest::beginData(0));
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

    // Installed before the application object, so messages from its construction are captured too.
    qInstallMessageHandler(ctltest::captureMessage);
    QCoreApplication::setAttribute(Qt::AA_DisableHighDpiScaling);
    QApplication app(argc, argv);
    // Otherwise closing a case's last dialog would ask the application to quit, and runUntilQuit()
    // could not tell that from a quit by the server.
    QApplication::setQuitOnLastWindowClosed(false);
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    // The socket's name: one per process, so parallel cases never meet.
    QCoreApplication::setApplicationName(QStringLiteral("kq_uictl_%1").arg(::getpid()));

    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
