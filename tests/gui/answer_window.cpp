// A tiny window for the tests of scripts/ui-answer.sh and kqxgrab:
//
//   kqtest_answer_window line|button|change|set|list
//
// shows a 320 x 120 window holding, focused first:
//   line    a line edit; Return prints "text TEXT"
//   button  a push button; a click prints "clicked"
//   change  three line edits, set two (the PIN dialogs' old, new, confirm
//           and new, confirm); Return in any prints "fields A|B|C"
//   list    a combo box of five entries, OK and Cancel (the list dialog's
//           focus order); OK prints "chose INDEX", Cancel "cancelled"
// Once the window is on screen it prints "window ID" (the X window id,
// decimal). Each answer ends the program; it ends by itself after 60 s.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QHBoxLayout>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstring>
#include <vector>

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
    const QString mode = argc == 2 ? QString::fromLocal8Bit(argv[1]) : QString();
    const QStringList modes{"line", "button", "change", "set", "list"};
    if (!modes.contains(mode)) {
        std::fprintf(stderr, "usage: kqtest_answer_window line|button|change|set|list\n");
        return 2;
    }

    QWidget window;
    window.setWindowTitle("kqtest answer window");
    window.setFixedSize(320, 120);
    auto* layout = new QVBoxLayout(&window);
    QWidget* focus = nullptr;
    if (mode == "line") {
        auto* edit = new QLineEdit(&window);
        QObject::connect(edit, &QLineEdit::returnPressed, [edit] {
            say("text " + edit->text());
            QCoreApplication::quit();
        });
        layout->addWidget(edit);
        focus = edit;
    } else if (mode == "button") {
        auto* push = new QPushButton("Press", &window);
        QObject::connect(push, &QPushButton::clicked, [] {
            say("clicked");
            QCoreApplication::quit();
        });
        layout->addWidget(push);
        focus = push;
    } else if (mode == "change" || mode == "set") {
        // Return in any field reports all of them, so a key sent to the
        // wrong field shows.
        std::vector<QLineEdit*> edits(mode == "change" ? 3 : 2);
        for (QLineEdit*& edit : edits) {
            edit = new QLineEdit(&window);
            layout->addWidget(edit);
        }
        for (QLineEdit* edit : edits) {
            QObject::connect(edit, &QLineEdit::returnPressed, [edits] {
                QStringList texts;
                for (const QLineEdit* e : edits)
                    texts << e->text();
                say("fields " + texts.join('|'));
                QCoreApplication::quit();
            });
        }
        focus = edits.front();
    } else {
        auto* box = new QComboBox(&window);
        box->addItems({"first", "second", "third", "fourth", "fifth"});
        auto* row = new QHBoxLayout;
        auto* ok = new QPushButton("OK", &window);
        auto* cancel = new QPushButton("Cancel", &window);
        row->addWidget(ok);
        row->addWidget(cancel);
        layout->addWidget(box);
        layout->addLayout(row);
        QObject::connect(ok, &QPushButton::clicked, [box] {
            say("chose " + QString::number(box->currentIndex()));
            QCoreApplication::quit();
        });
        QObject::connect(cancel, &QPushButton::clicked, [] {
            say("cancelled");
            QCoreApplication::quit();
        });
        focus = box;
    }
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
