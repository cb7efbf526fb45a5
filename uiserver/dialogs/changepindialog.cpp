#include "uiserver/dialogs/changepindialog.h"

#include "uiserver/dialogs/PINAnswer.h"
#include "uiserver/dialogs/PINRecord.h"
#include "uiserver/dialogs/DialogSupport.h"
#include "uiserver/dialogs/WindowDrag.h"
#include "uiserver/dialogs/messagedialog.h"
#include "uiserver/dialogs/verifypindialog.h"
#include "ui_changepindialog.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPainter>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QStyleOption>
#include <QThread>

#include <algorithm>
#include <cstdint>
#include <string.h>
#include <vector>

namespace {

const char kGrey[] = "background-color:rgb(227,227,227);";
const char kGreyRedText[] = "background-color:rgb(227,227,227);color:red;";

/// Deletes a top-level widget once it is hidden: the same-PIN warning box
/// when the dialog that waited for it is gone.
class DeleteWhenHidden : public QObject
{
public:
    explicit DeleteWhenHidden(QWidget* widget)
        : QObject(widget)
    {
        widget->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Hide)
            watched->deleteLater();
        return false;
    }
};

} // namespace

ChangePINDialog::ChangePINDialog(PINDialog::KeyBoardMode /*keyBoardMode*/,
                                 bool /*keyBoardVisible*/, unsigned long type,
                                 PINAnswer* service, float scale, QWidget* parent)
    : QWidget(parent)
    , ui(new Ui::ChangePINDialog)
    , m_service(service)
    , m_nMode(0)
    , m_nMinLen(0)
    , m_fScale(scale)
{
    ui->setupUi(this);

    // Mode 0 (a type the controller never sends here) can only be
    // cancelled: which PINs such a client expects is unknown.
    QString title;
    if (type == 3) {
        m_nMode = 3;
        title = tr("Change USBKey so password");
    } else if (type == 5) {
        m_nMode = 6;
        title = tr("Set USBKey password");
    } else if (type == 2) {
        m_nMode = 2;
        title = tr("Change USBKey password");
    }
    setWindowTitle(title);
    ui->label_title->setText(title);

    // The prompts' style sheets fix their size in points, so this shows
    // only for a style sheet without one.
    QFont promptFont = ui->label_oldPin->font();
    const int pointSize = static_cast<int>(promptFont.pointSize() / m_fScale);
    if (pointSize > 0) {
        promptFont.setPointSize(pointSize);
        ui->label_oldPin->setFont(promptFont);
        ui->label_newPin->setFont(promptFont);
        ui->label_confirmPin->setFont(promptFont);
    }

    QLabel* const meter[] = {ui->label_newpinstrength1, ui->label_newpinstrength2,
                             ui->label_newpinstrength3};
    meter[0]->setText(tr("Weak"));
    meter[1]->setText(tr("Middle"));
    meter[2]->setText(tr("Strong"));
    for (QLabel* cell : meter)
        cell->setStyleSheet(kGrey);

    // The widgets still have the form's sizes here (cells 87 x 26, fields
    // 220 x 40, buttons 155 x 40): the cells and buttons round, the fields'
    // height truncates.
    const QSize cellSize = ui->label_newpinstrength1->size() * m_fScale;
    for (QLabel* cell : {ui->label_oldpinstrength1, ui->label_oldpinstrength2,
                         ui->label_oldpinstrength3, ui->label_newpinstrength1,
                         ui->label_newpinstrength2, ui->label_newpinstrength3,
                         ui->label_confirmpinstrength1, ui->label_confirmpinstrength2,
                         ui->label_confirmpinstrength3})
        cell->setFixedSize(cellSize);
    const int fieldHeight = static_cast<int>(ui->lineEdit_oldPin->height() * m_fScale);
    QLineEdit* const fields[] = {ui->lineEdit_oldPin, ui->lineEdit_newPin, ui->lineEdit_confirmPin};
    for (QLineEdit* field : fields)
        field->setFixedHeight(fieldHeight);
    const QSize buttonSize = ui->pushButton_OK->size() * m_fScale;
    ui->pushButton_OK->setFixedSize(buttonSize);
    ui->pushButton_Cancel->setFixedSize(buttonSize);

    const int maxLen = std::clamp(m_service->GetPINMaxLen(), 0, VerifyPINDialog::kMaxPINChars);
    QString note;
    if (m_nMode == 2 || m_nMode == 3) {
        note = tr("IDC_CUSTOM_CHANGEPIN_ANNOTATION");
    } else if (m_nMode == 6) {
        note = tr("IDC_CUSTOM_SETPIN_ANNOTATION");
        for (QWidget* oldRow : {static_cast<QWidget*>(ui->label_oldPin),
                                static_cast<QWidget*>(ui->lineEdit_oldPin),
                                static_cast<QWidget*>(ui->label_oldpinstrength1),
                                static_cast<QWidget*>(ui->label_oldpinstrength2),
                                static_cast<QWidget*>(ui->label_oldpinstrength3)})
            oldRow->hide();
        ui->label_newPin->setText(tr("IDC_CUSTOM_SETPIN_LABEL"));
        ui->label_confirmPin->setText(tr("IDC_CUSTOM_CONFIRMPIN_LABEL"));
    }
    if (!note.isEmpty())
        ui->label_comments->setText(
            dialogs::fillMarker(dialogs::fillMarker(note, m_service->GetPINMinLen()), maxLen));

    // The confirmation field as the form made it (220 wide, the scaled
    // height), taken before the window is first laid out: the layout would
    // stretch it into the width that the scale adds.
    const QSize fieldSize = ui->lineEdit_confirmPin->size();

    const QSize windowSize = size() * m_fScale;
    resize(windowSize);
    setMaximumSize(windowSize);
    setMinimumSize(windowSize);
    adjustSize();

    // The field width does not grow with the scale. The confirmation field
    // gets it too, or the layout would stretch that one alone and the three
    // rows would no longer line up.
    for (QLineEdit* field : fields) {
        field->setMaximumSize(fieldSize);
        field->setMinimumSize(fieldSize);
        field->resize(fieldSize);
    }
    adjustSize();

    m_nMinLen = m_service->GetPINMinLen();
    for (QLineEdit* field : fields) {
        field->installEventFilter(this);
        field->setMaxLength(maxLen);
        field->setContextMenuPolicy(Qt::NoContextMenu);
        // Queued: OK may wait in the same-PIN warning, during which the
        // controller may delete this dialog; the field's key handling must
        // have finished by then.
        connect(field, &QLineEdit::returnPressed, this, &ChangePINDialog::on_pushButton_OK_clicked,
                Qt::QueuedConnection);
    }

    ui->pushButton_OK->setEnabled(IsAllInputValid());

    installEventFilter(this);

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
    RefreshNewPinStatus(false);
}

