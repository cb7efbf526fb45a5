// The PIN dialog with the on-screen keyboard driven through its widgets and
// keys: the six tasks (title, rows, when OK is allowed, the record), the
// layout at several scales, what may be typed in each keyboard mode, the
// keys' target field, the match marks and tool tip, the window's flags.
#include "uiserver/dialogs/PINAnswer.h"
#include "uiserver/dialogs/pindialog.h"
#include "uiserver/softkeyboard/simplesoftkeyboard.h"
#include "uiserver/softkeyboard/softkeyboard.h"

#include "tests/uiserver/dialogs/DialogTestSupport.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

using dialogtest::child;
using dialogtest::FakePINService;
using dialogtest::typeText;

namespace {

std::vector<unsigned char> record(const char* first, const char* second)
{
    std::vector<unsigned char> bytes;
    for (const char* pin : {first, second}) {
        const auto n = static_cast<unsigned char>(strlen(pin));
        bytes.insert(bytes.end(), {n, 0, 0, 0});
        bytes.insert(bytes.end(), pin, pin + n);
    }
    return bytes;
}

/// The key labels of @p keyboard (digits, letters, punctuation, shift,
/// delete).
QList<QLabel*> keysOf(QWidget* keyboard)
{
    return keyboard->findChildren<QLabel*>();
}

/// The key of @p keyboard that shows @p text, if any.
QLabel* keyShowing(QWidget* keyboard, const QString& text)
{
    for (QLabel* key : keysOf(keyboard))
        if (key->text() == text)
            return key;
    return nullptr;
}

/// The texts of @p keyboard's keys by objectName: the key order.
QStringList keyOrder(QWidget* keyboard)
{
    QList<QLabel*> keys = keysOf(keyboard);
    std::sort(keys.begin(), keys.end(),
              [](QLabel* a, QLabel* b) { return a->objectName() < b->objectName(); });
    QStringList texts;
    for (QLabel* key : keys)
        texts << key->objectName() + '=' + key->text();
    return texts;
}

/// Whether the tool tip is gone, or goes within @p ms.
bool tipGoneWithin(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (QToolTip::isVisible() && timer.elapsed() < ms)
        QTest::qWait(20);
    return !QToolTip::isVisible();
}

const QString kTick = QStringLiteral("<font color=green>%1</font>").arg(QString::fromUtf8("✔"));
const QString kCross = QStringLiteral("<font color=red>%1</font>").arg(QString::fromUtf8("✘"));
const QString kMismatchTip = QStringLiteral("<font color=red>PIN doesn't match</font>");

class PINDialogTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        QToolTip::hideText();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    std::unique_ptr<PINDialog> make(unsigned long type = 2,
                                    PINDialog::KeyBoardMode mode = PINDialog::SimpleKeyBoard,
                                    bool visible = true, float scale = 1.0f)
    {
        auto dialog = std::make_unique<PINDialog>(mode, visible, type, &service, scale);
        oldPin = child<QLineEdit>(dialog.get(), "lineEdit_oldPin");
        newPin = child<QLineEdit>(dialog.get(), "lineEdit_newPin");
        confirmPin = child<QLineEdit>(dialog.get(), "lineEdit_confirmPin");
        ok = child<QPushButton>(dialog.get(), "pushButton_OK");
        cancel = child<QPushButton>(dialog.get(), "pushButton_Cancel");
        newMark = child<QLabel>(dialog.get(), "label_newPin_length");
        confirmMark = child<QLabel>(dialog.get(), "label_confirmPin_length");
        keyboard = dialog->findChild<SimpleSoftKeyboard*>();
        if (!keyboard)
            keyboard = dialog->findChild<SoftKeyboard*>();
        EXPECT_NE(keyboard, nullptr);
        return dialog;
    }

    /// Shown and active, so that the fields can hold the focus.
    static void showActive(QWidget* dialog)
    {
        dialog->show();
        QApplication::setActiveWindow(dialog);
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    }

    /// Clicks the keys that spell @p text, pressing shift where the
    /// character is on the other side of the keyboard.
    void clickKeys(const QString& text)
    {
        for (QChar ch : text) {
            QLabel* key = keyShowing(keyboard, ch);
            if (!key) {
                QTest::mouseClick(keyShowing(keyboard, "shift"), Qt::LeftButton);
                key = keyShowing(keyboard, ch);
            }
            ASSERT_NE(key, nullptr) << "no key " << QString(ch).toStdString();
            QTest::mouseClick(key, Qt::LeftButton);
        }
    }

