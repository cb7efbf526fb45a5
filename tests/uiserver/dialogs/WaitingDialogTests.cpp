// The waiting dialog through its widgets: the parameter text, title, text and
// countdown by type, the countdown's course, the picture read only from a
// regular file in SAFEPATH and scaled, the trade text, the window, the
// translations, and screenshots with the staged animations.
#include "uiserver/dialogs/waitingdialog.h"

#include "common/TextUtf8.h"
#include "tests/support/StagedTree.h"
#include "tests/uiserver/dialogs/DialogTestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMovie>
#include <QPointer>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCodec>
#include <QTimer>

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <sys/stat.h>

using dialogtest::child;

namespace {

// Items are key=value and end in "|": key 0 names the picture, keys 1 and 2 carry timeouts. Both
// timeouts are 300, so a type that reads either one shows the same countdown; key 4 is absent, and
// a type that reads that key shows none.
const char kKeyParameters[] = "0=DisplayKey.gif|1=300|2=300|";
const char kCountdown300[] =
    "Please press OK button on USBKey in <font color=\"red\">300</font> second(s)";

// Ends in a slash, which callers rely on when they append a file name and which the dialog needs
// to find the picture.
QString stagedLib()
{
    return QString::fromStdString(kqtest::StagedTree::libDir());
}

// The dialog's texts are in the language installed at the time of the call, so a translation has
// to be set up first.
std::unique_ptr<WaitingDialog> make(const QString& parameters, unsigned long type,
                                    const QString& sign = {}, float scale = 1.0f,
                                    const QString& safePath = stagedLib())
{
    return std::make_unique<WaitingDialog>(parameters, type, 0, safePath, sign, scale);
}

QString infoText(WaitingDialog* d)
{
    return child<QLabel>(d, "label_info")->text();
}

/// The running countdown timer, if any.
QTimer* countdownTimer(WaitingDialog* d)
{
    // Takes the first active timer found under the dialog, at any depth, so it relies on the
    // countdown being the sole one running. A countdown that has ended gives null.
    for (QTimer* timer : d->findChildren<QTimer*>())
        if (timer->isActive())
            return timer;
    return nullptr;
}

QSize scaled(const QSize& size, float scale)
{
    // Each side is rounded on its own to the nearest pixel: a width of 101 at 1.5 is 151.5 and
    // becomes 152.
    return QSize(qRound(size.width() * scale), qRound(size.height() * scale));
}

/// A sign text as the request service decodes it from the request.
QString decodeSignText(const QByteArray& bytes)
{
    // UTF-8 is tried first because its byte patterns can be checked, whereas a GBK decoder can
    // turn UTF-8 Chinese into wrong characters without reporting an error.
    if (kq::IsTextUTF8(bytes.constData(), static_cast<unsigned long>(bytes.size())))
        return QString::fromUtf8(bytes);
    return QTextCodec::codecForName("GBK")->toUnicode(bytes);
}

TEST(WaitingParameters, ParsesItemsAsSendersWriteThem)
{
    struct Case {
        const char* text;
        const char* pPath;
        int timeout1, timeout2, timeout4;
        const char* signinfo;
    };
    // An item that cannot be used is dropped without stopping the rest: "1=5=6" leaves timeout1 at
    // 0 while the following "2=7" is still read. A key that is not a number counts as 0, so its
    // value becomes the picture name. Negative timeouts and names with "../" pass through here; it
    // is the dialog that shows no countdown for the one and no picture for the other.
    const Case cases[] = {
        {"", "", 0, 0, 0, ""},
        {"0=DisplayKey.gif|1=300|2=300|", "DisplayKey.gif", 300, 300, 0, ""},
        {"3=trade|4=9|", "", 0, 0, 9, "trade"},
        {"1=12", "", 12, 0, 0, ""},                       // last item without "|"
        {"0=a.gif|0=b.gif|", "b.gif", 0, 0, 0, ""},        // the last one counts
        {"x=k.gif|", "k.gif", 0, 0, 0, ""},                // key not a number: key 0
        {"=k.gif|", "k.gif", 0, 0, 0, ""},
        {"1=5=6|2=7|", "", 0, 7, 0, ""},                   // two "=": ignored
        {"noequals|1=3|", "", 3, 0, 0, ""},
        {"||1=4||", "", 4, 0, 0, ""},                      // empty items
        {"1=abc|2=-3|", "", 0, -3, 0, ""},                 // not a number reads 0
        {"5=1|9=2|-1=3|", "", 0, 0, 0, ""},                // keys beyond 0 .. 4
        {"0=../x.gif|", "../x.gif", 0, 0, 0, ""},          // the name as given
        {"01=8|", "", 8, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const WaitingParameters p = WaitingParameters::parse(QString::fromUtf8(c.text));
        EXPECT_EQ(p.pPath, QString(c.pPath));
        EXPECT_EQ(p.timeout1, c.timeout1);
        EXPECT_EQ(p.timeout2, c.timeout2);
        EXPECT_EQ(p.timeout4, c.timeout4);
        EXPECT_EQ(p.signinfo, QString(c.signinfo));
    }
}

TEST(WaitingDialog, TypeChoosesTitleTextAndCountdown)
{
    const char* const pressOK = "Please press OK button on USBKey";
    struct Case {
        unsigned long type;
        const char* parameters;
        const char* title;
        const char* text;
    };
    // A timeout of 0 or less gives a plain sentence: types 1, 5 and 7 have their own, types 2, 6
    // and 10 share one. Type 2 reads key 1 and type 6 reads key 4, so values under other keys
    // leave them without a countdown. The last number is 2^64 - 1, which ULONG_MAX equals where
    // unsigned long has 64 bits.
    const Case cases[] = {
        {0, kKeyParameters, "Generate Key Pair", kCountdown300},
        {1, "", "Transmit Signature Data", "USBKey is Transmitting Signature Data, please waiting..."},
        {1, kKeyParameters, "Transmit Signature Data", kCountdown300},
        {2, kKeyParameters, "Verify user pin", kCountdown300},
        {3, kKeyParameters, "Change user pin", kCountdown300},
        {4, kKeyParameters, "Unlock pin", kCountdown300},
        {5, kKeyParameters, "Trade Confirm", kCountdown300},
        {5, "2=0|", "Trade Confirm",
         "You will do trade signature! Please check the data on the usbkey screen"},
        {6, kKeyParameters, "You will restore UKey to default status", pressOK}, // key 4 unset
        {6, "4=300|", "You will restore UKey to default status", kCountdown300},
        {7, "", "Generate Key Pair", "USBKey is generating key pair, please waiting..."},
        {8, kKeyParameters, "Verify admin pin", kCountdown300},
        {9, kKeyParameters, "Change admin pin", kCountdown300},
        {10, kKeyParameters, "You will set the user pin", kCountdown300},
        {10, "1=-5|", "You will set the user pin", pressOK},             // negative: none
        {2, "2=300|4=300|", "Verify user pin", pressOK},                   // not its key
        {11, kKeyParameters, "Unknown Type", "unknown request 11"},
        {ULONG_MAX, kKeyParameters, "Unknown Type", "unknown request 18446744073709551615"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.parameters);
        auto dialog = make(QString::fromUtf8(c.parameters), c.type);
        EXPECT_EQ(dialog->windowTitle(), QString(c.title));
        EXPECT_EQ(infoText(dialog.get()), QString(c.text));
        // Among the expected texts only the countdown sentence contains markup, so the text also
        // tells whether a timer has to run.
        const bool counting = QString(c.text).contains("<font");
        QTimer* timer = countdownTimer(dialog.get());
        EXPECT_EQ(timer != nullptr, counting);
        if (timer) {
            EXPECT_EQ(timer->interval(), 1000);
        }
        // isHidden() asks whether the label itself is hidden; isVisible() would be false here in
        // any case, as the dialog was never shown.
        EXPECT_TRUE(child<QLabel>(dialog.get(), "label_extra")->isHidden());
    }
}

// The countdown shows T, T - 1, ..., 0 once a second and then stands still
// at 0, without closing the dialog. Time is hurried by shortening the
// dialog's one-second timer; what is counted is what the label showed.
TEST(WaitingDialog, CountdownRunsDownToZeroAndStays)
{
    // The second dialog stays at scale 1 and is never shown; it supplies the size that the scaled
    // one is measured against at the end.
    auto dialog = make("1=2|", WAITING_VERIFY_USER_PIN, {}, 1.5f);
    auto reference = make("1=2|", WAITING_VERIFY_USER_PIN);
    dialog->show();
    // A guarded pointer, because the timer is deleted when the countdown ends; its turning null is
    // what ends the loop below.
    QPointer<QTimer> timer = countdownTimer(dialog.get());
    ASSERT_TRUE(timer);
    ASSERT_EQ(timer->interval(), 1000);
    timer->setInterval(20);

    QStringList shown{infoText(dialog.get())};
    QElapsedTimer clock;
    clock.start();
    // Looking every 2 ms at a text that changes every 20 ms catches each value, and an unchanged
    // text is not added again. The 10 seconds only keep a countdown that never ends from hanging
    // the test.
    while (timer && clock.elapsed() < 10000) {
        QTest::qWait(2);
        if (infoText(dialog.get()) != shown.last())
            shown << infoText(dialog.get());
    }
    EXPECT_FALSE(timer) << "the countdown never stopped";
    // Five more shortened periods, enough for a timer that ran on to show a number below 0.
    QTest::qWait(100);
    if (infoText(dialog.get()) != shown.last())
        shown << infoText(dialog.get());

    const QString sentence("Please press OK button on USBKey in <font color=\"red\">%1</font> second(s)");
    EXPECT_EQ(shown, QStringList({sentence.arg(2), sentence.arg(1), sentence.arg(0)}));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->findChildren<QTimer*>().size(), 0);

    // The scaled size holds through every new text and layout pass.
    EXPECT_EQ(dialog->size(), scaled(reference->size(), 1.5f));
    EXPECT_EQ(dialog->minimumSize(), dialog->size());
    EXPECT_EQ(dialog->maximumSize(), dialog->size());
}

TEST(WaitingDialog, PictureComesFromSafePathScaled)
{
    QImageReader gif(stagedLib() + "DisplayKey.gif");
    const QSize gifSize = gif.size();
    ASSERT_TRUE(gifSize.isValid()) << "no staged DisplayKey.gif";
    for (float scale : {1.0f, 1.25f, 1.5f}) {
        SCOPED_TRACE(scale);
        auto dialog = make(kKeyParameters, WAITING_VERIFY_USER_PIN, {}, scale);
        QLabel* label = child<QLabel>(dialog.get(), "label_gif");
        ASSERT_NE(label->movie(), nullptr);
        EXPECT_EQ(label->movie()->state(), QMovie::Running);
        EXPECT_EQ(label->minimumSize(), scaled(gifSize, scale));
        EXPECT_EQ(label->movie()->scaledSize(), scaled(gifSize, scale));
        EXPECT_EQ(dialog->size(), dialog->minimumSize());
    }

    // The animation keeps looping (it plays from memory, not from the file).
    auto dialog = make(kKeyParameters, WAITING_VERIFY_USER_PIN);
    QMovie* movie = child<QLabel>(dialog.get(), "label_gif")->movie();
    ASSERT_NE(movie, nullptr);
    // A wrap is recognised by a falling frame number, which a single-frame picture would never
    // give.
    ASSERT_GE(movie->frameCount(), 2);
    movie->setSpeed(5000);
    int wraps = 0;
    int last = movie->currentFrameNumber();
    QObject::connect(movie, &QMovie::frameChanged, [&](int frame) {
        // Adds 1 when the number falls, as from the last frame to the first: 0, 1, 2, 0 counts
        // once.
        wraps += frame < last;
        last = frame;
    });
    // Two wraps, so an animation that repeats once and then stops does not pass.
    EXPECT_TRUE(QTest::qWaitFor([&] { return wraps >= 2; }, 5000));
    EXPECT_EQ(movie->state(), QMovie::Running);
    auto none = make("", WAITING_TRANSMIT_SIGN_DATA);
    EXPECT_EQ(child<QLabel>(none.get(), "label_gif")->movie(), nullptr);
}

// The client names the picture: only a regular file directly inside
// SAFEPATH is read, so the client cannot choose another path, nor make the
// GUI thread wait on a FIFO nobody writes.
TEST(WaitingDialog, PictureOnlyFromARegularFileInSafePath)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString root = scratch.path() + '/';
    const QString lib = root + "lib/";
    // The same valid picture is copied to each place, so for those entries the location and the
    // kind of file decide the result, not the content.
    const QString staged = stagedLib() + "DisplayKey.gif";
    ASSERT_TRUE(QDir().mkpath(lib + "sub") && QDir().mkpath(lib + "dir.gif"));
    ASSERT_TRUE(QFile::copy(staged, lib + "ok.gif"));
    ASSERT_TRUE(QFile::copy(staged, lib + "sub/ok.gif"));
    ASSERT_TRUE(QFile::copy(staged, root + "outside.gif"));
    // The target is accepted under its own name; the link to it is not.
    ASSERT_TRUE(QFile::link(lib + "ok.gif", lib + "link.gif"));
    // A blocking open of a FIFO for reading waits for a writer, so a dialog that tried it would
    // hang this test instead of failing it.
    ASSERT_EQ(mkfifo(QFile::encodeName(lib + "x.gif").constData(), 0600), 0);
    QFile junk(lib + "junk.gif");
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly) && junk.write("not a picture") > 0);
    junk.close();

    struct Case { const char* name; bool picture; };
    const Case cases[] = {
        {"ok.gif", true},
        {"x.gif", false},          // a FIFO: never opened for a blocking read
        {"../outside.gif", false},
        {"sub/ok.gif", false},
        {"link.gif", false},
        {"dir.gif", false},
        {"junk.gif", false},
        {"missing.gif", false},
        {".", false},
        {"..", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dialog = make(QString("0=%1|1=300|").arg(c.name), WAITING_VERIFY_USER_PIN, {}, 1.0f, lib);
        EXPECT_EQ(child<QLabel>(dialog.get(), "label_gif")->movie() != nullptr, c.picture);
        // A refused picture costs only the picture: the title is set as usual.
        EXPECT_EQ(dialog->windowTitle(), QString("Verify user pin"));
    }
    // An empty path joined with an absolute name would lead to an existing picture, yet none may
    // be shown. A path without its final slash does not find ok.gif either, although the file is
    // there: the slash has to be part of the value passed in.
    for (const QString& safePath : {QString(), lib.chopped(1)}) {
        SCOPED_TRACE(safePath.toStdString());
        const QString name = safePath.isEmpty() ? staged : QString("ok.gif");
        auto dialog = make("0=" + name + "|", WAITING_VERIFY_USER_PIN, {}, 1.0f, safePath);
        EXPECT_EQ(child<QLabel>(dialog.get(), "label_gif")->movie(), nullptr);
    }
}