ChangePINDialog::~ChangePINDialog()
{
    delete ui;
}

bool ChangePINDialog::IsAllInputValid()
{
    if (m_nMode == 2 || m_nMode == 3) {
        if (ui->lineEdit_oldPin->text().length() < m_nMinLen)
            return false;
    } else if (m_nMode != 6) {
        return false;
    }
    const QString newPin = ui->lineEdit_newPin->text();
    if (PINDialog::IsValidPIN(m_service, newPin) < 3)
        return false;
    return newPin == ui->lineEdit_confirmPin->text();
}

void ChangePINDialog::on_lineEdit_oldPin_textChanged(const QString& text)
{
    const int blank = text.indexOf(QLatin1Char(' '));
    if (blank >= 0) {
        // Reports the change again, then without a blank.
        ui->lineEdit_oldPin->setText(text.left(blank));
        return;
    }
    ui->pushButton_OK->setEnabled(IsAllInputValid());
}

void ChangePINDialog::on_lineEdit_newPin_textChanged(const QString& text)
{
    const int blank = text.indexOf(QLatin1Char(' '));
    if (blank >= 0) {
        ui->lineEdit_newPin->setText(text.left(blank));
        return;
    }
    ui->pushButton_OK->setEnabled(IsAllInputValid());
    refreshStrength(text);
    if (!text.isEmpty())
        RefreshNewPinStatus();
}

void ChangePINDialog::on_lineEdit_confirmPin_textChanged(const QString& text)
{
    const int blank = text.indexOf(QLatin1Char(' '));
    if (blank >= 0) {
        ui->lineEdit_confirmPin->setText(text.left(blank));
        return;
    }
    ui->pushButton_OK->setEnabled(IsAllInputValid());
    RefreshNewPinStatus();
}

