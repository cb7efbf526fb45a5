// The change-PIN, set-PIN, list and waiting dialogs of the real UI server
// program on a real X server: answered with xdotool as a user would, their
// answers read through the client library and byte for byte on the socket,
// their size at another DPI, their pictures as X draws them.
#include "common/uilibfun.h"
#include "tests/uiserver/program/ProgramTree.h"
#include "tests/uiserver/program/UiLibrary.h"
#include "tests/uiserver/program/XWindows.h"
#include "tests/uiserver/support/UiClient.h"

#include <QImage>
#include <QSet>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using kqtest::Words;
using kqtest::UiLibrary;

// Abstract socket names of our own (see kqtest::PrivateNetwork); first.
auto* const privateNetwork = ::testing::AddGlobalTestEnvironment(new kqtest::PrivateNetwork);

using kqtest::beginData;
using kqtest::Bytes;
using kqtest::Millis;
using kqtest::pinRecord;
using kqtest::ProgramTree;
using kqtest::ProgramTreeOptions;
using kqtest::u32;
using kqtest::UiClient;
using kqtest::UiLogTail;
using Clock = std::chrono::steady_clock;

const char kOldPin[] = "123456";
const char kNewPin[] = "kX7mV3";

/// Answers the dialog on screen with ui-answer.sh @p words.
void Answer(pid_t server, const std::vector<std::string>& words)
{
    const auto run = kqtest::answerDialog(server, words);
    ASSERT_EQ(run.exitCode(), 0) << Words(run);
}

/// Waits up to @p limit for a library call made in another thread; after
/// that the screen is kept as <artifacts>/program-stuck.png and the tree's
/// servers are stopped, which ends the call (UI_COMM_FAILED).
template <typename T>
T ResultWithin(ProgramTree& tree, std::future<T>& call, Millis limit = Millis(15000))
{
    if (call.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the dialog was not answered";
        std::filesystem::create_directories(KQTEST_ARTIFACTS);
        kqtest::runProgram({KQTEST_KQXGRAB, KQTEST_ARTIFACTS "/program-stuck.png"});
        tree.stopAll();
    }
    return call.get();
}

struct PinPair {
    unsigned long result = UI_COMM_FAILED;
    std::string pin1;
    std::string pin2;
};

/// UI_PIN_GetPIN in another thread, both PINs copied out.
PinPair GetPins(ProgramTree& tree)
{
    auto call = std::async(std::launch::async, [] {
        char* pin1 = nullptr;
        unsigned long len1 = 0;
        char* pin2 = nullptr;
        unsigned long len2 = 0;
        PinPair pins;
        pins.result = UI_PIN_GetPIN(&pin1, &len1, &pin2, &len2);
        if (pins.result == UI_SUCCESS) {
            if (pin1 != nullptr)
                pins.pin1.assign(pin1, len1);
            if (pin2 != nullptr)
                pins.pin2.assign(pin2, len2);
        }
        return pins;
    });
    return ResultWithin(tree, call);
}

