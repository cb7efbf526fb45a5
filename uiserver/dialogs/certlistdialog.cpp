#include "uiserver/dialogs/certlistdialog.h"

#include "uiserver/dialogs/ListAnswer.h"
#include "ui_certlistdialog.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDebug>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace {

QStringList splitList(const QString& list)
{
    // Only the ends of the whole text are trimmed (a final "\n" included);
    // blanks and carriage returns inside stay part of the entries.
    return list.trimmed().split(QLatin1Char('\n'), Qt::KeepEmptyParts, Qt::CaseSensitive);
}

} // namespace

CertListDialog::CertListDialog(QString list, ListAnswer* answer, float scale, QWidget* parent)
    : QWidget(parent)
    , ui(new Ui::CertListDialog)
    , m_answer(answer)
    // A scale that is not positive (or NaN) would give an empty window.
    , m_fScale(scale > 0 ? scale : 1.0f)
{
    ui->setupUi(this);

    const QStringList entries = splitList(list);
    qDebug() << "CertListDialog:" << entries;
    ui->comboBox_certlist->addItems(entries);
    // Down moves from the first entry and Tab reaches OK: the keyboard path
    // of a user (and of scripts/ui-answer.sh).
    ui->comboBox_certlist->setFocus();

    // A parent must not turn the list into a child widget: it is always a
    // window (the window system adds title bar and system menu).
    setWindowFlags(Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowStaysOnTopHint);
    // Qt 5 spells the application-modal show as a modality, not WA_ShowModal.
    setWindowModality(Qt::ApplicationModal);

    fitWindow();
}

CertListDialog::~CertListDialog()
{
    delete ui;
}

void CertListDialog::fitWindow()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    QSize natural = sizeHint();

    // The combo box is as wide as its longest entry. An entry too long for
    // the screen would push the buttons out of reach: the box then takes
    // the width that is left, and shows such an entry clipped (elided in
    // the drop-down list).
    if (screen) {
        const int room = static_cast<int>(screen->availableGeometry().width() / m_fScale);
        const int excess = natural.width() - room;
        if (excess > 0) {
            QComboBox* box = ui->comboBox_certlist;
            const int least = box->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 7;
            box->setMaximumWidth(std::max(least, box->sizeHint().width() - excess));
            // The box's change reaches only the window's own layout; the
            // row keeps its cached hint until told.
            ui->horizontalLayout->invalidate();
            ui->verticalLayout->invalidate();
            natural = sizeHint();
        }
    }

    const QSize scaled = natural * m_fScale; // each side rounded
    resize(scaled);
    setFixedSize(scaled);

    if (screen) {
        const QSize desktop = screen->virtualSize();
        move((desktop.width() - width()) / 2, (desktop.height() - height()) / 2);
    }
}

void CertListDialog::answer(int status)
{
    if (m_answer)
        m_answer->SetListSelectStatus(status, ui->comboBox_certlist->currentIndex());
    else
        hide();
}

void CertListDialog::on_pushButton_OK_clicked()
{
    answer(1);
}

void CertListDialog::on_pushButton_Cancel_clicked()
{
    answer(0);
}

void CertListDialog::closeEvent(QCloseEvent* event)
{
    // A close from the window manager reaches no button, and the request
    // service would wait for a status until the client gives up: it counts
    // as Cancel.
    if (m_answer && isVisible()) {
        event->accept();
        m_answer->SetListSelectStatus(0, ui->comboBox_certlist->currentIndex());
        return;
    }
    QWidget::closeEvent(event);
}
