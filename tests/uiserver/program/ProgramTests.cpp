// The UI server program as users meet it: started by the UI client library
// through ui.sh, answered with xdotool on a real X server, alone on its
// socket, gone when idle or unconfigured, deaf to other users; and its
// dialogs as X draws them.
#include "common/uilibfun.h"
#include "tests/support/Daemons.h"
#include "tests/uiserver/program/ProgramTree.h"
#include "tests/uiserver/program/UiLibrary.h"
#include "tests/uiserver/program/XWindows.h"

#include <QColor>
#include <QImage>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>

namespace {

using kqtest::Words;
using kqtest::UiLibrary;

// Abstract socket names of our own (see kqtest::PrivateNetwork); first.
auto* const privateNetwork = ::testing::AddGlobalTestEnvironment(new kqtest::PrivateNetwork);

using kqtest::Millis;
using kqtest::ProgramTree;
using kqtest::ProgramTreeOptions;
using kqtest::UiLogTail;
using Clock = std::chrono::steady_clock;

/// One PIN dialog answer.
struct PinAnswer {
    unsigned long result = UI_COMM_FAILED;
    std::string pin1;
    bool pin2Untouched = false;
};

/**
 * @brief UI_PIN_GetPIN, which asks until the dialog is answered: after
 *        @p limit the screen is kept as <artifacts>/program-stuck.png and the
 *        tree's servers are stopped, which ends the call (UI_COMM_FAILED).
 */
PinAnswer GetPinWithin(ProgramTree& tree, Millis limit = Millis(15000))
{
    auto call = std::async(std::launch::async, [] {
        char* pin1 = nullptr;
        unsigned long len1 = 0;
        char* pin2 = nullptr;
        unsigned long len2 = 0;
        PinAnswer answer;
        answer.result = UI_PIN_GetPIN(&pin1, &len1, &pin2, &len2);
        if (answer.result == UI_SUCCESS && pin1 != nullptr)
            answer.pin1.assign(pin1, len1);
        answer.pin2Untouched = pin2 == nullptr && len2 == 0;
        return answer;
    });
    if (call.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the PIN dialog was not answered";
        std::filesystem::create_directories(KQTEST_ARTIFACTS);
        kqtest::runProgram({KQTEST_KQXGRAB, KQTEST_ARTIFACTS "/program-stuck.png"});
        tree.stopAll();
    }
    return call.get();
}

/**
 * @brief Types @p pin into the verify dialog on screen with ui-answer.sh,
 *        as a user would: the dialog starts with the keyboard in its field.
 */
void TypePin(pid_t server, const char* pin)
{
    const auto typed = kqtest::answerDialog(server, {"pin", pin});
    ASSERT_EQ(typed.exitCode(), 0) << Words(typed);
}

/// Presses the focused button of the dialog on screen (space, with ui-answer.sh).
void PressButton(pid_t server)
{
    const auto pressed = kqtest::answerDialog(server, {"press"});
    ASSERT_EQ(pressed.exitCode(), 0) << Words(pressed);
}

/// Answers the verify dialog on screen with @p pin and closes the session.
void AnswerAndEndSession(ProgramTree& tree, pid_t server, const char* pin)
{
    const std::string dialog = kqtest::waitForWindow(server);
    ASSERT_FALSE(dialog.empty());
    TypePin(server, pin);
    const PinAnswer answer = GetPinWithin(tree);
    ASSERT_EQ(answer.result, UI_SUCCESS);
    EXPECT_EQ(answer.pin1, pin);
    EXPECT_EQ(UI_PIN_Finish(0), UI_SUCCESS);
    EXPECT_EQ(UI_EndSession(), UI_SUCCESS);
}

/// Waits up to @p limit for a call made in another thread; after that the
/// tree's servers are stopped, which ends it (UI_COMM_FAILED).
unsigned long ResultWithin(ProgramTree& tree, std::future<unsigned long>& call,
                           Millis limit = Millis(15000))
{
    if (call.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the dialog was not answered";
        tree.stopAll();
    }
    return call.get();
}

/// A session that only sets the dialogs' language (it takes effect for the
/// sessions that follow).
void SetLanguage(unsigned long language)
{
    ASSERT_EQ(UI_BeginSession(0, 0), UI_SUCCESS);
    EXPECT_EQ(UI_Set_Language(language), UI_SUCCESS);
    EXPECT_EQ(UI_EndSession(), UI_SUCCESS);
}

/// A connection to the server's socket; -1 when nobody listens.
int ConnectToServer()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static const char kName[] = "KQUIServer_kmpv";
    std::memcpy(address.sun_path + 1, kName, sizeof kName - 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof kName - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

/// Waits until a server listens: a connection that is closed at once
/// costs the server nothing but one accept.
bool WaitForListening(Millis limit = Millis(10000))
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const int fd = ConnectToServer();
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(Millis(50));
    }
}

