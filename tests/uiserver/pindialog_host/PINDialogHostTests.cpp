// The PIN dialog with its on-screen keyboards as a user meets it: a real
// window on an X server, its keys clicked with xdotool at the places the
// host reports, the hover colour read from the screen, the window grabbed.
#include "tests/support/ChildProcess.h"
#include "tests/uiserver/program/XWindows.h"

#include <QColor>
#include <QImage>

#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using kqtest::ChildOptions;
using kqtest::ChildProcess;
using kqtest::Millis;
using Clock = std::chrono::steady_clock;

const QColor kKeyColour(153, 247, 255);
const QColor kHoverColour(121, 141, 255);

struct Point
{
    int x = 0;
    int y = 0;
};

struct Key
{
    std::string name;
    std::string text;
    Point centre;
    int x = 0, y = 0, width = 0, height = 0;
};

/// One layout block of the host.
struct Layout
{
    int index = -1;
    int x = 0, y = 0, width = 0, height = 0;
    std::map<std::string, Point> widgets;
    std::vector<Key> keys;

    const Key* keyNamed(const std::string& name) const
    {
        for (const Key& key : keys) {
            if (key.name == name)
                return &key;
        }
        return nullptr;
    }
    const Key* keyShowing(const std::string& text) const
    {
        for (const Key& key : keys) {
            if (key.text == text && key.name != "label_shift" && key.name != "label_delete")
                return &key;
        }
        return nullptr;
    }
    /// The next key to the right of @p key in its row.
    const Key* rightNeighbour(const Key& key) const
    {
        const Key* best = nullptr;
        for (const Key& other : keys) {
            if (other.y == key.y && other.x > key.x && (!best || other.x < best->x))
                best = &other;
        }
        return best;
    }
};

/// The program and its run: keyboard mode, DPI.
struct HostCase
{
    const char* name;
    int mode;
    int dpi;
};

std::string Describe(const HostCase& c)
{
    return std::string(c.name) + "_" + std::to_string(c.dpi);
}

void PrintTo(const HostCase& c, std::ostream* out)
{
    *out << Describe(c);
}

/// pindialog_host on the test's X server, read line by line.
class Host
{
public:
    Host(int mode, bool visible, int type, int dpi)
        : m_process({KQTEST_PINDIALOG_HOST, std::to_string(mode), visible ? "1" : "0",
                     std::to_string(type)},
                    options(dpi))
    {
    }

    pid_t pid() const { return m_process.pid(); }

    /// The next layout block; a status line on the way is kept for status().
    std::optional<Layout> nextLayout(Millis limit = Millis(15000))
    {
        Layout layout;
        bool inBlock = false;
        for (std::string line; m_process.readLine(line, limit);) {
            std::istringstream words(line);
            std::string word;
            words >> word;
            if (word == "status") {
                m_status = line;
                return std::nullopt;
            }
            if (word == "layout") {
                words >> layout.index;
                inBlock = true;
            } else if (!inBlock) {
                continue;
            } else if (word == "window") {
                words >> layout.x >> layout.y >> layout.width >> layout.height;
            } else if (word == "widget") {
                std::string name;
                Point centre;
                words >> name >> centre.x >> centre.y;
                layout.widgets[name] = centre;
            } else if (word == "key") {
                Key key;
                words >> key.name >> key.text >> key.centre.x >> key.centre.y >> key.x >> key.y
                    >> key.width >> key.height;
                layout.keys.push_back(key);
            } else if (word == "end") {
                return layout;
            }
        }
        return std::nullopt;
    }

    /// The answer line ("status S record HEX"); "" when none came in time.
    std::string status(Millis limit = Millis(15000))
    {
        for (std::string line; m_status.empty() && m_process.readLine(line, limit);) {
            if (line.rfind("status ", 0) == 0)
                m_status = line;
        }
        return m_status;
    }

    /// The exit code once the host has ended by itself; -1 when it has not.
    int exitCode(Millis limit = Millis(15000))
    {
        int status = -1;
        return m_process.wait(&status, limit) ? kqtest::exitCode(status) : -1;
    }

private:
    static ChildOptions options(int dpi)
    {
        ChildOptions o;
        o.captureOutput = true;
        o.endWithTestProgram = true;
        o.environment = {"QT_FONT_DPI=" + std::to_string(dpi)};
        return o;
    }

