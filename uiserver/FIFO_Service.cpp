// The request service: the listening loop, the framing of UI messages and
// the request handlers with the state table of a connection.
//
// Choices made here beyond the protocol's letter:
// - A client of another user (SO_PEERCRED, root excepted) is closed
//   unanswered; the first request must arrive within kFirstRequestSeconds,
//   later ones may take any time; a data length above 10240 ends the
//   connection unanswered.
// - A second begin-session request on one connection releases the key
//   connection of the first before it opens its own.
// - The answer buffer is wiped as soon as a PIN record has gone out; no PIN
//   or PIN length is logged.
// - List types other than 0 and 1 reach no dialog; their selection query is
//   answered cancelled.
// - In the long form of a waiting request the parameter text ends at its
//   1024-byte block at the latest.
#include "uiserver/FIFO_Service.h"

#include "clientlibs/uiapi/ui_protocol.h"
#include "common/LocalSocket.h"
#include "common/TextUtf8.h"
#include "common/kqkapi_fun.h"
#include "uiserver/DialogStatus.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QTextCodec>
#include <QThread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

namespace ls = kq::localsocket;

/// Clients beyond the one being served wait here for their turn.
constexpr int kListenBacklog = 5;
constexpr unsigned long kMessagePollMs = 200;
/// Data offset of the sign text in the long form of a waiting request (after
/// the type and the 1024-byte block of the parameter text).
constexpr size_t kSignTextOffset = 1028;
constexpr uint32_t kLongWaitingData = 1025;
/// Message type of the Retry/Cancel question.
constexpr unsigned long kRetryQuestionType = 5;
constexpr uint32_t kDefaultPinRefused = 0xFFFFFFFF;

const std::set<unsigned long> kAfterBegin = {REQ_EndSession, REQ_PIN_Show, REQ_Waiting_Show,
                                             REQ_List_Show, 12, REQ_MessageBox, REQ_SET_LANGUAGE};

uint32_t u32At(const UIPACK& req, size_t offset)
{
    uint32_t value = 0;
    std::memcpy(&value, req.data + offset, sizeof value);
    return value;
}

/// The zero-terminated text at data @p offset, never read beyond @p end nor
/// beyond the request's data (a text that starts there is empty).
QByteArray textBytes(const UIPACK& req, size_t offset, size_t end)
{
    end = std::min<size_t>(end, req.length);
    if (offset >= end)
        return {};
    const char* text = reinterpret_cast<const char*>(req.data) + offset;
    return QByteArray(text, static_cast<int>(strnlen(text, end - offset)));
}

QString signText(const QByteArray& bytes)
{
    if (kq::IsTextUTF8(bytes.constData(), static_cast<unsigned long>(bytes.size())))
        return QString::fromUtf8(bytes);
    if (QTextCodec* gbk = QTextCodec::codecForName("GBK"))
        return gbk->toUnicode(bytes);
    return QString::fromLatin1(bytes);
}

} // namespace

FIFO_Service::FIFO_Service(DialogStatus* controller, QSettings* protectedSettings, QObject* parent)
    : QObject(parent),
      m_pUIService(controller),
      m_pProtectedSettings(protectedSettings),
      m_recvPack(new UIPACK()),
      m_sendPack(new UIPACK())
{
}

FIFO_Service::~FIFO_Service()
{
    explicit_bzero(m_sendPack.get(), sizeof(UIPACK));
    explicit_bzero(m_recvPack.get(), sizeof(UIPACK));
}

const unsigned char* FIFO_Service::answerBufferForTest() const
{
    return reinterpret_cast<const unsigned char*>(m_sendPack.get());
}

QString FIFO_Service::genPipeName()
{
    QString name = QCoreApplication::applicationName();
    if (name.isEmpty()) {
        qDebug() << "QCoreApplication::applicationName() failed";
        name = QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).fileName();
    }
    qDebug() << "genPipeName:" << name;
    return name;
}

void FIFO_Service::SetTimeout(int timeout)
{
    m_nTimeout = timeout;
}

bool FIFO_Service::CreateSoket(int* phSocket)
{
    const int fd = ls::openStream(m_nTimeout);
    if (fd < 0) {
        qDebug() << "error call socket()";
        return false;
    }
    *phSocket = fd;
    return true;
}

