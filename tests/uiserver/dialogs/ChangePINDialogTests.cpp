// The change-PIN dialog driven through its widgets: the strength meter, the
// confirmation note, when OK is allowed, the record it hands the controller,
// the same-PIN warning (also when the session ends under it), its sizes.
#include "uiserver/dialogs/PINAnswer.h"
#include "uiserver/dialogs/changepindialog.h"
#include "uiserver/dialogs/messagedialog.h"

#include "tests/uiserver/dialogs/DialogTestSupport.h"

#include <QClipboard>
#include <QImage>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

using dialogtest::child;
using dialogtest::FakePINService;
using dialogtest::typeText;

namespace {

// Joins the parts in the order given, which lets an expected record be written as length, text,
// length, text.
std::vector<unsigned char> bytes(std::initializer_list<std::vector<unsigned char>> parts)
{
    std::vector<unsigned char> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The terminating zero is left out, as strlen does not count it; the expected records hold none
// either.
std::vector<unsigned char> text(const char* s)
{
    return std::vector<unsigned char>(s, s + strlen(s));
}

/// The visible warning box, if any.
MessageDialog* warningBox()
{
    // The box is found among the application's top-level windows because the tests get no pointer
    // to it from the dialog. Hidden boxes are skipped, so one that was answered but not yet
    // deleted does not count.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<MessageDialog*>(widget); box && box->isVisible())
            return box;
    return nullptr;
}

// The tests compare style sheets as text, so spacing, order and the final semicolon have to match
// the dialog's exactly.
const char kGrey[] = "background-color:rgb(227,227,227);";
const char kGreyRed[] = "background-color:rgb(227,227,227);color:red;";

// Each test gets a fresh fixture and so a fresh service. The dialogs are locals of the test body
// and are destroyed before the service they point to.
class ChangePINDialogTest : public ::testing::Test
{
protected:
    // Points the widget members at the new dialog, which owns those widgets. They dangle once that
    // dialog is destroyed, and a second call makes them forget the first dialog.
    std::unique_ptr<ChangePINDialog> make(unsigned long type = 2, float scale = 1.0f)
    {
        // The dialog keeps working on this one service object. Tests that write service =
        // FakePINService() replace its contents, not its address.
        auto dialog = std::make_unique<ChangePINDialog>(PINDialog::SimpleKeyBoard, true, type,
                                                        &service, scale);
        oldPin = child<QLineEdit>(dialog.get(), "lineEdit_oldPin");
        newPin = child<QLineEdit>(dialog.get(), "lineEdit_newPin");
        confirmPin = child<QLineEdit>(dialog.get(), "lineEdit_confirmPin");
        ok = child<QPushButton>(dialog.get(), "pushButton_OK");
        // The object names count from 1 and the array from 0, so meter[2] is
        // label_newpinstrength3.
        for (int i = 0; i < 3; ++i)
            meter[i] = child<QLabel>(dialog.get(),
                                     QStringLiteral("label_newpinstrength%1").arg(i + 1).toLatin1());
        note = child<QLabel>(dialog.get(), "label_confirmpinstrength1");
        return dialog;
    }

    /// Old (unless setting), new and confirmation typed.
    void fill(const char* oldText, const char* newText, const char* confirmText)
    {
        // isVisibleTo asks whether the field would show if its window did, so this also works on a
        // dialog that was never shown. For type 5 the row is hidden and oldText is ignored.
        if (oldPin->isVisibleTo(oldPin->window()))
            typeText(oldPin, QString::fromUtf8(oldText));
        // The new PIN goes in before the confirmation; the note is updated by either field, so it
        // ends up the same.
        typeText(newPin, QString::fromUtf8(newText));
        typeText(confirmPin, QString::fromUtf8(confirmText));
    }

    QStringList meterTexts() const { return {meter[0]->text(), meter[1]->text(), meter[2]->text()}; }
    QStringList meterStyles() const
    {
        return {meter[0]->styleSheet(), meter[1]->styleSheet(), meter[2]->styleSheet()};
    }

    FakePINService service;
    QLineEdit* oldPin = nullptr;
    QLineEdit* newPin = nullptr;
    QLineEdit* confirmPin = nullptr;
    QPushButton* ok = nullptr;
    QLabel* meter[3] = {};
    QLabel* note = nullptr;
};

TEST_F(ChangePINDialogTest, TheMeterColoursTheCellOfTheLevel)
{
    // The meter is checked in both its style sheets and its painted pixels, since a style sheet
    // that is set but overridden would pass the first check alone.
    struct Case {
        const char* pin;
        QStringList texts;
        QStringList styles;
        int paintedCell; // whose background is painted, -1 none
        QRgb colour;
    };
    const QStringList plain = {"Weak", "Middle", "Strong"};
    const Case cases[] = {
        {"135792", plain, {"background-color:rgb(237,92,73);color:white;", kGrey, kGrey}, 0, qRgb(237, 92, 73)},
        {"kxmvpz", plain, {kGrey, "background-color:rgb(247,209,110);", kGrey}, 1, qRgb(247, 209, 110)},
        {"kX7mV3", plain, {kGrey, kGrey, "background-color:rgb(130,235,73);"}, 2, qRgb(130, 235, 73)},
        // Too short and refused alike.
        {"12345", {"Forbidden", "", ""}, {kGreyRed, kGrey, kGrey}, -1, 0},
        {"123456", {"Forbidden", "", ""}, {kGreyRed, kGrey, kGrey}, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin);
        auto dialog = make();
        dialog->show();
        // An empty field shows all three words on grey, the same state the end of the loop expects
        // after clearing it.
        EXPECT_EQ(meterTexts(), plain);
        EXPECT_EQ(meterStyles(), QStringList({kGrey, kGrey, kGrey}));
        typeText(newPin, c.pin);
        EXPECT_EQ(meterTexts(), c.texts);
        EXPECT_EQ(meterStyles(), c.styles);
        for (int i = 0; i < 3; ++i) {
            const QRgb expected = i == c.paintedCell ? c.colour : qRgb(227, 227, 227);
            // The pixel at (2, 2) lies near the corner, away from the word, so it shows the
            // background colour.
            EXPECT_EQ(meter[i]->grab().toImage().pixel(2, 2), expected) << "cell " << i;
        }
        if (c.paintedCell < 0) {
            // The word itself is red.
            const QImage image = meter[0]->grab().toImage();
            // The grey background has 227 in each channel and fails the green and blue limits, so
            // only the letters can turn this true. The search ends at the first hit.
            bool red = false;
            for (int y = 0; y < image.height() && !red; ++y)
                for (int x = 0; x < image.width() && !red; ++x)
                    red = qRed(image.pixel(x, y)) > 200 && qGreen(image.pixel(x, y)) < 60
                        && qBlue(image.pixel(x, y)) < 60;
            EXPECT_TRUE(red);
        }

        // Emptied: grey again with the three words.
        newPin->setText(QString());
        EXPECT_EQ(meterTexts(), plain);
        EXPECT_EQ(meterStyles(), QStringList({kGrey, kGrey, kGrey}));
    }
}

TEST_F(ChangePINDialogTest, TheNoteTellsHowTheConfirmationDiffers)
{
    // A confirmation that is a true beginning of the new PIN is only reported as too short; any
    // other difference counts as inconsistent. "kX7" begins "kX7mV3", "kx7" does not, and
    // "kX7mV3a" is longer than the new PIN.
    struct Case {
        const char* confirm;
        const char* shown;
    };
    const Case cases[] = {
        {"", ""},
        {"kX7mV3", ""},
        {"kX7", "Length Inconsistent"},
        {"kX7mV4", "PIN Inconsistent"},
        {"kx7", "PIN Inconsistent"}, // case counts
        {"kX7mV3a", "PIN Inconsistent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.confirm);
        auto dialog = make();
        typeText(newPin, "kX7mV3");
        typeText(confirmPin, c.confirm);
        EXPECT_EQ(note->text(), QString(c.shown));
        // The first character of the expected text is zero exactly when no note is expected, and
        // the label then has a white background.
        EXPECT_EQ(note->styleSheet(), QString(*c.shown ? kGreyRed : "background-color:white;"));
    }

    // Typing the new PIN after the confirmation updates the note as well;
    // emptying the new PIN leaves the note as it was.
    auto dialog = make();
    // With no new PIN yet, "kX7" cannot be a beginning of it and is inconsistent. Once "kX7m" is
    // typed it is one character short, and only the length is reported.
    typeText(confirmPin, "kX7");
    EXPECT_EQ(note->text(), QString("PIN Inconsistent"));
    typeText(newPin, "kX7m");
    EXPECT_EQ(note->text(), QString("Length Inconsistent"));
    newPin->setText(QString());
    EXPECT_EQ(note->text(), QString("Length Inconsistent"));
}

TEST_F(ChangePINDialogTest, OkNeedsTheOldPinAnAcceptedNewPinAndTheSameConfirmation)
{
    struct Case {
        unsigned long type;
        const char* oldText;
        const char* newText;
        const char* confirmText;
        bool allowed;
    };
    // Each refused row breaks one condition while the others hold. Type 9 fails with input that
    // types 2 and 3 accept, and type 5 is allowed without an old PIN.
    const Case cases[] = {
        {2, "123456", "kX7mV3", "kX7mV3", true},
        {3, "123456", "kX7mV3", "kX7mV3", true},
        {2, "12345", "kX7mV3", "kX7mV3", false}, // old PIN too short
        {2, "123456", "123456", "123456", false}, // refused
        {2, "123456", "135792", "135792", true},  // weak is enough
        {2, "123456", "kX7mV3", "kX7mV", false},
        {5, "", "kX7mV3", "kX7mV3", true}, // no old PIN
        {5, "", "kX7mV", "kX7mV", false},
        {9, "123456", "kX7mV3", "kX7mV3", false}, // not a change type
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.oldText + " " + c.newText + " " + c.confirmText);
        // Clears the answers of the row before. The dialog of that row is already destroyed, so
        // nothing can still write to the old contents.
        service = FakePINService();
        auto dialog = make(c.type);
        EXPECT_FALSE(ok->isEnabled());
        fill(c.oldText, c.newText, c.confirmText);
        EXPECT_EQ(ok->isEnabled(), c.allowed);
        if (!c.allowed) {
            // Return is tried as well as the button, because a disabled button stops the mouse but
            // not a key pressed in a field.
            QTest::keyClick(confirmPin, Qt::Key_Return);
            // Runs pending events, so that a confirmation queued by Return would be seen by the
            // check below.
            QApplication::processEvents();
            QTest::mouseClick(ok, Qt::LeftButton);
            EXPECT_TRUE(service.statuses.empty()) << "refused input was confirmed";
        }
    }
}

TEST_F(ChangePINDialogTest, ReturnInAnyFieldConfirmsLikeOk)
{
    for (const char* field : {"lineEdit_oldPin", "lineEdit_newPin", "lineEdit_confirmPin"}) {
        SCOPED_TRACE(field);
        service = FakePINService();
        auto dialog = make();
        fill("123456", "kX7mV3", "kX7mV3");
        QTest::keyClick(child<QLineEdit>(dialog.get(), field), Qt::Key_Return);
        QApplication::processEvents();
        // The vector must hold a single 1: a Return that reached both the field and a default
        // button would show up as two answers.
        EXPECT_EQ(service.statuses, std::vector<int>{1});
    }
}

TEST_F(ChangePINDialogTest, OkHandsTheOldAndTheNewPinAsUtf8)
{
    struct Case {
        unsigned long type;
        const char* oldText;
        const char* newText;
        std::vector<unsigned char> record;
    };
    // A record is the old PIN and then the new one, each after a four-byte length with the lowest
    // byte first. Without an old PIN its length is still there as four zeros. In "密码a1b2" the two
    // Chinese characters take three bytes each and the other four one each, which makes 10.
    const Case cases[] = {
        {2, "123456", "kX7mV3", bytes({{6, 0, 0, 0}, text("123456"), {6, 0, 0, 0}, text("kX7mV3")})},
        {3, "k!7m#3", "kX7mV3", bytes({{6, 0, 0, 0}, text("k!7m#3"), {6, 0, 0, 0}, text("kX7mV3")})},
        // Setting: no old PIN.
        {5, "", "kX7mV3", bytes({{0, 0, 0, 0}, {6, 0, 0, 0}, text("kX7mV3")})},
        // Six characters, ten bytes: the lengths count bytes.
        {2, "密码a1b2", "kX7mV3",
         bytes({{10, 0, 0, 0}, text("密码a1b2"), {6, 0, 0, 0}, text("kX7mV3")})},
        {5, "", "密码a1b2", bytes({{0, 0, 0, 0}, {10, 0, 0, 0}, text("密码a1b2")})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.oldText + " -> " + c.newText);
        service = FakePINService();
        auto dialog = make(c.type);
        fill(c.oldText, c.newText, c.newText);
        // A click on a disabled button does nothing, so this stops the row before it fails for a
        // misleading reason below.
        ASSERT_TRUE(ok->isEnabled());
        QTest::mouseClick(ok, Qt::LeftButton);
        EXPECT_EQ(service.statuses, std::vector<int>{1});
        EXPECT_EQ(service.record, c.record);
    }
}

TEST_F(ChangePINDialogTest, TheSamePinIsRefusedWithAWarningAndTheDialogStays)
{
    auto dialog = make();
    dialog->show();
    fill("kX7mV3", "kX7mV3", "kX7mV3");
    // The same old and new PIN does not disable OK; the two are compared only when the user
    // confirms.
    ASSERT_TRUE(ok->isEnabled());

    bool answered = false;
    // The click on OK further down does not return until the box is answered, so the answer has to
    // come from a timer that fires during that wait. Without it the test would hang.
    QTimer::singleShot(50, [&] {
        MessageDialog* box = warningBox();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), QString("Warning"));
        EXPECT_EQ(child<QLabel>(box, "label_message")->text(), QString("the same pin"));
        // The fields are untouched until the box is answered.
        EXPECT_EQ(newPin->text(), QString("kX7mV3"));
        QTest::mouseClick(child<QPushButton>(box, "pushButton_OK"), Qt::LeftButton);
        answered = true;
    });
    QTest::mouseClick(ok, Qt::LeftButton);