    ChildProcess m_process;
    std::string m_status;
};

void RunTool(const std::vector<std::string>& argv)
{
    const kqtest::ProgramRun run = kqtest::runProgram(argv, ChildOptions::captured(), Millis(10000));
    ASSERT_EQ(run.exitCode(), 0) << argv[0] << ": " << run.output;
}

void MoveTo(const Point& at)
{
    RunTool({"/usr/bin/xdotool", "mousemove", std::to_string(at.x), std::to_string(at.y)});
}

void Click(const Point& at)
{
    RunTool({"/usr/bin/xdotool", "mousemove", std::to_string(at.x), std::to_string(at.y), "click",
         "1"});
}

/// Clicks the key named @p name (shift) or showing @p text, and returns the
/// layout the host prints after the press.
std::optional<Layout> ClickKey(Host& host, const Layout& layout, const std::string& name,
                               const std::string& text = "")
{
    const Key* key = name.empty() ? layout.keyShowing(text) : layout.keyNamed(name);
    if (key == nullptr) {
        ADD_FAILURE() << "no key " << (name.empty() ? "showing \"" + text + "\"" : name);
        return std::nullopt;
    }
    Click(key->centre);
    std::optional<Layout> next = host.nextLayout();
    EXPECT_TRUE(next) << "no layout after a press on " << key->name;
    return next;
}

/// The colour of the screen at (@p x, @p y).
std::optional<QColor> ScreenPixel(const QImage& screen, int x, int y)
{
    if (!screen.valid(x, y))
        return std::nullopt;
    return screen.pixelColor(x, y);
}

std::string Rgb(const std::optional<QColor>& colour)
{
    if (!colour)
        return "(outside the screen)";
    return "rgb(" + std::to_string(colour->red()) + ", " + std::to_string(colour->green()) + ", "
         + std::to_string(colour->blue()) + ")";
}

class PINDialogHost : public ::testing::TestWithParam<HostCase>
{
};

// The PIN typed with the mouse alone: a click into the field, the keys that
// show its characters (shift on and off around each capital), then OK.
TEST_P(PINDialogHost, KeysClickedTypeThePinAndOkAnswersIt)
{
    Host host(GetParam().mode, true, 0, GetParam().dpi);
    std::optional<Layout> layout = host.nextLayout();
    ASSERT_TRUE(layout) << "no layout from the host";
    ASSERT_EQ(layout->widgets.count("lineEdit_oldPin"), 1u);
    Click(layout->widgets.at("lineEdit_oldPin"));

    for (const char c : std::string("kX7mV3")) {
        SCOPED_TRACE(std::string("typing ") + c);
        const bool capital = std::isupper(static_cast<unsigned char>(c)) != 0;
        if (capital) {
            layout = ClickKey(host, *layout, "label_shift");
            ASSERT_TRUE(layout);
        }
        layout = ClickKey(host, *layout, "", std::string(1, c));
        ASSERT_TRUE(layout);
        if (capital) {
            layout = ClickKey(host, *layout, "label_shift");
            ASSERT_TRUE(layout);
        }
    }
    Click(layout->widgets.at("pushButton_OK"));
    EXPECT_EQ(host.status(), "status 1 record 060000006b58376d563300000000");
    EXPECT_EQ(host.exitCode(), 0);
}

