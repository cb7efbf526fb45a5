// The message dialog driven through its widgets: icon and buttons by type,
// the answers with and without a controller, the translated message keys.
#include "uiserver/dialogs/MessageAnswer.h"
#include "uiserver/dialogs/messagedialog.h"

#include "tests/uiserver/dialogs/DialogTestSupport.h"

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <vector>

using dialogtest::child;

namespace {

// Keeps each status in the order it arrives, so a test can compare the whole list and notice a
// missing answer as well as a repeated one.
class FakeMessageController : public MessageAnswer
{
public:
    void SetMsgStatus(int status) override { statuses.push_back(status); }
    std::vector<int> statuses;
};

// Compared with the label's entire style sheet, so spacing and the final semicolon count too.
const char kSuccess[] = "border-image: url(:/images/success.png);";
const char kWarning[] = "border-image: url(:/images/warning.png);";

// The dialog gets the bare answer pointer, which may be null; a test that passes a controller
// declares it before the dialog, so that it is destroyed after it. The last constructor argument
// stays 1.0f, and the 560 x 206 sizes expected below hold for that value.
std::unique_ptr<MessageDialog> make(unsigned long type, MessageAnswer* answer,
                                    const char* title = "title", const char* message = "message")
{
    return std::make_unique<MessageDialog>(QString::fromUtf8(title), QString::fromUtf8(message),
                                           type, answer, 1.0f);
}

TEST(MessageDialog, TheTypeChoosesIconAndButtons)
{
    struct Case {
        unsigned long type;
        const char* icon;
        bool retry, ok, cancel;
    };
    // Type 5 is the only row that swaps OK for Retry. Types 6 and ULONG_MAX expect the same
    // result, so a huge value must not end up as one of the lower types.
    const Case cases[] = {
        {0, kSuccess, false, true, false},
        {1, kWarning, false, true, false},
        {3, kWarning, false, true, false},
        {4, kWarning, false, true, false},
        {5, kWarning, true, false, true},
        {6, kSuccess, false, true, true},
        {ULONG_MAX, kSuccess, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        auto dialog = make(c.type, nullptr);
        // isVisible() is false for any child of a window not yet shown, so without this the
        // expected true values would fail.
        dialog->show();
        EXPECT_EQ(child<QLabel>(dialog.get(), "label_type")->styleSheet(), QString(c.icon));
        EXPECT_EQ(child<QPushButton>(dialog.get(), "pushButton_Retry")->isVisible(), c.retry);
        EXPECT_EQ(child<QPushButton>(dialog.get(), "pushButton_OK")->isVisible(), c.ok);
        EXPECT_EQ(child<QPushButton>(dialog.get(), "pushButton_Cancel")->isVisible(), c.cancel);
        EXPECT_TRUE(child<QToolButton>(dialog.get(), "toolButton")->isVisible());
        EXPECT_EQ(dialog->size(), QSize(560, 206));
    }
}

using Action = std::function<void(MessageDialog*)>;

// The lambda stores only the pointer, so the name must outlive the action; string literals do.
// Looking up QAbstractButton lets one helper find both the push buttons and the tool button. A
// failed ASSERT_NE leaves just the lambda, not the calling test.
Action click(const char* name)
{
    return [name](MessageDialog* d) {
        QAbstractButton* button = child<QAbstractButton>(d, name);
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
    };
}

struct AnswerCase {
    const char* what;
    unsigned long type;
    Action action;
    int status;
};

// Built during static initialisation, before a test has made a dialog: click() may only remember
// the name here and look the widget up when the action runs. Each row's type must be one that
// shows the button it clicks, hence 5 for Retry and 6 for Cancel.
const AnswerCase kAnswers[] = {
    {"OK", 0, click("pushButton_OK"), 1},
    {"Retry", 5, click("pushButton_Retry"), 1},
    {"Cancel", 6, click("pushButton_Cancel"), 0},
    {"close button", 0, click("toolButton"), 0},
    {"window closed", 6, [](MessageDialog* d) { d->close(); }, 0},
};

TEST(MessageDialog, AButtonAnswersTheControllerOnce)
{
    for (const AnswerCase& c : kAnswers) {
        SCOPED_TRACE(c.what);
        FakeMessageController controller;
        auto dialog = make(c.type, &controller);
        dialog->show();
        c.action(dialog.get());
        // The braces make a list of one element, so status 0 means {0} and not an empty list; a
        // second answer would make the lists differ.
        EXPECT_EQ(controller.statuses, std::vector<int>{c.status});
    }
}

// Runs the same actions as the test above but ignores the status column, as nobody is there to
// receive it.
TEST(MessageDialog, WithoutAControllerEveryButtonHidesTheDialog)
{
    for (const AnswerCase& c : kAnswers) {
        SCOPED_TRACE(c.what);
        auto dialog = make(c.type, nullptr);
        dialog->show();
        c.action(dialog.get());
        EXPECT_FALSE(dialog->isVisible());
    }
}

TEST(MessageDialog, TheSevenKeysAreTranslated)
{
    struct Case {
        const char* key;
        const char* zh_CN;
        const char* en;
    };
    const Case cases[] = {
        {"Title_ChangePIN", "修改密码", "Change PIN"},
        {"Change PIN Successed", "密码修改成功", "The PIN was changed successfully"},
        {"User Cancel", "用户已取消", "Cancelled by the user"},
        {"PIN Locked", "密码已锁定", "The PIN is locked"},
        {"Change PIN Timeout", "修改密码超时", "Changing the PIN timed out"},
        {"Default PIN Is Forbidden", "不允许使用默认密码", "The default PIN is not allowed"},
        {"Change PIN Failed", "密码修改失败", "Changing the PIN failed"},
    };
    for (const char* locale : {"", "zh_CN", "en"}) {
        // Installed before the dialogs are made and removed after the last of them is gone, since
        // each dialog lives in the inner loop.
        dialogtest::ScopedTranslation translation(locale);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(locale) + ": " + c.key);
            // The empty locale installs nothing, so the key itself is expected; otherwise the
            // first letter tells zh_CN from en.
            const char* expected = *locale == 0 ? c.key : (locale[0] == 'z' ? c.zh_CN : c.en);
            auto dialog = make(0, nullptr, c.key, c.key);
            EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(expected));
            EXPECT_EQ(child<QLabel>(dialog.get(), "label_message")->text(), QString::fromUtf8(expected));
        }
    }
}

