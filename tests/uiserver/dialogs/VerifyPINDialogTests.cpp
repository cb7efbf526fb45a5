// The verify-PIN dialog driven through its widgets: the record it hands the
// controller, what may be typed, when OK is allowed, its answers and sizes.
#include "uiserver/dialogs/PINAnswer.h"
#include "uiserver/dialogs/verifypindialog.h"

#include "tests/uiserver/dialogs/DialogTestSupport.h"

#include <QClipboard>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using dialogtest::child;
using dialogtest::FakePINService;
using dialogtest::typeText;

namespace {

// Each test builds a dialog with make() on top of the fake service, works its widgets through
// field and ok, then reads what the dialog answered from the service's statuses and record. The
// service is a fixture member and the dialogs are locals of the test bodies, so it outlives the
// dialogs that hold its address.
class VerifyPINDialogTest : public ::testing::Test
{
protected:
    // Points field and ok at children of the returned dialog. They dangle once it is destroyed, so
    // a loop calls make() again before using them. Limits set on the service have to be in place
    // before the call.
    std::unique_ptr<VerifyPINDialog> make(unsigned long type = 0, float scale = 1.0f)
    {
        auto dialog = std::make_unique<VerifyPINDialog>(PINDialog::SimpleKeyBoard, true, type,
                                                        &service, scale);
        field = child<QLineEdit>(dialog.get(), "lineEdit_oldPin");
        ok = child<QPushButton>(dialog.get(), "pushButton_OK");
        return dialog;
    }