    // Shows that the timer found the box and answered it, rather than the click returning without
    // any warning.
    EXPECT_TRUE(answered);
    EXPECT_EQ(warningBox(), nullptr);
    EXPECT_TRUE(service.statuses.empty());
    // Only the new PIN and its confirmation are emptied; the old PIN stays, so the second try
    // below needs just those two.
    EXPECT_EQ(oldPin->text(), QString("kX7mV3"));
    EXPECT_EQ(newPin->text(), QString());
    EXPECT_EQ(confirmPin->text(), QString());
    // Clearing the text is not enough: with the undo history left, the PIN could be brought back.
    EXPECT_FALSE(newPin->isUndoAvailable());
    EXPECT_EQ(dialog->focusWidget(), newPin);
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_EQ(meterTexts(), QStringList({"Weak", "Middle", "Strong"}));
    EXPECT_EQ(note->text(), QString());

    // Another try goes through.
    typeText(newPin, "kX7mV4");
    typeText(confirmPin, "kX7mV4");
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(service.statuses, std::vector<int>{1});
}

// The session may end while the box waits: the controller hides and
// deletes the dialog from the events the wait processes. The box stays
// until the user answers it and then goes away by itself.
TEST_F(ChangePINDialogTest, TheSessionMayEndUnderTheWarning)
{
    // Both ways of confirming are run because they reach the warning by different paths, and the
    // dialog may vanish in either.
    for (bool byReturn : {false, true}) {
        SCOPED_TRACE(byReturn ? "Return" : "OK");
        service = FakePINService();
        std::unique_ptr<ChangePINDialog> dialog = make();
        dialog->show();
        fill("kX7mV3", "kX7mV3", "kX7mV3");

        // A QPointer turns null when its object is deleted, which is how the end of this loop can
        // tell that the box is gone.
        QPointer<MessageDialog> box;
        QTimer::singleShot(50, [&] {
            box = warningBox();
            ASSERT_FALSE(box.isNull());
            // The dialog is destroyed while its own handler still waits further up the call stack.
            // Once the wait returns, that handler must not touch any member of the dialog.
            dialog->hide();
            dialog.reset();
        });
        if (byReturn) {
            QTest::keyClick(confirmPin, Qt::Key_Return);
            QApplication::processEvents();
        } else {
            QTest::mouseClick(ok, Qt::LeftButton);
        }

        // Proves that the timer ran during the wait. From here on the fixture's widget pointers
        // dangle, so the checks below use only the box and the service.
        ASSERT_EQ(dialog, nullptr);
        ASSERT_FALSE(box.isNull());
        // The box is still there after the dialog's destruction, so it cannot be a child that is
        // deleted along with it.
        EXPECT_TRUE(box->isVisible());
        QTest::mouseClick(child<QPushButton>(box, "pushButton_OK"), Qt::LeftButton);
        // A deletion asked for with deleteLater waits for a return to the event loop, which does
        // not happen inside a test body. Sending the events by hand carries it out now.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(box.isNull());
        EXPECT_TRUE(service.statuses.empty());
    }
}

