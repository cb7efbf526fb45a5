#include "uiserver/dialogs/pindialog.h"

#include "uiserver/dialogs/DialogSupport.h"
#include "uiserver/dialogs/PINAnswer.h"
#include "uiserver/dialogs/PINRecord.h"
#include "uiserver/dialogs/verifypindialog.h"
#include "uiserver/softkeyboard/simplesoftkeyboard.h"
#include "uiserver/softkeyboard/softkeyboard.h"
#include "ui_pindialog.h"

#include <QCloseEvent>
#include <QDebug>
#include <QGuiApplication>
#include <QIcon>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScreen>
#include <QToolTip>

#include <algorithm>
#include <cstdint>
#include <string.h>
#include <vector>

namespace {

/// The longest PIN a field takes: the configured maximum within what the
/// controller's PIN buffer holds for a record of two PINs.
int fieldMaxLength(PINAnswer* service)
{
    return std::clamp(service->GetPINMaxLen(), 0, VerifyPINDialog::kMaxPINChars);
}

/// Cuts @p field's text before its first match of @p stop; true when it
/// did (the field then reports the shorter text as a change of its own).
bool cutAt(QLineEdit* field, const QString& text, const QRegularExpression& stop)
{
    const int at = text.indexOf(stop);
    if (at < 0)
        return false;
    field->setText(text.left(at));
    return true;
}

/// Only ASCII letters and digits survive in the simple keyboard's mode.
const QRegularExpression& notLetterOrDigit()
{
    static const QRegularExpression re(QStringLiteral("[^a-zA-Z0-9]"));
    return re;
}

const QRegularExpression& blank()
{
    static const QRegularExpression re(QStringLiteral(" "));
    return re;
}

/// A new random key order on either keyboard (both have the slot, under
/// unrelated classes).
void reshuffle(QWidget* keyboard)
{
    if (auto* simple = qobject_cast<SimpleSoftKeyboard*>(keyboard))
        simple->randomSoftKeyboard();
    else if (auto* full = qobject_cast<SoftKeyboard*>(keyboard))
        full->randomSoftKeyboard();
}

} // namespace

