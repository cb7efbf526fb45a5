/*
 * Runs the GUI side of the UI server: it reads the configuration, loads the key libraries, starts
 * the request service in a thread of its own and owns the dialogs. Requests come in as queued
 * signals whose slots create or remove dialogs in the GUI thread. Answers go the other way without
 * signals: a setter stores them in m_handOver, where the request thread polls them through the
 * getters. start() does its steps in a fixed order and gives up at the first failure, before a
 * thread exists; the destructor stops the thread before it deletes anything the thread uses.
 */
#include "uiserver/UI_Service.h"

#include "common/algfun.h"
#include "common/auxlibfun.h"
#include "common/kqkapi_fun.h"
#include "uiserver/FIFO_Service.h"
#include "uiserver/dialogs/certlistdialog.h"
#include "uiserver/dialogs/changepindialog.h"
#include "uiserver/dialogs/messagedialog.h"
#include "uiserver/dialogs/verifypindialog.h"
#include "uiserver/dialogs/waitingdialog.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QSettings>
#include <QThread>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

// Filled near the end of the library loading in start(); the PIN length getters return 0 as long
// as it is null.
KQConfig* g_KQConfig = nullptr;

namespace {

constexpr const char* kConfName = "KQUIConf.ini";

/// A configuration file in the working directory counts only when nobody
/// else could have put it there: a regular file of this user or root that
/// others cannot write.
bool trustedWorkingConf(const char* path)
{
    struct stat st {};
    // lstat judges a symbolic link itself and not its target, so a link fails the regular-file
    // test below.
    if (::lstat(path, &st) != 0)
        return false;
    const bool trusted = S_ISREG(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0)
        && (st.st_mode & S_IWOTH) == 0;
    if (!trusted)
        qWarning() << "ignored" << QDir::current().absoluteFilePath(QString::fromLatin1(path))
                   << ": not a regular file of this user, or writable by others";
    return trusted;
}

/// Removes a dialog the controller owns: hidden at once, deleted once the
/// event loop is back (the call may come from one of its own handlers).
template <typename Dialog>
void removeDialog(Dialog*& dialog)
{
    if (dialog == nullptr)
        return;
    QWidget* widget = dialog;
    // The member is cleared before hide(), so whatever hide() sets off in the controller already
    // finds no dialog here.
    dialog = nullptr;
    widget->hide();
    widget->deleteLater();
}

} // namespace

UI_Service::UI_Service(float scale, QObject* parent) : QObject(parent), m_fScale(scale)
{
    m_bStarted = start();
}

