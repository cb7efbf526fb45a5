#include "uiserver/dialogs/verifypindialog.h"

#include "uiserver/dialogs/PINAnswer.h"
#include "uiserver/dialogs/PINRecord.h"
#include "uiserver/dialogs/DialogSupport.h"
#include "uiserver/dialogs/WindowDrag.h"
#include "ui_verifypindialog.h"

#include <QCloseEvent>
#include <QDebug>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QScreen>
#include <QStyleOption>

#include <algorithm>
#include <cstdint>
#include <string.h>
#include <vector>

VerifyPINDialog::VerifyPINDialog(PINDialog::KeyBoardMode /*keyBoardMode*/,
                                 bool /*keyBoardVisible*/, unsigned long type,
                                 PINAnswer* service, float scale, QWidget* parent)
    : QWidget(parent)
    , ui(new Ui::VerifyPINDialog)
    , m_service(service)
    , m_nPINType(static_cast<int>(type))
    , m_nMinLen(service->GetPINMinLen())
    , m_nMaxLen(std::clamp(service->GetPINMaxLen(), 0, kMaxPINChars))
    , m_fScale(scale)
{
    ui->setupUi(this);

    QString title;
    if (type == 0)
        title = tr("Verify USBKey password");
    else if (type == 1)
        title = tr("Verify USBKey so password");
    setWindowTitle(title);
    ui->label_title->setText(title);

    // The widgets still have their creation sizes here (field 400 x 30,
    // buttons 100 x 30): the field's height is truncated, the buttons round.
    ui->lineEdit_oldPin->setFixedHeight(static_cast<int>(ui->lineEdit_oldPin->height() * m_fScale));
    const QSize buttonSize = ui->pushButton_OK->size() * m_fScale;
    ui->pushButton_OK->setFixedSize(buttonSize);
    ui->pushButton_Cancel->setFixedSize(buttonSize);

    QString prompt;
    if (type == 0)
        prompt = tr("Input User Pin:");
    else if (type == 1)
        prompt = tr("Input Admin Pin:");
    if (!prompt.isEmpty())
        ui->label_oldPin->setText(
            dialogs::fillMarker(dialogs::fillMarker(prompt, m_nMinLen), m_nMaxLen));

    adjustSize();
    const QSize windowSize = size() * m_fScale;
    resize(windowSize);
    setMinimumSize(windowSize);
    setMaximumSize(windowSize);

    ui->lineEdit_oldPin->installEventFilter(this);
    ui->lineEdit_oldPin->setMaxLength(m_nMaxLen);
    ui->lineEdit_oldPin->setContextMenuPolicy(Qt::NoContextMenu);
    connect(ui->lineEdit_oldPin, &QLineEdit::returnPressed, this,
            &VerifyPINDialog::on_pushButton_OK_clicked);

    ui->pushButton_OK->setEnabled(IsAllInputValid());

    installEventFilter(this);

    ui->toolButton->setIcon(QIcon(":/images/close.png"));
    // The window's close button is for the mouse; the keyboard starts in the
    // PIN field, so that the user (or a script) can type at once.
    ui->toolButton->setFocusPolicy(Qt::NoFocus);
    ui->lineEdit_oldPin->setFocus();
    ui->label_icon->setStyleSheet("border-image:url(:/images/logo.png)");
    setWindowIcon(QIcon(":/images/logo.ico"));

    setWindowFlags(Qt::FramelessWindowHint);
    // Qt 5 spells the application-modal show as a modality, not WA_ShowModal.
    setWindowModality(Qt::ApplicationModal);
    setAttribute(Qt::WA_TranslucentBackground);

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QSize desktop = screen->virtualSize();
        move((desktop.width() - width()) / 2, (desktop.height() - height()) / 2);
    }

    SetWindowAcitive();
}

VerifyPINDialog::~VerifyPINDialog()
{
    delete ui;
}

void VerifyPINDialog::setPINMaxLen(int maxLen)
{
    m_nMaxLen = std::clamp(maxLen, 0, kMaxPINChars);
    ui->lineEdit_oldPin->setMaxLength(m_nMaxLen);
}

bool VerifyPINDialog::IsAllInputValid()
{
    // Every PIN type that reaches this dialog is a verification, so a type
    // beyond 0 and 1 is confirmed by length as well.
    return IsValidOldPIN(ui->lineEdit_oldPin->text());
}

bool VerifyPINDialog::IsValidOldPIN(QString pin)
{
    return pin.length() >= m_nMinLen;
}

void VerifyPINDialog::on_lineEdit_oldPin_textChanged(const QString& text)
{
    const int blank = text.indexOf(QLatin1Char(' '));
    if (blank >= 0) {
        // Reports the change again, then without a blank.
        ui->lineEdit_oldPin->setText(text.left(blank));
        return;
    }
    ui->pushButton_OK->setEnabled(IsAllInputValid());
}

void VerifyPINDialog::on_pushButton_OK_clicked()
{
    if (!ui->pushButton_OK->isEnabled())
        return;

    // No second PIN for a verification.
    dialogs::PINRecord record(ui->lineEdit_oldPin->text(), QString());
    m_service->SetPINStatus(1, record.data(), record.size());
}

void VerifyPINDialog::on_pushButton_Cancel_clicked()
{
    m_service->SetPINStatus(0, nullptr, 0);
}

void VerifyPINDialog::on_toolButton_clicked()
{
    m_service->SetPINStatus(0, nullptr, 0);
}

void VerifyPINDialog::SetWindowAcitive()
{
    qDebug() << "SetWindowAcitive: is focus on?" << isActiveWindow();
    if (!isActiveWindow()) {
        qDebug() << "SetWindowAcitive: set dialog focus";
        activateWindow();
    }
}

bool VerifyPINDialog::eventFilter(QObject* watched, QEvent* event)
{
    // One drag at a time in the whole server, so the state is shared.
    static WindowDrag drag;

    if (watched == ui->lineEdit_oldPin) {
        if (dialogs::isClipboardShortcut(event))
            return true; // no PIN copied out or pasted in
        return QWidget::eventFilter(watched, event);
    }

    if (drag.filter(*this, event))
        return true;
    return QWidget::eventFilter(watched, event);
}

void VerifyPINDialog::paintEvent(QPaintEvent* event)
{
    dialogs::paintStyleSheetBackground(this);
    QWidget::paintEvent(event);
}

void VerifyPINDialog::closeEvent(QCloseEvent* event)
{
    // A close from the window manager (Alt+F4) reaches no button; the
    // request service waits for a status, so it counts as Cancel.
    if (isVisible()) {
        event->accept();
        m_service->SetPINStatus(0, nullptr, 0);
        return;
    }
    QWidget::closeEvent(event);
}

void VerifyPINDialog::hideEvent(QHideEvent* event)
{
    // A hidden dialog keeps no PIN (after OK the controller hides it and
    // deletes it only at the next PIN request). setText also drops the
    // field's undo history, which clear() would keep.
    if (!event->spontaneous())
        ui->lineEdit_oldPin->setText(QString());
    QWidget::hideEvent(event);
}