PINDialog::PINDialog(KeyBoardMode keyBoardMode, bool keyBoardVisible, unsigned long type,
                     PINAnswer* service, float scale, QWidget* parent)
    : QWidget(parent)
    , m_service(service)
    , m_keyboard(nullptr)
    , ui(new Ui::PINDialog)
    , m_target(nullptr)
    // No task of its own for an unknown type: OK never enables. Kept apart
    // from 0..5 however large the value, so no cast folds it onto one.
    , m_nType(type <= 5 ? static_cast<int>(type) : -1)
    // The controller gives 0 or 1; anything else gets the simple keyboard.
    , m_keyBoardMode(keyBoardMode == FullKeyBoard ? FullKeyBoard : SimpleKeyBoard)
    , m_bKeyBoardVisible(keyBoardVisible)
    , m_nMinLen(0)
    , m_sizerate(scale)
{
    ui->setupUi(this);
    qDebug().nospace() << "Create PINDialog: keyboardmode=" << static_cast<int>(keyBoardMode)
                       << ", keyboardvisible=" << keyBoardVisible << ", type=" << type
                       << ", m_sizerate=" << scale;

    if (m_keyBoardMode == FullKeyBoard) {
        auto* keyboard = new SoftKeyboard(m_sizerate, this);
        connect(keyboard, &SoftKeyboard::input_char, this, &PINDialog::receiveInput);
        connect(keyboard, &SoftKeyboard::input_backspace, this, &PINDialog::receiveBackspace);
        m_keyboard = keyboard;
    } else {
        auto* keyboard = new SimpleSoftKeyboard(m_sizerate, this);
        connect(keyboard, &SimpleSoftKeyboard::input_char, this, &PINDialog::receiveInput);
        connect(keyboard, &SimpleSoftKeyboard::input_backspace, this, &PINDialog::receiveBackspace);
        m_keyboard = keyboard;
    }
    m_keyboard->move(0, static_cast<int>(145 * m_sizerate));

    setLengthNote();

    setTitle();

    // Every place and size is scaled and rounded on its own, as the
    // keyboard does with its keys.
    for (QWidget* widget : {static_cast<QWidget*>(ui->label_comments),
                            static_cast<QWidget*>(ui->label_oldPin),
                            static_cast<QWidget*>(ui->lineEdit_oldPin),
                            static_cast<QWidget*>(ui->label_oldPin_length),
                            static_cast<QWidget*>(ui->label_newPin),
                            static_cast<QWidget*>(ui->lineEdit_newPin),
                            static_cast<QWidget*>(ui->label_newPin_length),
                            static_cast<QWidget*>(ui->label_confirmPin),
                            static_cast<QWidget*>(ui->lineEdit_confirmPin),
                            static_cast<QWidget*>(ui->label_confirmPin_length),
                            ui->horizontalLayoutWidget}) {
        widget->move(widget->pos() * m_sizerate);
        widget->resize(widget->size() * qreal(m_sizerate));
    }
    qDebug() << "pindialog geo:" << geometry();
    // The form fixes the designed size as minimum and maximum; the scaled
    // one replaces both.
    setFixedSize(size() * qreal(m_sizerate));
    qDebug() << "pindialog resize geo:" << geometry();

    QWidget* const newRow[] = {ui->label_newPin, ui->lineEdit_newPin, ui->label_newPin_length,
                               ui->label_confirmPin, ui->lineEdit_confirmPin,
                               ui->label_confirmPin_length};
    switch (m_nType) {
    case 0:
    case 1:
    case 4:
        ui->label_oldPin->setText(m_nType == 0 ? tr("Input User Pin:") : tr("Input Admin Pin:"));
        ui->label_newPin->hide();
        ui->lineEdit_newPin->hide();
        ui->label_confirmPin->hide();
        ui->lineEdit_confirmPin->hide();
        break;
    case 5:
        ui->label_oldPin->hide();
        ui->lineEdit_oldPin->hide();
        // The two rows take the old PIN's place; the offsets are not scaled.
        for (QWidget* widget : newRow)
            widget->move(widget->x(), widget->y() - 30);
        m_keyboard->move(m_keyboard->x(), m_keyboard->y() - 10);
        ui->horizontalLayoutWidget->move(ui->horizontalLayoutWidget->x(),
                                         ui->horizontalLayoutWidget->y() - 10);
        setLengthNote();
        break;
    case 2:
    case 3:
        setLengthNote();
        break;
    default:
        break;
    }

    if (!m_bKeyBoardVisible) {
        QWidget* const buttons = ui->horizontalLayoutWidget;
        buttons->move(buttons->x(),
                      (buttons->y() - m_keyboard->height()) + static_cast<int>(20 * m_sizerate));
        m_keyboard->hide();
    }

    m_nMinLen = m_service->GetPINMinLen();
    const int maxLen = fieldMaxLength(m_service);
    for (QLineEdit* field : {ui->lineEdit_oldPin, ui->lineEdit_newPin, ui->lineEdit_confirmPin}) {
        field->installEventFilter(this);
        field->setMaxLength(maxLen);
        field->setContextMenuPolicy(Qt::NoContextMenu);
        connect(field, &QLineEdit::returnPressed, this, &PINDialog::on_pushButton_OK_clicked);
    }
    ui->pushButton_OK->setEnabled(IsAllInputValid());

    setWindowIcon(QIcon(QStringLiteral(":/images/logo.ico")));
    // A title bar with a minimize button, no close button: Cancel is the
    // way out (a window manager's close still counts as Cancel, closeEvent).
    setWindowFlags(Qt::WindowMinimizeButtonHint | Qt::WindowStaysOnTopHint);
    // Qt 5 spells the application-modal show as a modality, not WA_ShowModal.
    setWindowModality(Qt::ApplicationModal);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QSize desktop = screen->virtualSize();
        move((desktop.width() - width()) / 2, (desktop.height() - height()) / 2);
    }

    SetWindowAcitive();
    if (m_bKeyBoardVisible)
        reshuffle(m_keyboard);
}

PINDialog::~PINDialog()
{
    delete ui;
}

void PINDialog::setTitle()
{
    switch (m_nType) {
    case 0:
        setWindowTitle(tr("Verify USBKey password"));
        break;
    case 1:
        setWindowTitle(tr("Verify USBKey so password"));
        break;
    case 2:
        setWindowTitle(tr("Change USBKey password"));
        break;
    case 3:
        setWindowTitle(tr("Change USBKey so password"));
        break;
    case 4:
        setWindowTitle(tr("Unblock USBKey password"));
        break;
    case 5:
        setWindowTitle(tr("Set USBKey password"));
        break;
    default: // the form's title stays
        break;
    }
}

void PINDialog::setLengthNote()
{
    const QString note = tr("IDC_CUSTOM_PIN_ANNOTATION");
    ui->label_comments->setText(
        dialogs::fillMarker(dialogs::fillMarker(note, m_service->GetPINMinLen()), fieldMaxLength(m_service)));
}

bool PINDialog::IsAllInputValid()
{
    switch (m_nType) {
    case 0:
    case 1:
    case 4:
        return IsValidOldPIN(ui->lineEdit_oldPin->text());
    case 2:
    case 3:
        if (!IsValidOldPIN(ui->lineEdit_oldPin->text()))
            return false;
        break;
    case 5:
        break;
    default:
        return false;
    }
    const QString newPin = ui->lineEdit_newPin->text();
    if (IsValidPIN(m_service, newPin) < 3)
        return false;
    return newPin == ui->lineEdit_confirmPin->text();
}

bool PINDialog::IsValidOldPIN(QString pin)
{
    return pin.length() >= m_nMinLen;
}

