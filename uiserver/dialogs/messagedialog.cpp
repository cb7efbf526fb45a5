/*
 * Shows one message box and reports which button ended it. The constructor does all the setup: it
 * translates known keys, hides the buttons that the type doesn't need and centres the window. Each
 * button slot and a close by the window manager then turn into status 1 or 0 for the answer sink.
 * Painting adds a thin shadow along the frameless window's edges, and an event filter on the
 * dialog itself lets the user drag it without a title bar.
 */
#include "uiserver/dialogs/messagedialog.h"

#include "uiserver/dialogs/MessageAnswer.h"
#include "uiserver/dialogs/WindowDrag.h"
#include "ui_messagedialog.h"

#include <QCloseEvent>
#include <QDebug>
#include <QGuiApplication>
#include <QIcon>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QScreen>
#include <QStyleOption>

namespace {

const char kSuccessIcon[] = "border-image: url(:/images/success.png);";
const char kWarningIcon[] = "border-image: url(:/images/warning.png);";

} // namespace

MessageDialog::MessageDialog(QString title, QString message, unsigned long type,
                             MessageAnswer* answer, float /*scale*/, QWidget* parent)
    : QWidget(parent)
    , ui(new Ui::MessageDialog)
    , m_answer(nullptr)
{
    // Creates the widgets used below and connects the on_<object>_<signal> slots by name, so
    // renaming a button or its slot breaks the link without a compile error.
    ui->setupUi(this);

    // The keys clients send in place of texts; tr() needs the literals.
    const QString keys[] = {
        QStringLiteral("Title_ChangePIN"),
        QStringLiteral("Change PIN Successed"),
        QStringLiteral("User Cancel"),
        QStringLiteral("PIN Locked"),
        QStringLiteral("Change PIN Timeout"),
        QStringLiteral("Default PIN Is Forbidden"),
        QStringLiteral("Change PIN Failed"),
    };
    // Pairs with keys by index: both arrays need the same order and length, since the loop below
    // takes its bound from keys alone.
    const QString translations[] = {
        tr("Title_ChangePIN"),
        tr("Change PIN Successed"),
        tr("User Cancel"),
        tr("PIN Locked"),
        tr("Change PIN Timeout"),
        tr("Default PIN Is Forbidden"),
        tr("Change PIN Failed"),
    };
    for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i)
        stringTransMap.insert(keys[i], translations[i]);

    // The second argument is the fallback, so a text that isn't a known key passes through
    // unchanged.
    const QString transTitle = stringTransMap.value(title, title);
    const QString transMessage = stringTransMap.value(message, message);
    qDebug() << "input title=" << title << ", message=" << message
             << ", translated title=" << transTitle << ", message=" << transMessage
             << ", stringTransMap=" << stringTransMap;

    setWindowTitle(transTitle);
    ui->label_message->setText(transMessage);

    m_answer = answer;

    if (type == 5) {
        ui->label_type->setStyleSheet(kWarningIcon);
        ui->pushButton_OK->hide();
    } else if (type >= 1 && type <= 4) {
        ui->pushButton_Retry->hide();
        ui->pushButton_Cancel->hide();
        ui->label_type->setStyleSheet(kWarningIcon);
    } else if (type == 0) {
        ui->pushButton_Cancel->hide();
        ui->pushButton_Retry->hide();
        ui->label_type->setStyleSheet(kSuccessIcon);
    } else {
        // The type is unsigned, so a negative number converted by a caller arrives as a huge value
        // and lands here too.
        ui->pushButton_Retry->hide();
        ui->label_type->setStyleSheet(kSuccessIcon);
    }

    installEventFilter(this);

    ui->toolButton->setIcon(QIcon(":/images/close.png"));
    // The window's close button is for the mouse; the keyboard starts on the
    // first answer button (Retry, else OK).
    ui->toolButton->setFocusPolicy(Qt::NoFocus);
    (type == 5 ? ui->pushButton_Retry : ui->pushButton_OK)->setFocus();
    setWindowIcon(QIcon(":/images/logo.png"));

    // Replaces the whole flag set and would hide a window already on screen, so it has to come
    // before the first show.
    setWindowFlags(Qt::FramelessWindowHint);
    // Qt 5 spells the application-modal show as a modality, not WA_ShowModal.
    setWindowModality(Qt::ApplicationModal);
    // Lets the half-transparent edges drawn in paintEvent blend with the desktop; on Windows this
    // works only for a frameless window.
    setAttribute(Qt::WA_TranslucentBackground);

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QSize desktop = screen->virtualSize();
        // A desktop 1920 wide and a dialog 400 wide give x = (1920 - 400) / 2 = 760.
        move((desktop.width() - width()) / 2, (desktop.height() - height()) / 2);
    }
}