    FakePINService service;
    QLineEdit* field = nullptr;
    QPushButton* ok = nullptr;
};

TEST_F(VerifyPINDialogTest, OkHandsTheUtf8RecordWithAnEmptySecondPin)
{
    struct Case {
        const char* typed;
        std::vector<unsigned char> record;
    };
    // The record is a four-byte length, low byte first, then the PIN bytes, then the same for a
    // second PIN. That one is empty here and leaves four zero bytes: 4 + 6 + 4 = 14 for the first
    // case.
    const Case cases[] = {
        {"a1b2c3", {6, 0, 0, 0, 'a', '1', 'b', '2', 'c', '3', 0, 0, 0, 0}},
        // Six characters, ten bytes: the length counts bytes.
        {"密码a1b2", {10, 0, 0, 0, 0xe5, 0xaf, 0x86, 0xe7, 0xa0, 0x81, 'a', '1', 'b', '2', 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // Assigning a fresh fake drops the statuses and record of the previous case while the
        // object keeps its address. The previous dialog is already gone, as it was local to the
        // last pass.
        service = FakePINService();
        auto dialog = make();
        typeText(field, QString::fromUtf8(c.typed));
        ASSERT_EQ(field->text(), QString::fromUtf8(c.typed));
        ASSERT_TRUE(ok->isEnabled());
        QTest::mouseClick(ok, Qt::LeftButton);
        EXPECT_EQ(service.statuses, std::vector<int>{1});
        EXPECT_EQ(service.record, c.record);
    }
}

TEST_F(VerifyPINDialogTest, ReturnInTheFieldConfirmsLikeOk)
{
    auto dialog = make();
    QTest::keyClicks(field, "123456");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(service.statuses, std::vector<int>{1});
    EXPECT_EQ(service.record.size(), 14u);
}

TEST_F(VerifyPINDialogTest, OkIsAllowedFromTheMinimumLengthOn)
{
    // Types 0 and 1, and a type this dialog has no title for: all by length.
    for (unsigned long type : {0ul, 1ul, 4ul}) {
        SCOPED_TRACE(type);
        service = FakePINService();
        auto dialog = make(type);
        EXPECT_FALSE(ok->isEnabled());
        QTest::keyClicks(field, "12345");
        EXPECT_FALSE(ok->isEnabled());
        // Return is tried as well as the button: it must not get past the minimum while OK is
        // disabled.
        QTest::keyClick(field, Qt::Key_Return);
        QTest::mouseClick(ok, Qt::LeftButton);
        EXPECT_TRUE(service.statuses.empty()) << "a short PIN was confirmed";
        QTest::keyClicks(field, "6");
        EXPECT_TRUE(ok->isEnabled());
        // Dropping back to five characters must disable OK again, so the check has to follow later
        // changes too.
        QTest::keyClick(field, Qt::Key_Backspace);
        EXPECT_FALSE(ok->isEnabled());
    }
}

TEST_F(VerifyPINDialogTest, NoMinimumAllowsAnEmptyPin)
{
    // Set before make(), because the next check looks at OK before anything was typed.
    service.minLen = 0;
    auto dialog = make();
    ASSERT_TRUE(ok->isEnabled());
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(service.record, (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(VerifyPINDialogTest, ABlankAndEverythingAfterItIsCut)
{
    struct Case {
        const char* before;
        int cursor; // where the blank goes in
        const char* after;
    };
    const Case cases[] = {
        {"1234", 4, "1234"},
        {"1234", 2, "12"},
        {"1234", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cursor);
        auto dialog = make();
        QTest::keyClicks(field, c.before);
        field->setCursorPosition(c.cursor);
        // With the cursor at 2 the text would read "12 34" and is cut to "12": the characters
        // behind the cursor go too, not just the blank.
        QTest::keyClick(field, Qt::Key_Space);
        EXPECT_EQ(field->text(), QString(c.after));
    }
    // Text that arrives at once (an input method) is cut the same way.
    auto dialog = make();
    field->setText("12 3456789");
    EXPECT_EQ(field->text(), QString("12"));
    // The ten characters given would meet the minimum of six; OK goes by the two that remain.
    EXPECT_FALSE(ok->isEnabled());
}

TEST_F(VerifyPINDialogTest, ThePinCannotBeCopiedCutOrPastedAndHasNoMenu)
{
    auto dialog = make();
    EXPECT_EQ(field->contextMenuPolicy(), Qt::NoContextMenu);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);

    QClipboard* clipboard = QApplication::clipboard();
    clipboard->setText("pasted");
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Insert, Qt::ShiftModifier);
    EXPECT_EQ(field->text(), QString());

    QTest::keyClicks(field, "secret");
    field->selectAll();
    QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_X, Qt::ControlModifier);
    // A cut that removed the selection without copying it would leave the clipboard as it was, so
    // the field is checked too.
    EXPECT_EQ(field->text(), QString("secret"));
    EXPECT_EQ(clipboard->text(), QString("pasted"));
}

TEST_F(VerifyPINDialogTest, TheFieldTakesAtMostTheMaximumLength)
{
    struct Case {
        int configured;
        int accepted;
    };
    // Beyond 1406 a change record of two such PINs would not fit the
    // controller's buffer.
    const Case cases[] = {{8, 8}, {1406, 1406}, {5000, 1406}, {-1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        service.maxLen = c.configured;
        auto dialog = make();
        EXPECT_EQ(field->maxLength(), c.accepted);
    }

    service.maxLen = 16;
    auto dialog = make();
    // The setter replaces the configured 16 on a finished dialog, and the ninth key is then
    // dropped. The later call with 100000 shows that it keeps the same ceiling as the constructor.
    dialog->setPINMaxLen(8);
    QTest::keyClicks(field, "123456789");
    EXPECT_EQ(field->text(), QString("12345678"));
    dialog->setPINMaxLen(100000);
    EXPECT_EQ(field->maxLength(), VerifyPINDialog::kMaxPINChars);
}

TEST_F(VerifyPINDialogTest, TheLongestPinFitsTheControllersBuffer)
{
    service.maxLen = 5000;
    service.minLen = 1;
    auto dialog = make();
    field->setText(QString(5000, QChar(0x5bc6))); // three UTF-8 bytes each
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_EQ(service.statuses, std::vector<int>{1});
    // Two four-byte lengths plus 1406 characters of three bytes: 8 + 4218 = 4226.
    EXPECT_EQ(service.record.size(), 8u + 3u * 1406u);
}

TEST_F(VerifyPINDialogTest, TheFieldIsClearedWhenHiddenAfterOk)
{
    auto dialog = make();
    // The dialog has to be visible first, or hide() would change nothing and send no hide event.
    dialog->show();
    QTest::keyClicks(field, "123456");
    QTest::mouseClick(ok, Qt::LeftButton);
    dialog->hide(); // what the controller does with status 1
    EXPECT_EQ(field->text(), QString());
    // With an undo history left, the PIN could be brought back into the emptied field.
    EXPECT_FALSE(field->isUndoAvailable());
    EXPECT_FALSE(ok->isEnabled());
}

TEST_F(VerifyPINDialogTest, CancelTheCloseButtonAndAWindowCloseAnswerCancelled)
{
    const std::function<void(VerifyPINDialog*)> ways[] = {
        [](VerifyPINDialog* d) { QTest::mouseClick(child<QPushButton>(d, "pushButton_Cancel"), Qt::LeftButton); },
        [](VerifyPINDialog* d) { QTest::mouseClick(child<QToolButton>(d, "toolButton"), Qt::LeftButton); },
        [](VerifyPINDialog* d) { d->close(); },
    };
    int way = 0;
    for (const auto& cancel : ways) {
        SCOPED_TRACE(way++);
        service = FakePINService();
        // A leftover record that cancelling has to replace with an empty one; starting from an
        // empty record would not show whether it did.
        service.record = {1, 2, 3};
        auto dialog = make();
        dialog->show();
        QTest::keyClicks(field, "123456");
        cancel(dialog.get());
        // Exactly one answer: a button that answers and also closes the window must not report the
        // cancel twice.
        EXPECT_EQ(service.statuses, std::vector<int>{0});
        EXPECT_TRUE(service.record.empty());
    }
}

TEST_F(VerifyPINDialogTest, ClosingAHiddenDialogAnswersNothingMore)
{
    auto dialog = make();
    dialog->show();
    QTest::keyClicks(field, "123456");
    QTest::mouseClick(ok, Qt::LeftButton);
    dialog->hide();
    // On a visible dialog this would answer 0. Here the PIN is already confirmed, so no 0 may
    // follow the 1.
    dialog->close();
    EXPECT_EQ(service.statuses, std::vector<int>{1});
}

TEST_F(VerifyPINDialogTest, ControlsGrowWithTheScale)
{
    struct Case {
        float scale;
        int fieldHeight;
        QSize button;
    };
    // 30 * 1.25 is 37.5, which ends as 37 for the field and 38 for the button; at 1.5 the product
    // is whole and both give 45.
    const Case cases[] = {
        {1.0f, 30, {100, 30}},
        {1.25f, 37, {125, 38}}, // the field truncates, the buttons round
        {1.5f, 45, {150, 45}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        auto dialog = make(0, c.scale);
        EXPECT_EQ(field->minimumHeight(), c.fieldHeight);
        EXPECT_EQ(field->maximumHeight(), c.fieldHeight);
        EXPECT_EQ(ok->minimumSize(), c.button);
        EXPECT_EQ(ok->maximumSize(), c.button);
        EXPECT_EQ(child<QPushButton>(dialog.get(), "pushButton_Cancel")->maximumSize(), c.button);
        EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
        EXPECT_EQ(dialog->size(), dialog->minimumSize());
    }
}

TEST_F(VerifyPINDialogTest, TitleAndPromptFollowTheTypeAndTheTranslation)
{
    struct Case {
        const char* locale;
        unsigned long type;
        const char* title;
        const char* prompt;
    };
    const Case cases[] = {
        {"", 0, "Verify USBKey password", "Input User Pin:"},
        {"", 1, "Verify USBKey so password", "Input Admin Pin:"},
        {"", 7, "", "The original USBKey password:"},
        {"en", 0, "Verify USBKey password", "Enter the user PIN (6 to 16 characters):"},
        {"en", 1, "Verify USBKey administrator password",
         "Enter the administrator PIN (6 to 16 characters):"},
        {"zh_CN", 0, "验证USBKey密码", "请输入用户密码（6-16位）："},
        {"zh_CN", 1, "验证USBKey管理员密码", "请输入管理员密码（6-16位）："},
        {"zh_CN", 7, "", "原USBKey密码："},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " type " + std::to_string(c.type));
        // Installed before make() so that the dialog is built with its texts, and declared first
        // so that it is removed only after the dialog is gone.
        dialogtest::ScopedTranslation translation(c.locale);
        auto dialog = make(c.type);
        EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(child<QLabel>(dialog.get(), "label_title")->text(), QString::fromUtf8(c.title));
        EXPECT_EQ(child<QLabel>(dialog.get(), "label_oldPin")->text(), QString::fromUtf8(c.prompt));
    }
}

TEST_F(VerifyPINDialogTest, DraggingTheWindowMovesItButNotFromTheField)
{
    auto dialog = make();
    dialog->show();
    const QPoint start = dialog->pos();
    // Delivers a hand-built event synchronously. A move names no button of its own but reports the
    // left one as held, as Qt does during a drag. The global position is computed from where the
    // widget is now.
    auto send = [](QWidget* w, QEvent::Type type, QPoint local, Qt::MouseButton button) {
        QMouseEvent event(type, local, w->mapToGlobal(local), button,
                          type == QEvent::MouseMove ? Qt::LeftButton : button, Qt::NoModifier);
        QApplication::sendEvent(w, &event);
    };
    // Pressing in the field starts no drag.
    send(field, QEvent::MouseButtonPress, {70, 5}, Qt::LeftButton);
    // Sent straight to the dialog: had the press in the field reached it and begun a drag, this
    // move would shift the window.
    send(dialog.get(), QEvent::MouseMove, {60, 50}, Qt::NoButton);
    send(field, QEvent::MouseButtonRelease, {70, 5}, Qt::LeftButton);
    EXPECT_EQ(dialog->pos(), start);

    send(dialog.get(), QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton);
    send(dialog.get(), QEvent::MouseMove, {40, 30}, Qt::NoButton);
    // The window moves by the distance from the press point: (40, 30) - (10, 10) = (30, 20).
    EXPECT_EQ(dialog->pos(), start + QPoint(30, 20));
    // After the move, local (10, 10) is the same screen point that (40, 30) was before it, so the
    // release adds no movement of its own.
    send(dialog.get(), QEvent::MouseButtonRelease, {10, 10}, Qt::LeftButton);
    const QPoint dropped = dialog->pos();
    // This event still reports the left button as held, so the dialog must have noted the release
    // itself.
    send(dialog.get(), QEvent::MouseMove, {90, 90}, Qt::NoButton);
    EXPECT_EQ(dialog->pos(), dropped);
}

TEST_F(VerifyPINDialogTest, Screenshots)
{
    for (const char* locale : {"en", "zh_CN"}) {
        dialogtest::ScopedTranslation translation(locale);
        auto dialog = make(0);
        dialog->show();
        // Four characters stay below the minimum, so the picture shows masked text together with a
        // disabled OK.
        QTest::keyClicks(field, "1234");
        dialogtest::saveScreenshot(dialog.get(), QStringLiteral("verifypin_%1").arg(locale));
    }
}

} // namespace