bool PINDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->lineEdit_oldPin || watched == ui->lineEdit_newPin
        || watched == ui->lineEdit_confirmPin) {
        // The keys take no focus, so the field holding it is where the
        // user types; once it went elsewhere (a button) the keys type
        // nowhere.
        m_target = nullptr;
        for (QLineEdit* field : {ui->lineEdit_oldPin, ui->lineEdit_newPin, ui->lineEdit_confirmPin})
            if (field->hasFocus()) {
                m_target = field;
                break;
            }
        if (dialogs::isClipboardShortcut(event))
            return true; // no PIN copied out or pasted in
    }
    return QWidget::eventFilter(watched, event);
}

void PINDialog::receiveInput(char character)
{
    if (!m_target)
        return;
    // setText applies the field's maximum length and reports the change.
    m_target->setText(m_target->text() + QChar(QLatin1Char(character)));
}

void PINDialog::receiveBackspace()
{
    if (!m_target)
        return;
    QString text = m_target->text();
    if (text.isEmpty())
        return;
    // A character typed by hand may be a surrogate pair: both halves go.
    const int size = text.size();
    const bool pair = size >= 2 && text.at(size - 1).isLowSurrogate()
        && text.at(size - 2).isHighSurrogate();
    text.chop(pair ? 2 : 1);
    m_target->setText(text);
}

void PINDialog::on_lineEdit_oldPin_textChanged(const QString& text)
{
    if (cutAt(ui->lineEdit_oldPin, text, blank()))
        return; // handled again for the shorter text
    ui->pushButton_OK->setEnabled(IsAllInputValid());
    ui->label_oldPin_length->clear();
}

void PINDialog::on_lineEdit_newPin_textChanged(const QString& text)
{
    if (m_keyBoardMode == SimpleKeyBoard && cutAt(ui->lineEdit_newPin, text, notLetterOrDigit()))
        return;
    ui->pushButton_OK->setEnabled(IsAllInputValid());
    if (text.isEmpty()) {
        ui->label_newPin_length->clear();
    } else {
        const char* format = IsValidPIN(m_service, text) < 3 ? "<font color=red>%1</font>"
                                                             : "<font color=green>%1</font>";
        ui->label_newPin_length->setText(QString::fromLatin1(format).arg(text.length()));
    }
    RefreshNewPinStatus(false);
}

void PINDialog::on_lineEdit_confirmPin_textChanged(const QString& text)
{
    if (m_keyBoardMode == SimpleKeyBoard
        && cutAt(ui->lineEdit_confirmPin, text, notLetterOrDigit()))
        return;
    ui->pushButton_OK->setEnabled(IsAllInputValid());
    RefreshNewPinStatus(true);
}

void PINDialog::RefreshNewPinStatus(bool showtips)
{
    if (ui->lineEdit_confirmPin->text() != ui->lineEdit_newPin->text()) {
        if (showtips)
            QToolTip::showText(pos() + ui->lineEdit_confirmPin->pos(),
                               QStringLiteral("<font color=red>%1</font>").arg(tr("PIN doesn't match")));
        ui->label_confirmPin_length->setText(
            QStringLiteral("<font color=red>%1</font>").arg(tr("✘")));
    } else {
        QToolTip::hideText();
        ui->label_confirmPin_length->setText(
            QStringLiteral("<font color=green>%1</font>").arg(tr("✔")));
    }
}

void PINDialog::on_pushButton_OK_clicked()
{
    if (!ui->pushButton_OK->isEnabled())
        return;

    // Verify and unblock send the first PIN alone, setting the new one alone.
    const bool hasFirst = m_nType != 5;
    const bool hasSecond = m_nType == 2 || m_nType == 3 || m_nType == 5;
    dialogs::PINRecord record(hasFirst ? ui->lineEdit_oldPin->text() : QString(),
                              hasSecond ? ui->lineEdit_newPin->text() : QString());
    m_service->SetPINStatus(1, record.data(), record.size());
}

void PINDialog::on_pushButton_Cancel_clicked()
{
    m_service->SetPINStatus(0, nullptr, 0);
}

void PINDialog::CleanLineEdits()
{
    ui->lineEdit_oldPin->clear();
    ui->lineEdit_newPin->clear();
    ui->lineEdit_confirmPin->clear();
}

void PINDialog::SetWindowAcitive()
{
    qDebug() << "SetWindowAcitive: is focus on?" << isActiveWindow();
    if (!isActiveWindow()) {
        qDebug() << "SetWindowAcitive: set dialog focus";
        activateWindow();
    }
}

void PINDialog::ReTranslateUI()
{
    // The form's texts include its window title "Form": the task's title
    // goes back on top of it.
    ui->retranslateUi(this);
    setTitle();
    if (m_nType == 0)
        ui->label_oldPin->setText(tr("Input User Pin:"));
    else if (m_nType == 1 || m_nType == 4)
        ui->label_oldPin->setText(tr("Input Admin Pin:"));
    setLengthNote();
}

void PINDialog::closeEvent(QCloseEvent* event)
{
    // A close from the window manager reaches no button; the request
    // service waits for a status, so it counts as Cancel.
    if (isVisible()) {
        event->accept();
        m_service->SetPINStatus(0, nullptr, 0);
        return;
    }
    QWidget::closeEvent(event);
}