TEST_F(ChangePINDialogTest, CancelAndAWindowCloseAnswerCancelled)
{
    const std::function<void(ChangePINDialog*)> ways[] = {
        [](ChangePINDialog* d) { QTest::mouseClick(child<QPushButton>(d, "pushButton_Cancel"), Qt::LeftButton); },
        [](ChangePINDialog* d) { d->close(); },
    };
    int way = 0;
    for (const auto& cancel : ways) {
        SCOPED_TRACE(way++);
        service = FakePINService();
        // Filled beforehand, so that an empty record afterwards shows that cancelling cleared it
        // and not merely that nothing was written.
        service.record = {1, 2, 3};
        auto dialog = make();
        dialog->show();
        fill("123456", "kX7mV3", "kX7mV3");
        cancel(dialog.get());
        EXPECT_EQ(service.statuses, std::vector<int>{0});
        EXPECT_TRUE(service.record.empty());
    }

    // Hidden after OK (what the controller does), the fields keep nothing,
    // and closing it then answers nothing more.
    service = FakePINService();
    auto dialog = make();
    dialog->show();
    fill("123456", "kX7mV3", "kX7mV3");
    QTest::mouseClick(ok, Qt::LeftButton);
    dialog->hide();
    // Hiding alone must wipe the fields, as the controller may keep the dialog for a while before
    // deleting it.
    for (QLineEdit* field : {oldPin, newPin, confirmPin}) {
        EXPECT_EQ(field->text(), QString());
        EXPECT_FALSE(field->isUndoAvailable());
    }
    dialog->close();
    // The close adds no 0 after the 1, so a confirmed dialog cannot turn into a cancelled one.
    EXPECT_EQ(service.statuses, std::vector<int>{1});
}