MessageDialog::~MessageDialog()
{
    delete ui;
}

bool MessageDialog::eventFilter(QObject* watched, QEvent* event)
{
    // One drag at a time in the whole server, so the state is shared.
    static WindowDrag drag;

    // True swallows the event, so the dialog's own handlers don't see it.
    if (drag.filter(*this, event))
        return true;
    return QWidget::eventFilter(watched, event);
}

void MessageDialog::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);

    // A plain QWidget subclass paints its style-sheet background only when
    // asked to.
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);

    painter.setRenderHint(QPainter::Antialiasing);
    const int shadowWidth = 2;
    const QColor color(0, 0, 0, 50);
    const int w = width();
    const int h = height();

    QLinearGradient top(0, 0, 0, shadowWidth);
    top.setColorAt(0, color);
    top.setColorAt(1, Qt::transparent);
    painter.fillRect(QRect(0, 0, w, shadowWidth), top);

    QLinearGradient bottom(0, h - shadowWidth, 0, h);
    bottom.setColorAt(0, Qt::transparent);
    bottom.setColorAt(1, color);
    painter.fillRect(QRect(0, h - shadowWidth, w, shadowWidth), bottom);

    QLinearGradient left(0, 0, shadowWidth, 0);
    left.setColorAt(0, color);
    left.setColorAt(1, Qt::transparent);
    // The side strips leave out the rows the top and bottom strips cover, so these aren't darkened
    // twice: with h = 200 they fill rows 2 to 197.
    painter.fillRect(QRect(0, shadowWidth, shadowWidth, h - 2 * shadowWidth), left);

    QLinearGradient right(w - shadowWidth, 0, w, 0);
    right.setColorAt(0, Qt::transparent);
    right.setColorAt(1, color);
    painter.fillRect(QRect(w - shadowWidth, shadowWidth, shadowWidth, h - 2 * shadowWidth), right);

    drawCornerShadow(&painter, shadowWidth, color);
}

void MessageDialog::drawCornerShadow(QPainter* painter, int shadowWidth, QColor color)
{
    const int r = shadowWidth;
    const int side = 2 * r;
    // Each square is twice the shadow width and lies fully inside the window: at 300 x 200 the
    // last one starts at (296, 196) and its gradient centres on (298, 198).
    const QPoint corners[] = {
        {0, 0}, {width() - side, 0}, {0, height() - side}, {width() - side, height() - side}};
    for (const QPoint& corner : corners) {
        const QRect square(corner, QSize(side, side));
        drawRadialShadow(painter, square, square.topLeft() + QPoint(r, r), r, color);
    }
}

void MessageDialog::drawRadialShadow(QPainter* painter, QRect rect, QPoint center, int radius,
                                     QColor color)
{
    QRadialGradient gradient(center, radius);
    gradient.setColorAt(0, color);
    gradient.setColorAt(1, Qt::transparent);
    painter->fillRect(rect, gradient);
}

void MessageDialog::answer(int status)
{
    // The sink removes the dialog once it has the status, so callers must not touch members
    // afterwards. Without a sink the dialog is only hidden and stays with its owner.
    if (m_answer)
        m_answer->SetMsgStatus(status);
    else
        hide();
}

void MessageDialog::on_pushButton_OK_clicked()
{
    answer(1);
}

void MessageDialog::on_pushButton_Cancel_clicked()
{
    answer(0);
}

void MessageDialog::on_pushButton_Retry_clicked()
{
    // Same status as OK; the constructor never leaves both buttons visible.
    answer(1);
}

void MessageDialog::on_toolButton_clicked()
{
    // Reports 0 even for types that show no Cancel button, so a plain notice can also end with 0.
    answer(0);
}

void MessageDialog::closeEvent(QCloseEvent* event)
{
    // A close from the window manager (Alt+F4) reaches no button; the
    // request service waits for a status, so it counts as Cancel.
    if (m_answer && isVisible()) {
        // Accepted before the sink is told, because the dialog may be gone after that call. A
        // dialog already hidden skips this branch and sends no second status.
        event->accept();
        m_answer->SetMsgStatus(0);
        return;
    }
    QWidget::closeEvent(event);
}