/// A session that only sets the dialogs' language (it takes effect for the
/// sessions that follow).
void SetLanguage(unsigned long language)
{
    ASSERT_EQ(UI_BeginSession(0, 0), UI_SUCCESS);
    EXPECT_EQ(UI_Set_Language(language), UI_SUCCESS);
    EXPECT_EQ(UI_EndSession(), UI_SUCCESS);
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

/**
 * @brief A client of the real server's socket that writes the requests
 *        itself: what goes over the wire is what the test reads, no library
 *        between. A missing answer reads UI_COMM_FAILED and fails nothing by
 *        itself; poll() asks every 100 ms for up to 15 s.
 */
class RawClient : public UiClient
{
public:
    RawClient() : UiClient("KQUIServer_kmpv", options()) {}

private:
    static kqtest::UiClientOptions options()
    {
        kqtest::UiClientOptions options;
        options.answerTimeout = Millis(10000);
        options.reportFailures = false;
        options.pollInterval = Millis(100);
        options.pollRounds = 0;
        options.pollTime = Millis(15000);
        return options;
    }
};

TEST(UiServerProgramDialogs, ChangePinThroughTheLibraryAndOnTheWire)
{
    ProgramTree tree;
    UiLibrary ui(tree);
    ASSERT_TRUE(ui.bound());

    // Nobody listens: the library starts the server through ui.sh.
    ASSERT_EQ(UI_BeginSession(0, 0), UI_SUCCESS);
    const pid_t server = tree.waitForServer();
    ASSERT_GT(server, 0);
    ASSERT_EQ(UI_PIN_Show(2), UI_SUCCESS);
    ASSERT_FALSE(kqtest::waitForWindow(server).empty());
    Answer(server, {"change", kOldPin, kNewPin});
    const PinPair pins = GetPins(tree);
    ASSERT_EQ(pins.result, UI_SUCCESS);
    EXPECT_EQ(pins.pin1, kOldPin);
    EXPECT_EQ(pins.pin2, kNewPin);
    EXPECT_EQ(UI_PIN_Finish(0), UI_SUCCESS);
    EXPECT_EQ(UI_EndSession(), UI_SUCCESS);
    EXPECT_TRUE(kqtest::waitForNoWindow(server));

    // The same answer as the record on the wire: u32 length and bytes of
    // the old PIN, then of the new one.
    RawClient client;
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(client.request(REQ_BeginSession, beginData(0)).code, UI_SUCCESS);
    ASSERT_EQ(client.request(REQ_PIN_Show, u32(2)).code, UI_SUCCESS);
    ASSERT_FALSE(kqtest::waitForWindow(server).empty());
    Answer(server, {"change", kOldPin, kNewPin});
    const UiClient::Answer record = client.poll(REQ_PIN_GetPIN);
    ASSERT_EQ(record.code, UI_SUCCESS);
    EXPECT_EQ(record.data, pinRecord(kOldPin, kNewPin));
    EXPECT_EQ(client.request(REQ_PIN_Finish, u32(0)).code, UI_SUCCESS);
    EXPECT_EQ(client.request(REQ_EndSession).code, UI_SUCCESS);
    EXPECT_TRUE(kqtest::waitForNoWindow(server));
}

TEST(UiServerProgramDialogs, SetPinWaitsForANewPinOfQuality)
{
    const UiLogTail log;
    ProgramTree tree;
    UiLibrary ui(tree);
    ASSERT_TRUE(ui.bound());
    ASSERT_EQ(UI_BeginSession(0, 0), UI_SUCCESS);
    EXPECT_EQ(UI_EndSession(), UI_SUCCESS);
    const pid_t server = tree.waitForServer();
    ASSERT_GT(server, 0);

    {
        RawClient client;
        ASSERT_TRUE(client.connected());
        ASSERT_EQ(client.request(REQ_BeginSession, beginData(0)).code, UI_SUCCESS);
        ASSERT_EQ(client.request(REQ_PIN_Show, u32(5)).code, UI_SUCCESS);
        const std::string dialog = kqtest::waitForWindow(server);
        ASSERT_FALSE(dialog.empty());
        // A run of digits: typed in both fields, then Return, which finds OK
        // disabled.
        Answer(server, {"set", kOldPin});
        EXPECT_TRUE(log.waitFor("return level= 2")) << "the PIN never reached the dialog";
        const auto until = Clock::now() + Millis(1500);
        while (Clock::now() < until) {
            const UiClient::Answer reply = client.request(REQ_PIN_GetPIN);
            ASSERT_EQ(reply.code, UI_NOT_READY);
            ASSERT_EQ(reply.data, Bytes{});
            std::this_thread::sleep_for(Millis(100));
        }
        EXPECT_EQ(kqtest::visibleWindows(server), std::vector<std::string>{dialog});
        // Closed unanswered: the dialog goes with the connection.
    }
    EXPECT_TRUE(kqtest::waitForNoWindow(server));

    // A PIN of quality is taken; the record's old PIN is empty.
    RawClient client;
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(client.request(REQ_BeginSession, beginData(0)).code, UI_SUCCESS);
    ASSERT_EQ(client.request(REQ_PIN_Show, u32(5)).code, UI_SUCCESS);
    ASSERT_FALSE(kqtest::waitForWindow(server).empty());
    Answer(server, {"set", kNewPin});
    const UiClient::Answer record = client.poll(REQ_PIN_GetPIN);
    ASSERT_EQ(record.code, UI_SUCCESS);
    EXPECT_EQ(record.data, pinRecord("", kNewPin));
    EXPECT_EQ(client.request(REQ_PIN_Finish, u32(0)).code, UI_SUCCESS);
    EXPECT_EQ(client.request(REQ_EndSession).code, UI_SUCCESS);
    EXPECT_TRUE(kqtest::waitForNoWindow(server));
}

/// Waits until a server listens on the socket.
bool WaitForListening(Millis limit = Millis(10000))
{
    const auto deadline = Clock::now() + limit;
    while (!RawClient().connected()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(Millis(50));
    }
    return true;
}

TEST(UiServerProgramDialogs, ChangeDialogFollowsTheFontDpiAndTheServerExitsCleanly)
{
    ProgramTreeOptions options;
    options.rccFile = KQTEST_IDLE_RCC; // [UIServer] keepaliveseconds=2
    ProgramTree tree(options);
    const auto server = tree.startServer(tree.toolsDir(), {"QT_FONT_DPI=144"});
    ASSERT_TRUE(WaitForListening());
    UiLibrary ui(tree);
    ASSERT_TRUE(ui.bound());
    ASSERT_EQ(UI_BeginSession(0, 0), UI_SUCCESS);
    ASSERT_EQ(UI_PIN_Show(2), UI_SUCCESS);
    const std::string dialog = kqtest::waitForWindow(server->pid());
    ASSERT_FALSE(dialog.empty());
    EXPECT_EQ(kqtest::windowSize(dialog), "1154x888") << "769x592 at 1.5 times";
    // Refused while the dialog waits: the connection ends, and the dialog with it.
    EXPECT_EQ(UI_EndSession(), UI_SUCCESS);
    EXPECT_TRUE(kqtest::waitForNoWindow(server->pid()));

    // Idle, it ends on its own, with no error (nor leak, under the sanitizers).
    int status = -1;
    ASSERT_TRUE(server->wait(&status, Millis(15000))) << "still running";
    EXPECT_EQ(kqtest::exitCode(status), 0) << tree.serverErrors();
}

TEST(UiServerProgramDialogs, ListChoiceThroughTheClientLibrary)
{
    ProgramTree tree;
    UiLibrary ui(tree);
    ASSERT_TRUE(ui.bound());
    SetLanguage(2);
    const pid_t server = tree.waitForServer();
    ASSERT_GT(server, 0);
    ASSERT_EQ(UI_BeginSession(0, 0), UI_SUCCESS);
    ASSERT_EQ(UI_List_Show(0, "one\ntwo\nthree\n"), UI_SUCCESS);
    const std::string dialog = kqtest::waitForWindow(server);
    ASSERT_FALSE(dialog.empty());
    std::this_thread::sleep_for(Millis(500));
    const QImage image = Grab(dialog, "program-list");
    EXPECT_FALSE(image.isNull());

    Answer(server, {"choose", "2"});
    auto call = std::async(std::launch::async, [] {
        uint32_t index = 0xFFFFFFFF;
        const unsigned long result = UI_List_GetSel(&index);
        return std::make_pair(result, index);
    });
    const auto [result, index] = ResultWithin(tree, call);
    EXPECT_EQ(result, UI_SUCCESS);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(UI_EndSession(), UI_SUCCESS);
    EXPECT_TRUE(kqtest::waitForNoWindow(server));
}

TEST(UiServerProgramDialogs, WaitingDialogShowsTheKeyPictureUntilFinished)
{
    ProgramTree tree;
    UiLibrary ui(tree);
    ASSERT_TRUE(ui.bound());
    SetLanguage(2);
    const pid_t server = tree.waitForServer();
    ASSERT_GT(server, 0);
    ASSERT_EQ(UI_BeginSession(0, 0), UI_SUCCESS);
    static const char kParameters[] = "0=DisplayKey.gif|1=3|2=3|";
    ASSERT_EQ(UI_Waiting_Show(2, kParameters, sizeof kParameters - 1), UI_SUCCESS);
    const std::string dialog = kqtest::waitForWindow(server);
    ASSERT_FALSE(dialog.empty());
    std::this_thread::sleep_for(Millis(500));
    const QImage image = Grab(dialog, "program-waiting");
    ASSERT_FALSE(image.isNull());
    // The key picture: a block of rows drawn across most of its width. The
    // text line below it is a few rows tall.
    const QRgb background = image.pixel(0, 0);
    int drawnRows = 0;
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); ++y) {
        int drawn = 0;
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != background)
                ++drawn;
        }
        if (drawn >= 100) {
            ++drawnRows;
            for (int x = 0; x < image.width(); ++x)
                colours.insert(image.pixel(x, y));
        }
    }
    EXPECT_GE(drawnRows, 30) << "no picture in the dialog";
    EXPECT_GE(colours.size(), 5);

    EXPECT_EQ(UI_Waiting_Finish(), UI_SUCCESS);
    EXPECT_TRUE(kqtest::waitForNoWindow(server));
    EXPECT_EQ(UI_EndSession(), UI_SUCCESS);
}

TEST(UiServerProgramDialogs, ChangeDialogInBothLanguagesAsXDrawsIt)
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
        ASSERT_EQ(UI_PIN_Show(2), UI_SUCCESS);
        const std::string dialog = kqtest::waitForWindow(server);
        ASSERT_FALSE(dialog.empty());
        // At the default 96 dpi.
        EXPECT_EQ(kqtest::windowSize(dialog), "769x592");
        std::this_thread::sleep_for(Millis(500));
        const QImage image = Grab(dialog, std::string("program-change-") + row.name);
        EXPECT_EQ(image.size(), QSize(769, 592));
        EXPECT_EQ(UI_EndSession(), UI_SUCCESS);
        EXPECT_TRUE(kqtest::waitForNoWindow(server));
    }
}

} // namespace