TEST_F(ChangePINDialogTest, ABlankAndEverythingAfterItIsCut)
{
    auto dialog = make();
    for (QLineEdit* field : {oldPin, newPin, confirmPin}) {
        SCOPED_TRACE(field->objectName().toStdString());
        // With the cursor after the 2, the blank makes "12 34", which is cut to "12". At the end
        // of the text, "12 " is cut back to "12" as well.
        QTest::keyClicks(field, "1234");
        field->setCursorPosition(2);
        QTest::keyClick(field, Qt::Key_Space);
        EXPECT_EQ(field->text(), QString("12"));
        QTest::keyClick(field, Qt::Key_End);
        QTest::keyClick(field, Qt::Key_Space);
        EXPECT_EQ(field->text(), QString("12"));
    }
    // The meter grades what is left.
    newPin->setText("kX7mV3 9");
    // Text set by code is cut like typed text: the blank and the 9 are dropped, and the meter then
    // sees a strong PIN.
    EXPECT_EQ(newPin->text(), QString("kX7mV3"));
    EXPECT_EQ(meter[2]->styleSheet(), QString("background-color:rgb(130,235,73);"));
}

TEST_F(ChangePINDialogTest, NoPinCanBeCopiedCutOrPastedAndTheLengthIsCapped)
{
    auto dialog = make();
    QClipboard* clipboard = QApplication::clipboard();
    for (QLineEdit* field : {oldPin, newPin, confirmPin}) {
        SCOPED_TRACE(field->objectName().toStdString());
        EXPECT_EQ(field->contextMenuPolicy(), Qt::NoContextMenu);
        EXPECT_EQ(field->echoMode(), QLineEdit::Password);
        EXPECT_EQ(field->maxLength(), 16);
        // The known clipboard text serves twice: it must not reach the field by either paste key,
        // and it must still be there after the copy and cut keys.
        clipboard->setText("pasted");
        QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_Insert, Qt::ShiftModifier);
        EXPECT_EQ(field->text(), QString());
        QTest::keyClicks(field, "secret");
        field->selectAll();
        QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_X, Qt::ControlModifier);
        // Cut has to leave the field alone too, not just the clipboard.
        EXPECT_EQ(field->text(), QString("secret"));
        EXPECT_EQ(clipboard->text(), QString("pasted"));
    }

    // Beyond 1406 units a record of two PINs would not fit the
    // controller's 8448-byte buffer.
    struct Case {
        int configured;
        int accepted;
    };
    // A UTF-16 unit takes at most three UTF-8 bytes, so two PINs of 1406 units and two lengths
    // need at most 8 + 6 * 1406 = 8444 bytes. With 1407 units it would be 8450, too many for 8448.
    // A negative setting is taken as 0.
    for (const Case& c : {Case{8, 8}, Case{5000, 1406}, Case{-1, 0}}) {
        SCOPED_TRACE(c.configured);
        // Set before the dialog is made, and checked on the fields of that new dialog.
        service.maxLen = c.configured;
        auto capped = make();
        for (QLineEdit* field : {oldPin, newPin, confirmPin})
            EXPECT_EQ(field->maxLength(), c.accepted);
    }
    service.maxLen = 8;
    auto eight = make();
    QTest::keyClicks(newPin, "kX7mV3#q9");
    // Nine characters are typed and the last one, the 9, is dropped.
    EXPECT_EQ(newPin->text(), QString("kX7mV3#q"));

    service.maxLen = 5000;
    // The lower limit must not be what decides here, so it is set as low as one character.
    service.minLen = 1;
    auto longest = make();
    // Three UTF-8 bytes a unit, cut at 1406 units; the new PIN needs two
    // ASCII characters to be accepted at all.
    const QString pin = "a1" + QString(5000, QChar(0x5bc6));
    // The old PIN uses a different character from the new one; equal PINs would bring up the
    // warning box and no record.
    oldPin->setText(QString(5000, QChar(0x5bc7)));
    newPin->setText(pin);
    confirmPin->setText(pin);
    ASSERT_TRUE(ok->isEnabled());
    QTest::mouseClick(ok, Qt::LeftButton);
    ASSERT_EQ(service.statuses, std::vector<int>{1});
    // Two lengths make 8 bytes, the old PIN 3 * 1406 = 4218, and the new one 2 for "a1" plus 3 *
    // 1404 = 4212. That is 8440 in all.
    EXPECT_EQ(service.record.size(), 8u + 3u * 1406u + (2u + 3u * 1404u));
    EXPECT_LE(service.record.size(), 8448u);
}