int FIFO_Service::SendBuff(void* pdata, int datalen)
{
    if (m_sock < 0) {
        qDebug() << "SendBuff():m_sock failed";
        return -2;
    }
    // MSG_NOSIGNAL: a client that has gone fails the write, never the process.
    const ssize_t sent = ls::sendSome(m_sock, pdata, static_cast<size_t>(datalen));
    return sent == datalen ? datalen : -1;
}

int FIFO_Service::RecvBuff(void* pdata, int bufsize)
{
    if (m_sock < 0) {
        qDebug() << "RecvBuff():m_sock failed";
        return -2;
    }
    const ssize_t got = ls::receiveSome(m_sock, pdata, static_cast<size_t>(bufsize));
    return got < 0 ? -1 : static_cast<int>(got);
}

bool FIFO_Service::RecvPack(void* pReqData)
{
    auto* buffer = static_cast<unsigned char*>(pReqData);
    // The header first, however the client splits it, then exactly its data:
    // nothing of a following request is taken.
    size_t got = 0;
    while (got < UI_HEADER_SIZE) {
        const int n = RecvBuff(buffer + got, static_cast<int>(UI_HEADER_SIZE - got));
        if (n < 1)
            return false;
        got += static_cast<size_t>(n);
    }
    uint32_t length = 0;
    std::memcpy(&length, buffer + 4, sizeof length);
    if (length > UI_MAX_DATA) {
        qDebug() << "RecvPack(): data length" << length << "beyond" << UI_MAX_DATA;
        return false;
    }
    const size_t total = UI_HEADER_SIZE + length;
    while (got < total) {
        const int n = RecvBuff(buffer + got, static_cast<int>(total - got));
        if (n < 1)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool FIFO_Service::SendResp(unsigned long resp, void* data, unsigned long len)
{
    if (data == nullptr)
        len = 0;
    if (len > UI_MAX_DATA)
        return false;
    m_sendPack->code = static_cast<uint32_t>(resp);
    m_sendPack->length = static_cast<uint32_t>(len);
    if (len != 0)
        std::memcpy(m_sendPack->data, data, len);
    return SendBuff(m_sendPack.get(), static_cast<int>(UI_HEADER_SIZE + len)) > 0;
}

void FIFO_Service::StopPipeListening()
{
    qDebug() << "StopPipeListening";
    m_Listening.store(false);
}

void FIFO_Service::CreatePipeAndListen()
{
    emit startExitTimer();

    if (!CreateSoket(&m_hListenSocket)) {
        emit start_pipe_failed();
        return;
    }
    const QByteArray name = genPipeName().toLocal8Bit();
    ls::Address address;
    if (!ls::abstractAddress(name.constData(), static_cast<size_t>(name.size()), address))
        qDebug() << "makeAddr() failed";
    const ls::ListenResult listened = ls::bindAndListen(m_hListenSocket, address, kListenBacklog);
    if (listened != ls::ListenResult::Listening) {
        qDebug() << (listened == ls::ListenResult::BindFailed ? "bind() failed" : "listen() failed");
        ::close(m_hListenSocket);
        m_hListenSocket = -1;
        emit start_pipe_failed();
        return;
    }

    m_Listening.store(true);
    while (m_Listening.load()) {
        m_hContext = 0;
        m_hToken = 0;
        m_allowedRequests = {REQ_BeginSession};

        sockaddr_un clientAddr{};
        socklen_t clientLen = sizeof clientAddr;
        m_sock = ::accept4(m_hListenSocket, reinterpret_cast<sockaddr*>(&clientAddr), &clientLen,
                           SOCK_CLOEXEC);
        if (m_sock < 0) {
            // The listening socket's 1-second receive time-out, a signal, or a
            // client that left before it was taken.
            emit pipe_accept_failed();
            qDebug() << "pipe_accept_failed, m_Listening=" << m_Listening.load();
            continue;
        }
        const size_t pathLen = clientLen > offsetof(sockaddr_un, sun_path)
                                   ? clientLen - offsetof(sockaddr_un, sun_path)
                                   : 0;
        const QByteArray peerName = pathLen > 1 && clientAddr.sun_path[0] == '\0'
                                        ? QByteArray(clientAddr.sun_path + 1, static_cast<int>(pathLen - 1))
                                        : QByteArray(clientAddr.sun_path, static_cast<int>(strnlen(clientAddr.sun_path, pathLen)));
        qDebug() << "accepted: client_addr=" << peerName << ", client_len=" << clientLen;

        // Only this user (or root) may ask for the dialogs: another user's
        // process is closed without an answer.
        ucred peer{};
        if (!ls::peerCredentials(m_sock, peer) || (peer.uid != ::geteuid() && peer.uid != 0)) {
            qDebug() << "refused client: uid=" << peer.uid << ", pid=" << peer.pid;
            ::close(m_sock);
            m_sock = -1;
            continue;
        }

        serveConnection();
        endConnection();
    }

    if (m_hListenSocket >= 0) {
        ::close(m_hListenSocket);
        qDebug() << "m_hListenSocket:" << m_hListenSocket << " closed";
    }
    m_hListenSocket = -1;
    qDebug() << "Pipe Listening Exited, Exit Application";
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, "quit", Qt::QueuedConnection);
}

void FIFO_Service::serveConnection()
{
    // The first request must come soon; later ones may take as long as the
    // client's work between its dialogs.
    ls::setReceiveTimeout(m_sock, kFirstRequestSeconds);
    bool first = true;
    for (;;) {
        std::memset(m_recvPack.get(), 0, sizeof(UIPACK));
        if (!RecvPack(m_recvPack.get())) {
            qDebug() << "RecvPack() failed";
            emit pipe_comm_failed();
            return;
        }
        if (first) {
            ls::setReceiveTimeout(m_sock, 0);
            first = false;
        }
        if (m_hToken != 0 && !keyPresent()) {
            qDebug() << "UI_TOKEN_NOT_PRESENT";
            SendResp(UI_TOKEN_NOT_PRESENT, nullptr, 0);
            return;
        }
        if (!HandleClientRequest(m_recvPack.get())) {
            qDebug() << "HandleClientRequest() failed";
            emit pipe_comm_failed();
            return;
        }
    }
}

void FIFO_Service::endConnection()
{
    releaseKey();
    // The last PIN record leaves the controller's buffer with its connection.
    m_pUIService->SetPINStatus(-1, nullptr, 0);
    qDebug() << "reset UI Dialogs: emit hide_pin_dialog()";
    emit hide_pin_dialog();
    emit hide_waiting_dialog();
    emit hide_list_dialog();
    qDebug() << "Service will auto exit after keepaliveseconds...";
    emit startExitTimer();
    if (m_sock >= 0) {
        ::close(m_sock);
        qDebug() << "Clean env, handle :" << m_sock << " closed";
    }
    m_sock = -1;
}

void FIFO_Service::releaseKey()
{
    if (m_hToken != 0) {
        if (KQK_Disconnect != nullptr)
            KQK_Disconnect(m_hToken);
        m_hToken = 0;
    }
    if (m_hContext != 0) {
        if (KQK_ReleaseContext != nullptr)
            KQK_ReleaseContext(m_hContext);
        m_hContext = 0;
    }
}

bool FIFO_Service::keyPresent() const
{
    return KQK_IsDevPresent != nullptr && KQK_IsDevPresent(m_hToken) == 0;
}

int FIFO_Service::waitForMessageAnswer()
{
    int status;
    while ((status = m_pUIService->GetMsgStatus()) == -1) {
        qDebug() << "GetMsgStatus:" << status;
        QThread::msleep(kMessagePollMs);
    }
    return status;
}

bool FIFO_Service::HandleClientRequest(void* reqPack)
{
    const UIPACK& req = *static_cast<const UIPACK*>(reqPack);
    const unsigned long code = req.code;
    if (m_allowedRequests.count(code) == 0) {
        qDebug() << "StateMachine Err, operation " << code;
        SendResp(UI_STATE_ERROR, nullptr, 0);
        return false;
    }
    switch (code) {
    case REQ_BeginSession:
        return onBeginSession(req);
    case REQ_EndSession:
        return onEndSession();
    case REQ_PIN_Show:
        return onPinShow(req);
    case REQ_PIN_GetPIN:
        return onPinGetPin();
    case REQ_PIN_Retry:
        return onPinRetry(req);
    case REQ_PIN_Finish:
        return onPinFinish();
    case REQ_Waiting_Show:
        return onWaitingShow(req);
    case REQ_Waiting_Finish:
        return onWaitingFinish();
    case REQ_List_Show:
        return onListShow(req);
    case REQ_List_GetSel:
        return onListGetSel();
    case REQ_MessageBox:
        return onMessageBox(req);
    case REQ_SET_LANGUAGE:
        return onSetLanguage(req);
    default:
        // 8 and 12 are allowed at some points but name no request.
        qDebug() << "HandleClientRequest: unknown operation=" << code;
        return false;
    }
}

bool FIFO_Service::onBeginSession(const UIPACK& req)
{
    qDebug() << "REQ_BeginSession";
    emit refreshTranslations();
    const uint32_t keyId = u32At(req, 2); // after the u16 flag, which is not used
    // A new session on the same connection starts from a fresh key connection.
    releaseKey();
    if (KQK_EstablishContext != nullptr && KQK_EstablishContext(&m_hContext) == 0) {
        unsigned long token = 0;
        if (KQK_Connect != nullptr && KQK_Connect(m_hContext, keyId, &token, 0) == 0)
            m_hToken = token;
        else
            m_hToken = 0; // no key: the session goes on without presence checks
    }
    SendResp(UI_SUCCESS, nullptr, 0);
    qDebug() << "Service busy, stop check keepaliveseconds...";
    emit stopExitTimer();
    m_allowedRequests = kAfterBegin;
    return true;
}

bool FIFO_Service::onEndSession()
{
    qDebug() << "REQ_EndSession";
    SendResp(UI_SUCCESS, nullptr, 0);
    qDebug() << "Service will auto exit after keepaliveseconds...";
    emit startExitTimer();
    m_allowedRequests = {REQ_BeginSession};
    return true;
}

bool FIFO_Service::onPinShow(const UIPACK& req)
{
    qDebug() << "REQ_PIN_Show:";
    m_pintype = u32At(req, 0);
    m_pUIService->SetPINStatus(-1, nullptr, 0);
    qDebug() << "REQ_PIN_Show: emit show_pin_dialog(" << m_pintype << ")";
    emit show_pin_dialog(m_pintype);
    SendResp(UI_SUCCESS, nullptr, 0);
    m_allowedRequests = {REQ_PIN_GetPIN, REQ_Waiting_Show};
    return true;
}

bool FIFO_Service::onPinGetPin()
{
    qDebug() << "REQ_PIN_GetPIN ";
    unsigned char* record = nullptr;
    unsigned long recordLen = 0;
    const int status = m_pUIService->GetPINStatus(&record, &recordLen);
    if (status == 0) {
        SendResp(UI_CANCEL, nullptr, 0);
    } else if (status == 1 && recordLen > UI_MAX_PIN_RECORD) {
        // Never from a dialog (the controller's buffer holds no more): no
        // PIN at all is safer than a cut one.
        qDebug() << "REQ_PIN_GetPIN: PIN record too long, return UI_CANCEL";
        SendResp(UI_CANCEL, nullptr, 0);
    } else if (status == 1) {
        SendResp(UI_SUCCESS, record, recordLen);
        // The PINs leave the answer buffer as soon as they are sent.
        explicit_bzero(m_sendPack.get(), UI_HEADER_SIZE + recordLen);
    } else {
        SendResp(UI_NOT_READY, nullptr, 0);
    }
    m_allowedRequests = {REQ_EndSession, REQ_PIN_GetPIN, REQ_PIN_Retry, REQ_PIN_Finish,
                         REQ_Waiting_Show};
    return true;
}

bool FIFO_Service::onPinRetry(const UIPACK& req)
{
    qDebug() << "REQ_PIN_Retry";
    const uint32_t tries = u32At(req, 0);
    m_pUIService->SetMsgStatus(-1);
    const QString title = tr("USBKey password error");
    const QString text = tries == kDefaultPinRefused
                             ? tr("Default PIN Is Forbidden")
                             : tr("There are %1 times remaining").arg(tries);
    emit show_message_dialog(title, text, kRetryQuestionType);
    const int status = waitForMessageAnswer();
    if (status == 0) {
        SendResp(UI_CANCEL, nullptr, 0);
        m_allowedRequests = {REQ_EndSession};
    } else if (status == 1) {
        SendResp(UI_SUCCESS, nullptr, 0);
        m_allowedRequests = {REQ_PIN_GetPIN};
        m_pUIService->SetPINStatus(-1, nullptr, 0);
        qDebug() << "REQ_PIN_Retry Accepted: emit show_pin_dialog(" << m_pintype << ")";
        emit show_pin_dialog(m_pintype);
    } else {
        SendResp(UI_NOT_READY, nullptr, 0);
        m_allowedRequests = {REQ_PIN_Retry};
    }
    return true;
}

bool FIFO_Service::onPinFinish()
{
    qDebug() << "REQ_PIN_Finish";
    qDebug() << "REQ_PIN_Finish: emit hide_pin_dialog()";
    emit hide_pin_dialog(); // the outcome is not used
    SendResp(UI_SUCCESS, nullptr, 0);
    m_allowedRequests = {REQ_EndSession};
    return true;
}

bool FIFO_Service::onWaitingShow(const UIPACK& req)
{
    qDebug() << "REQ_Waiting_Show";
    const uint32_t type = u32At(req, 0);
    QString parameters;
    QString sign;
    if (req.length >= kLongWaitingData) {
        // Long form: the parameter text in its 1024-byte block, then the sign text.
        parameters = QString::fromUtf8(textBytes(req, 4, kSignTextOffset));
        sign = signText(textBytes(req, kSignTextOffset, req.length));
    } else {
        parameters = QString::fromUtf8(textBytes(req, 4, req.length));
    }
    qDebug() << parameters;
    if (!sign.isEmpty())
        qDebug() << sign;
    emit show_waiting_dialog(parameters, type, sign);
    SendResp(UI_SUCCESS, nullptr, 0);
    m_allowedRequests = {8, REQ_Waiting_Finish};
    return true;
}

bool FIFO_Service::onWaitingFinish()
{
    qDebug() << "REQ_Waiting_Finish";
    emit hide_waiting_dialog();
    SendResp(UI_SUCCESS, nullptr, 0);
    m_allowedRequests = {REQ_EndSession, REQ_PIN_Retry, REQ_PIN_Finish};
    return true;
}

bool FIFO_Service::onListShow(const UIPACK& req)
{
    qDebug() << "REQ_List_Show";
    m_listType = u32At(req, 0);
    const QString list = QString::fromUtf8(textBytes(req, 4, req.length));
    m_pUIService->SetListSelectStatus(-1, 0);
    // Types 0 (a list to choose from) and 1 (answered at once) reach the
    // controller; any other type is answered cancelled at the selection query.
    if (m_listType == 0 || m_listType == 1)
        emit show_list_dialog(m_listType, list);
    SendResp(UI_SUCCESS, nullptr, 0);
    m_allowedRequests = {REQ_List_GetSel};
    return true;
}

bool FIFO_Service::onListGetSel()
{
    qDebug() << "REQ_List_GetSel";
    int status = -1;
    int index = 0;
    if (m_listType == 0 || m_listType == 1)
        m_pUIService->GetListSelectStatus(status, index);
    else
        status = 0;
    if (status == 0) {
        SendResp(UI_CANCEL, nullptr, 0);
    } else if (status == 1) {
        uint32_t chosen = static_cast<uint32_t>(index);
        SendResp(UI_SUCCESS, &chosen, sizeof chosen);
    } else {
        SendResp(UI_NOT_READY, nullptr, 0);
    }
    m_allowedRequests = {REQ_EndSession, REQ_List_GetSel};
    return true;
}

bool FIFO_Service::onMessageBox(const UIPACK& req)
{
    qDebug() << "REQ_MessageBox";
    const uint32_t type = u32At(req, 0);
    const QByteArray title = textBytes(req, 4, req.length);
    const QByteArray text = textBytes(req, 4 + static_cast<size_t>(title.size()) + 1, req.length);
    m_pUIService->SetMsgStatus(-1);
    emit show_message_dialog(QString::fromUtf8(title), QString::fromUtf8(text), type);
    const int status = waitForMessageAnswer();
    SendResp(status == 0 || status == 1 ? UI_SUCCESS : UI_NOT_READY, nullptr, 0);
    m_allowedRequests = {REQ_EndSession, REQ_MessageBox};
    return true;
}

bool FIFO_Service::onSetLanguage(const UIPACK& req)
{
    qDebug() << "REQ_SET_LANGUAGE";
    if (req.length != 4)
        qDebug() << "data len error: except " << 4 << ", receive " << req.length;
    const uint32_t language = u32At(req, 0);
    if (language <= 3) {
        emit changeLanguageTemp(language);
        SendResp(UI_SUCCESS, nullptr, 0);
    } else {
        qDebug() << "_dwLanguage=" << language << ", return UI_CANCEL";
        SendResp(UI_CANCEL, nullptr, 0);
    }
    m_allowedRequests = {REQ_EndSession};
    return true;
}
