// The controller with the real request service and the real dialogs: a
// client on the socket asks, the user answers in the dialog, the client gets
// the answer.
#include "ControllerFixture.h"

#include "clientlibs/uiapi/ui_protocol.h"
#include "uiserver/HandOver.h"
#include "uiserver/dialogs/certlistdialog.h"
#include "uiserver/dialogs/changepindialog.h"
#include "uiserver/dialogs/messagedialog.h"
#include "uiserver/dialogs/verifypindialog.h"
#include "uiserver/dialogs/waitingdialog.h"

#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <algorithm>

namespace ctltest {
namespace {

constexpr uint32_t kSuccess = UI_SUCCESS;
constexpr uint32_t kCancel = UI_CANCEL;

// Searches the whole subtree; both the object name and the type must match. A miss is a non-fatal
// failure that names the child, and the result is null.
template <typename T>
T* child(QWidget* parent, const char* name)
{
    T* found = parent->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << "no " << name;
    return found;
}

/// Types @p text into @p widget: ASCII as key clicks, the rest as an input
/// method commits it (QTest has no key for it).
void typeText(QWidget* widget, const QString& text)
{
    // Goes by UTF-16 units, so the text must stay within the Basic Multilingual Plane; a surrogate
    // pair would be committed as two halves.
    for (QChar ch : text) {
        if (ch.unicode() < 0x80) {
            QTest::keyClick(widget, ch.toLatin1());
        } else {
            QInputMethodEvent commit;
            commit.setCommitString(QString(ch));
            QApplication::sendEvent(widget, &commit);
        }
    }
}

// The answer of a verify dialog: byte length, PIN bytes, and a zero length for the absent second
// PIN. "123456" gives 06 00 00 00, the six digits and 00 00 00 00, 14 bytes in all.
Bytes verifyRecord(const std::string& pin)
{
    return cat({u32(static_cast<uint32_t>(pin.size())), Bytes(pin.begin(), pin.end()), u32(0)});
}

Bytes messageData(uint32_t type, const std::string& title, const std::string& text)
{
    return cat({u32(type), text0(title), text0(text)});
}

// Starts each case with a running controller on a working conf. The helpers wait for a dialog to
// become visible, because a request only queues it for the GUI thread.
class DialogTest : public ControllerTest
{
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        // An ASSERT that fails in the base SetUp() returns from that function only, so it has to
        // be checked here before going on.
        if (HasFatalFailure())
            return;
        // Written before start(), so that the conf is in place when the controller is constructed.
        m_tree.writeWorkingConf();
        ASSERT_TRUE(start());
    }

    /// The verify dialog once it is on screen.
    VerifyPINDialog* shownVerifyDialog()
    {
        pumpUntil([this] {
            VerifyPINDialog* d = m_service->verifyPINDialog();
            return d != nullptr && d->isVisible();
        });
        // Asked again because pumpUntil() may have given up, and its result is not used. Callers
        // get null, with the failure already recorded, if no dialog is up.
        VerifyPINDialog* d = m_service->verifyPINDialog();
        EXPECT_TRUE(d != nullptr && d->isVisible()) << "no verify dialog on screen";
        return d != nullptr && d->isVisible() ? d : nullptr;
    }

    // Works like shownVerifyDialog(). The client's request has to be running in another thread,
    // since a message box holds its request until it is answered.
    MessageDialog* shownMessageDialog()
    {
        pumpUntil([this] {
            MessageDialog* d = m_service->messageDialog();
            return d != nullptr && d->isVisible();
        });
        MessageDialog* d = m_service->messageDialog();
        EXPECT_TRUE(d != nullptr && d->isVisible()) << "no message dialog on screen";
        return d != nullptr && d->isVisible() ? d : nullptr;
    }

    /// Types @p pin into the verify dialog on screen and presses OK, while
    /// the client polls for the PIN; the client's answer.
    Client::Answer enterPIN(Client& client, const QString& pin)
    {
        Client::Answer answer;
        ClientThread polling([&] { answer = client.poll(REQ_PIN_GetPIN); });
        // Without a dialog nothing is typed, and the client's poll ends by its own time limit.
        if (VerifyPINDialog* d = shownVerifyDialog()) {
            typeText(child<QLineEdit>(d, "lineEdit_oldPin"), pin);
            QTest::mouseClick(child<QPushButton>(d, "pushButton_OK"), Qt::LeftButton);
        }
        // Joins the client thread, so the answer is complete before it is read.
        EXPECT_TRUE(polling.finish());
        return answer;
    }

