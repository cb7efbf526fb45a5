// Grabs an X window, or the whole screen, of $DISPLAY into a PNG file:
//
//   kqxgrab [-w WINDOW] OUT.png
//
// WINDOW is an X window id, decimal or 0x-hexadecimal (as xdotool and
// xwininfo print them); without it the root window, i.e. the whole screen.
// The picture has the window's own size. Exit status: 0 written, 1 failed,
// 2 wrong usage.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QString>

#include <cstdio>
#include <cstring>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: kqxgrab [-w WINDOW] OUT.png\n");
    return 2;
}

} // namespace

int main(int argc, char* argv[])
{
    WId window = 0;
    const char* out = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-w") == 0 && i + 1 < argc) {
            bool ok = false;
            window = QString::fromLocal8Bit(argv[++i]).toULongLong(&ok, 0);
            if (!ok || window == 0)
                return usage();
        } else if (!out && argv[i][0] != '-') {
            out = argv[i];
        } else {
            return usage();
        }
    }
    if (!out)
        return usage();
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "kqxgrab: DISPLAY is not set\n");
        return 1;
    }
    // Only an X screen can hand out other programs' windows.
    qputenv("QT_QPA_PLATFORM", "xcb");
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);

    QScreen* screen = QGuiApplication::primaryScreen();
    const QPixmap picture = screen ? screen->grabWindow(window) : QPixmap();
    if (picture.isNull()) {
        std::fprintf(stderr, "kqxgrab: cannot grab window 0x%llx\n",
                     static_cast<unsigned long long>(window));
        return 1;
    }
    if (!picture.save(QString::fromLocal8Bit(out), "PNG")) {
        std::fprintf(stderr, "kqxgrab: cannot write %s\n", out);
        return 1;
    }
    return 0;
}