void UI_Service::stop(const char* reason)
{
    qWarning() << reason;
    // start() runs inside the constructor, possibly before the event loop, where a direct quit()
    // would have no effect. The zero timer holds the call back until the loop runs.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

bool UI_Service::start()
{
    QString confPath;
    // The working directory comes first. A file refused there does not end the start; the search
    // goes on beside the program.
    if (QFileInfo::exists(QString::fromLatin1(kConfName)) && trustedWorkingConf(kConfName)) {
        confPath = QString::fromLatin1(kConfName);
    } else {
        const QString besideProgram = QCoreApplication::applicationDirPath() + "/" + kConfName;
        if (QFileInfo::exists(besideProgram))
            confPath = besideProgram;
    }
    if (confPath.isEmpty()) {
        stop("cannot find KQUIConf.ini! exited");
        return false;
    }
    qDebug() << "SAFEPATH Settings:" << confPath << QFileInfo(confPath).absoluteFilePath();

    m_pSettings = new QSettings(confPath, QSettings::IniFormat, this);
    m_pProtectedSettings = new QSettings(QStringLiteral(":/protectedconf.ini"), QSettings::IniFormat, this);
    // Set before the first value is read, because the codec decides how the text of the file is
    // decoded.
    m_pSettings->setIniCodec("UTF8");

    const QString safePath =
        m_pSettings->value("SAFEPATH", QStringLiteral(KQ_INSTALL_ROOT "/files/lib/")).toString();
    // Written back even when it was just read: a missing key is filled with the default, and
    // on_waiting_dialog_show, which reads SAFEPATH without a default, still gets a path.
    m_pSettings->setValue("SAFEPATH", safePath);
    const QByteArray dir = safePath.toUtf8();

    if (LoadLib_KQKAPI(0, dir.constData()) == 0) {
        stop("LoadLib_KQKAPI failed, exit");
        return false;
    }
    if (LoadLib_Alg(0, dir.constData()) == 0) {
        stop("LoadLib_Alg Failed!");
        return false;
    }
    if (LoadLib_Aux(0, dir.constData()) == 0) {
        stop("LoadLib_Aux Failed!");
        return false;
    }
    // The destructor unloads by this flag, so it is raised only after all three loads have
    // succeeded; a failure further down still leads to the unloading.
    m_bLibsBound = true;
    g_KQConfig = AuxLoadVoraxSafeIni(nullptr);
    if (g_KQConfig == nullptr) {
        stop("AuxLoadVoraxSafeIni Failed!");
        return false;
    }

    // QSettings makes a list of a value with commas; join it back.
    const QVariant keyboard = m_pProtectedSettings->value("softkeyboard", QStringLiteral("simple"));
    const QString keyboardText = keyboard.type() == QVariant::StringList
        ? keyboard.toStringList().join(QLatin1Char(','))
        : keyboard.toString();
    // Empty parts are kept so that the positions hold. "full,hide" gives the full keyboard,
    // hidden; "full" alone gives it visible; ",hide" has an empty first item and so gives the
    // simple keyboard, hidden.
    const QStringList items = keyboardText.split(QLatin1Char(','), Qt::KeepEmptyParts);
    m_KeyBoardMode = items.value(0).toLower() == QLatin1String("full") ? PINDialog::FullKeyBoard
                                                                       : PINDialog::SimpleKeyBoard;
    m_bKeyBoardVisible = !(items.size() >= 2 && items.at(1).toLower() == QLatin1String("hide"));

    // Checked before the request thread exists, so no client can ask for a PIN that could not be
    // stored.
    if (!m_handOver.valid()) {
        stop("cannot allocate the PIN buffer, exit");
        return false;
    }

    // Created without a parent because Qt does not move an object that has one to another thread;
    // the destructor therefore deletes it by hand.
    m_pFIFOService = new FIFO_Service(this, m_pProtectedSettings, nullptr);
    m_pFIFOThread = new QThread(this);
    m_pFIFOService->moveToThread(m_pFIFOThread);

    // With the default connection type Qt compares threads at each emit. StartPipe thus queues the
    // listening loop into the request thread, and the service's signals queue their slots into
    // this object's thread. The service does not wait for a slot: it may answer its client before
    // the dialog is on screen.
    connect(this, SIGNAL(StartPipe()), m_pFIFOService, SLOT(CreatePipeAndListen()));
    connect(m_pFIFOService, SIGNAL(start_pipe_failed()), this, SLOT(on_start_pipe_failed()));
    connect(m_pFIFOService, SIGNAL(show_list_dialog(unsigned long, QString)), this,
            SLOT(on_list_dialog_show(unsigned long, QString)));
    connect(m_pFIFOService, SIGNAL(hide_list_dialog()), this, SLOT(on_list_dialog_hide()));
    connect(m_pFIFOService, SIGNAL(show_message_dialog(QString, QString, unsigned long)), this,
            SLOT(on_message_dialog_show(QString, QString, unsigned long)));
    connect(m_pFIFOService, SIGNAL(show_waiting_dialog(QString, unsigned long, QString)), this,
            SLOT(on_waiting_dialog_show(QString, unsigned long, QString)));
    connect(m_pFIFOService, SIGNAL(hide_waiting_dialog()), this, SLOT(on_waiting_dialog_hide()));
    connect(m_pFIFOService, SIGNAL(show_pin_dialog(unsigned long)), this,
            SLOT(on_pin_dialog_show(unsigned long)));
    connect(m_pFIFOService, SIGNAL(hide_pin_dialog()), this, SLOT(on_pin_dialog_hide()));
    connect(m_pFIFOService, SIGNAL(refreshTranslations()), this, SLOT(RefreshTranslations()));
    connect(m_pFIFOService, SIGNAL(changeLanguageTemp(unsigned long)), this,
            SLOT(SetTempLanguageById(unsigned long)));

    if (m_pProtectedSettings->contains("UIServer/keepaliveseconds")) {
        bool number = false;
        const int seconds = m_pProtectedSettings->value("UIServer/keepaliveseconds").toInt(&number);
        // A missing, non-numeric, zero or negative value creates no timer: the server then has no
        // idle exit, and idleExitSeconds reports 0.
        if (number && seconds > 0) {
            qDebug() << "socket service will exit after keep free " << seconds << " seconds";
            m_pExitTimer = new QTimer(this);
            m_pExitTimer->setInterval(seconds * 1000);
            m_pExitTimer->setSingleShot(false);
            // The connection must be direct. The listening loop occupies the request thread, so a
            // queued slot would not run until that loop had ended by itself. Called from the
            // timer's thread, the slot only stores an atomic flag, which the loop reads before its
            // next accept.
            connect(m_pExitTimer, SIGNAL(timeout()), m_pFIFOService, SLOT(StopPipeListening()),
                    Qt::DirectConnection);
            // Starting a running timer begins the full interval again, so the idle time counts
            // from the latest start signal, such as the end of a connection. A begin-session
            // request stops the timer for the length of the session.
            connect(m_pFIFOService, SIGNAL(startExitTimer()), m_pExitTimer, SLOT(start()));
            connect(m_pFIFOService, SIGNAL(stopExitTimer()), m_pExitTimer, SLOT(stop()));
        }
    }

    m_pFIFOThread->start();
    // Emitted after all connections are made, since the loop signals at once, for instance when it
    // cannot bind. The queued call waits until the new thread's event loop picks it up.
    emit StartPipe();

    m_bTempLanguage = false;
    RefreshTranslations();
    return true;
}

UI_Service::~UI_Service()
{
    // The order matters. The flag ends the listening loop, and only then does the thread return to
    // its event loop, where quit() takes effect. wait() therefore lasts until the current
    // connection is over or, with no client, until accept times out.
    if (m_pFIFOService != nullptr)
        m_pFIFOService->StopPipeListening();
    if (m_pFIFOThread != nullptr) {
        m_pFIFOThread->quit();
        m_pFIFOThread->wait();
    }
    // Deleted from this thread only once its own thread has ended, so no request handler can still
    // be using it or the answers.
    delete m_pFIFOService;
    m_pFIFOService = nullptr;
    delete m_pVerifyPINDialog;
    delete m_pChangePINDialog;
    delete m_pMessageDialog;
    delete m_pListDialog;
    delete m_pWaitingDialog;
    if (m_bLibsBound) {
        FreeLib_Aux();
        FreeLib_Alg();
    }
}

int UI_Service::idleExitSeconds() const
{
    return m_pExitTimer != nullptr ? m_pExitTimer->interval() / 1000 : 0;
}

void UI_Service::on_start_pipe_failed()
{
    qDebug() << "call on_start_pipe_failed(), service will exit";
    // This slot is run by the event loop, so quit() works directly here, unlike in stop().
    QCoreApplication::quit();
}

// ---- PIN dialogs -----------------------------------------------------------

void UI_Service::on_pin_dialog_show(unsigned long type)
{
    // Types 2, 3 and 5 open the change dialog; any other value, known or not, opens the verify
    // dialog.
    const bool change = type == 2 || type == 3 || type == 5;
    // A dialog of the same kind goes first; one of the other kind stays.
    if (change)
        removeDialog(m_pChangePINDialog);
    else
        removeDialog(m_pVerifyPINDialog);
    // The request thread has already reset the status before its signal. This second reset drops
    // an answer that the old dialog gave while the signal was waiting in the queue, which would
    // otherwise count for the new question.
    m_handOver.setPIN(-1, nullptr, 0);
    if (change) {
        m_pChangePINDialog =
            new ChangePINDialog(m_KeyBoardMode, m_bKeyBoardVisible, type, this, m_fScale, nullptr);
        m_pChangePINDialog->show();
    } else {
        m_pVerifyPINDialog =
            new VerifyPINDialog(m_KeyBoardMode, m_bKeyBoardVisible, type, this, m_fScale, nullptr);
        m_pVerifyPINDialog->show();
    }
}

void UI_Service::on_pin_dialog_hide()
{
    removeDialog(m_pVerifyPINDialog);
    removeDialog(m_pChangePINDialog);
}

void UI_Service::SetPINStatus(int status, unsigned char* encpinbuff, unsigned long encpinlen)
{
    if (!m_handOver.setPIN(status, encpinbuff, encpinlen)) {
        qWarning() << "SetPINStatus: PIN record too long, answered as cancelled";
        // A refused record, say 9000 bytes for the 8448-byte buffer, must still end the question:
        // status 0 lets the polling client see a cancel. The local status changes too, so that the
        // dialogs are closed below.
        m_handOver.setPIN(0, nullptr, 0);
        status = 0;
    }
    // Status -1 takes neither branch. It comes from the request thread as well, and widgets may be
    // touched only in the GUI thread.
    if (status == 0) {
        on_pin_dialog_hide();
    } else if (status == 1) {
        // Hidden, not deleted: the next show of their kind or the next hide
        // request deletes them.
        if (m_pVerifyPINDialog != nullptr)
            m_pVerifyPINDialog->hide();
        if (m_pChangePINDialog != nullptr)
            m_pChangePINDialog->hide();
    }
}

int UI_Service::GetPINStatus(unsigned char** encpinbuff, unsigned long* encpinlen)
{
    return m_handOver.getPIN(encpinbuff, encpinlen);
}

int UI_Service::GetPINMinLen()
{
    return g_KQConfig != nullptr ? static_cast<int>(g_KQConfig->dwMinPinLen) : 0;
}

int UI_Service::GetPINMaxLen()
{
    return g_KQConfig != nullptr ? static_cast<int>(g_KQConfig->dwMaxPinLen) : 0;
}

// ---- message dialog --------------------------------------------------------

void UI_Service::on_message_dialog_show(QString title, QString text, unsigned long type)
{
    // No earlier dialog is removed here: the request service waits for the answer to each message,
    // and answer 0 or 1 removes its dialog in SetMsgStatus.
    m_pMessageDialog = new MessageDialog(title, text, type, this, m_fScale, nullptr);
    m_pMessageDialog->show();
}

void UI_Service::on_message_dialog_hide()
{
    removeDialog(m_pMessageDialog);
}

void UI_Service::SetMsgStatus(int status)
{
    // Once the answer is stored the request thread may go on and ask for the next message. That
    // request is queued to the GUI thread, so its dialog opens only after the handler that gave
    // this answer has finished.
    m_handOver.setMessage(status);
    if (status == 0 || status == 1)
        on_message_dialog_hide();
}

int UI_Service::GetMsgStatus()
{
    return m_handOver.getMessage();
}

// ---- list dialog -----------------------------------------------------------

void UI_Service::on_list_dialog_show(unsigned long type, QString list)
{
    switch (static_cast<uint32_t>(type)) {
    case 0:
        // A list left open by an earlier session goes: its answer would be
        // taken for this session's.
        removeDialog(m_pListDialog);
        m_pListDialog = new CertListDialog(list, this, m_fScale, nullptr);
        m_pListDialog->show();
        break;
    case 1:
        // Answered without a dialog: status 1 with index -1, which the request service sends as
        // 0xFFFFFFFF. A selection query that arrives before this slot has run gets "not ready" and
        // can be repeated.
        m_handOver.setList(1, -1);
        break;
    default:
        break;
    }
}

void UI_Service::on_list_dialog_hide()
{
    removeDialog(m_pListDialog);
}

void UI_Service::SetListSelectStatus(int status, int index)
{
    m_handOver.setList(status, index);
    if (status == 0 || status == 1)
        on_list_dialog_hide();
}

void UI_Service::GetListSelectStatus(int& status, int& index)
{
    m_handOver.getList(status, index);
}

// ---- waiting dialog --------------------------------------------------------

void UI_Service::on_waiting_dialog_show(QString parameters, unsigned long type, QString signText)
{
    // Read anew at each show; a missing or non-numeric value gives 0.
    const int timeout = m_pProtectedSettings->value("UIServer/timeoutseconds", 0).toInt();
    const QString safePath = m_pSettings->value("SAFEPATH").toString();
    removeDialog(m_pWaitingDialog);
    m_pWaitingDialog =
        new WaitingDialog(parameters, type, timeout, safePath, signText, m_fScale, nullptr);
    m_pWaitingDialog->show();
}

void UI_Service::on_waiting_dialog_hide()
{
    removeDialog(m_pWaitingDialog);
}

// ---- translations ----------------------------------------------------------

void UI_Service::SetTempLanguageById(unsigned long id)
{
    // Raised for all ids and lowered again for 0, which goes back to the configured or system
    // language. A choice of 1 to 3 outlasts the session, because the refresh at the next
    // begin-session request still finds the flag set. The request service passes on only 0 to 3.
    m_bTempLanguage = true;
    if (id == 0)
        m_bTempLanguage = false;
    else if (id == 1)
        m_TempLanguage = QStringLiteral("zh_CN");
    else if (id == 2)
        m_TempLanguage = QStringLiteral("en");
    else if (id == 3)
        m_TempLanguage = QStringLiteral("zh_TW");
    qDebug() << "SetTempLanguageById " << m_bTempLanguage << "," << m_TempLanguage;
    RefreshTranslations();
}

void UI_Service::RefreshTranslations()
{
    qDebug() << "RefreshTranslations() called";
    const QDir root(QStringLiteral(":/"));
    if (!root.exists())
        return;
    qDebug() << "RefreshTranslations() resources :/ ready";

    const QFileInfoList entries = root.entryInfoList(
        QStringList() << QStringLiteral("*.qm"), QDir::Files | QDir::NoSymLinks);
    qDebug() << "RefreshTranslations: transcount=" << entries.size();
    QSet<QString> available;
    for (const QFileInfo& entry : entries) {
        // The root path is "/", so trans.en.qm becomes ":/trans.en.qm", the same form in which the
        // wanted file is built below; the lookup compares the whole strings.
        const QString name = QStringLiteral(":") + QDir::rootPath() + entry.fileName();
        qDebug() << "RefreshTranslations: transFilename=" << name;
        available.insert(name);
    }

    // Qt reports "C" when no usable locale is set. LANG is then read directly and cut at the dot:
    // "zh_CN.UTF-8" gives "zh_CN".
    QString locale = QLocale::system().name();
    if (locale == QLatin1String("C"))
        locale = QString::fromLocal8Bit(qgetenv("LANG")).section(QLatin1Char('.'), 0, 0);
    qDebug() << "locale =" << locale;

    QString file;
    if (m_bTempLanguage) {
        file = QStringLiteral(":/trans.") + m_TempLanguage + QStringLiteral(".qm");
    } else {
        // Chinese keeps its region, since zh_CN and zh_TW are separate translations; other locales
        // are cut to the language, so "en_US" looks for trans.en.qm.
        if (!locale.contains(QLatin1String("zh")))
            locale = locale.section(QLatin1Char('_'), 0, 0);
        const QString systemFile = QStringLiteral(":/trans.") + locale + QStringLiteral(".qm");
        qDebug() << "RefreshTranslations: system locale=" << systemFile;
        // Takes in changes another process has made to the file, so a new transfile entry works
        // without a restart. The entry wins over the system language.
        m_pSettings->sync();
        file = m_pSettings->value("transfile", systemFile).toString();
    }
    qDebug() << "RefreshTranslations: loadedtransfile=" << file;

    // A file that is not among the resources changes nothing: the translation installed before
    // stays in use.
    if (available.contains(file)) {
        qDebug() << "Install trans" << file;
        // The same translator object is used again, so it leaves the application's list before it
        // loads new content and is then installed afresh.
        QCoreApplication::removeTranslator(&m_Translator);
        if (m_Translator.load(file)) {
            QCoreApplication::installTranslator(&m_Translator);
            m_InstalledTranslation = file;
        }
    }
}