    /// The controller's PIN status, with the whole buffer it hands out.
    int pinStatus(unsigned long& length, bool& bufferZero)
    {
        // The zero check covers the whole PIN buffer, not just the reported length, so leftovers
        // behind a shorter record count. A null buffer counts as not zero. In these cases the
        // status is 1 with a PIN entered, 0 after a cancel and -1 with no answer held.
        unsigned char* buffer = nullptr;
        const int status = m_service->GetPINStatus(&buffer, &length);
        bufferZero = buffer != nullptr
            && std::all_of(buffer, buffer + uiserver::HandOver::kPINBufferSize,
                           [](unsigned char b) { return b == 0; });
        return status;
    }
};

// Follows one PIN from the keyboard to the client and on to the wiping of the controller's buffer.
// Ending the session does not clear the record; ending the connection does.
TEST_F(DialogTest, ThePINTypedIsTheClientsRecordAndLeavesWithTheConnection)
{
    auto client = session();
    // Show is answered without waiting for the user, so the main thread may block in it. Polling
    // for the PIN needs the GUI thread to handle the dialog, hence the client thread below.
    ASSERT_EQ(client->request(REQ_PIN_Show, u32(0)).code, kSuccess);

    Client::Answer answer;
    // The controller owns the dialog and deletes it. The QPointer turns null then, which lets the
    // test wait for the deletion without touching a dead object.
    QPointer<VerifyPINDialog> dialog;
    {
        ClientThread polling([&] { answer = client->poll(REQ_PIN_GetPIN); });
        dialog = shownVerifyDialog();
        ASSERT_TRUE(dialog);
        auto* field = child<QLineEdit>(dialog, "lineEdit_oldPin");
        auto* ok = child<QPushButton>(dialog, "pushButton_OK");
        // The limits of VoraxSafe.ini: 6 to 8 characters.
        EXPECT_EQ(field->maxLength(), 8);
        // Five characters but nine UTF-8 bytes (3 + 3 + 1 + 1 + 1). A minimum of 6 counted in
        // bytes would enable OK here, so the disabled button shows that characters are counted.
        typeText(field, QString::fromUtf8("密码a1b"));
        EXPECT_FALSE(ok->isEnabled()) << "five characters";
        QTest::mouseClick(ok, Qt::LeftButton);
        // The condition never holds, so this pumps for a full second and gives a wrong answer time
        // to reach the client.
        pumpUntil([] { return false; }, 1);
        EXPECT_FALSE(polling.done()) << "answered below the minimum length";
        typeText(field, QStringLiteral("2"));
        EXPECT_TRUE(ok->isEnabled());
        QTest::mouseClick(ok, Qt::LeftButton);
        EXPECT_TRUE(polling.finish());
    }
    EXPECT_EQ(answer.code, kSuccess);
    // Six characters, ten UTF-8 bytes, and no second PIN.
    EXPECT_EQ(answer.data, (Bytes{10, 0, 0, 0, 0xe5, 0xaf, 0x86, 0xe7, 0xa0, 0x81, 'a', '1', 'b', '2', 0, 0, 0, 0}));
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(dialog->isVisible()) << "hidden after OK";
    EXPECT_TRUE(child<QLineEdit>(dialog, "lineEdit_oldPin")->text().isEmpty());

    EXPECT_EQ(client->request(REQ_PIN_Finish, u32(0)).code, kSuccess);
    EXPECT_EQ(client->request(REQ_EndSession).code, kSuccess);
    unsigned long length = 0;
    bool zero = false;
    EXPECT_EQ(pinStatus(length, zero), 1) << "kept until the connection ends";
    // Destroying the client closes its connection. The server notices this in its own thread, so
    // the effects below have to be waited for.
    client.reset();

    EXPECT_TRUE(pumpUntil([&] { return pinStatus(length, zero) == -1; }));
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(zero) << "the PIN record is still in the controller's buffer";
    EXPECT_TRUE(pumpUntil([&] { return dialog.isNull(); })) << "the dialog outlived its connection";
}

// Three ways to refuse a PIN must look the same to the client: a cancel code without data, the
// dialog deleted and status 0 in the controller.
TEST_F(DialogTest, CancelCloseButtonAndWindowCloseAnswerCancelled)
{
    struct Case {
        const char* what;
        std::function<void(VerifyPINDialog*)> act;
    };
    const Case cases[] = {
        {"Cancel", [](VerifyPINDialog* d) { QTest::mouseClick(child<QPushButton>(d, "pushButton_Cancel"), Qt::LeftButton); }},
        {"close button", [](VerifyPINDialog* d) { QTest::mouseClick(child<QToolButton>(d, "toolButton"), Qt::LeftButton); }},
        {"window closed", [](VerifyPINDialog* d) { d->close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Lives for one round only, so its connection is closed before the next case connects.
        auto client = session();
        ASSERT_EQ(client->request(REQ_PIN_Show, u32(0)).code, kSuccess);
        Client::Answer answer;
        QPointer<VerifyPINDialog> dialog;
        {
            ClientThread polling([&] { answer = client->poll(REQ_PIN_GetPIN); });
            dialog = shownVerifyDialog();
            ASSERT_TRUE(dialog);
            // A complete PIN is in the field before the dialog is dismissed, so the empty answer
            // shows that typed text is not passed on.
            typeText(child<QLineEdit>(dialog, "lineEdit_oldPin"), QStringLiteral("123456"));
            c.act(dialog);
            EXPECT_TRUE(polling.finish());
        }
        EXPECT_EQ(answer.code, kCancel);
        EXPECT_TRUE(answer.data.empty());
        EXPECT_TRUE(pumpUntil([&] { return dialog.isNull(); })) << "the dialog was not removed";
        EXPECT_EQ(m_service->verifyPINDialog(), nullptr);
        // Starts at 1 so that the 0 expected below must have been written by the controller.
        unsigned long length = 1;
        bool zero = false;
        EXPECT_EQ(pinStatus(length, zero), 0);
        EXPECT_EQ(length, 0u);
    }
}

// A wrong PIN leads to a retry question. Retry brings the PIN dialog back without another Show
// request; Cancel returns the cancel code and leaves the session usable, as the final EndSession
// shows.
TEST_F(DialogTest, RetryShowsTheLastPINDialogAgainAndCancelEndsIt)
{
    auto client = session();
    // An SO PIN (type 1).
    ASSERT_EQ(client->request(REQ_PIN_Show, u32(1)).code, kSuccess);
    const Client::Answer firstPIN = enterPIN(*client, QStringLiteral("123456"));
    EXPECT_EQ(firstPIN.code, kSuccess);
    EXPECT_EQ(firstPIN.data, verifyRecord("123456"));
    // The answered dialog is hidden but still exists. It is kept in view here to check that the
    // retry deletes it.
    QPointer<VerifyPINDialog> first = m_service->verifyPINDialog();

    // Wrong PIN: three tries left, and the user retries.
    Client::Answer retry;
    {
        // Retry is answered only when the user has chosen a button, so the request runs beside the
        // GUI thread.
        ClientThread asking([&] { retry = client->request(REQ_PIN_Retry, u32(3)); });
        MessageDialog* question = shownMessageDialog();
        ASSERT_NE(question, nullptr);
        EXPECT_TRUE(child<QPushButton>(question, "pushButton_Retry")->isVisible());
        EXPECT_TRUE(child<QPushButton>(question, "pushButton_Cancel")->isVisible());
        EXPECT_FALSE(child<QPushButton>(question, "pushButton_OK")->isVisible());
        // The number of tries sent with the request has to appear in the text.
        EXPECT_TRUE(child<QLabel>(question, "label_message")->text().contains(QLatin1Char('3')));
        QTest::mouseClick(child<QPushButton>(question, "pushButton_Retry"), Qt::LeftButton);
        EXPECT_TRUE(asking.finish());
    }
    EXPECT_EQ(retry.code, kSuccess);

    // The same kind of dialog again, the first one gone.
    {
        Client::Answer second;
        ClientThread polling([&] { second = client->poll(REQ_PIN_GetPIN); });
        VerifyPINDialog* again = shownVerifyDialog();
        ASSERT_NE(again, nullptr);
        // The title shows that the retry remembers the PIN type 1 of the first request. The
        // expected text goes through translate(), so the check holds with or without a loaded
        // translation.
        EXPECT_EQ(child<QLabel>(again, "label_title")->text(),
                  QCoreApplication::translate("VerifyPINDialog", "Verify USBKey so password"));
        EXPECT_TRUE(pumpUntil([&] { return first.isNull(); })) << "the first dialog was not deleted";
        typeText(child<QLineEdit>(again, "lineEdit_oldPin"), QStringLiteral("654321"));
        QTest::mouseClick(child<QPushButton>(again, "pushButton_OK"), Qt::LeftButton);
        EXPECT_TRUE(polling.finish());
        EXPECT_EQ(second.code, kSuccess);
        EXPECT_EQ(second.data, verifyRecord("654321"));
    }

    // Default PIN refused: the user gives up.
    {
        // This value stands in place of a number of tries. The box must still show a text, and
        // here the user declines.
        ClientThread asking([&] { retry = client->request(REQ_PIN_Retry, u32(0xFFFFFFFF)); });
        MessageDialog* question = shownMessageDialog();
        ASSERT_NE(question, nullptr);
        EXPECT_FALSE(child<QLabel>(question, "label_message")->text().isEmpty());
        QTest::mouseClick(child<QPushButton>(question, "pushButton_Cancel"), Qt::LeftButton);
        EXPECT_TRUE(asking.finish());
    }
    EXPECT_EQ(retry.code, kCancel);
    EXPECT_EQ(client->request(REQ_EndSession).code, kSuccess);
}

// Goes through each message type and each way to leave its box. Types with one button have three
// ways, those with two have four: 3 + 3 + 4 + 4 + 4 = 18 boxes.
TEST_F(DialogTest, AMessageBoxShowsTheButtonsOfItsTypeAndEveryWayOutAnswers)
{
    struct Row {
        uint32_t type;
        bool retry, ok, cancel;
    };
    // Type 5 offers Retry and Cancel in place of OK, and 0xFFFFFFFF gives the same buttons as type
    // 6.
    const Row rows[] = {
        {0, false, true, false},
        {3, false, true, false},
        {5, true, false, true},
        {6, false, true, true},
        {0xFFFFFFFF, false, true, true},
    };
    struct Way {
        const char* what;
        std::function<void(MessageDialog*)> act;
        int status;
    };
    auto click = [](const char* name) {
        // QAbstractButton is the common base of QPushButton and QToolButton, so one helper also
        // serves the close button. The name is captured by value because the lambda outlives this
        // call.
        return [name](MessageDialog* d) { QTest::mouseClick(child<QAbstractButton>(d, name), Qt::LeftButton); };
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        std::vector<Way> ways;
        if (row.retry)
            ways.push_back({"Retry", click("pushButton_Retry"), 1});
        if (row.ok)
            ways.push_back({"OK", click("pushButton_OK"), 1});
        if (row.cancel)
            ways.push_back({"Cancel", click("pushButton_Cancel"), 0});
        // Closing counts as 0 for each type, even where the box has no Cancel button.
        ways.push_back({"close button", click("toolButton"), 0});
        ways.push_back({"window closed", [](MessageDialog* d) { d->close(); }, 0});

        // One session serves all the boxes of a row, which also shows that an answered box does
        // not block the next.
        auto client = session();
        for (const Way& way : ways) {
            SCOPED_TRACE(way.what);
            Client::Answer answer;
            QPointer<MessageDialog> dialog;
            {
                ClientThread asking([&] {
                    answer = client->request(REQ_MessageBox, messageData(row.type, "Title", "The text"));
                });
                dialog = shownMessageDialog();
                ASSERT_TRUE(dialog);
                EXPECT_EQ(child<QLabel>(dialog, "label_message")->text(), QStringLiteral("The text"));
                EXPECT_EQ(child<QPushButton>(dialog, "pushButton_Retry")->isVisible(), row.retry);
                EXPECT_EQ(child<QPushButton>(dialog, "pushButton_OK")->isVisible(), row.ok);
                EXPECT_EQ(child<QPushButton>(dialog, "pushButton_Cancel")->isVisible(), row.cancel);
                EXPECT_TRUE(child<QToolButton>(dialog, "toolButton")->isVisible());
                way.act(dialog);
                EXPECT_TRUE(asking.finish());
            }
            // The request succeeds whichever way the box is left; the user's choice is in
            // GetMsgStatus(), 1 for Retry or OK and 0 otherwise.
            EXPECT_EQ(answer.code, kSuccess);
            EXPECT_EQ(m_service->GetMsgStatus(), way.status);
            EXPECT_EQ(m_service->messageDialog(), nullptr);
            EXPECT_TRUE(pumpUntil([&] { return dialog.isNull(); })) << "the dialog was not deleted";
        }
    }
}

// A new PIN request within the same connection must remove the old dialog and wipe its PIN before
// the user has answered the new one.
TEST_F(DialogTest, ASecondPINRequestReplacesTheFirstDialog)
{
    auto client = session();
    ASSERT_EQ(client->request(REQ_PIN_Show, u32(0)).code, kSuccess);
    const Client::Answer pin = enterPIN(*client, QStringLiteral("a1b2c3d4"));
    ASSERT_EQ(pin.code, kSuccess);
    QPointer<VerifyPINDialog> first = m_service->verifyPINDialog();
    ASSERT_TRUE(first);
    unsigned long length = 0;
    bool zero = true;
    EXPECT_EQ(pinStatus(length, zero), 1);
    // 4 bytes of length, 8 of PIN and 4 of the empty second length.
    EXPECT_EQ(length, 16u);

    // The next question of the same session: the first dialog is hidden
    // before the second is shown, and deleted.
    bool firstGoneAtShow = false;
    // As a filter on the application it sees the events of the GUI thread's objects. When another
    // verify dialog gets its Show event, it notes whether the first is gone or hidden at that
    // moment; a check after the wait could not tell the order.
    struct ShowWatch : QObject {
        QPointer<VerifyPINDialog>* first;
        bool* goneAtShow;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() == QEvent::Show && qobject_cast<VerifyPINDialog*>(watched) != nullptr
                && watched != first->data())
                *goneAtShow = first->isNull() || !(*first)->isVisible();
            // Lets the event go on to its receiver; true would swallow it.
            return false;
        }
    } watch;
    watch.first = &first;
    watch.goneAtShow = &firstGoneAtShow;
    qApp->installEventFilter(&watch);
    EXPECT_EQ(client->request(REQ_EndSession).code, kSuccess);
    EXPECT_EQ(client->request(REQ_BeginSession, cat({Bytes{0, 0}, u32(0)})).code, kSuccess);
    ASSERT_EQ(client->request(REQ_PIN_Show, u32(0)).code, kSuccess);
    VerifyPINDialog* second = shownVerifyDialog();
    qApp->removeEventFilter(&watch);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(firstGoneAtShow);
    EXPECT_TRUE(pumpUntil([&] { return first.isNull(); })) << "the first dialog was not deleted";
    // The second dialog is unanswered, so no PIN is held, and the first one must have left the
    // buffer.
    EXPECT_EQ(pinStatus(length, zero), -1);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(zero);
    // topLevelWidgets() lists hidden windows too, so a first dialog that was hidden but not
    // deleted would make the count 2.
    int verifyDialogs = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        verifyDialogs += qobject_cast<VerifyPINDialog*>(w) != nullptr ? 1 : 0;
    EXPECT_EQ(verifyDialogs, 1);
}

// Types 2, 3 and 5 choose new PINs in the change dialog, which answers with
// both PINs in one record; a verify dialog open meanwhile is left alone.
TEST_F(DialogTest, ChangeAndSetRequestsUseTheChangeDialog)
{
    struct Case {
        uint32_t type;
        const char* oldPin; // null: the set dialog has no old-PIN field
        Bytes record;
    };
    const Bytes newPin = {'k', 'X', '7', 'm', 'V', '3'};
    // The old PIN comes first, then the new one, each behind its length. Types 2 and 3 give 4 + 6
    // + 4 + 6 = 20 bytes; type 5 has no old PIN, so its length is 0 and the record has 14 bytes.
    const Case cases[] = {
        {2, "123456", cat({u32(6), {'1', '2', '3', '4', '5', '6'}, u32(6), newPin})},
        {3, "654321", cat({u32(6), {'6', '5', '4', '3', '2', '1'}, u32(6), newPin})},
        {5, nullptr, cat({u32(0), u32(6), newPin})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        auto client = session();
        ASSERT_EQ(client->request(REQ_PIN_Show, u32(c.type)).code, kSuccess);
        ASSERT_TRUE(pumpUntil([this] {
            return m_service->changePINDialog() != nullptr && m_service->changePINDialog()->isVisible();
        }));
        QWidget* dialog = m_service->changePINDialog();
        EXPECT_EQ(m_service->verifyPINDialog(), nullptr);
        if (c.oldPin != nullptr)
            typeText(child<QLineEdit>(dialog, "lineEdit_oldPin"), QString::fromLatin1(c.oldPin));
        // New PIN and confirmation must agree with each other and with newPin above, which the
        // expected records contain.
        typeText(child<QLineEdit>(dialog, "lineEdit_newPin"), QStringLiteral("kX7mV3"));
        typeText(child<QLineEdit>(dialog, "lineEdit_confirmPin"), QStringLiteral("kX7mV3"));
        QPushButton* ok = child<QPushButton>(dialog, "pushButton_OK");
        ASSERT_TRUE(ok->isEnabled());
        QTest::mouseClick(ok, Qt::LeftButton);

        Client::Answer answer;
        {
            // The client asks only after OK was pressed, so the controller has to keep the record
            // until it is fetched.
            ClientThread asking([&] { answer = client->poll(REQ_PIN_GetPIN); });
            EXPECT_TRUE(asking.finish());
        }
        EXPECT_EQ(answer.code, kSuccess);
        EXPECT_EQ(answer.data, c.record);
        EXPECT_FALSE(dialog->isVisible());
    }
}

// The keyboard choice of the configuration reaches the PIN dialogs, which
// ignore it: no PIN request of any type brings up the PIN dialog that
// carries an on-screen keyboard, nor a keyboard.
TEST_F(DialogTest, NoPINRequestShowsAnOnScreenKeyboard)
{
    for (uint32_t type = 0; type <= 5; ++type) {
        SCOPED_TRACE(type);
        auto client = session();
        ASSERT_EQ(client->request(REQ_PIN_Show, u32(type)).code, kSuccess);
        ASSERT_TRUE(pumpUntil([this] {
            // The type decides which of the two dialogs opens, so whichever exists is taken.
            const QWidget* shown = m_service->verifyPINDialog() != nullptr
                ? static_cast<QWidget*>(m_service->verifyPINDialog())
                : static_cast<QWidget*>(m_service->changePINDialog());
            return shown != nullptr && shown->isVisible();
        }));
        // Covers hidden widgets and children too, so a keyboard that was created but not shown
        // also fails. inherits() compares class names as strings, so the classes' headers are not
        // needed.
        for (const QWidget* widget : QApplication::allWidgets()) {
            EXPECT_FALSE(widget->inherits("PINDialog") || widget->inherits("SimpleSoftKeyboard")
                         || widget->inherits("SoftKeyboard"))
                << widget->metaObject()->className();
        }
    }
}

// A list to choose from shows the list dialog. A list left open by a client
// that went away goes with its connection, so an old dialog never answers
// for a later request. Type 1 is answered at once without a window.
TEST_F(DialogTest, ListsAreChosenInTheListDialog)
{
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The QPointer lets callers wait for the dialog's deletion.
    auto showList = [this](Client& client, const char* entries) {
        EXPECT_EQ(client.request(REQ_List_Show, cat({u32(0), text0(entries)})).code, kSuccess);
        EXPECT_TRUE(pumpUntil([this] {
            return m_service->listDialog() != nullptr && m_service->listDialog()->isVisible();
        }));
        return QPointer<QWidget>(m_service->listDialog());
    };

    {
        auto client = session();
        QPointer<QWidget> left = showList(*client, "one\ntwo\n");
        client->close();
        EXPECT_TRUE(pumpUntil([&] { return left.isNull(); })) << "the list outlived its connection";
    }
    {
        auto client = session();
        QPointer<QWidget> dialog = showList(*client, "a\nb\nc\n");
        ASSERT_TRUE(dialog);
        QComboBox* box = child<QComboBox>(dialog, "comboBox_certlist");
        // The entries are separated by newlines, and the one at the end adds no fourth, empty
        // entry.
        ASSERT_EQ(box->count(), 3);
        box->setCurrentIndex(2);
        QTest::mouseClick(child<QPushButton>(dialog, "pushButton_OK"), Qt::LeftButton);
        Client::Answer answer;
        {
            ClientThread asking([&] { answer = client->poll(REQ_List_GetSel); });
            EXPECT_TRUE(asking.finish());
        }
        EXPECT_EQ(answer.code, kSuccess);
        // The answer is the zero-based index, 2 for the third entry "c".
        EXPECT_EQ(answer.data, u32(2));
        EXPECT_TRUE(pumpUntil([&] { return dialog.isNull(); }));
    }

    auto client = session();
    ASSERT_EQ(client->request(REQ_List_Show, cat({u32(1), text0("one")})).code, kSuccess);
    Client::Answer atOnce;
    {
        ClientThread asking([&] { atOnce = client->poll(REQ_List_GetSel); });
        EXPECT_TRUE(asking.finish());
    }
    EXPECT_EQ(atOnce.code, kSuccess);
    // No entry was chosen, so the answer carries this value instead of an index.
    EXPECT_EQ(atOnce.data, u32(0xFFFFFFFF));
    EXPECT_TRUE(visibleWindows().empty());
}

// The waiting dialog stays until the client finishes it (or goes).
TEST_F(DialogTest, WaitingDialogFromShowToFinish)
{
    auto client = session();
    ASSERT_EQ(client->request(REQ_Waiting_Show, cat({u32(2), text0("0=DisplayKey.gif|1=3|2=3|")})).code,
              kSuccess);
    ASSERT_TRUE(pumpUntil([this] {
        return m_service->waitingDialog() != nullptr && m_service->waitingDialog()->isVisible();
    }));
    QPointer<QWidget> dialog = m_service->waitingDialog();
    // Returns before the dialog is gone, as the removal happens in the GUI thread; hence the wait
    // that follows.
    ASSERT_EQ(client->request(REQ_Waiting_Finish).code, kSuccess);
    EXPECT_TRUE(pumpUntil([&] { return dialog.isNull(); }));
    EXPECT_EQ(m_service->waitingDialog(), nullptr);

    // The assignment below evaluates session() before it destroys the old client, so without this
    // line two connections would exist at once.
    client.reset(); // one connection at a time
    client = session();
    ASSERT_EQ(client->request(REQ_Waiting_Show, cat({u32(1), text0("")})).code, kSuccess);
    ASSERT_TRUE(pumpUntil([this] { return m_service->waitingDialog() != nullptr; }));
    dialog = m_service->waitingDialog();
    client->close();
    EXPECT_TRUE(pumpUntil([&] { return dialog.isNull(); })) << "the waiting dialog outlived its connection";
}

// With the key gone, the next request must get the error code, then the closed connection, and the
// open dialog must disappear without any action by the user.
TEST_F(DialogTest, APulledKeyEndsTheConnectionAndRemovesTheDialog)
{
    auto client = session();
    ASSERT_EQ(client->request(REQ_PIN_Show, u32(0)).code, kSuccess);
    QPointer<VerifyPINDialog> dialog = shownVerifyDialog();
    ASSERT_TRUE(dialog);
    // Changes only what the stub library reports. The controller is not told; the following
    // request finds out.
    m_tree.setKeyPresent(false);
    // Needs no client thread: the answer does not wait for the dialog, so the main thread may
    // block here.
    const Client::Answer answer = client->request(REQ_PIN_GetPIN);
    EXPECT_EQ(answer.code, static_cast<uint32_t>(UI_TOKEN_NOT_PRESENT));
    EXPECT_TRUE(client->receive().closed);
    EXPECT_TRUE(pumpUntil([&] { return dialog.isNull(); })) << "the dialog outlived the key";
    EXPECT_EQ(m_service->verifyPINDialog(), nullptr);
    EXPECT_TRUE(visibleWindows().empty());
}

} // namespace
} // namespace ctltest
