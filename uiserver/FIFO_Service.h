// The UI server's request service: listens on the server's abstract local
// socket, serves one client connection at a time in the request thread,
// checks each UI request against the codes allowed at that point of the UI
// session, checks that the session's key is still present, turns requests
// into signals for the dialog controller (GUI thread) and answers from the
// controller's hand-over status, which it polls.
//
// Lives in the request thread: CreatePipeAndListen, started by a queued
// call, occupies that thread for as long as the server listens. Only
// StopPipeListening is called from another thread.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <set>

class DialogStatus;
class QSettings;
struct UIPACK;

class FIFO_Service : public QObject
{
    Q_OBJECT

public:
    /**
     * @param controller the dialogs' answer hand-over, called directly from
     *        the request thread; must outlive the service.
     * @param protectedSettings the server's read-only settings (kept, not read here).
     */
    FIFO_Service(DialogStatus* controller, QSettings* protectedSettings, QObject* parent = nullptr);
    ~FIFO_Service() override;

    FIFO_Service(const FIFO_Service&) = delete;
    FIFO_Service& operator=(const FIFO_Service&) = delete;

    /// Whether the listening loop runs (bind and listen passed, not stopped yet).
    bool isListening() const { return m_Listening.load(); }

    /// Seconds the first request of a connection may take to arrive; later
    /// requests may come at any time.
    static constexpr int kFirstRequestSeconds = 5;

    /// The answer buffer, for tests that check what stays in it once an
    /// answer is sent. Read it only while the request thread is not running.
    const unsigned char* answerBufferForTest() const;

public slots:
    /// Listens and serves until StopPipeListening; then asks the application to quit.
    void CreatePipeAndListen();
    /// Ends the listening loop before its next accept (any thread).
    void StopPipeListening();
    /// The socket name: the application name, else the executable's file name.
    QString genPipeName();
    /// Receive time-out in seconds of the sockets CreateSoket makes (0: none).
    void SetTimeout(int timeout);
    /// A new AF_UNIX stream socket into *phSocket.
    bool CreateSoket(int* phSocket);
    /// One write to the client: datalen, -1 (error or short write), -2 (no client).
    int SendBuff(void* pdata, int datalen);
    /// One read from the client: the count (0: closed), -1 (error or time-out), -2 (no client).
    int RecvBuff(void* pdata, int bufsize);
    /// Reads one whole request (header, then its data) into the 10248-byte @p pReqData.
    bool RecvPack(void* pReqData);
    /// Sends result @p resp with @p len bytes of @p data (none when @p data is null).
    bool SendResp(unsigned long resp, void* data, unsigned long len);
    /// Checks and serves one request; false ends the connection.
    bool HandleClientRequest(void* reqPack);

signals:
    void start_pipe_failed();
    void pipe_comm_failed();
    void pipe_accept_failed();
    void startExitTimer();
    void stopExitTimer();
    void show_list_dialog(unsigned long type, QString list);
    /// At the end of every connection: a list its client left unanswered goes.
    void hide_list_dialog();
    void show_message_dialog(QString title, QString text, unsigned long type);
    void show_waiting_dialog(QString parameters, unsigned long type, QString signText);
    void hide_waiting_dialog();
    void show_pin_dialog(unsigned long type);
    void hide_pin_dialog();
    void refreshTranslations();
    void changeLanguageTemp(unsigned long language);

private:
    void serveConnection();
    void endConnection();
    void releaseKey();
    bool keyPresent() const;
    int waitForMessageAnswer();

    bool onBeginSession(const UIPACK& req);
    bool onEndSession();
    bool onPinShow(const UIPACK& req);
    bool onPinGetPin();
    bool onPinRetry(const UIPACK& req);
    bool onPinFinish();
    bool onWaitingShow(const UIPACK& req);
    bool onWaitingFinish();
    bool onListShow(const UIPACK& req);
    bool onListGetSel();
    bool onMessageBox(const UIPACK& req);
    bool onSetLanguage(const UIPACK& req);

    DialogStatus* m_pUIService;
    std::atomic<bool> m_Listening{false};
    int m_nTimeout = 1;
    int m_hListenSocket = -1;
    int m_sock = -1;
    std::set<unsigned long> m_allowedRequests;
    unsigned long m_hToken = 0;
    unsigned long m_hContext = 0;
    QSettings* m_pProtectedSettings;

    // Request and answer buffers, used only by the request thread.
    std::unique_ptr<UIPACK> m_recvPack;
    std::unique_ptr<UIPACK> m_sendPack;
    /// PIN dialog type of the latest PIN show request, kept across sessions
    /// and connections: a retry shows that dialog again.
    unsigned long m_pintype = 0;
    /// List type of the latest list request.
    unsigned long m_listType = 0;
};
