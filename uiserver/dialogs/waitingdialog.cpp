#include "uiserver/dialogs/waitingdialog.h"

#include "ui_waitingdialog.h"

#include <QBuffer>
#include <QCloseEvent>
#include <QDebug>
#include <QFontMetrics>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QMovie>
#include <QScreen>
#include <QTimer>
#include <QVector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// Far above any key picture; a larger file is not read.
constexpr qint64 kMaxPictureBytes = 4 * 1024 * 1024;

/// Widest the trade text runs before it wraps (unscaled pixels).
constexpr int kMaxTradeLineWidth = 560;

enum class Countdown { None, Timeout1, Timeout2, Timeout4 };

struct TypeText
{
    const char* title;
    const char* text;
    Countdown countdown;
};

const char kPressOK[] = QT_TRANSLATE_NOOP("WaitingDialog", "Please press OK button on USBKey");
const char kGenerating[] =
    QT_TRANSLATE_NOOP("WaitingDialog", "USBKey is generating key pair, please waiting...");

const TypeText kTypes[kWaitingTypeCount] = {
    {QT_TRANSLATE_NOOP("WaitingDialog", "Generate Key Pair"), kGenerating, Countdown::Timeout2},
    {QT_TRANSLATE_NOOP("WaitingDialog", "Transmit Signature Data"),
     QT_TRANSLATE_NOOP("WaitingDialog", "USBKey is Transmitting Signature Data, please waiting..."),
     Countdown::Timeout2},
    {QT_TRANSLATE_NOOP("WaitingDialog", "Verify user pin"), kPressOK, Countdown::Timeout1},
    {QT_TRANSLATE_NOOP("WaitingDialog", "Change user pin"), kPressOK, Countdown::Timeout1},
    {QT_TRANSLATE_NOOP("WaitingDialog", "Unlock pin"), kPressOK, Countdown::Timeout1},
    {QT_TRANSLATE_NOOP("WaitingDialog", "Trade Confirm"),
     QT_TRANSLATE_NOOP("WaitingDialog",
                       "You will do trade signature! Please check the data on the usbkey screen"),
     Countdown::Timeout2},
    {QT_TRANSLATE_NOOP("WaitingDialog", "You will restore UKey to default status"), kPressOK,
     Countdown::Timeout4},
    {QT_TRANSLATE_NOOP("WaitingDialog", "Generate Key Pair"), kGenerating, Countdown::Timeout2},
    {QT_TRANSLATE_NOOP("WaitingDialog", "Verify admin pin"), kPressOK, Countdown::Timeout1},
    {QT_TRANSLATE_NOOP("WaitingDialog", "Change admin pin"), kPressOK, Countdown::Timeout1},
    {QT_TRANSLATE_NOOP("WaitingDialog", "You will set the user pin"), kPressOK, Countdown::Timeout1},
};

int countdownOf(Countdown which, const WaitingParameters& p)
{
    switch (which) {
    case Countdown::Timeout1:
        return p.timeout1;
    case Countdown::Timeout2:
        return p.timeout2;
    case Countdown::Timeout4:
        return p.timeout4;
    case Countdown::None:
        break;
    }
    return 0;
}

/// The bytes of @p name in @p dir when it names a regular file right there,
/// else nothing. The name comes from a client: no path of its choice is
/// read, links are not followed, and a FIFO or device is never read (the
/// open does not wait for a writer).
QByteArray readPicture(const QString& dir, const QString& name)
{
    if (dir.isEmpty() || name.isEmpty() || name == QLatin1String(".")
        || name == QLatin1String("..") || name.contains(QLatin1Char('/'))
        || name.contains(QChar(0)))
        return {};
    const QByteArray path = QFile::encodeName(dir + name);
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    QByteArray bytes;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxPictureBytes) {
        bytes.resize(static_cast<int>(st.st_size));
        qint64 done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, static_cast<size_t>(bytes.size() - done));
            if (n <= 0)
                break;
            done += n;
        }
        bytes.truncate(static_cast<int>(done));
    }
    ::close(fd);
    return bytes;
}

QSize scaled(const QSize& size, float scale)
{
    return QSize(qRound(size.width() * scale), qRound(size.height() * scale));
}

} // namespace

WaitingParameters WaitingParameters::parse(const QString& text)
{
    WaitingParameters p;
    for (const QString& item : text.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
        const QStringList keyValue = item.split(QLatin1Char('='));
        if (keyValue.size() != 2)
            continue;
        const QString& value = keyValue[1];
        switch (keyValue[0].toInt()) {
        case 0:
            p.pPath = value;
            break;
        case 1:
            p.timeout1 = value.toInt();
            break;
        case 2:
            p.timeout2 = value.toInt();
            break;
        case 3:
            p.signinfo = value;
            break;
        case 4:
            p.timeout4 = value.toInt();
            break;
        default:
            break;
        }
    }
    return p;
}