TEST_F(ChangePINDialogTest, ControlsGrowWithTheScaleButTheFieldsWidthDoesNot)
{
    struct Case {
        float scale;
        QSize window;
        QSize cell;
        int fieldHeight;
        QSize button;
    };
    // Halves round up at 1.5: 769 gives 1153.5 and so 1154, 87 gives 131 and 155 gives 233.
    const Case cases[] = {
        {1.0f, {769, 592}, {87, 26}, 40, {155, 40}},
        {1.5f, {1154, 888}, {131, 39}, 60, {233, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        auto dialog = make(2, c.scale);
        dialog->show();
        EXPECT_EQ(dialog->size(), c.window);
        EXPECT_EQ(dialog->minimumSize(), c.window);
        EXPECT_EQ(dialog->maximumSize(), c.window);
        // The pattern matches anywhere in the object name, so it takes in the cells of the old and
        // new PIN and of the confirmation.
        for (QLabel* cell : dialog->findChildren<QLabel*>(QRegularExpression("pinstrength"))) {
            SCOPED_TRACE(cell->objectName().toStdString());
            EXPECT_EQ(cell->minimumSize(), c.cell);
            EXPECT_EQ(cell->maximumSize(), c.cell);
        }
        for (QLineEdit* field : {oldPin, newPin, confirmPin}) {
            SCOPED_TRACE(field->objectName().toStdString());
            EXPECT_EQ(field->minimumHeight(), c.fieldHeight);
            EXPECT_EQ(field->maximumHeight(), c.fieldHeight);
            EXPECT_EQ(field->height(), c.fieldHeight);
        }
        for (QLineEdit* field : {oldPin, newPin, confirmPin}) {
            SCOPED_TRACE(field->objectName().toStdString());
            // The width is 220 at both scales, so the number stands here and not in the table.
            EXPECT_EQ(field->minimumWidth(), 220);
            EXPECT_EQ(field->maximumWidth(), 220);
            EXPECT_EQ(field->width(), 220);
        }
        for (const char* name : {"pushButton_OK", "pushButton_Cancel"}) {
            auto* button = child<QPushButton>(dialog.get(), name);
            EXPECT_EQ(button->minimumSize(), c.button);
            EXPECT_EQ(button->maximumSize(), c.button);
            EXPECT_EQ(button->size(), c.button);
        }
    }
}

TEST_F(ChangePINDialogTest, TextsFollowTheTypeAndTheTranslation)
{
    struct Case {
        const char* locale;
        unsigned long type;
        const char* title;
        const char* newLabel;
        const char* note;
        bool oldRow;
    };
    const Case cases[] = {
        {"", 2, "Change USBKey password", "The new USBKey password:", "IDC_CUSTOM_CHANGEPIN_ANNOTATION", true},
        {"", 3, "Change USBKey so password", "The new USBKey password:", "IDC_CUSTOM_CHANGEPIN_ANNOTATION", true},
        {"", 5, "Set USBKey password", "IDC_CUSTOM_SETPIN_LABEL", "IDC_CUSTOM_SETPIN_ANNOTATION", false},
        {"en", 2, "Change USBKey password", "New PIN:",
         "The PIN has 6 to 16 characters. Mix digits, letters and symbols; runs such as 123456 or "
         "qwerty, repeated characters and common words are not accepted.",
         true},
        {"zh_CN", 5, "设置USBKey密码", "设置密码：",
         "请为USBKey设置新密码，以替换初始密码。密码长度为6-16位，建议混合使用数字、字母和符号；"
         "不接受123456、qwerty之类的连续字符、重复字符和常见单词。",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " type " + std::to_string(c.type));
        // Stays in force until the end of the row, so the dialog is made and read under the same
        // translation.
        dialogtest::ScopedTranslation translation(c.locale);
        auto dialog = make(c.type);
        EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(child<QLabel>(dialog.get(), "label_title")->text(), QString::fromUtf8(c.title));
        EXPECT_EQ(child<QLabel>(dialog.get(), "label_newPin")->text(), QString::fromUtf8(c.newLabel));
        EXPECT_EQ(child<QLabel>(dialog.get(), "label_comments")->text(), QString::fromUtf8(c.note));
        // isHidden tells whether a widget was hidden on purpose. The dialog is never shown here,
        // so isVisible would be false for every widget and prove nothing.
        for (const char* name : {"label_oldPin", "lineEdit_oldPin", "label_oldpinstrength1",
                                 "label_oldpinstrength2", "label_oldpinstrength3"})
            EXPECT_EQ(!child<QWidget>(dialog.get(), name)->isHidden(), c.oldRow) << name;
    }
}

TEST_F(ChangePINDialogTest, DraggingTheWindowMovesItButNotFromAField)
{
    auto dialog = make();
    dialog->show();
    // Read after show(), since showing may still move the window.
    const QPoint start = dialog->pos();
    // A move event has no button of its own but lists the left one as held, as in a real drag. The
    // global position is worked out from where the widget is at that moment.
    auto send = [](QWidget* w, QEvent::Type type, QPoint local, Qt::MouseButton button) {
        QMouseEvent event(type, local, w->mapToGlobal(local), button,
                          type == QEvent::MouseMove ? Qt::LeftButton : button, Qt::NoModifier);
        QApplication::sendEvent(w, &event);
    };
    send(newPin, QEvent::MouseButtonPress, {70, 5}, Qt::LeftButton);
    // The move goes to the dialog itself although the press was in a field; without a press of its
    // own the dialog must stay where it is.
    send(dialog.get(), QEvent::MouseMove, {60, 50}, Qt::NoButton);
    send(newPin, QEvent::MouseButtonRelease, {70, 5}, Qt::LeftButton);
    EXPECT_EQ(dialog->pos(), start);

    send(dialog.get(), QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton);
    send(dialog.get(), QEvent::MouseMove, {40, 30}, Qt::NoButton);
    // The pointer went from (10, 10) to (40, 30), so the window has to follow by (30, 20).
    EXPECT_EQ(dialog->pos(), start + QPoint(30, 20));
    send(dialog.get(), QEvent::MouseButtonRelease, {10, 10}, Qt::LeftButton);
}

TEST_F(ChangePINDialogTest, Screenshots)
{
    struct Shot {
        const char* locale;
        unsigned long type;
        float scale;
        const char* newText;
        const char* confirmText;
    };
    // Between them the rows show the middle, weak, strong and refused meter, both notes, and the
    // dialog with and without the old PIN.
    const Shot shots[] = {
        {"en", 2, 1.0f, "kxmvpz", "kxm"},
        {"zh_CN", 2, 1.0f, "135792", "135792"},
        {"zh_TW", 3, 1.0f, "kX7mV3", "kX7mV4"},
        {"en", 5, 1.0f, "12345", ""},
        {"zh_CN", 5, 1.5f, "kX7mV3", "kX7"},
    };
    for (const Shot& s : shots) {
        dialogtest::ScopedTranslation translation(s.locale);
        service = FakePINService();
        auto dialog = make(s.type, s.scale);
        dialog->show();
        // The old PIN is passed for each row, but fill() skips it for type 5, where that field is
        // hidden.
        fill("123456", s.newText, s.confirmText);
        // Only a scaled dialog gets the suffix, as in changepin_zh_CN_type5_x1.5, so it cannot
        // overwrite an unscaled picture.
        dialogtest::saveScreenshot(
            dialog.get(), QStringLiteral("changepin_%1_type%2%3")
                              .arg(s.locale)
                              .arg(s.type)
                              .arg(s.scale == 1.0f ? QString() : QStringLiteral("_x1.5")));
    }
}

} // namespace