void ChangePINDialog::refreshStrength(const QString& pin)
{
    QLabel* const meter[] = {ui->label_newpinstrength1, ui->label_newpinstrength2,
                             ui->label_newpinstrength3};
    meter[0]->setText(tr("Weak"));
    meter[1]->setText(tr("Middle"));
    meter[2]->setText(tr("Strong"));
    for (QLabel* cell : meter)
        cell->setStyleSheet(kGrey);
    if (pin.isEmpty())
        return;

    switch (PINDialog::IsValidPIN(m_service, pin)) {
    case 3:
        meter[0]->setStyleSheet("background-color:rgb(237,92,73);color:white;");
        break;
    case 4:
        meter[1]->setStyleSheet("background-color:rgb(247,209,110);");
        break;
    case 5:
        meter[2]->setStyleSheet("background-color:rgb(130,235,73);");
        break;
    default: // too short or refused
        meter[0]->setText(tr("Forbidden"));
        meter[0]->setStyleSheet(kGreyRedText);
        meter[1]->setText(QString());
        meter[2]->setText(QString());
        break;
    }
}

void ChangePINDialog::RefreshNewPinStatus(bool /*showtips*/)
{
    const QString confirm = ui->lineEdit_confirmPin->text();
    const QString newPin = ui->lineEdit_newPin->text();
    QLabel* const cell = ui->label_confirmpinstrength1;
    if (confirm.isEmpty() || confirm == newPin) {
        cell->setText(QString());
        cell->setStyleSheet("background-color:white;");
        return;
    }
    cell->setText(newPin.startsWith(confirm) ? tr("Length Inconsistent") : tr("PIN Inconsistent"));
    cell->setStyleSheet(kGreyRedText);
}

void ChangePINDialog::on_pushButton_OK_clicked()
{
    if (!ui->pushButton_OK->isEnabled())
        return;

    // Setting a PIN has no old one; its field is hidden and stays empty.
    const QString oldPin = m_nMode == 6 ? QString() : ui->lineEdit_oldPin->text();
    const QString newPin = ui->lineEdit_newPin->text();
    if (oldPin == newPin) {
        if (!warnSamePIN())
            return; // deleted meanwhile: nothing of this dialog is left
        // setText rather than clear(): it drops the undo history as well.
        ui->lineEdit_newPin->setText(QString());
        ui->lineEdit_confirmPin->setText(QString());
        ui->lineEdit_newPin->setFocus();
        return;
    }

    dialogs::PINRecord record(oldPin, newPin);
    m_service->SetPINStatus(1, record.data(), record.size());
}

bool ChangePINDialog::warnSamePIN()
{
    QPointer<ChangePINDialog> self(this);
    // No answer sink: the box's buttons only hide it.
    auto* box = new MessageDialog(tr("Warning"), tr("the same pin"), 2, nullptr, 1.0f);
    box->show();
    // Application-modal, so the user can only answer the box; the events
    // processed here include the request thread's, the end of the UI
    // session among them, which deletes this dialog.
    while (box->isVisible()) {
        QThread::msleep(10);
        QCoreApplication::processEvents();
        if (!self) {
            // The box belongs to the user until answered.
            if (box->isVisible())
                new DeleteWhenHidden(box);
            else
                delete box;
            return false;
        }
    }
    delete box;
    return true;
}

void ChangePINDialog::on_pushButton_Cancel_clicked()
{
    m_service->SetPINStatus(0, nullptr, 0);
}

void ChangePINDialog::SetWindowAcitive()
{
    qDebug() << "SetWindowAcitive: is focus on?" << isActiveWindow();
    if (!isActiveWindow()) {
        qDebug() << "SetWindowAcitive: set dialog focus";
        activateWindow();
    }
}

bool ChangePINDialog::eventFilter(QObject* watched, QEvent* event)
{
    // One drag at a time in the whole server, so the state is shared.
    static WindowDrag drag;

    if (watched == ui->lineEdit_oldPin || watched == ui->lineEdit_newPin
        || watched == ui->lineEdit_confirmPin) {
        if (dialogs::isClipboardShortcut(event))
            return true; // no PIN copied out or pasted in
        return QWidget::eventFilter(watched, event);
    }

    if (drag.filter(*this, event))
        return true;
    return QWidget::eventFilter(watched, event);
}

void ChangePINDialog::paintEvent(QPaintEvent* event)
{
    dialogs::paintStyleSheetBackground(this);
    QWidget::paintEvent(event);
}

void ChangePINDialog::closeEvent(QCloseEvent* event)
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

void ChangePINDialog::hideEvent(QHideEvent* event)
{
    // A hidden dialog keeps no PIN (after OK the controller hides it and
    // deletes it only at the next PIN request). setText also drops the
    // fields' undo history, which clear() would keep.
    if (!event->spontaneous()) {
        ui->lineEdit_oldPin->setText(QString());
        ui->lineEdit_newPin->setText(QString());
        ui->lineEdit_confirmPin->setText(QString());
    }
    QWidget::hideEvent(event);
}