    FakePINService service;
    QLineEdit* oldPin = nullptr;
    QLineEdit* newPin = nullptr;
    QLineEdit* confirmPin = nullptr;
    QPushButton* ok = nullptr;
    QPushButton* cancel = nullptr;
    QLabel* newMark = nullptr;
    QLabel* confirmMark = nullptr;
    QWidget* keyboard = nullptr;
};

// The six tasks without a translation: title, the rows shown, the prompt,
// when OK is allowed, and what OK and Cancel hand the controller.
TEST_F(PINDialogTest, EachTypeAsksForItsPinsAndAnswersItsRecord)
{
    struct Case {
        unsigned long type;
        const char* title;
        const char* prompt; // nullptr: first row hidden
        bool newRows;
        std::vector<unsigned char> answer; // for old "123456", new "kX7mV3"
    };
    const Case cases[] = {
        {0, "Verify USBKey password", "Input User Pin:", false, record("123456", "")},
        {1, "Verify USBKey so password", "Input Admin Pin:", false, record("123456", "")},
        {2, "Change USBKey password", "Old PIN:", true, record("123456", "kX7mV3")},
        {3, "Change USBKey so password", "Old PIN:", true, record("123456", "kX7mV3")},
        {4, "Unblock USBKey password", "Input Admin Pin:", false, record("123456", "")},
        {5, "Set USBKey password", nullptr, true, record("", "kX7mV3")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        service = FakePINService();
        auto dialog = make(c.type);
        EXPECT_EQ(dialog->windowTitle(), QString(c.title));
        EXPECT_EQ(!oldPin->isHidden(), c.prompt != nullptr);
        EXPECT_EQ(child<QLabel>(dialog.get(), "label_oldPin")->isHidden(), c.prompt == nullptr);
        if (c.prompt) {
            EXPECT_EQ(child<QLabel>(dialog.get(), "label_oldPin")->text(), QString(c.prompt));
        }
        for (const char* name : {"label_newPin", "lineEdit_newPin", "label_confirmPin",
                                 "lineEdit_confirmPin"})
            EXPECT_EQ(child<QWidget>(dialog.get(), name)->isHidden(), !c.newRows) << name;
        EXPECT_EQ(child<QLabel>(dialog.get(), "label_comments")->text(),
                  QString("IDC_CUSTOM_PIN_ANNOTATION"));
        EXPECT_FALSE(ok->isEnabled());

        // Each condition of the gate on its own: a first PIN one short, a
        // refused new PIN, a confirmation one short. Neither OK nor Return
        // answers meanwhile.
        QLineEdit* const first = c.prompt ? oldPin : newPin;
        const auto expectRefused = [&](const char* why) {
            EXPECT_FALSE(ok->isEnabled()) << why;
            QTest::mouseClick(ok, Qt::LeftButton);
            QTest::keyClick(first, Qt::Key_Return);
            EXPECT_TRUE(service.statuses.empty()) << why;
        };
        if (c.prompt)
            oldPin->setText("12345");
        if (c.newRows) {
            newPin->setText("kX7mV3");
            confirmPin->setText("kX7mV3");
        }
        if (c.prompt) {
            expectRefused("short first PIN");
            oldPin->setText("123456");
        }
        if (c.newRows) {
            newPin->setText("123456");
            confirmPin->setText("123456");
            expectRefused("refused new PIN");
            newPin->setText("kX7mV3");
            confirmPin->setText("kX7mV");
            expectRefused("no match");
            confirmPin->setText("kX7mV3");
        }
        ASSERT_TRUE(ok->isEnabled());
        QTest::mouseClick(ok, Qt::LeftButton);
        EXPECT_EQ(service.statuses, std::vector<int>{1});
        EXPECT_EQ(service.record, c.answer);

        // Return in any shown field is OK; the dialog stays and keeps the PINs.
        for (QLineEdit* field : {oldPin, newPin, confirmPin})
            if (!field->isHidden())
                QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(service.statuses.size(), 1u + (c.prompt ? 1 : 0) + (c.newRows ? 2 : 0));
        EXPECT_EQ(service.record, c.answer);

        QTest::mouseClick(cancel, Qt::LeftButton);
        EXPECT_EQ(service.statuses.back(), 0);
        EXPECT_TRUE(service.record.empty());

        dialog->CleanLineEdits();
        for (QLineEdit* field : {oldPin, newPin, confirmPin})
            EXPECT_TRUE(field->text().isEmpty());
        EXPECT_FALSE(ok->isEnabled());
    }
}

// A type the dialog has no task for: no title or layout of its own, and no
// input enables OK. The large one would be 2 if cut to 32 bits.
TEST_F(PINDialogTest, AnUnknownTypeCanOnlyBeCancelled)
{
    for (unsigned long type : {6ul, 0x100000002ul}) {
        SCOPED_TRACE(type);
        service = FakePINService();
        auto dialog = make(type);
        EXPECT_EQ(dialog->windowTitle(), QString("Form"));
        EXPECT_EQ(child<QLabel>(dialog.get(), "label_oldPin")->text(), QString("Old PIN:"));
        for (QLineEdit* field : {oldPin, newPin, confirmPin})
            EXPECT_FALSE(field->isHidden());
        oldPin->setText("123456");
        newPin->setText("kX7mV3");
        confirmPin->setText("kX7mV3");
        EXPECT_FALSE(ok->isEnabled());
        QTest::keyClick(confirmPin, Qt::Key_Return);
        QTest::mouseClick(ok, Qt::LeftButton);
        EXPECT_TRUE(service.statuses.empty());
        QTest::mouseClick(cancel, Qt::LeftButton);
        EXPECT_EQ(service.statuses, std::vector<int>{0});
    }
}

TEST_F(PINDialogTest, UnicodePinsAreHandedAsUtf8WithByteLengths)
{
    service.minLen = 4;
    auto dialog = make(2, PINDialog::FullKeyBoard);
    oldPin->setText(QString::fromUtf8("密码a1"));
    newPin->setText(QString::fromUtf8("kX7mV3é"));
    confirmPin->setText(QString::fromUtf8("kX7mV3é"));
    ASSERT_TRUE(ok->isEnabled());
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(service.record, record("密码a1", "kX7mV3é"));
}

TEST_F(PINDialogTest, TheLengthNoteShowsTheLimitsInTheLanguage)
{
    struct Case {
        const char* locale;
        int maxLen;
        const char* note;
    };
    const Case cases[] = {
        {"en", 16, "The PIN has 6 to 16 characters."},
        // The fields take no more than the controller's buffer holds.
        {"en", 5000, "The PIN has 6 to 1406 characters."},
        {"en", -3, "The PIN has 6 to 0 characters."},
        {"zh_CN", 12, "密码长度为6-12位。"},
        {"zh_TW", 12, "密碼長度為6-12位。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + std::to_string(c.maxLen));
        dialogtest::ScopedTranslation translation(c.locale);
        service.maxLen = c.maxLen;
        for (unsigned long type : {0ul, 2ul, 5ul}) {
            auto dialog = make(type);
            EXPECT_EQ(child<QLabel>(dialog.get(), "label_comments")->text(), QString::fromUtf8(c.note));
            const int expectedMax = c.maxLen > 1406 ? 1406 : (c.maxLen < 0 ? 0 : c.maxLen);
            for (QLineEdit* field : {oldPin, newPin, confirmPin})
                EXPECT_EQ(field->maxLength(), expectedMax);
        }
    }
}

TEST_F(PINDialogTest, ATranslatedDialogAndALaterChangeOfLanguage)
{
    {
        dialogtest::ScopedTranslation translation("zh_CN");
        auto dialog = make(4);
        EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8("解锁USBKey密码"));
        EXPECT_EQ(child<QLabel>(dialog.get(), "label_oldPin")->text(),
                  QString::fromUtf8("请输入管理员密码："));
        EXPECT_EQ(ok->text(), QString::fromUtf8("确定"));
        EXPECT_EQ(cancel->text(), QString::fromUtf8("取消"));
    }

    // Made without a translation, then the language changes: the title,
    // the prompts, the note and the form's texts follow.
    struct Case {
        unsigned long type;
        const char* prompt;
        const char* title;
    };
    for (const Case& c : {Case{0, "请输入用户密码：", "验证USBKey密码"},
                          Case{1, "请输入管理员密码：", "验证USBKey管理员密码"},
                          Case{2, "原密码：", "修改USBKey密码"}, Case{6, "原密码：", "窗口"}}) {
        SCOPED_TRACE(c.type);
        auto dialog = make(c.type);
        dialogtest::ScopedTranslation translation("zh_CN");
        dialog->ReTranslateUI();
        EXPECT_EQ(child<QLabel>(dialog.get(), "label_oldPin")->text(), QString::fromUtf8(c.prompt));
        EXPECT_EQ(child<QLabel>(dialog.get(), "label_comments")->text(),
                  QString::fromUtf8("密码长度为6-16位。"));
        EXPECT_EQ(child<QLabel>(dialog.get(), "label_newPin")->text(), QString::fromUtf8("新密码："));
        EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(c.title));
    }
}

