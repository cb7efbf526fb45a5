// A test host for the PIN dialog with the on-screen keyboard, which no
// dialog of the UI server shows: it puts one PINDialog on the screen with a
// controller that records the answer, and tells a test where everything is.
//
//   pindialog_host [--min-len=N] [--max-len=N] MODE VISIBLE TYPE [SCALE]
//
// MODE 0 simple keyboard, 1 full; VISIBLE 0 hides the keyboard; TYPE 0 to 5
// (the dialog's types); SCALE the display scale, else the logical DPI / 96
// as the UI server computes it. The PIN limits default to 6 and 16.
//
// Standard output, each line flushed:
//   layout N                 once the window is exposed, then after every
//                            left press on a key (N counts from 0)
//   window X Y W H           the window's global geometry
//   widget NAME CX CY        global centre of each visible field and button
//   key NAME TEXT CX CY X Y W H   each visible key: its text, global centre
//                            and global rectangle
//   end
//   status S record HEX      the answer (lowercase hex of the PIN record,
//                            nothing after "record" without one); the
//                            program then ends with status 0
// Wrong usage: status 2.
#include "tests/support/StagedTree.h"
#include "uiserver/dialogs/PINAnswer.h"
#include "uiserver/dialogs/pindialog.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QLabel>
#include <QMouseEvent>
#include <QResource>
#include <QTimer>
#include <QTranslator>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: pindialog_host [--min-len=N] [--max-len=N] MODE(0|1) VISIBLE(0|1) "
                 "TYPE(0-5) [SCALE]\n");
    return 2;
}

/// The controller's side: fixed limits, and the answer printed.
class RecordingController : public PINAnswer
{
public:
    RecordingController(int minLen, int maxLen) : m_minLen(minLen), m_maxLen(maxLen) {}

    int GetPINMinLen() override { return m_minLen; }
    int GetPINMaxLen() override { return m_maxLen; }

    void SetPINStatus(int status, unsigned char* encpinbuff, unsigned long encpinlen) override
    {
        std::string hex;
        for (unsigned long i = 0; encpinbuff != nullptr && i < encpinlen; ++i) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02x", encpinbuff[i]);
            hex += digits;
        }
        std::printf("status %d record%s%s\n", status, hex.empty() ? "" : " ", hex.c_str());
        std::fflush(stdout);
        QCoreApplication::quit();
    }

private:
    int m_minLen;
    int m_maxLen;
};

/// Prints the layout once the dialog's window is exposed and again after
/// each left press on a key of its keyboard.
class LayoutReporter : public QObject
{
public:
    explicit LayoutReporter(PINDialog* dialog) : m_dialog(dialog)
    {
        for (QLabel* key : keys())
            key->installEventFilter(this);
    }

    /// Starts watching for the first exposure (after show()).
    void watchWindow() { m_dialog->windowHandle()->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && watched == m_dialog->windowHandle()
            && m_dialog->windowHandle()->isExposed() && !m_exposed) {
            m_exposed = true;
            // Nothing activates a window under a bare X server, and the
            // PIN field takes keys only in the active window.
            m_dialog->activateWindow();
            print();
        } else if (event->type() == QEvent::MouseButtonPress
                   && watched != m_dialog->windowHandle()
                   && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            // This filter runs before the keyboard's: print once the press
            // (shift, a character) has been handled.
            QTimer::singleShot(0, this, [this] { print(); });
        }
        return false;
    }