WaitingDialog::WaitingDialog(QString parameters, unsigned long type, int /*timeout*/,
                             QString safePath, QString signText, float scale, QWidget* parent)
    : QWidget(parent)
    , ui(new Ui::WaitingDialog)
    , m_scale(scale)
{
    ui->setupUi(this);
    // The form fixes the window at its layout's size; the scaled size set
    // below is the one that must hold, also when a new text re-activates
    // the layout.
    layout()->setSizeConstraint(QLayout::SetNoConstraint);
    qDebug() << "WaitingDialog() called";

    WaitingParameters params;
    if (!parameters.isEmpty())
        params = WaitingParameters::parse(parameters);
    qDebug().nospace().noquote() << "WaitingDialog:pPath=" << params.pPath << ",dialogtype=" << type
                                 << ",timeout1=" << params.timeout1 << ",timeout2=" << params.timeout2
                                 << ",timeout4=" << params.timeout4 << ", signinfo=" << params.signinfo;

    QString title;
    QString text;
    if (type < kWaitingTypeCount) {
        const TypeText& entry = kTypes[type];
        title = tr(entry.title);
        text = tr(entry.text);
        m_countdown = countdownOf(entry.countdown, params);
    } else {
        title = tr("Unknown Type");
        text = tr("unknown request %1").arg(type);
    }
    if (m_countdown < 0)
        m_countdown = 0;
    setWindowTitle(title);
    ui->label_info->setText(text);

    if (m_countdown > 0) {
        // A child, so that the dialog's end takes a timer that has not
        // finished its deferred deletion with it.
        m_timer = new QTimer(this);
        m_timer->setInterval(1000);
        connect(m_timer, &QTimer::timeout, this, &WaitingDialog::refreshtimeout);
        m_timer->start();
        refreshtimeout();
    }

    if (!params.pPath.isEmpty())
        showPicture(safePath, params.pPath);
    if (!m_animation) {
        // Without a picture the text takes the room, centred, instead of
        // sitting under an empty row.
        ui->label_gif->hide();
        ui->horizontalSpacer->changeSize(40, 0, QSizePolicy::Expanding, QSizePolicy::Minimum);
        ui->horizontalSpacer_2->changeSize(40, 0, QSizePolicy::Expanding, QSizePolicy::Minimum);
        ui->verticalLayout->setStretch(0, 0);
        ui->verticalLayout->setStretch(1, 1);
    }

    if (signText.isEmpty()) {
        ui->label_extra->hide();
    } else {
        ui->label_extra->setText(signText);
        // A wrapped label asks for a narrow width; the trade text keeps to
        // one line up to a reasonable width and wraps beyond it.
        const QFontMetrics metrics(ui->label_extra->font());
        int widest = 0;
        for (const QString& line : signText.split(QLatin1Char('\n')))
            widest = qMax(widest, metrics.horizontalAdvance(line));
        ui->label_extra->setMinimumWidth(qMin(widest + 2, kMaxTradeLineWidth));
    }

    setWindowIcon(QIcon(":/images/logo.png"));
    setWindowFlags(Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowStaysOnTopHint);
    // Qt 5 spells the application-modal show as a modality, not WA_ShowModal.
    setWindowModality(Qt::ApplicationModal);

    fitAndCentre();
}

WaitingDialog::~WaitingDialog()
{
    if (m_timer) {
        m_timer->stop();
        delete m_timer;
    }
    if (m_animation) {
        m_animation->stop();
        delete m_animation;
    }
    delete ui;
}

void WaitingDialog::showPicture(const QString& safePath, const QString& fileName)
{
    const QString path = safePath + fileName;
    qDebug() << path;
    const QByteArray bytes = readPicture(safePath, fileName);
    if (bytes.isEmpty())
        return;

    QBuffer probe;
    probe.setData(bytes);
    QImageReader reader(&probe);
    const QSize size = reader.size();
    qDebug() << "QImageReader:size=" << size;
    if (!size.isValid() || size.isEmpty())
        return;

    auto* device = new QBuffer;
    device->setData(bytes);
    m_animation = new QMovie(device);
    device->setParent(m_animation);
    ui->label_gif->resize(scaled(size, m_scale));
    ui->label_gif->setMinimumSize(ui->label_gif->size());
    m_animation->setScaledSize(ui->label_gif->size());
    ui->label_gif->setMovie(m_animation);
    qDebug() << "label_gif:size=" << ui->label_gif->size();
    m_animation->start();
}

void WaitingDialog::fitAndCentre()
{
    qDebug() << "dialog base size" << size();
    // Measured free of the last fixed size, or the scale would compound.
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // Before the first show the children's changes (picture size, hidden
    // trade line) have not reached the nested layouts' cached sizes yet;
    // activating after invalidating refreshes them all.
    layout()->invalidate();
    layout()->activate();
    adjustSize();
    setFixedSize(scaled(size(), m_scale));
    qDebug() << "dialog adjust size" << size();

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QSize desktop = screen->virtualSize();
        move((desktop.width() - width()) / 2, (desktop.height() - height()) / 2);
    }
}

void WaitingDialog::refreshtimeout()
{
    ui->label_info->setText(
        tr("Please press OK button on USBKey in <font color=\"red\">%1</font> second(s)")
            .arg(m_countdown));
    fitAndCentre();
    qDebug() << m_countdown << "seconds";
    if (m_countdown-- <= 0 && m_timer) {
        // Deferred: this runs inside the timer's own signal.
        m_timer->stop();
        m_timer->deleteLater();
        m_timer = nullptr;
    }
}

void WaitingDialog::closeEvent(QCloseEvent* event)
{
    // Nobody waits for an answer from this window; the controller deletes it.
    event->ignore();
    hide();
}