// The form's eleven widgets scale one figure at a time (rounded), the
// keyboard sits at y = 145 x scale (truncated), the window is fixed.
TEST_F(PINDialogTest, TheFormScalesEachFigureOnItsOwn)
{
    struct Designed {
        const char* name;
        QRect rect;
    };
    const Designed designed[] = {
        {"label_comments", {11, 10, 391, 31}},
        {"label_oldPin", {0, 50, 141, 30}},
        {"lineEdit_oldPin", {150, 50, 220, 30}},
        {"label_oldPin_length", {380, 50, 30, 30}},
        {"label_newPin", {0, 85, 141, 30}},
        {"lineEdit_newPin", {150, 85, 220, 30}},
        {"label_newPin_length", {380, 85, 30, 30}},
        {"label_confirmPin", {0, 120, 141, 30}},
        {"lineEdit_confirmPin", {150, 120, 220, 30}},
        {"label_confirmPin_length", {380, 120, 30, 30}},
        {"horizontalLayoutWidget", {0, 280, 411, 34}},
    };
    struct Case {
        float scale;
        QSize window;
        int keyboardY;
        QRect comments; // by hand: halves round upwards
    };
    const Case cases[] = {
        {1.0f, {413, 318}, 145, {11, 10, 391, 31}},
        {1.25f, {516, 398}, 181, {14, 13, 489, 39}},
        {1.5f, {620, 477}, 217, {17, 15, 587, 47}},
    };
    for (const Case& c : cases) {
        for (auto mode : {PINDialog::SimpleKeyBoard, PINDialog::FullKeyBoard}) {
            SCOPED_TRACE(std::to_string(c.scale) + " mode " + std::to_string(mode));
            auto dialog = make(2, mode, true, c.scale);
            EXPECT_EQ(dialog->size(), c.window);
            EXPECT_EQ(dialog->minimumSize(), c.window);
            EXPECT_EQ(dialog->maximumSize(), c.window);
            EXPECT_EQ(keyboard->pos(), QPoint(0, c.keyboardY));
            EXPECT_FALSE(keyboard->isHidden());
            EXPECT_EQ(child<QWidget>(dialog.get(), "label_comments")->geometry(), c.comments);
            for (const Designed& d : designed) {
                const QRect r = d.rect;
                const QRect expected(qRound(r.x() * c.scale), qRound(r.y() * c.scale),
                                     qRound(r.width() * c.scale), qRound(r.height() * c.scale));
                EXPECT_EQ(child<QWidget>(dialog.get(), d.name)->geometry(), expected) << d.name;
            }
        }
    }
}