private:
    /// The key labels of the keyboard, in creation order.
    QList<QLabel*> keys() const
    {
        QList<QLabel*> found;
        for (QLabel* label : m_dialog->findChildren<QLabel*>()) {
            const QString name = label->objectName();
            if (name.startsWith(QLatin1String("label_number_"))
                || name.startsWith(QLatin1String("label_char_"))
                || name.startsWith(QLatin1String("label_note_"))
                || name == QLatin1String("label_shift") || name == QLatin1String("label_delete"))
                found.append(label);
        }
        return found;
    }

    void print()
    {
        const QRect window = m_dialog->geometry();
        std::printf("layout %d\nwindow %d %d %d %d\n", m_count++, window.x(), window.y(),
                    window.width(), window.height());
        for (const char* name : {"lineEdit_oldPin", "lineEdit_newPin", "lineEdit_confirmPin",
                                 "pushButton_OK", "pushButton_Cancel"}) {
            const QWidget* widget = m_dialog->findChild<QWidget*>(QLatin1String(name));
            if (widget == nullptr || !widget->isVisible())
                continue;
            const QPoint centre = widget->mapToGlobal(widget->rect().center());
            std::printf("widget %s %d %d\n", name, centre.x(), centre.y());
        }
        for (const QLabel* key : keys()) {
            if (!key->isVisible())
                continue;
            const QRect rect(key->mapToGlobal(QPoint(0, 0)), key->size());
            std::printf("key %s %s %d %d %d %d %d %d\n", qPrintable(key->objectName()),
                        qPrintable(key->text()), rect.center().x(), rect.center().y(), rect.x(),
                        rect.y(), rect.width(), rect.height());
        }
        std::printf("end\n");
        std::fflush(stdout);
    }

    PINDialog* m_dialog;
    bool m_exposed = false;
    int m_count = 0;
};

/// A whole decimal number in [low, high].
bool parseInt(const char* text, long low, long high, long& value)
{
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= low && value <= high;
}

struct Arguments
{
    long minLen = 6;
    long maxLen = 16;
    long mode = 0;
    long visible = 1;
    long type = 0;
    float scale = 0.0f; ///< 0: the logical DPI / 96
};

bool parseArguments(int argc, char* argv[], Arguments& args)
{
    long* positional[] = {&args.mode, &args.visible, &args.type};
    const long highest[] = {1, 1, 5};
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strncmp(arg, "--min-len=", 10) == 0) {
            if (!parseInt(arg + 10, 0, 100000, args.minLen))
                return false;
        } else if (std::strncmp(arg, "--max-len=", 10) == 0) {
            if (!parseInt(arg + 10, 0, 100000, args.maxLen))
                return false;
        } else if (count < 3) {
            if (!parseInt(arg, 0, highest[count], *positional[count]))
                return false;
            ++count;
        } else if (count == 3) {
            char* end = nullptr;
            args.scale = std::strtof(arg, &end);
            if (end == arg || *end != '\0' || !(args.scale > 0.0f))
                return false;
            ++count;
        } else {
            return false;
        }
    }
    return count >= 3;
}

} // namespace

int main(int argc, char* argv[])
{
    Arguments args;
    if (!parseArguments(argc, argv, args))
        return usage();

    // As the UI server: the dialog applies the DPI scale itself.
    QCoreApplication::setAttribute(Qt::AA_DisableHighDpiScaling);
    QApplication app(argc, argv);
    const float scale = args.scale > 0.0f
                            ? args.scale
                            : static_cast<float>(QApplication::desktop()->logicalDpiX() / 96.0);

    const QString rcc = QString::fromStdString(kqtest::StagedTree::toolsDir() + "uiserver.rcc");
    if (!QResource::registerResource(rcc)) {
        std::fprintf(stderr, "pindialog_host: cannot register %s\n", qPrintable(rcc));
        return 1;
    }
    // The texts as a server on an English desktop shows them.
    QTranslator translator;
    if (translator.load(QStringLiteral(":/trans.en.qm")))
        QCoreApplication::installTranslator(&translator);

    int code = 0;
    {
        RecordingController controller(static_cast<int>(args.minLen),
                                       static_cast<int>(args.maxLen));
        PINDialog dialog(static_cast<PINDialog::KeyBoardMode>(args.mode), args.visible != 0,
                         static_cast<unsigned long>(args.type), &controller, scale);
        LayoutReporter reporter(&dialog);
        dialog.show();
        reporter.watchWindow();
        code = QApplication::exec();
    }
    QCoreApplication::removeTranslator(&translator);
    QResource::unregisterResource(rcc);
    return code;
}