TEST(WaitingDialog, TradeTextShownAsPlainTextBelow)
{
    const QString trade = QString::fromUtf8("收款人：张三 金额：1,000.00元 <b>账号</b> 6222…0001");
    const QByteArray gbk = QTextCodec::codecForName("GBK")->fromUnicode(
        QString(trade).replace(QString::fromUtf8("…"), "..."));
    // Makes sure the bytes take the GBK branch; if they passed as UTF-8, that branch would go
    // untested.
    ASSERT_FALSE(kq::IsTextUTF8(gbk.constData(), static_cast<unsigned long>(gbk.size())));
    const QString sign = decodeSignText(gbk);

    auto dialog = make(kKeyParameters, WAITING_TRADE_CONFIRM, sign);
    dialog->show();
    QLabel* extra = child<QLabel>(dialog.get(), "label_extra");
    EXPECT_TRUE(extra->isVisible());
    EXPECT_EQ(extra->text(), QString(trade).replace(QString::fromUtf8("…"), "..."));
    // text() returns the raw string in either format, so the equality above would not notice the
    // bold tags being interpreted.
    EXPECT_EQ(extra->textFormat(), Qt::PlainText); // the user checks it character for character
    EXPECT_GT(extra->geometry().top(), child<QLabel>(dialog.get(), "label_info")->geometry().bottom());

    // A long text wraps rather than stretch the window across the screen;
    // a short one stays on one line.
    const QString longTrade = QString::fromUtf8("收款人：张三；").repeated(30);
    auto wrapped = make(kKeyParameters, WAITING_TRADE_CONFIRM, longTrade);
    wrapped->show();
    QLabel* wrappedExtra = child<QLabel>(wrapped.get(), "label_extra");
    EXPECT_LT(wrapped->width(), 700);
    EXPECT_GE(wrappedExtra->height(), 3 * wrappedExtra->fontMetrics().lineSpacing());
    EXPECT_LT(extra->height(), 2 * extra->fontMetrics().lineSpacing());

    auto without = make(kKeyParameters, WAITING_TRADE_CONFIRM);
    without->show();
    EXPECT_FALSE(child<QLabel>(without.get(), "label_extra")->isVisible());
}

