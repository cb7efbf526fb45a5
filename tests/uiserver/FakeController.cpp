/*
 * Plays the user of the UI server's dialogs: it logs the signals of a FIFO_Service as text and
 * answers PIN, message and list dialogs from queues that a test fills. A handler records its
 * event, takes the front answer and stores it with a Set method, from where the matching Get
 * method reads it. Log and queues share m_lock, while each kind of answer has its own lock; no
 * handler holds two locks at once. PIN and list answers must be queued before the dialog is shown,
 * because the handler looks only once.
 */
#include "FakeController.h"

#include "uiserver/FIFO_Service.h"

#include <algorithm>

namespace uitest {

void FakeController::enterPin(std::vector<uint8_t> record)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_pins.push_back({true, std::move(record)});
}

// Queues an answer without a record, which onPinShow turns into status 0 and length 0.
void FakeController::cancelPin()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_pins.push_back({false, {}});
}

void FakeController::answerMessage(int status)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_messages.push_back(status);
}

void FakeController::answerList(int status, int index)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_lists.emplace_back(status, index);
}

std::vector<std::string> FakeController::events() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_events;
}

// Drops the exit timer's events, so that tests can compare the dialog sequence without them. It
// filters a copy; the log keeps them.
std::vector<std::string> FakeController::dialogEvents() const
{
    std::vector<std::string> all = events();
    all.erase(std::remove_if(all.begin(), all.end(),
                             [](const std::string& e) { return e.rfind("exit-", 0) == 0; }),
              all.end());
    return all;
}

// Compares whole entries: "pin" does not count an entry "pin 1".
size_t FakeController::count(const std::string& event) const
{
    const auto all = events();
    return static_cast<size_t>(std::count(all.begin(), all.end(), event));
}

void FakeController::clearEvents()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_events.clear();
}

// Takes m_lock itself, so it must not be called with that lock held; the mutex is not recursive.
void FakeController::record(std::string event)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_events.push_back(std::move(event));
}

// Call it once per service, since a second call would connect every signal again and record each
// event twice.
void FakeController::attach(FIFO_Service* service)
{
    connect(service, &FIFO_Service::show_pin_dialog, this, &FakeController::onPinShow);
    connect(service, &FIFO_Service::hide_pin_dialog, this, &FakeController::onPinHide);
    connect(service, &FIFO_Service::show_message_dialog, this, &FakeController::onMessageShow);
    connect(service, &FIFO_Service::show_waiting_dialog, this, &FakeController::onWaitingShow);
    connect(service, &FIFO_Service::hide_waiting_dialog, this, &FakeController::onWaitingHide);
    connect(service, &FIFO_Service::show_list_dialog, this, &FakeController::onListShow);
    // Passing this as context ends the connection with the controller and, with Qt's automatic
    // connection type, runs the lambda in the controller's thread.
    connect(service, &FIFO_Service::refreshTranslations, this, [this] { record("refresh"); });
    connect(service, &FIFO_Service::changeLanguageTemp, this,
            [this](unsigned long id) { record("language " + std::to_string(id)); });
    connect(service, &FIFO_Service::startExitTimer, this, [this] { record("exit-start"); });
    connect(service, &FIFO_Service::stopExitTimer, this, [this] { record("exit-stop"); });
    connect(service, &FIFO_Service::start_pipe_failed, this, [this] { record("start-failed"); });
}

void FakeController::onPinShow(unsigned long type)
{
    record("pin " + std::to_string(type));
    PinAnswer answer;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The event is already recorded, but the PIN status keeps its earlier value. A PIN queued
        // later serves the next dialog, not this one.
        if (m_pins.empty())
            return; // the user has not answered yet
        answer = std::move(m_pins.front());
        m_pins.pop_front();
    }
    if (answer.entered)
        SetPINStatus(1, answer.record.data(), answer.record.size());
    else
        SetPINStatus(0, nullptr, 0);
}

void FakeController::onPinHide()
{
    record("pin-hide");
}

void FakeController::onMessageShow(QString title, QString text, unsigned long type)
{
    record("message " + std::to_string(type) + " " + title.toStdString() + "|" + text.toStdString());
    // Unlike PIN and list dialogs, a message with no queued answer is answered at once, with 1.
    int answer = 1;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_messages.empty()) {
            answer = m_messages.front();
            m_messages.pop_front();
        }
    }
    SetMsgStatus(answer);
}

// Only recorded: a waiting dialog has no answer to store.
void FakeController::onWaitingShow(QString parameters, unsigned long type, QString sign)
{
    record("waiting " + std::to_string(type) + " " + parameters.toStdString() + "|" +
           sign.toStdString());
}

void FakeController::onWaitingHide()
{
    record("waiting-hide");
}

void FakeController::onListShow(unsigned long type, QString list)
{
    record("list " + std::to_string(type) + " " + list.toStdString());
    // Answered before the queue is looked at, so a queued list answer stays there for a list of
    // another type.
    if (type == 1) {
        SetListSelectStatus(1, -1); // answered without a window
        return;
    }
    std::pair<int, int> answer;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_lists.empty())
            return;
        answer = m_lists.front();
        m_lists.pop_front();
    }
    SetListSelectStatus(answer.first, answer.second);
}

void FakeController::SetPINStatus(int status, unsigned char* encpinbuff, unsigned long encpinlen)
{
    std::lock_guard<std::mutex> guard(m_pinLock);
    // A longer record is cut to the buffer. With length 0 the pointer is not read, so it may be
    // null, and the old octets stay but no longer count.
    encpinlen = std::min<unsigned long>(encpinlen, sizeof m_pinRecord);
    if (encpinlen != 0)
        std::copy(encpinbuff, encpinbuff + encpinlen, m_pinRecord);
    m_pinRecordLen = encpinlen;
    m_pinStatus = status;
}

// Hands out a pointer to the member buffer, not a copy: the caller must not free it, and the next
// SetPINStatus with a record overwrites it.
int FakeController::GetPINStatus(unsigned char** encpinbuff, unsigned long* encpinlen)
{
    std::lock_guard<std::mutex> guard(m_pinLock);
    *encpinbuff = m_pinRecord;
    *encpinlen = m_pinRecordLen;
    return m_pinStatus;
}

void FakeController::SetMsgStatus(int status)
{
    std::lock_guard<std::mutex> guard(m_msgLock);
    m_msgStatus = status;
}

int FakeController::GetMsgStatus()
{
    std::lock_guard<std::mutex> guard(m_msgLock);
    return m_msgStatus;
}

// Sets both values under one lock, so that a reader does not get a new status with an old index.
void FakeController::SetListSelectStatus(int status, int index)
{
    std::lock_guard<std::mutex> guard(m_listLock);
    m_listStatus = status;
    m_listIndex = index;
}

void FakeController::GetListSelectStatus(int& status, int& index)
{
    std::lock_guard<std::mutex> guard(m_listLock);
    status = m_listStatus;
    index = m_listIndex;
}

} // namespace uitest