// Setting a PIN moves the two rows into the old PIN's place and the
// keyboard and buttons up by 10; a hidden keyboard gives its height back
// to the buttons, less 20 x scale.
TEST_F(PINDialogTest, TheLayoutFollowsTheTypeAndTheKeyboard)
{
    const char* const movedRows[] = {"label_newPin", "lineEdit_newPin", "label_newPin_length",
                                     "label_confirmPin", "lineEdit_confirmPin",
                                     "label_confirmPin_length"};
    for (float scale : {1.0f, 1.25f, 1.5f}) {
        SCOPED_TRACE(scale);
        auto change = make(2, PINDialog::SimpleKeyBoard, true, scale);
        QWidget* changeKeyboard = keyboard;
        auto set = make(5, PINDialog::SimpleKeyBoard, true, scale);
        for (const char* name : movedRows)
            EXPECT_EQ(child<QWidget>(set.get(), name)->pos(),
                      child<QWidget>(change.get(), name)->pos() - QPoint(0, 30))
                << name;
        EXPECT_EQ(keyboard->pos(), changeKeyboard->pos() - QPoint(0, 10));
        const int buttonsY = child<QWidget>(change.get(), "horizontalLayoutWidget")->y();
        EXPECT_EQ(child<QWidget>(set.get(), "horizontalLayoutWidget")->y(), buttonsY - 10);

        // Unchanged rows stay where the form put them.
        EXPECT_EQ(child<QWidget>(set.get(), "label_comments")->pos(),
                  child<QWidget>(change.get(), "label_comments")->pos());
    }

    struct Hidden {
        unsigned long type;
        float scale;
        int buttonsY; // (y - keyboard height) + trunc(20 x scale)
    };
    const Hidden hidden[] = {
        {2, 1.0f, 280 - 140 + 20},
        {2, 1.25f, 350 - 175 + 25},
        {2, 1.5f, 420 - 210 + 30},
        {0, 1.5f, 420 - 210 + 30},
        {5, 1.0f, 270 - 140 + 20},
        {5, 1.25f, 340 - 175 + 25},
    };
    for (const Hidden& h : hidden) {
        for (auto mode : {PINDialog::SimpleKeyBoard, PINDialog::FullKeyBoard}) {
            SCOPED_TRACE(std::to_string(h.type) + " " + std::to_string(h.scale) + " mode "
                         + std::to_string(mode));
            auto dialog = make(h.type, mode, false, h.scale);
            EXPECT_TRUE(keyboard->isHidden());
            EXPECT_EQ(child<QWidget>(dialog.get(), "horizontalLayoutWidget")->y(), h.buttonsY);
            dialog->show();
            EXPECT_FALSE(keyboard->isVisible());
            EXPECT_TRUE(ok->isVisible());
        }
    }
}