/// The first line of @p log that mentions a PIN or a length and holds a
/// number 6 or 7 on its own; "" when there is none.
std::string LineWithLength(const std::string& log)
{
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::string lower = line;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("pin") == std::string::npos && lower.find("len") == std::string::npos)
            continue;
        const auto inWord = [&](size_t i) {
            return i < lower.size() && std::isalnum(static_cast<unsigned char>(lower[i]));
        };
        for (size_t at = lower.find_first_of("67"); at != std::string::npos;
             at = lower.find_first_of("67", at + 1)) {
            if (!(at > 0 && inWord(at - 1)) && !inWord(at + 1))
                return line;
        }
    }
    return "";
}

TEST(UiServerProgram, SessionThroughTheClientLibrary)
{
    const UiLogTail log;
    ProgramTree tree;
    UiLibrary ui(tree);
    ASSERT_TRUE(ui.bound());
    ASSERT_TRUE(tree.servers().empty());

    // Nobody listens: the library starts the server through ui.sh.
    ASSERT_EQ(UI_BeginSession(0, 0), UI_SUCCESS);
    const pid_t server = tree.waitForServer();
    ASSERT_GT(server, 0);
    EXPECT_EQ(kqtest::parentOf(server), ::getpid()) << "ui.sh detached it: reparented to us";

    ASSERT_EQ(UI_PIN_Show(0), UI_SUCCESS);
    const std::string firstDialog = kqtest::waitForWindow(server);
    ASSERT_FALSE(firstDialog.empty());
    TypePin(server, "12345\xc3\xa9");
    const PinAnswer answer = GetPinWithin(tree);
    ASSERT_EQ(answer.result, UI_SUCCESS);
    EXPECT_EQ(answer.pin1, "12345\xc3\xa9");
    EXPECT_TRUE(answer.pin2Untouched) << "the empty second PIN is not handed out";

    // The PIN was refused: Retry brings a new dialog.
    auto retry = std::async(std::launch::async, [] { return UI_PIN_Retry(2); });
    const std::string question = kqtest::waitForWindow(server, {firstDialog});
    ASSERT_FALSE(question.empty());
    PressButton(server); // Retry has the keyboard
    ASSERT_EQ(ResultWithin(tree, retry), UI_SUCCESS);
    const std::string secondDialog = kqtest::waitForWindow(server, {firstDialog, question});
    ASSERT_FALSE(secondDialog.empty()) << "no new verify dialog";
    AnswerAndEndSession(tree, server, "654321");

    // A message box, answered while the library waits in another thread.
    ASSERT_EQ(UI_BeginSession(0, 0), UI_SUCCESS);
    auto message = std::async(std::launch::async, [] { return UI_MessageBox(0, "title", "text"); });
    const std::string box = kqtest::waitForWindow(server);
    ASSERT_FALSE(box.empty());
    EXPECT_EQ(kqtest::windowSize(box), "560x206");
    PressButton(server);
    EXPECT_EQ(ResultWithin(tree, message), UI_SUCCESS);
    EXPECT_EQ(UI_EndSession(), UI_SUCCESS);

    // The server stays for the next session; the PINs never reach its log.
    EXPECT_EQ(tree.servers(), std::vector<pid_t>{server});
    EXPECT_TRUE(kqtest::waitForNoWindow(server));
    const std::string text = log.appended();
    EXPECT_NE(text.find("REQ_PIN_GetPIN"), std::string::npos) << "nothing logged?";
    for (const char* secret : {"12345", "654321"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in the log";
    // Nor do their lengths (7 and 6 bytes) on any line about a PIN or a length.
    EXPECT_EQ(LineWithLength(text), "") << "a PIN length in the log";
}

TEST(UiServerProgram, SecondServerExitsAndLeavesTheFirstServing)
{
    const UiLogTail log;
    ProgramTree tree;
    UiLibrary ui(tree);
    ASSERT_TRUE(ui.bound());
    ASSERT_EQ(UI_BeginSession(0, 0), UI_SUCCESS);
    EXPECT_EQ(UI_EndSession(), UI_SUCCESS);
    const pid_t first = tree.waitForServer();
    ASSERT_GT(first, 0);

    const auto second = tree.startServer(tree.toolsDir());
    int status = -1;
    ASSERT_TRUE(second->wait(&status, Millis(15000))) << "the second server stays";
    EXPECT_EQ(kqtest::exitCode(status), 0) << tree.serverErrors();
    EXPECT_TRUE(log.waitFor("call on_start_pipe_failed(), service will exit"));

    ASSERT_EQ(UI_BeginSession(0, 0), UI_SUCCESS);
    EXPECT_EQ(UI_EndSession(), UI_SUCCESS);
    EXPECT_EQ(tree.servers(), std::vector<pid_t>{first});
}

TEST(UiServerProgram, IdleServerExitsOnItsOwn)
{
    ProgramTreeOptions options;
    options.rccFile = KQTEST_IDLE_RCC; // [UIServer] keepaliveseconds=2
    ProgramTree tree(options);
    const auto started = Clock::now();
    const auto server = tree.startServer(tree.toolsDir());
    ASSERT_TRUE(WaitForListening());
    int status = -1;
    ASSERT_TRUE(server->wait(&status, Millis(15000))) << "still running after 15 s";
    const auto took = std::chrono::duration_cast<Millis>(Clock::now() - started);
    EXPECT_EQ(kqtest::exitCode(status), 0) << tree.serverErrors();
    EXPECT_GE(took.count(), 2000);
}

TEST(UiServerProgram, WithoutSettingsFileExitsAtOnce)
{
    const UiLogTail log;
    ProgramTreeOptions options;
    options.withConf = false;
    ProgramTree tree(options);
    // Neither the working directory nor the program's holds KQUIConf.ini.
    const auto server = tree.startServer(tree.root());
    int status = -1;
    ASSERT_TRUE(server->wait(&status, Millis(10000))) << "still running after 10 s";
    EXPECT_EQ(kqtest::exitCode(status), 0) << tree.serverErrors();
    EXPECT_TRUE(log.waitFor("cannot find KQUIConf.ini! exited"));
}

TEST(UiServerProgram, ClientOfAnotherUserIsClosedUnanswered)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to be another user";
    const UiLogTail log;
    ProgramTree tree;
    const auto server = tree.startServer(tree.toolsDir());
    ASSERT_TRUE(WaitForListening());

    // The other user's client: exit status 0 when its begin-session request
    // was met by the end of the connection, without a byte of answer.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(10);
        const int fd = ConnectToServer();
        if (fd < 0)
            ::_exit(11);
        const unsigned char begin[14] = {1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        // The server may close before the request is even written.
        if (::send(fd, begin, sizeof begin, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof begin))
            ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 12);
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1)
            ::_exit(13);
        unsigned char answer[16];
        // Closed with our request unread: the end comes as a reset.
        const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
        ::_exit(got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 14);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(kqtest::exitCode(status), 0)
        << "10 setresuid, 11 connect, 12 send, 13 no end within 10 s, 14 answered";
    EXPECT_TRUE(log.waitFor("refused client: uid= 65534"));

    // Our own user is still served, by the same server.
    UiLibrary ui(tree);
    ASSERT_TRUE(ui.bound());
    ASSERT_EQ(UI_BeginSession(0, 0), UI_SUCCESS);
    EXPECT_EQ(UI_EndSession(), UI_SUCCESS);
    EXPECT_EQ(tree.servers(), std::vector<pid_t>{server->pid()});
}

