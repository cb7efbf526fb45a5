// The request service over its real socket: the state table, the dialogs'
// answers through the controller's status, the key's presence, the framing
// rules and the peer check.
#include "ServiceFixture.h"

#include "clientlibs/uiapi/ui_protocol.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTextCodec>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

using namespace uitest;

namespace {

/// Expected instead of a result code: the connection ends without an answer.
constexpr int kClosed = -1;

// The argument is the key id: it reappears in the token-service log as "connect 257 7 0".
const Bytes kBegin = beginData(7);
// A u32 list type, then the lines as one zero-terminated text. Type 0 is the one the controller
// answers from its list script.
const Bytes kList = cat({u32(0), text0("one\ntwo\nthree\n")});
const Bytes kMessage = cat({u32(1), text0("Title"), text0("Text")});

// The needle may sit anywhere inside a line, but a match cannot span two lines.
bool logMentions(const std::string& needle)
{
    const auto log = capturedLog();
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& line) { return line.find(needle) != std::string::npos; });
}

} // namespace

// Each row is one connection: requests in order with the answer each gets.
// A request outside the allowed set is answered UI_STATE_ERROR and the
// connection ends; codes 8 and 12 are allowed in places but end it unanswered.
TEST_F(ServiceTest, StateTableOfRequestSequences)
{
    struct Step {
        uint32_t code;
        Bytes data;
        // Signed so that kClosed (-1) can stand beside the protocol's result codes.
        int answer;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
    };
    // No answers are scripted for this table. PIN and list queries therefore stay at UI_NOT_READY,
    // which shows that a query may be repeated, while message boxes and the retry question get the
    // controller's default answer 1 and succeed at once. A step that ends the connection must be
    // the last of its row, because the loop stops there.
    const std::vector<Row> rows = {
        {"a connection begins with a session", {{REQ_PIN_Show, u32(0), UI_STATE_ERROR}}},
        {"no unknown code first", {{99, {}, UI_STATE_ERROR}}},
        {"sessions one after the other",
         {{REQ_BeginSession, kBegin, 0}, {REQ_EndSession, {}, 0}, {REQ_BeginSession, kBegin, 0},
          {REQ_EndSession, {}, 0}}},
        {"an ended session takes only a new one",
         {{REQ_BeginSession, kBegin, 0}, {REQ_EndSession, {}, 0}, {REQ_PIN_Show, u32(0), UI_STATE_ERROR}}},
        {"code 12 is allowed but names no request", {{REQ_BeginSession, kBegin, 0}, {12, {}, kClosed}}},
        {"code 13 is not allowed", {{REQ_BeginSession, kBegin, 0}, {13, {}, UI_STATE_ERROR}}},
        {"PIN shown: no end yet",
         {{REQ_BeginSession, kBegin, 0}, {REQ_PIN_Show, u32(0), 0}, {REQ_EndSession, {}, UI_STATE_ERROR}}},
        {"PIN asked: again, finish, end",
         {{REQ_BeginSession, kBegin, 0}, {REQ_PIN_Show, u32(0), 0}, {REQ_PIN_GetPIN, {}, UI_NOT_READY},
          {REQ_PIN_GetPIN, {}, UI_NOT_READY}, {REQ_PIN_Finish, u32(0), 0}, {REQ_EndSession, {}, 0}}},
        {"PIN finished: only the end",
         {{REQ_BeginSession, kBegin, 0}, {REQ_PIN_Show, u32(0), 0}, {REQ_PIN_GetPIN, {}, UI_NOT_READY},
          {REQ_PIN_Finish, u32(0), 0}, {REQ_PIN_Show, u32(0), UI_STATE_ERROR}}},
        {"waiting dialog inside a PIN exchange",
         {{REQ_BeginSession, kBegin, 0}, {REQ_PIN_Show, u32(1), 0}, {REQ_PIN_GetPIN, {}, UI_NOT_READY},
          {REQ_Waiting_Show, u32(2), 0}, {REQ_Waiting_Finish, {}, 0}, {REQ_PIN_Finish, u32(0), 0},
          {REQ_EndSession, {}, 0}}},
        {"waiting shown: no end yet",
         {{REQ_BeginSession, kBegin, 0}, {REQ_Waiting_Show, u32(0), 0}, {REQ_EndSession, {}, UI_STATE_ERROR}}},
        {"waiting shown: code 8 ends the connection",
         {{REQ_BeginSession, kBegin, 0}, {REQ_Waiting_Show, u32(0), 0}, {8, {}, kClosed}}},
        {"waiting hidden: no second waiting dialog",
         {{REQ_BeginSession, kBegin, 0}, {REQ_Waiting_Show, u32(0), 0}, {REQ_Waiting_Finish, {}, 0},
          {REQ_Waiting_Show, u32(0), UI_STATE_ERROR}}},
        {"list shown: only the selection",
         {{REQ_BeginSession, kBegin, 0}, {REQ_List_Show, kList, 0}, {REQ_EndSession, {}, UI_STATE_ERROR}}},
        {"list asked: again, then end",
         {{REQ_BeginSession, kBegin, 0}, {REQ_List_Show, kList, 0}, {REQ_List_GetSel, {}, UI_NOT_READY},
          {REQ_List_GetSel, {}, UI_NOT_READY}, {REQ_EndSession, {}, 0}}},
        {"message shown: another, then end",
         {{REQ_BeginSession, kBegin, 0}, {REQ_MessageBox, kMessage, 0}, {REQ_MessageBox, kMessage, 0},
          {REQ_EndSession, {}, 0}}},
        {"message shown: no PIN dialog",
         {{REQ_BeginSession, kBegin, 0}, {REQ_MessageBox, kMessage, 0}, {REQ_PIN_Show, u32(0), UI_STATE_ERROR}}},
        {"retry accepted: only the PIN query",
         {{REQ_BeginSession, kBegin, 0}, {REQ_PIN_Show, u32(0), 0}, {REQ_PIN_GetPIN, {}, UI_NOT_READY},
          {REQ_PIN_Retry, u32(3), 0}, {REQ_EndSession, {}, UI_STATE_ERROR}}},
        {"language set: only the end",
         {{REQ_BeginSession, kBegin, 0}, {REQ_SET_LANGUAGE, u32(1), 0}, {REQ_SET_LANGUAGE, u32(1), UI_STATE_ERROR}}},
        {"language out of range is cancelled",
         {{REQ_BeginSession, kBegin, 0}, {REQ_SET_LANGUAGE, u32(4), UI_CANCEL}, {REQ_EndSession, {}, 0}}},
        {"language with a wrong length is still handled",
         {{REQ_BeginSession, kBegin, 0}, {REQ_SET_LANGUAGE, cat({u32(2), u32(0)}), 0}, {REQ_EndSession, {}, 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Inside this lambda a failed ASSERT_ or a return leaves only the lambda, so the remaining
        // rows still run, each on a fresh connection.
        withClient([&] {
            Client client(m_name);
            ASSERT_TRUE(client.connected());
            for (size_t i = 0; i < row.steps.size(); ++i) {
                const Step& step = row.steps[i];
                SCOPED_TRACE("step " + std::to_string(i + 1) + ", code " + std::to_string(step.code));
                const Client::Answer answer = client.request(step.code, step.data);
                // This must be decided before the cast below, which would turn -1 into 0xFFFFFFFF
                // and compare it with a result code that never came.
                if (step.answer == kClosed) {
                    EXPECT_TRUE(answer.closed);
                    return;
                }
                ASSERT_FALSE(answer.closed);
                EXPECT_EQ(static_cast<uint32_t>(step.answer), answer.code);
                // None of these steps yields a PIN or a selection, so an answer that carries data
                // is wrong even when its code is right.
                EXPECT_TRUE(answer.data.empty());
                // The error itself is answered first and the close follows, so it takes a second
                // receive to see the end of the connection.
                if (answer.code == UI_STATE_ERROR) {
                    EXPECT_TRUE(client.receive().closed) << "a state error ends the connection";
                    return;
                }
            }
        });
    }
    // The two spaces before the 3 are part of the logged text.
    EXPECT_TRUE(logMentions("StateMachine Err, operation  3"));
    // Code 12 passes the state check and fails only when the request is dispatched, so it leaves a
    // different log line from a state error and gets no answer.
    EXPECT_TRUE(logMentions("HandleClientRequest: unknown operation= 12"));
}

TEST_F(ServiceTest, PinAnswersAndTheAnswerBufferIsWipedOnceSent)
{
    const Bytes record = pinRecord("735961", "");
    // Scripted answers are used up in the order the PIN dialogs open: the first dialog enters the
    // record, and the second, which the accepted retry question brings up, is cancelled. The retry
    // question has no script and so gets 1.
    m_controller.enterPin(record);
    m_controller.cancelPin();
    withClient([&] {
        Client client(m_name);
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(0u, client.request(REQ_BeginSession, kBegin).code);
        EXPECT_EQ(0u, client.request(REQ_PIN_Show, u32(2)).code);
        const Client::Answer entered = client.poll(REQ_PIN_GetPIN);
        EXPECT_EQ(0u, entered.code);
        EXPECT_EQ(record, entered.data);
        // The retry question resets the answer: the old PIN is not handed out again.
        EXPECT_EQ(0u, client.request(REQ_PIN_Retry, u32(2)).code);
        const Client::Answer cancelled = client.poll(REQ_PIN_GetPIN);
        // Had the first answer survived the retry, this query would return code 0 and the old
        // record instead.
        EXPECT_EQ(static_cast<uint32_t>(UI_CANCEL), cancelled.code);
        EXPECT_TRUE(cancelled.data.empty());
        EXPECT_EQ(0u, client.request(REQ_PIN_Finish, u32(1)).code);
        EXPECT_EQ(0u, client.request(REQ_EndSession).code);
    });
    // The second "pin 2" comes from the retry, which reuses the type of the first dialog. The
    // first "pin-hide" answers REQ_PIN_Finish; the last "pin-hide" and "waiting-hide" belong to
    // the end of the connection, which hides both dialogs whatever was open.
    expectDialogEvents({"refresh", "pin 2", "message 5 USBKey password error|There are 2 times remaining",
                        "pin 2", "pin-hide", "pin-hide", "waiting-hide"});

    stopService(); // the request thread has ended: its buffer may be read
    const unsigned char* buffer = m_service->answerBufferForTest();
    // The range takes in the 8 bytes ahead of the data and the full length of the record. The
    // cancelled answer sent after the PIN carried no data, so it cannot be what cleared the
    // record's bytes.
    EXPECT_TRUE(std::all_of(buffer, buffer + 8 + record.size(), [](unsigned char b) { return b == 0; }))
        << "PIN bytes left in the answer buffer";
    EXPECT_FALSE(logMentions("735961"));
}

TEST_F(ServiceTest, RetryQuestion)
{
    struct Case {
        const char* name;
        uint32_t tries;
        int userAnswer;
        uint32_t result;
        const char* text;
        uint32_t allowedNext; ///< a request the state after the answer takes
    };
    // The user's answer decides the result: 1 gives success and a new PIN dialog, 0 gives
    // UI_CANCEL, and 7, which is neither, leaves UI_NOT_READY, after which the question may be
    // asked again. A tries value of 0xFFFFFFFF is not printed as a number but selects the text
    // about the default PIN.
    const Case cases[] = {
        {"Retry", 3, 1, UI_SUCCESS, "There are 3 times remaining", REQ_PIN_GetPIN},
        {"Cancel on the default PIN", 0xFFFFFFFF, 0, UI_CANCEL, "Default PIN Is Forbidden", REQ_EndSession},
        {"no answer yet", 1, 7, UI_NOT_READY, "There are 1 times remaining", REQ_PIN_Retry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The controller is shared by all cases, so without this the "pin 3" counts below would
        // add up from case to case.
        m_controller.clearEvents();
        m_controller.answerMessage(c.userAnswer);
        // The third case asks twice and needs two scripted answers, 7 and then 0. With only one,
        // the second question would fall back to the default 1 and show another PIN dialog, which
        // would break the count of one below.
        if (c.allowedNext == REQ_PIN_Retry)
            m_controller.answerMessage(0); // the question asked again
        withClient([&] {
            Client client(m_name);
            ASSERT_TRUE(client.connected());
            EXPECT_EQ(0u, client.request(REQ_BeginSession, kBegin).code);
            EXPECT_EQ(0u, client.request(REQ_PIN_Show, u32(3)).code);
            EXPECT_EQ(static_cast<uint32_t>(UI_NOT_READY), client.request(REQ_PIN_GetPIN).code);
            EXPECT_EQ(c.result, client.request(REQ_PIN_Retry, u32(c.tries)).code);
            const Client::Answer next = client.request(c.allowedNext, c.allowedNext == REQ_PIN_Retry ? u32(1) : Bytes{});
            EXPECT_FALSE(next.closed);
            // Only acceptance by the state is checked here. UI_NOT_READY from the PIN query and
            // UI_CANCEL from the repeated question both pass.
            EXPECT_NE(static_cast<uint32_t>(UI_STATE_ERROR), next.code);
        });
        const auto events = m_controller.dialogEvents();
        // The message is searched for instead of comparing the whole sequence, because the cases
        // differ in how many questions and dialogs they produce.
        EXPECT_NE(events.end(), std::find(events.begin(), events.end(),
                                          std::string("message 5 USBKey password error|") + c.text));
        // REQ_PIN_Show accounts for one event in each case, and an accepted retry adds the second.
        EXPECT_EQ(c.result == UI_SUCCESS ? 2u : 1u, m_controller.count("pin 3"))
            << "Retry shows the PIN dialog again";
    }

    // The type of the latest PIN dialog outlives its connection.
    m_controller.clearEvents();
    m_controller.answerMessage(1);
    withClient([&] {
        Client client(m_name);
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(0u, client.request(REQ_BeginSession, kBegin).code);
        // A finished waiting dialog also leads to a state that takes the retry question. This
        // connection therefore never shows a PIN dialog itself, and type 3 can come only from the
        // cases above; the 2 sent here and the 2 tries below rule out a mix-up.
        EXPECT_EQ(0u, client.request(REQ_Waiting_Show, u32(2)).code);
        EXPECT_EQ(0u, client.request(REQ_Waiting_Finish).code);
        EXPECT_EQ(0u, client.request(REQ_PIN_Retry, u32(2)).code);
    });
    // The signal to the controller is queued across threads, so the dialog event may still be on
    // its way when the client has finished.
    EXPECT_TRUE(pumpUntil([this] { return m_controller.count("pin 3") == 1; }));
}

TEST_F(ServiceTest, MessageBoxesAreAnsweredOnceTheUserHasAnswered)
{
    // One answer for each box below, taken in order.
    m_controller.answerMessage(1); // OK
    m_controller.answerMessage(0); // Cancel
    m_controller.answerMessage(5); // neither
    const std::string title = "\xE4\xBF\xAE\xE6\x94\xB9 PIN"; // non-ASCII UTF-8
    withClient([&] {
        Client client(m_name);
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(0u, client.request(REQ_BeginSession, kBegin).code);
        EXPECT_EQ(0u, client.request(REQ_MessageBox, cat({u32(6), text0(title), text0("Done")})).code);
        // Cancel on a plain message box is still answered 0, unlike the retry question, where it
        // gives UI_CANCEL. Only a status that is neither 0 nor 1 yields UI_NOT_READY, as the third
        // box shows.
        EXPECT_EQ(0u, client.request(REQ_MessageBox, cat({u32(0), text0(""), text0("Second")})).code);
        // The text of the last box runs to the end of the data, without its zero.
        EXPECT_EQ(static_cast<uint32_t>(UI_NOT_READY),
                  client.request(REQ_MessageBox, cat({u32(3), text0("T"), Bytes{'A', 'B'}})).code);
    });
    // The title must come out with the same bytes that went in, so a conversion through a
    // different character set would show here. An empty title leaves nothing between the type and
    // the bar.
    expectDialogEvents({"refresh", "message 6 " + title + "|Done", "message 0 |Second", "message 3 T|AB",
                        "pin-hide", "waiting-hide"});
}

TEST_F(ServiceTest, ListSelection)
{
    struct Case {
        const char* name;
        uint32_t type;
        // False where no list window is answered. An answer queued for such a case would stay in
        // the script and be taken by a later list.
        bool scripted;
        int status;
        int index;
        uint32_t result;
        Bytes data;
    };
    // The index counts from 0, so the third line is returned as 2. A cancelled list returns no
    // data, although its script holds index 1. Index -1 travels as the 32-bit pattern 0xFFFFFFFF.
    const Case cases[] = {
        {"third line chosen", 0, true, 1, 2, UI_SUCCESS, u32(2)},
        {"cancelled", 0, true, 0, 1, UI_CANCEL, {}},
        {"type 1: no window, index -1", 1, false, 0, 0, UI_SUCCESS, u32(0xFFFFFFFF)},
        {"another type is cancelled", 7, false, 0, 0, UI_CANCEL, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.scripted)
            m_controller.answerList(c.status, c.index);
        withClient([&] {
            Client client(m_name);
            ASSERT_TRUE(client.connected());
            EXPECT_EQ(0u, client.request(REQ_BeginSession, kBegin).code);
            // Showing the list is answered 0 even for type 7; the cancellation appears only when
            // the selection is asked for.
            EXPECT_EQ(0u, client.request(REQ_List_Show, cat({u32(c.type), text0("a\nb\nc\n")})).code);
            const Client::Answer answer = client.poll(REQ_List_GetSel);
            EXPECT_EQ(c.result, answer.code);
            EXPECT_EQ(c.data, answer.data);
        });
    }
    // Type 1 still reaches the controller, although no user answers it, while type 7 is turned
    // down before any signal is sent. Events are not cleared between the cases, so these counts
    // cover all four connections.
    EXPECT_EQ(1u, m_controller.count("list 1 a\nb\nc\n"));
    EXPECT_EQ(0u, m_controller.count("list 7 a\nb\nc\n"));
}

TEST_F(ServiceTest, LanguageRequestsReachTheController)
{
    // The lowest and highest accepted ids, the first one beyond them, and the largest u32. Each
    // needs its own connection, since a session that has set a language takes nothing but its end.
    for (uint32_t id : {0u, 3u, 4u, 0xFFFFFFFFu}) {
        withClient([&] {
            Client client(m_name);
            ASSERT_TRUE(client.connected());
            EXPECT_EQ(0u, client.request(REQ_BeginSession, kBegin).code);
            EXPECT_EQ(id <= 3 ? 0u : static_cast<uint32_t>(UI_CANCEL),
                      client.request(REQ_SET_LANGUAGE, u32(id)).code);
        });
    }
    EXPECT_EQ(1u, m_controller.count("language 0"));
    EXPECT_EQ(1u, m_controller.count("language 3"));
    EXPECT_EQ(0u, m_controller.count("language 4"));
    // The id is logged as unsigned: 0xFFFFFFFF appears as 4294967295 and not as -1, so it fails
    // the upper limit like 4 does.
    EXPECT_TRUE(logMentions("_dwLanguage= 4294967295 , return UI_CANCEL"));
}

TEST_F(ServiceTest, WaitingDialogTexts)
{
    QTextCodec* gbk = QTextCodec::codecForName("GBK");
    // Qt returns null for a codec it does not have, and the pointer is used just below.
    ASSERT_NE(nullptr, gbk);
    const QString sign = QString::fromUtf8("\xE8\xBD\xAC\xE8\xB4\xA6 100.00"); // a transfer
    // The same text in two encodings. Both must produce the same event, so the service has to tell
    // them apart from the bytes alone.
    const QByteArray signGbk = gbk->fromUnicode(sign);
    const QByteArray signUtf8 = sign.toUtf8();
    const std::string params = "SN=ABC|Label=key|";

    // In the long form the parameters fill a fixed block of 1024 bytes padded with zeros, so the
    // sign text starts at offset 4 + 1024 = 1028.
    Bytes block(1024, 0);
    std::copy(params.begin(), params.end(), block.begin());
    // The type takes 4 bytes and the parameters 17, which makes 21; the resize adds three zeros to
    // reach 24. Those zeros must not show up in the event.
    Bytes shortForm = cat({u32(5), Bytes(params.begin(), params.end())});
    shortForm.resize(24, 0); // 20 caller bytes
    struct Case {
        const char* name;
        Bytes data;
        std::string event;
    };
    // The GBK text ends with the data and the UTF-8 text with a zero byte, so both ways of ending
    // the sign text are covered. The short form has none, and like the empty one it leaves nothing
    // after the bar.
    const Case cases[] = {
        {"short form", shortForm, "waiting 5 " + params + "|"},
        {"long form, GBK sign text", cat({u32(5), block, Bytes(signGbk.begin(), signGbk.end())}),
         "waiting 5 " + params + "|" + sign.toStdString()},
        {"long form, UTF-8 sign text", cat({u32(5), block, Bytes(signUtf8.begin(), signUtf8.end()), Bytes{0}}),
         "waiting 5 " + params + "|" + sign.toStdString()},
        {"long form, empty sign text", cat({u32(1), block, Bytes{0}}), "waiting 1 " + params + "|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_controller.clearEvents();
        withClient([&] {
            Client client(m_name);
            ASSERT_TRUE(client.connected());
            EXPECT_EQ(0u, client.request(REQ_BeginSession, kBegin).code);
            EXPECT_EQ(0u, client.request(REQ_Waiting_Show, c.data).code);
            EXPECT_EQ(0u, client.request(REQ_Waiting_Finish).code);
        });
        // The first "waiting-hide" answers REQ_Waiting_Finish; the last two events come from the
        // end of the connection.
        expectDialogEvents({"refresh", c.event, "waiting-hide", "pin-hide", "waiting-hide"});
    }
}

TEST_F(ServiceTest, KeyPresence)
{
    // The key goes while the PIN dialog is open: the next poll is answered
    // UI_TOKEN_NOT_PRESENT, the connection ends and the dialogs are hidden.
    withClient([&] {
        Client client(m_name);
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(0u, client.request(REQ_BeginSession, beginData(7)).code);
        EXPECT_EQ(0u, client.request(REQ_PIN_Show, u32(0)).code);
        EXPECT_EQ(static_cast<uint32_t>(UI_NOT_READY), client.request(REQ_PIN_GetPIN).code);
        // Switched only after the previous answer has arrived, so the check for that query is
        // already over and the next one is the first to miss the key.
        FakeTokenService::setPresent(false);
        EXPECT_EQ(static_cast<uint32_t>(UI_TOKEN_NOT_PRESENT), client.request(REQ_PIN_GetPIN).code);
        EXPECT_TRUE(client.receive().closed);
    });
    // "waiting-hide" is the later of the two closing events, so once it is there "pin-hide" can be
    // counted as well.
    EXPECT_TRUE(pumpUntil([this] { return m_controller.count("waiting-hide") == 1; }));
    EXPECT_EQ(1u, m_controller.count("pin-hide"));
    // The three are REQ_PIN_Show and the two PIN queries. REQ_BeginSession only opens the key
    // connection and is not preceded by a check.
    EXPECT_EQ(3u, FakeTokenService::presenceChecks()) << "one check before each request of the session";
    EXPECT_EQ((std::vector<std::string>{"establish 257", "connect 257 7 0 -> 513", "disconnect 513",
                                        "release 257"}),
              FakeTokenService::sessionCalls());

    // A key the token service does not know: the session goes on unchecked.
    FakeTokenService::bind();
    // Both settings must follow bind(), which resets them. The key is also marked absent, so a
    // single presence check would end the session with UI_TOKEN_NOT_PRESENT; the requests below
    // succeed only if none is made.
    FakeTokenService::setConnectResult(0x80000103);
    FakeTokenService::setPresent(false);
    withClient([&] {
        Client client(m_name);
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(0u, client.request(REQ_BeginSession, beginData(9)).code);
        EXPECT_EQ(0u, client.request(REQ_PIN_Show, u32(0)).code);
        EXPECT_EQ(static_cast<uint32_t>(UI_NOT_READY), client.request(REQ_PIN_GetPIN).code);
        EXPECT_EQ(0u, client.request(REQ_PIN_Finish, u32(0)).code);
        EXPECT_EQ(0u, client.request(REQ_EndSession).code);
    });
    EXPECT_TRUE(pumpUntil([] { return FakeTokenService::sessionCalls().size() == 3; }));
    EXPECT_EQ(0u, FakeTokenService::presenceChecks());
    // Without a token there is nothing to disconnect, but the context was established and still
    // has to be released.
    EXPECT_EQ((std::vector<std::string>{"establish 257", "connect 257 9 0 -> 0", "release 257"}),
              FakeTokenService::sessionCalls());
}

TEST_F(ServiceTest, SecondBeginSessionReleasesTheFirstKeyConnection)
{
    withClient([&] {
        Client client(m_name);
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(0u, client.request(REQ_BeginSession, beginData(5)).code);
        EXPECT_EQ(0u, client.request(REQ_EndSession).code);
        EXPECT_EQ(0u, client.request(REQ_BeginSession, beginData(6)).code);
    });
    // Each session makes four calls. The last two of the eight follow the end of the connection,
    // so they may come after the client has finished.
    EXPECT_TRUE(pumpUntil([] { return FakeTokenService::sessionCalls().size() == 8; }));
    // The first token and context are given back before the second context is established, so the
    // connection holds one key at a time. The counters run on, hence 258 and 514.
    EXPECT_EQ((std::vector<std::string>{"establish 257", "connect 257 5 0 -> 513", "disconnect 513",
                                        "release 257", "establish 258", "connect 258 6 0 -> 514",
                                        "disconnect 514", "release 258"}),
              FakeTokenService::sessionCalls());
}

TEST_F(ServiceTest, Framing)
{
    withClient([&] {
        // A header split across writes, and data that follows later.
        Client split(m_name);
        ASSERT_TRUE(split.connected());
        const Bytes frame = cat({u32(REQ_BeginSession), u32(6), beginData(7)});
        // The frame has 14 bytes: a 4-byte code, a 4-byte length and 6 bytes of data. The first
        // cut, after 3 bytes, falls inside the code; the second, after 8, falls between header and
        // data.
        split.sendRaw(Bytes(frame.begin(), frame.begin() + 3));
        // The pauses let each part arrive by itself; sent back to back, the parts could be read in
        // one go and the split would go untested.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        split.sendRaw(Bytes(frame.begin() + 3, frame.begin() + 8));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        split.sendRaw(Bytes(frame.begin() + 8, frame.end()));
        EXPECT_EQ(0u, split.receive().code);
    });
    withClient([&] {
        // A length beyond the data area ends the connection unanswered (in
        // a session, where no time limit would end it anyway).
        Client overlong(m_name);
        ASSERT_TRUE(overlong.connected());
        EXPECT_EQ(0u, overlong.request(REQ_BeginSession, kBegin).code);
        // Only the header is sent, so the service has to refuse on the length alone, without
        // waiting for data.
        overlong.sendRaw(cat({u32(REQ_BeginSession), u32(UI_MAX_DATA + 1)}));
        EXPECT_TRUE(overlong.receive().closed);
    });
    withClient([&] {
        // The longest data area is taken.
        Client longest(m_name);
        ASSERT_TRUE(longest.connected());
        Bytes data = beginData(7);
        // The filler follows the 6 bytes a session start needs, and the request must succeed in
        // spite of it.
        data.resize(UI_MAX_DATA, 0xAA);
        EXPECT_EQ(0u, longest.request(REQ_BeginSession, data).code);
    });
    withClient([&] {
        // The first request must come within its time; later ones need not.
        Client late(m_name);
        ASSERT_TRUE(late.connected());
        // Half a second beyond the limit leaves room for timer and scheduling delays.
        std::this_thread::sleep_for(std::chrono::milliseconds(FIFO_Service::kFirstRequestSeconds * 1000 + 500));
        // MSG_NOSIGNAL keeps a write to a closed socket from raising SIGPIPE, which would kill the
        // whole test program. The result of the send is ignored because the close is what counts.
        const Bytes frame = cat({u32(REQ_BeginSession), u32(6), kBegin});
        (void)::send(late.fd(), frame.data(), frame.size(), MSG_NOSIGNAL); // may meet a closed peer
        EXPECT_TRUE(late.receive().closed);

        Client slow(m_name);
        ASSERT_TRUE(slow.connected());
        EXPECT_EQ(0u, slow.request(REQ_BeginSession, kBegin).code);
        // The same pause as above, but after the first request, where it must do no harm.
        std::this_thread::sleep_for(std::chrono::milliseconds(FIFO_Service::kFirstRequestSeconds * 1000 + 500));
        EXPECT_EQ(0u, slow.request(REQ_EndSession).code);
    });
}

TEST_F(ServiceTest, ClientOfAnotherUserIsClosedUnanswered)
{
    // Only root may switch to an arbitrary user id, and the service must keep running under a
    // different one from the client.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    // Everything the child needs is made before the fork: it only makes system calls.
    const Bytes frame = cat({u32(REQ_BeginSession), u32(6), kBegin});
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on every path, so it does not run the exit handlers and
    // destructors it inherited from the test process. Its exit code is the only result it passes
    // back.
    if (child == 0) {
        if (::setuid(65534) != 0)
            ::_exit(3);
        // Connecting after setuid makes the socket's peer credentials show uid 65534 instead of
        // root.
        Client client(m_name);
        if (!client.connected())
            ::_exit(2);
        (void)::send(client.fd(), frame.data(), frame.size(), MSG_NOSIGNAL);
        uint8_t byte = 0;
        const ssize_t n = ::recv(client.fd(), &byte, 1, 0);
        // Closed (with ECONNRESET when our request was left unread), not answered.
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
    }
    int status = 0;
    // WNOHANG lets this thread go on handling events while the child runs; a blocking wait would
    // hold up everything that depends on the event loop.
    ASSERT_TRUE(pumpUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10));
    // The exit code has a meaning only if the child ended by itself and was not killed by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: answered, 2: not connected, 3: setuid failed";
    EXPECT_TRUE(logMentions("refused client: uid= 65534"));
    // The client is refused before anything reaches the controller; an accepted session would have
    // started with "refresh".
    EXPECT_EQ(0u, m_controller.count("refresh"));
}

TEST_F(ServiceTest, SocketNameAndListening)
{
    // Without a name of its own the application is named after argv[0]'s file part.
    QCoreApplication::setApplicationName(QString());
    EXPECT_EQ(QFileInfo(QCoreApplication::arguments().first()).fileName(), m_service->genPipeName());
    // The socket name follows the application name, so it must be restored before the second
    // service starts, or the two would not compete for the same name.
    QCoreApplication::setApplicationName(QString::fromStdString(m_name));

    // The name is taken: a second service fails to start.
    FakeController other;
    FIFO_Service second(&other, nullptr);
    // Attached before listening starts, or the failure signal would have no receiver.
    other.attach(&second);
    second.CreatePipeAndListen();
    // Delivers the signal if it was queued.
    QCoreApplication::processEvents();
    EXPECT_EQ(1u, other.count("start-failed"));
    EXPECT_FALSE(second.isListening());

    // The first one still serves, and lets the name go when stopped.
    withClient([&] {
        Client client(m_name);
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(0u, client.request(REQ_BeginSession, kBegin).code);
    });
    stopService();
    // With the service stopped, nothing accepts connections under this name any more.
    EXPECT_FALSE(Client(m_name).connected());
    EXPECT_TRUE(logMentions("Pipe Listening Exited, Exit Application"));
}