// The style sheet's hover colour on the key under the pointer, and only there.
TEST_P(PINDialogHost, KeyUnderThePointerTurnsDarkBlue)
{
    Host host(GetParam().mode, true, 0, GetParam().dpi);
    const std::optional<Layout> layout = host.nextLayout();
    ASSERT_TRUE(layout);
    const Key* key = layout->keyNamed("label_number_3");
    ASSERT_NE(key, nullptr);
    const Key* neighbour = layout->rightNeighbour(*key);
    ASSERT_NE(neighbour, nullptr);
    MoveTo(key->centre);

    // Off the text, inside the 1-pixel margin.
    const int dx = 4, dy = 4;
    // ctest runs the cases side by side: a file of this process's own.
    const std::string shot = ::testing::TempDir() + "pindialog_host_hover_"
                           + std::to_string(getpid()) + ".png";
    std::optional<QColor> onKey, onNeighbour;
    const auto deadline = Clock::now() + Millis(5000);
    do {
        RunTool({KQTEST_KQXGRAB, shot});
        const QImage screen(QString::fromStdString(shot));
        ASSERT_FALSE(screen.isNull());
        onKey = ScreenPixel(screen, key->x + dx, key->y + dy);
        onNeighbour = ScreenPixel(screen, neighbour->x + dx, neighbour->y + dy);
        if (onKey == kHoverColour && onNeighbour == kKeyColour)
            break;
        std::this_thread::sleep_for(Millis(100));
    } while (Clock::now() < deadline);
    std::filesystem::remove(shot);
    EXPECT_EQ(Rgb(onKey), Rgb(kHoverColour)) << key->name;
    EXPECT_EQ(Rgb(onNeighbour), Rgb(kKeyColour)) << neighbour->name;
}

// The window as X shows it, kept for a person to look at.
TEST_P(PINDialogHost, Screenshot)
{
    Host host(GetParam().mode, true, 0, GetParam().dpi);
    const std::optional<Layout> layout = host.nextLayout();
    ASSERT_TRUE(layout);
    const std::string window = kqtest::waitForWindow(host.pid());
    ASSERT_FALSE(window.empty());
    // The pointer off the window: no key in its hover colour.
    MoveTo({0, 0});

    std::filesystem::create_directories(KQTEST_ARTIFACTS);
    const std::string file =
        std::string(KQTEST_ARTIFACTS) + "/pindialog_host_" + Describe(GetParam()) + ".png";
    RunTool({KQTEST_KQXGRAB, "-w", window, file});
    const QImage picture(QString::fromStdString(file));
    EXPECT_EQ(picture.width(), layout->width);
    EXPECT_EQ(picture.height(), layout->height);
}

// The window's size follows the DPI; a hidden keyboard shows no key and
// brings the buttons up by its height less the gap the dialog keeps; the
// buttons still answer there.
TEST_P(PINDialogHost, HiddenKeyboardLiftsTheButtonsAndCancelAnswers)
{
    const double scale = GetParam().dpi / 96.0;
    std::optional<Layout> shown;
    {
        Host host(GetParam().mode, true, 0, GetParam().dpi);
        shown = host.nextLayout();
        ASSERT_TRUE(shown);
    }
    Host host(GetParam().mode, false, 0, GetParam().dpi);
    const std::optional<Layout> hidden = host.nextLayout();
    ASSERT_TRUE(hidden);

    const int expectedWidth = GetParam().dpi == 144 ? 620 : 413;
    const int expectedHeight = GetParam().dpi == 144 ? 477 : 318;
    EXPECT_EQ(shown->width, expectedWidth);
    EXPECT_EQ(shown->height, expectedHeight);
    EXPECT_EQ(hidden->width, expectedWidth);
    EXPECT_EQ(hidden->height, expectedHeight);

    EXPECT_EQ(shown->keys.size(), GetParam().mode == 0 ? 38u : 49u);
    EXPECT_TRUE(hidden->keys.empty());

    for (const char* button : {"pushButton_OK", "pushButton_Cancel"}) {
        SCOPED_TRACE(button);
        ASSERT_EQ(shown->widgets.count(button), 1u);
        ASSERT_EQ(hidden->widgets.count(button), 1u);
        const Point up = hidden->widgets.at(button);
        const Point down = shown->widgets.at(button);
        const int keyboardHeight = static_cast<int>(140 * scale + 0.5);
        EXPECT_EQ(up.x - hidden->x, down.x - shown->x);
        EXPECT_EQ((down.y - shown->y) - (up.y - hidden->y),
                  keyboardHeight - static_cast<int>(20 * scale));
    }

    Click(hidden->widgets.at("pushButton_Cancel"));
    EXPECT_EQ(host.status(), "status 0 record");
    EXPECT_EQ(host.exitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Keyboards, PINDialogHost,
                         ::testing::Values(HostCase{"simple", 0, 96}, HostCase{"simple", 0, 144},
                                           HostCase{"full", 1, 96}, HostCase{"full", 1, 144}),
                         [](const ::testing::TestParamInfo<HostCase>& info) {
                             return Describe(info.param);
                         });

} // namespace