/// Grabs @p window into <artifacts>/<name>.png and loads it back.
QImage Grab(const std::string& window, const std::string& name)
{
    std::filesystem::create_directories(KQTEST_ARTIFACTS);
    const std::string file = std::string(KQTEST_ARTIFACTS "/") + name + ".png";
    const auto run = kqtest::runProgram({KQTEST_KQXGRAB, "-w", window, file});
    EXPECT_EQ(run.exitCode(), 0) << Words(run);
    return QImage(QString::fromStdString(file));
}

/// The colour at @p point of @p image.
QColor At(const QImage& image, QPoint point)
{
    return image.pixelColor(point);
}

std::string Name(const QColor& colour)
{
    return colour.name().toStdString();
}

TEST(UiServerProgram, DialogsAsXDrawsThem)
{
    ProgramTree tree;
    UiLibrary ui(tree);
    ASSERT_TRUE(ui.bound());

    struct Row {
        unsigned long language;
        const char* name;
    };
    for (const Row& row : {Row{2, "en"}, Row{1, "zh_CN"}}) {
        SCOPED_TRACE(row.name);
        SetLanguage(row.language);
        const pid_t server = tree.waitForServer();
        ASSERT_GT(server, 0);
        ASSERT_EQ(UI_BeginSession(0, 0), UI_SUCCESS);
        ASSERT_EQ(UI_PIN_Show(0), UI_SUCCESS);
        const std::string dialog = kqtest::waitForWindow(server);
        ASSERT_FALSE(dialog.empty());
        // Give X the first paint.
        std::this_thread::sleep_for(Millis(500));
        const QImage image = Grab(dialog, std::string("program-verify-") + row.name);
        ASSERT_EQ(image.size(), QSize(400, 185));
        // The title bar, right of its text.
        EXPECT_EQ(Name(At(image, {300, 30})), "#eef5f9");
        // The OK button beside its text: the style draws its red as a
        // gradient of tints, so the hue is what stays rgb(213, 40, 23)'s.
        const QColor ok = At(image, {78, 140});
        EXPECT_LE(std::abs(ok.hue() - QColor(213, 40, 23).hue()), 6) << Name(ok);
        EXPECT_GT(ok.saturation(), 100) << Name(ok);
        // The corners are the title bar's and the grey border's, not the white inside.
        const QColor body = At(image, {20, 150});
        EXPECT_EQ(body, QColor(Qt::white));
        for (QPoint corner : {QPoint(0, 0), QPoint(399, 0), QPoint(0, 184), QPoint(399, 184)})
            EXPECT_NE(At(image, corner), body) << corner.x() << "," << corner.y();
        EXPECT_EQ(Name(At(image, {0, 184})), "#cecece");
        AnswerAndEndSession(tree, server, "123456");
    }

    const pid_t server = tree.waitForServer();
    ASSERT_EQ(UI_BeginSession(0, 0), UI_SUCCESS);
    auto message = std::async(std::launch::async, [] { return UI_MessageBox(0, "title", "text"); });
    const std::string box = kqtest::waitForWindow(server);
    ASSERT_FALSE(box.empty());
    std::this_thread::sleep_for(Millis(500));
    const QImage image = Grab(box, "program-message");
    EXPECT_EQ(image.size(), QSize(560, 206));
    const QColor body = At(image, {280, 100});
    EXPECT_EQ(body, QColor(Qt::white));
    // The shadowed edges and corners are darker than the white inside.
    for (QPoint edge : {QPoint(0, 0), QPoint(559, 0), QPoint(0, 205), QPoint(559, 205),
                        QPoint(280, 0), QPoint(0, 100)})
        EXPECT_LT(At(image, edge).lightness(), body.lightness()) << edge.x() << "," << edge.y();
    PressButton(server);
    EXPECT_EQ(ResultWithin(tree, message), UI_SUCCESS);
    EXPECT_EQ(UI_EndSession(), UI_SUCCESS);
}

} // namespace