TEST(MessageDialog, HeadingAndButtonsFollowTheTranslation)
{
    struct Case {
        const char* locale;
        const char* heading;
        const char* retry;
        const char* ok;
        const char* cancel;
    };
    const Case cases[] = {
        {"zh_CN", "启衡证书管理工具", "重试", "确定", "取消"},
        {"en", "Qiheng Certificate Manager", "Retry", "OK", "Cancel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        dialogtest::ScopedTranslation translation(c.locale);
        auto dialog = make(5, nullptr, "Title_ChangePIN");
        // The heading keeps the form's text; the title only names the window.
        EXPECT_EQ(child<QLabel>(dialog.get(), "label_title")->text(), QString::fromUtf8(c.heading));
        EXPECT_EQ(child<QPushButton>(dialog.get(), "pushButton_Retry")->text(), QString::fromUtf8(c.retry));
        // Type 5 hides OK, yet its text is still expected to be translated.
        EXPECT_EQ(child<QPushButton>(dialog.get(), "pushButton_OK")->text(), QString::fromUtf8(c.ok));
        EXPECT_EQ(child<QPushButton>(dialog.get(), "pushButton_Cancel")->text(), QString::fromUtf8(c.cancel));
    }
}

TEST(MessageDialog, OtherTextsAreShownAsReceivedAsPlainText)
{
    dialogtest::ScopedTranslation translation("zh_CN");
    // The first text differs from the key "Change PIN Failed" only in case, so it must stay
    // untranslated although zh_CN is installed. The second would lose its tags if it were taken as
    // rich text.
    const char* texts[] = {"change pin failed", "<b>bold</b> & <i>x</i>",
                           "a message far too long for the label, which clips it instead of wrapping "
                           "it onto a second line"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        auto dialog = make(1, nullptr, text, text);
        dialog->show();
        QLabel* label = child<QLabel>(dialog.get(), "label_message");
        EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(text));
        EXPECT_EQ(label->text(), QString::fromUtf8(text));
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_FALSE(label->wordWrap());
        EXPECT_EQ(dialog->size(), QSize(560, 206));
    }
}

TEST(MessageDialog, TheEdgesCarryAShadowOverTheWhiteBackground)
{
    auto dialog = make(0, nullptr);
    dialog->show();
    const QImage image = dialog->grab().toImage();
    // Stops here on another size, for instance on a screen with a pixel ratio of 2, because the
    // coordinates below assume 560 x 206: the last column is 559 and the last row 205.
    ASSERT_EQ(image.size(), QSize(560, 206));
    const QColor inside = image.pixelColor(280, 100);
    EXPECT_EQ(inside, QColor(Qt::white));
    for (QPoint edge : {QPoint(280, 0), QPoint(280, 205), QPoint(0, 100), QPoint(559, 100)}) {
        // Packs the point into one number for the trace: (280, 205) reads 280205.
        SCOPED_TRACE(edge.x() * 1000 + edge.y());
        EXPECT_LT(image.pixelColor(edge).lightness(), inside.lightness());
    }
}

TEST(MessageDialog, DraggingTheBackgroundMovesTheWindow)
{
    auto dialog = make(0, nullptr);
    dialog->show();
    // Sends straight to the dialog, so no child widget can take the event. Moves name no button of
    // their own but report the left one as held, even after the release.
    auto send = [&](QEvent::Type type, QPoint local, Qt::MouseButton button) {
        QMouseEvent event(type, local, dialog->mapToGlobal(local), button,
                          type == QEvent::MouseMove ? Qt::LeftButton : button, Qt::NoModifier);
        QApplication::sendEvent(dialog.get(), &event);
    };
    const QPoint start = dialog->pos();
    send(QEvent::MouseButtonPress, {20, 150}, Qt::LeftButton);
    send(QEvent::MouseMove, {25, 140}, Qt::NoButton);
    // From (20, 150) to (25, 140) the pointer went 5 right and 10 up, and the window follows by
    // the same amount.
    EXPECT_EQ(dialog->pos(), start + QPoint(5, -10));
    send(QEvent::MouseButtonRelease, {20, 150}, Qt::LeftButton);
    const QPoint dropped = dialog->pos();
    // Still reports the left button as held, so the release itself must have ended the drag;
    // otherwise the window would move again.
    send(QEvent::MouseMove, {100, 100}, Qt::NoButton);
    EXPECT_EQ(dialog->pos(), dropped);
}

// Checks only that the pictures can be saved, as message_en.png and message_zh_CN.png; how they
// look is left to a person.
TEST(MessageDialog, Screenshots)
{
    for (const char* locale : {"en", "zh_CN"}) {
        dialogtest::ScopedTranslation translation(locale);
        auto dialog = make(5, nullptr, "Title_ChangePIN", "Default PIN Is Forbidden");
        dialog->show();
        dialogtest::saveScreenshot(dialog.get(), QStringLiteral("message_%1").arg(locale));
    }
}

} // namespace