TEST_F(PINDialogTest, TheModeChoosesTheKeyboard)
{
    struct Case {
        int mode;
        bool full;
        int keys;
    };
    // The controller gives 0 or 1; any other value is the simple keyboard.
    for (const Case& c : {Case{0, false, 38}, Case{1, true, 49}, Case{2, false, 38},
                          Case{-1, false, 38}}) {
        SCOPED_TRACE(c.mode);
        auto dialog = make(2, static_cast<PINDialog::KeyBoardMode>(c.mode));
        EXPECT_EQ(dialog->findChild<SoftKeyboard*>() != nullptr, c.full);
        EXPECT_EQ(dialog->findChild<SimpleSoftKeyboard*>() != nullptr, !c.full);
        EXPECT_EQ(keysOf(keyboard).size(), c.keys);
        EXPECT_EQ(keyboard->parentWidget(), dialog.get());
        for (QLabel* key : keysOf(keyboard))
            EXPECT_EQ(key->focusPolicy(), Qt::NoFocus) << key->objectName().toStdString();
        // Only the simple keyboard's mode cuts punctuation.
        newPin->setText("kX7#mV3");
        EXPECT_EQ(newPin->text(), QString(c.full ? "kX7#mV3" : "kX7"));
    }
}

// A visible keyboard is shuffled once more after the construction, from
// the generator its own construction seeded with the time in seconds: a
// keyboard made in the same second and shuffled once more shows the same
// order. A hidden one is not shuffled again.
TEST_F(PINDialogTest, AVisibleKeyboardIsShuffledAgainAtTheEnd)
{
    for (bool visible : {true, false}) {
        for (auto mode : {PINDialog::SimpleKeyBoard, PINDialog::FullKeyBoard}) {
            SCOPED_TRACE(std::string(visible ? "visible" : "hidden") + " mode " + std::to_string(mode));
            QStringList shown, expected;
            for (int attempt = 0; attempt < 5; ++attempt) {
                const time_t before = time(nullptr);
                auto dialog = make(2, mode, visible);
                shown = keyOrder(keyboard);
                std::unique_ptr<QWidget> reference;
                if (mode == PINDialog::FullKeyBoard) {
                    auto* full = new SoftKeyboard(1.0f, nullptr);
                    reference.reset(full);
                    if (visible)
                        full->randomSoftKeyboard();
                } else {
                    auto* simple = new SimpleSoftKeyboard(1.0f, nullptr);
                    reference.reset(simple);
                    if (visible)
                        simple->randomSoftKeyboard();
                }
                expected = keyOrder(reference.get());
                if (time(nullptr) == before)
                    break; // else the second turned over: again
            }
            EXPECT_EQ(shown, expected);
        }
    }
}

