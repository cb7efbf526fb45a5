// A dialog controller without dialogs: records what the request service
// asks of the GUI thread and answers from a script, as a user would, through
// the same status operations the dialogs use.
#pragma once

#include "uiserver/DialogStatus.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

class FIFO_Service;

namespace uitest {

class FakeController : public QObject, public DialogStatus
{
    Q_OBJECT

public:
    /// Next PIN dialog: the user enters this record (u32 length and bytes, twice).
    void enterPin(std::vector<uint8_t> record);
    /// Next PIN dialog: the user cancels.
    void cancelPin();
    /// Next message box or retry question: status 1 (OK, Retry), 0 (Cancel,
    /// closed) or another value. Without a scripted answer a box gets 1.
    void answerMessage(int status);
    /// Next list of type 0: status and index.
    void answerList(int status, int index);

    /// What the service asked for, in order: "pin <type>", "pin-hide",
    /// "message <type> <title>|<text>", "waiting <type> <parameters>|<sign>",
    /// "waiting-hide", "list <type> <text>", "refresh", "language <id>",
    /// "exit-start", "exit-stop", "start-failed".
    std::vector<std::string> events() const;
    /// Events without the idle-timer ones.
    std::vector<std::string> dialogEvents() const;
    size_t count(const std::string& event) const;
    void clearEvents();

    /// Connects every signal of @p service to this object (queued across threads).
    void attach(FIFO_Service* service);

    void SetPINStatus(int status, unsigned char* encpinbuff, unsigned long encpinlen) override;
    int GetPINStatus(unsigned char** encpinbuff, unsigned long* encpinlen) override;
    void SetMsgStatus(int status) override;
    int GetMsgStatus() override;
    void SetListSelectStatus(int status, int index) override;
    void GetListSelectStatus(int& status, int& index) override;

public slots:
    void onPinShow(unsigned long type);
    void onPinHide();
    void onMessageShow(QString title, QString text, unsigned long type);
    void onWaitingShow(QString parameters, unsigned long type, QString sign);
    void onWaitingHide();
    void onListShow(unsigned long type, QString list);

private:
    void record(std::string event);

    struct PinAnswer {
        bool entered = false;
        std::vector<uint8_t> record;
    };

    mutable std::mutex m_lock; // script and events
    std::deque<PinAnswer> m_pins;
    std::deque<int> m_messages;
    std::deque<std::pair<int, int>> m_lists;
    std::vector<std::string> m_events;

    std::mutex m_pinLock;
    int m_pinStatus = -1;
    unsigned char m_pinRecord[8448] = {};
    unsigned long m_pinRecordLen = 0;

    std::mutex m_msgLock;
    int m_msgStatus = -2;

    std::mutex m_listLock;
    int m_listStatus = -1;
    int m_listIndex = 0;
};

} // namespace uitest