TEST(WaitingDialog, FramedModalWindowOnTopThatCloseOnlyHides)
{
    auto dialog = make(kKeyParameters, WAITING_VERIFY_USER_PIN);
    const Qt::WindowFlags flags = dialog->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(dialog->isWindow());
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    EXPECT_FALSE(dialog->windowIcon().isNull());

    // The virtual size spans all screens of the desktop, so the dialog is centred over the whole
    // of it. On 1920 x 1080 a dialog of 400 x 200 sits at (760, 440), already before it is shown.
    const QSize desktop = QGuiApplication::primaryScreen()->virtualSize();
    EXPECT_EQ(dialog->pos(), QPoint((desktop.width() - dialog->width()) / 2,
                                    (desktop.height() - dialog->height()) / 2));

    dialog->show();
    ASSERT_TRUE(dialog->isVisible());
    // Turns null if closing deletes the dialog, which the owning unique_ptr could not tell.
    QPointer<WaitingDialog> alive(dialog.get());
    dialog->close();
    // Runs the event loop so that a deletion scheduled by the close would happen before the check.
    QTest::qWait(10);
    EXPECT_TRUE(alive);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_NE(countdownTimer(dialog.get()), nullptr); // nothing else changed
}

TEST(WaitingDialog, TextsAreTranslated)
{
    struct Case {
        const char* locale;
        const char* title;
        const char* unknown;
    };
    const Case cases[] = {
        {"zh_CN", "验证用户密码", "未知请求11"},
        {"zh_TW", "驗證用戶密碼", "未知請求11"},
        {"en", "Verify User PIN", "Unknown request 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        dialogtest::ScopedTranslation translation(c.locale);
        auto verify = make(kKeyParameters, WAITING_VERIFY_USER_PIN);
        EXPECT_EQ(verify->windowTitle(), QString::fromUtf8(c.title));
        // The number and its red markup must come through the translation unchanged, while the
        // sentence as a whole must differ from the source text, which would appear if the
        // translation were missing.
        EXPECT_TRUE(infoText(verify.get()).contains("<font color=\"red\">300</font>"))
            << infoText(verify.get()).toStdString();
        EXPECT_NE(infoText(verify.get()), QString(kCountdown300));
        auto unknown = make("", 11);
        EXPECT_EQ(infoText(unknown.get()), QString::fromUtf8(c.unknown));
    }
}

// For a person to look at: types 1, 2 and 5 in each language, with the
// staged animations. The countdown's number is drawn red.
TEST(WaitingDialog, Screenshots)
{
    const QString trade = QString::fromUtf8("收款账号：6222 0210 0100 1234  金额：1,000.00元");
    for (const char* locale : {"en", "zh_CN", "zh_TW"}) {
        SCOPED_TRACE(locale);
        dialogtest::ScopedTranslation translation(locale);
        struct Shot { unsigned long type; const char* parameters; QString sign; };
        const Shot shots[] = {
            {WAITING_TRANSMIT_SIGN_DATA, "", {}},
            {WAITING_VERIFY_USER_PIN, kKeyParameters, {}},
            {WAITING_TRADE_CONFIRM, "0=DisplayKeyT57.gif|1=300|2=300|", trade},
        };
        for (const Shot& shot : shots) {
            auto dialog = make(shot.parameters, shot.type, shot.sign);
            dialog->show();
            // Gives the window time to paint and the animation to start; 20 ms is far too short
            // for the countdown to leave 300.
            QTest::qWait(20);
            dialogtest::saveScreenshot(dialog.get(),
                                       QString("waiting_type%1_%2").arg(shot.type).arg(locale));
            if (shot.type != WAITING_VERIFY_USER_PIN)
                continue;
            const QImage info = child<QLabel>(dialog.get(), "label_info")->grab().toImage();
            int red = 0;
            for (int y = 0; y < info.height(); ++y)
                for (int x = 0; x < info.width(); ++x) {
                    const QRgb p = info.pixel(x, y);
                    // Strong red with little green and blue: pure red counts, while white fails on
                    // its green and blue and black on its red. Blended edge pixels may fall out,
                    // so the check below asks for only a few.
                    red += qRed(p) > 180 && qGreen(p) < 90 && qBlue(p) < 90;
                }
            EXPECT_GT(red, 5) << "no red number";
        }
    }
}

} // namespace