// With the simple keyboard, the new PIN and its confirmation end before
// their first character other than an ASCII letter or digit; with the full
// one they keep it. A blank ends the first PIN in either mode.
TEST_F(PINDialogTest, WhatEachFieldKeepsInEachMode)
{
    struct Case {
        PINDialog::KeyBoardMode mode;
        const char* field;
        const char* given;
        const char* kept;
    };
    const Case cases[] = {
        {PINDialog::SimpleKeyBoard, "lineEdit_newPin", "kX7#mV3", "kX7"},
        {PINDialog::SimpleKeyBoard, "lineEdit_newPin", "kX7 mV3", "kX7"},
        {PINDialog::SimpleKeyBoard, "lineEdit_newPin", "kXémV3", "kX"},
        {PINDialog::SimpleKeyBoard, "lineEdit_newPin", "!kX7mV3", ""},
        {PINDialog::SimpleKeyBoard, "lineEdit_confirmPin", "kX7-mV3", "kX7"},
        {PINDialog::SimpleKeyBoard, "lineEdit_oldPin", "12#4 56", "12#4"},
        {PINDialog::FullKeyBoard, "lineEdit_newPin", "kX7#mV3", "kX7#mV3"},
        {PINDialog::FullKeyBoard, "lineEdit_newPin", "kX7 mV3", "kX7 mV3"},
        {PINDialog::FullKeyBoard, "lineEdit_confirmPin", "kX7-mV3", "kX7-mV3"},
        {PINDialog::FullKeyBoard, "lineEdit_oldPin", "12#4 56", "12#4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.given + " mode " + std::to_string(c.mode));
        auto dialog = make(2, c.mode);
        auto* field = child<QLineEdit>(dialog.get(), c.field);
        field->setText(QString::fromUtf8(c.given));
        EXPECT_EQ(field->text(), QString::fromUtf8(c.kept));
    }

    // Typed into the middle: the character goes, with all behind it.
    auto dialog = make(2, PINDialog::SimpleKeyBoard);
    QTest::keyClicks(newPin, "kX7mV3");
    newPin->setCursorPosition(3);
    QTest::keyClick(newPin, Qt::Key_Period);
    EXPECT_EQ(newPin->text(), QString("kX7"));
    // What is left is what gets graded.
    EXPECT_EQ(newMark->text(), QString("<font color=red>3</font>"));
}

// A key types into the field that had the focus at that field's last
// event; once the focus is on a button the keys type nowhere.
TEST_F(PINDialogTest, KeysTypeIntoTheFocusedField)
{
    for (auto mode : {PINDialog::SimpleKeyBoard, PINDialog::FullKeyBoard}) {
        SCOPED_TRACE(mode);
        service = FakePINService();
        auto dialog = make(2, mode);
        showActive(dialog.get());

        // Nothing has had the focus by a field's event yet: the first field
        // has it from the activation.
        oldPin->setFocus();
        clickKeys("123456");
        EXPECT_EQ(oldPin->text(), QString("123456"));
        EXPECT_EQ(QApplication::focusWidget(), oldPin);

        newPin->setFocus();
        clickKeys("kX7mV3");
        confirmPin->setFocus();
        clickKeys("kX7mV");
        EXPECT_EQ(oldPin->text(), QString("123456"));
        EXPECT_EQ(newPin->text(), QString("kX7mV3"));
        EXPECT_EQ(confirmPin->text(), QString("kX7mV"));
        EXPECT_EQ(confirmMark->text(), kCross);
        EXPECT_FALSE(ok->isEnabled());

        // Delete removes the last character, and does nothing on empty.
        QLabel* del = keyShowing(keyboard, "<-");
        ASSERT_NE(del, nullptr);
        QTest::mouseClick(del, Qt::LeftButton);
        EXPECT_EQ(confirmPin->text(), QString("kX7m"));
        clickKeys("V3");
        EXPECT_EQ(confirmMark->text(), kTick);
        ASSERT_TRUE(ok->isEnabled());

        // The focus on a button: keys and delete type nowhere.
        cancel->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), cancel);
        clickKeys("ab");
        QTest::mouseClick(del, Qt::LeftButton);
        EXPECT_EQ(oldPin->text(), QString("123456"));
        EXPECT_EQ(newPin->text(), QString("kX7mV3"));
        EXPECT_EQ(confirmPin->text(), QString("kX7mV3"));

        QTest::mouseClick(ok, Qt::LeftButton);
        EXPECT_EQ(service.record, record("123456", "kX7mV3"));

        dialog->CleanLineEdits();
        oldPin->setFocus();
        QTest::mouseClick(del, Qt::LeftButton);
        EXPECT_EQ(oldPin->text(), QString());
    }
}

