// The UI server's dialog controller, the GUI-thread half of the server. It
// starts the server (configuration, the three libraries it binds, the
// request service in its own thread, the idle exit), creates, shows and
// removes the dialogs that the request service asks for, hands the user's
// answers back to the request service and installs the translation of the
// user interface.
//
// The request service calls the status getters and setters directly from
// its own thread (with status -1 only, which touches no dialog); every slot
// and every dialog runs in the GUI thread.
#pragma once

#include "uiserver/DialogStatus.h"
#include "uiserver/HandOver.h"
#include "uiserver/dialogs/ListAnswer.h"
#include "uiserver/dialogs/MessageAnswer.h"
#include "uiserver/dialogs/PINAnswer.h"
#include "uiserver/dialogs/pindialog.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QTranslator>

class CertListDialog;
class ChangePINDialog;
class FIFO_Service;
class MessageDialog;
class QSettings;
class QThread;
class QTimer;
class QWidget;
class VerifyPINDialog;
class WaitingDialog;
struct KQConfig;

/// The installation's configuration record, from AuxLoadVoraxSafeIni; set
/// once by the controller's start-up, never freed.
extern KQConfig* g_KQConfig;

class UI_Service : public QObject,
                   public DialogStatus,
                   public PINAnswer,
                   public MessageAnswer,
                   public ListAnswer
{
    Q_OBJECT

public:
    /**
     * @brief Starts the server. A start-up problem is logged and ends the
     *        program through a queued quit of the application.
     * @param scale logical horizontal DPI / 96, handed to every dialog.
     */
    explicit UI_Service(float scale, QObject* parent = nullptr);
    ~UI_Service() override;

    UI_Service(const UI_Service&) = delete;
    UI_Service& operator=(const UI_Service&) = delete;

    /// Whether start-up went through to the request thread.
    bool isStarted() const { return m_bStarted; }

    /// The translation file installed last, empty while none is (for tests).
    QString installedTranslation() const { return m_InstalledTranslation; }

    /// The keyboard choice of the protected settings, for tests.
    PINDialog::KeyBoardMode keyBoardMode() const { return m_KeyBoardMode; }
    bool keyBoardVisible() const { return m_bKeyBoardVisible; }

    /// Seconds of the idle exit, 0 while none is configured (for tests).
    int idleExitSeconds() const;

    /// The dialogs on screen, for tests; null when there is none.
    VerifyPINDialog* verifyPINDialog() const { return m_pVerifyPINDialog; }
    ChangePINDialog* changePINDialog() const { return m_pChangePINDialog; }
    MessageDialog* messageDialog() const { return m_pMessageDialog; }
    CertListDialog* listDialog() const { return m_pListDialog; }
    WaitingDialog* waitingDialog() const { return m_pWaitingDialog; }

signals:
    void StartPipe();

public slots:
    void on_list_dialog_show(unsigned long type, QString list);
    void on_list_dialog_hide();
    void on_message_dialog_show(QString title, QString text, unsigned long type);
    void on_message_dialog_hide();
    void on_waiting_dialog_show(QString parameters, unsigned long type, QString signText);
    void on_waiting_dialog_hide();
    void on_pin_dialog_show(unsigned long type);
    void on_pin_dialog_hide();
    void on_start_pipe_failed();
    void RefreshTranslations();
    void SetTempLanguageById(unsigned long id);
    int GetPINMinLen() override;
    int GetPINMaxLen() override;
    int GetPINStatus(unsigned char** encpinbuff, unsigned long* encpinlen) override;
    void SetPINStatus(int status, unsigned char* encpinbuff, unsigned long encpinlen) override;
    void SetMsgStatus(int status) override;
    int GetMsgStatus() override;
    void SetListSelectStatus(int status, int index) override;
    void GetListSelectStatus(int& status, int& index) override;

private:
    bool start();
    void stop(const char* reason);

    WaitingDialog* m_pWaitingDialog = nullptr;
    VerifyPINDialog* m_pVerifyPINDialog = nullptr;
    ChangePINDialog* m_pChangePINDialog = nullptr;
    PINDialog::KeyBoardMode m_KeyBoardMode = PINDialog::SimpleKeyBoard;
    bool m_bKeyBoardVisible = true;
    MessageDialog* m_pMessageDialog = nullptr;
    CertListDialog* m_pListDialog = nullptr;
    FIFO_Service* m_pFIFOService = nullptr;
    QThread* m_pFIFOThread = nullptr;
    QSettings* m_pSettings = nullptr;
    QSettings* m_pProtectedSettings = nullptr;
    /// The PIN, message and list hand-over groups with the PIN record buffer.
    uiserver::HandOver m_handOver;
    QTimer* m_pExitTimer = nullptr;
    QTranslator m_Translator;
    bool m_bTempLanguage = false;
    QString m_TempLanguage;
    float m_fScale;

    bool m_bStarted = false;
    bool m_bLibsBound = false;
    QString m_InstalledTranslation;
};
