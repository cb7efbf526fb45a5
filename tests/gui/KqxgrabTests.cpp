// kqxgrab under Xvfb: the whole screen and one window, to PNG files of
// their sizes.
#include "tests/gui/AnswerWindow.h"
#include "tests/gui/XvfbEnvironment.h"

#include <QColor>
#include <QImage>
#include <QSet>
#include <QString>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

using kqtest::runProgram;

// The process id keeps test programs that run in parallel from overwriting each other's picture:
// "screen" in process 4711 becomes screen.4711.png.
std::string outputFile(const std::string& name)
{
    return KQTEST_OUTPUT_DIR "/" + name + "." + std::to_string(getpid()) + ".png";
}

TEST(Kqxgrab, GrabsTheWholeScreen)
{
    const std::string out = outputFile("screen");
    const auto run = runProgram({KQTEST_KQXGRAB, out});
    ASSERT_EQ(run.exitCode(), 0) << run.output;
    const QImage image(QString::fromStdString(out));
    ASSERT_FALSE(image.isNull());
    // The expected size comes from the options the server was started with, so a changed default
    // screen needs no change here.
    const auto& screen = kqtest::XvfbEnvironment::server().options();
    EXPECT_EQ(image.width(), screen.width);
    EXPECT_EQ(image.height(), screen.height);
    // A failed ASSERT returns before this line and leaves the picture on disk; a failed EXPECT
    // does not.
    std::remove(out.c_str());
}

TEST(Kqxgrab, GrabsOneWindowAtItsSize)
{
    kqtest::AnswerWindow window("line");
    ASSERT_TRUE(window.shown());
    const std::string out = outputFile("window");
    const auto run = runProgram({KQTEST_KQXGRAB, "-w", window.windowId, out});
    ASSERT_EQ(run.exitCode(), 0) << run.output;
    const QImage image(QString::fromStdString(out));
    ASSERT_FALSE(image.isNull());
    // The fixed size that answer_window.cpp gives its window; change the two together.
    EXPECT_EQ(image.width(), 320);
    EXPECT_EQ(image.height(), 120);
    // The window's content, not an empty area: the line edit's frame and
    // the window's ground differ.
    QSet<QRgb> colours;
    // Every second pixel of every second row is enough: 160 x 60 = 9600 samples.
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 2);
    std::remove(out.c_str());
}

TEST(Kqxgrab, FailsOnAWindowThatDoesNotExist)
{
    const std::string out = outputFile("none");
    const auto run = runProgram({KQTEST_KQXGRAB, "-w", "0x7ffffff", out});
    EXPECT_EQ(run.exitCode(), 1) << run.output;
    // access returns nonzero when the file is absent: a failed grab must not leave a picture
    // behind.
    EXPECT_NE(access(out.c_str(), F_OK), 0);
}

} // namespace