// Verifying with the keys alone, shift included, as a user would.
TEST_F(PINDialogTest, AVerifyPinTypedWithTheKeys)
{
    for (auto mode : {PINDialog::SimpleKeyBoard, PINDialog::FullKeyBoard}) {
        SCOPED_TRACE(mode);
        service = FakePINService();
        auto dialog = make(0, mode);
        showActive(dialog.get());
        ASSERT_EQ(QApplication::focusWidget(), oldPin);
        clickKeys(mode == PINDialog::FullKeyBoard ? "k!7mV3" : "kX7mV3");
        QTest::mouseClick(ok, Qt::LeftButton);
        EXPECT_EQ(service.record,
                  record(mode == PINDialog::FullKeyBoard ? "k!7mV3" : "kX7mV3", ""));
    }
}

TEST_F(PINDialogTest, KeysAndTypingStopAtTheMaximumLength)
{
    service.maxLen = 4;
    auto dialog = make(2, PINDialog::FullKeyBoard);
    showActive(dialog.get());
    for (QLineEdit* field : {oldPin, newPin, confirmPin}) {
        SCOPED_TRACE(field->objectName().toStdString());
        field->setFocus();
        clickKeys("abcdef");
        EXPECT_EQ(field->text(), QString("abcd"));
        field->clear();
        QTest::keyClicks(field, "123456");
        EXPECT_EQ(field->text(), QString("1234"));
    }
}

// The marks follow every edit of the new PIN and its confirmation; the
// tool tip only an edit of the confirmation.
TEST_F(PINDialogTest, MarksAndTheMismatchTip)
{
    auto dialog = make(2, PINDialog::FullKeyBoard);
    showActive(dialog.get());
    EXPECT_EQ(confirmMark->text(), QString());

    struct Step {
        const char* field;
        const char* text;
        const char* newMark;
        const QString* confirmMark;
        bool tip;
    };
    const Step steps[] = {
        {"lineEdit_newPin", "12345", "<font color=red>5</font>", &kCross, false},
        {"lineEdit_newPin", "123456", "<font color=red>6</font>", &kCross, false}, // refused
        {"lineEdit_newPin", "kX7mV3", "<font color=green>6</font>", &kCross, false},
        {"lineEdit_confirmPin", "kX7", "<font color=green>6</font>", &kCross, true},
        {"lineEdit_confirmPin", "kX7mV3", "<font color=green>6</font>", &kTick, false},
        {"lineEdit_newPin", "kX7mV", "<font color=red>5</font>", &kCross, false},
        {"lineEdit_newPin", "kX7mV3", "<font color=green>6</font>", &kTick, false},
        {"lineEdit_confirmPin", "kX7mV3!", "<font color=green>6</font>", &kCross, true},
        // The new PIN made equal: the tip goes.
        {"lineEdit_newPin", "kX7mV3!", "<font color=green>7</font>", &kTick, false},
        {"lineEdit_newPin", "", "", &kCross, false},
        {"lineEdit_confirmPin", "", "", &kTick, false}, // both empty
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.field) + " = " + s.text);
        child<QLineEdit>(dialog.get(), s.field)->setText(s.text);
        EXPECT_EQ(newMark->text(), QString(s.newMark));
        EXPECT_EQ(confirmMark->text(), *s.confirmMark);
        if (s.tip) {
            EXPECT_TRUE(QToolTip::isVisible());
            EXPECT_EQ(QToolTip::text(), kMismatchTip);
        } else {
            // Qt lets a tool tip go a moment after it is hidden; one shown
            // by mistake would stay for seconds.
            EXPECT_TRUE(tipGoneWithin(1000));
        }
    }

    // Typed by hand too.
    typeText(confirmPin, "k");
    EXPECT_EQ(confirmMark->text(), kCross);
    EXPECT_TRUE(QToolTip::isVisible());
}

