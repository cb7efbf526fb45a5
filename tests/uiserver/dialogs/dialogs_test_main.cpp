// main() of the dialog tests: a QApplication on the offscreen platform with
// the UI server's resource file registered (translations and pictures), as
// the server has it at start-up.
#include "tests/support/StagedTree.h"

#include <QApplication>
#include <QResource>

#include <gtest/gtest.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
// Qt 5.15's offscreen platform never deletes its screen, and fontconfig and
// freetype keep their caches until exit. The Qt libraries carry no frame
// pointers, so the stacks stop at the first Qt frame: the suppressions name
// those frames. Compiled in rather than given by LSAN_OPTIONS so that the
// test listing ctest runs first has them too; visible, since the runtime
// looks the hook up by name and the build hides symbols by default.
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

int main(int argc, char* argv[])
{
    // ctest sets these; a hand run gets the same fixed 96 DPI screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_FONT_DPI"))
        qputenv("QT_FONT_DPI", "96");
    QCoreApplication::setAttribute(Qt::AA_DisableHighDpiScaling);
    QApplication app(argc, argv);

    const QString rcc = QString::fromStdString(kqtest::StagedTree::toolsDir() + "uiserver.rcc");
    if (!QResource::registerResource(rcc)) {
        std::fprintf(stderr, "cannot register %s\n", qPrintable(rcc));
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
