// A tiny window for the tests of scripts/ui-answer.sh and kqxgrab:
//
//   kqtest_answer_window line|button
//
// shows a 320 x 120 window holding a focused line edit or push button. Once
// the window is on screen it prints "window ID" (the X window id, decimal).
// Return in the line edit prints "text TEXT"; a click of the button prints
// "clicked"; either ends the program. It ends by itself after 60 s.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstring>

namespace {

void say(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const bool line = argc == 2 && std::strcmp(argv[1], "line") == 0;
    const bool button = argc == 2 && std::strcmp(argv[1], "button") == 0;
    if (!line && !button) {
        std::fprintf(stderr, "usage: kqtest_answer_window line|button\n");
        return 2;
    }

    QWidget window;
    window.setWindowTitle("kqtest answer window");
    window.setFixedSize(320, 120);
    auto* layout = new QVBoxLayout(&window);
    QWidget* focus = nullptr;
    if (line) {
        auto* edit = new QLineEdit(&window);
        QObject::connect(edit, &QLineEdit::returnPressed, [edit] {
            say("text " + edit->text());
            QCoreApplication::quit();
        });
        focus = edit;
    } else {
        auto* push = new QPushButton("Press", &window);
        QObject::connect(push, &QPushButton::clicked, [] {
            say("clicked");
            QCoreApplication::quit();
        });
        focus = push;
    }
    layout->addWidget(focus);
    focus->setFocus();
    window.show();

    // "window" only once the server shows it: a caller may type at once.
    QElapsedTimer shown;
    shown.start();
    while (!(window.windowHandle() && window.windowHandle()->isExposed())) {
        if (shown.hasExpired(10000)) {
            std::fprintf(stderr, "kqtest_answer_window: the window was never exposed\n");
            return 1;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    say("window " + QString::number(window.winId()));

    QTimer::singleShot(60000, [] { QCoreApplication::exit(3); });
    return app.exec();
}