TEST_F(PINDialogTest, NoPinCanBeCopiedCutOrPasted)
{
    auto dialog = make(2, PINDialog::FullKeyBoard);
    QClipboard* clipboard = QApplication::clipboard();
    for (QLineEdit* field : {oldPin, newPin, confirmPin}) {
        SCOPED_TRACE(field->objectName().toStdString());
        EXPECT_EQ(field->contextMenuPolicy(), Qt::NoContextMenu);
        EXPECT_EQ(field->echoMode(), QLineEdit::Password);
        clipboard->setText("pasted");
        QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_Insert, Qt::ShiftModifier);
        EXPECT_EQ(field->text(), QString());
        QTest::keyClicks(field, "secret");
        field->selectAll();
        QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_X, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_Delete, Qt::ShiftModifier);
        EXPECT_EQ(field->text(), QString("secret"));
        EXPECT_EQ(clipboard->text(), QString("pasted"));
    }
}

TEST_F(PINDialogTest, ATopLevelModalWindowWithoutACloseButton)
{
    auto dialog = make(2);
    const Qt::WindowFlags flags = dialog->windowFlags();
    EXPECT_TRUE(dialog->isWindow());
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(flags & Qt::FramelessWindowHint);
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    EXPECT_FALSE(dialog->windowIcon().isNull());

    const QSize desktop = QGuiApplication::primaryScreen()->virtualSize();
    EXPECT_EQ(dialog->pos(), QPoint((desktop.width() - 413) / 2, (desktop.height() - 318) / 2));

    // A close from the window manager answers Cancel, once.
    dialog->show();
    dialog->close();
    EXPECT_FALSE(dialog->isVisible());
    dialog->close();
    EXPECT_EQ(service.statuses, std::vector<int>{0});
    EXPECT_TRUE(service.record.empty());
}

TEST_F(PINDialogTest, ConstructionIsLogged)
{
    static QStringList logged;
    logged.clear();
    // Whatever logging rules the environment sets.
    QLoggingCategory* const category = QLoggingCategory::defaultCategory();
    const bool debugWasOn = category->isDebugEnabled();
    category->setEnabled(QtDebugMsg, true);
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { logged << text; });
    {
        auto dialog = make(3, PINDialog::FullKeyBoard, false, 1.5f);
        oldPin->setText("123456");
        newPin->setText("kX7mV3");
        confirmPin->setText("kX7mV3");
        QTest::mouseClick(ok, Qt::LeftButton);
    }
    qInstallMessageHandler(previous);
    category->setEnabled(QtDebugMsg, debugWasOn);
    ASSERT_GE(logged.size(), 4);
    EXPECT_EQ(logged.at(0),
              QString("Create PINDialog: keyboardmode=1, keyboardvisible=false, type=3, m_sizerate=1.5"));
    EXPECT_EQ(logged.filter("pindialog geo:").size(), 1);
    EXPECT_EQ(logged.filter("pindialog resize geo:").size(), 1);
    EXPECT_EQ(logged.filter("SetWindowAcitive: is focus on?").size(), 1);
    // No PIN in the log.
    EXPECT_TRUE(logged.filter("123456").isEmpty());
    EXPECT_TRUE(logged.filter("kX7mV3").isEmpty());
}

TEST_F(PINDialogTest, Screenshots)
{
    struct Shot {
        const char* locale;
        unsigned long type;
        PINDialog::KeyBoardMode mode;
    };
    const Shot shots[] = {
        {"en", 0, PINDialog::SimpleKeyBoard}, {"en", 0, PINDialog::FullKeyBoard},
        {"en", 2, PINDialog::SimpleKeyBoard}, {"en", 2, PINDialog::FullKeyBoard},
        {"en", 5, PINDialog::SimpleKeyBoard}, {"en", 5, PINDialog::FullKeyBoard},
        {"zh_CN", 2, PINDialog::FullKeyBoard},
    };
    for (const Shot& s : shots) {
        dialogtest::ScopedTranslation translation(s.locale);
        auto dialog = make(s.type, s.mode);
        dialog->show();
        if (!oldPin->isHidden())
            oldPin->setText("123456");
        if (!newPin->isHidden()) {
            newPin->setText("kX7mV3");
            confirmPin->setText("kX7");
        }
        dialogtest::saveScreenshot(
            dialog.get(), QStringLiteral("pindialog_%1_type%2_%3")
                              .arg(s.locale)
                              .arg(s.type)
                              .arg(s.mode == PINDialog::FullKeyBoard ? "full" : "simple"));
    }
}

} // namespace
