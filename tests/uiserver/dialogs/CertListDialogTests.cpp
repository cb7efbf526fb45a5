// The certificate list dialog driven through its widgets: how the list text
// becomes entries, the answers by button, keyboard and window close, the
// size at a scale, and the texts in each language.
#include "uiserver/dialogs/ListAnswer.h"
#include "uiserver/dialogs/certlistdialog.h"

#include "tests/uiserver/dialogs/DialogTestSupport.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

using dialogtest::child;

namespace {

// Keeps each answer as a (status, index) pair in order of arrival, so comparing the whole vector
// catches a missing or repeated answer as well as a wrong one.
class FakeListController : public ListAnswer
{
public:
    void SetListSelectStatus(int status, int index) override { answers.emplace_back(status, index); }
    std::vector<std::pair<int, int>> answers;
};

// The answer may be null. The dialog gets only a raw pointer, so the tests declare the controller
// before the dialog and it is destroyed after it.
std::unique_ptr<CertListDialog> make(const char* list, ListAnswer* answer, float scale = 1.0f)
{
    return std::make_unique<CertListDialog>(QString::fromUtf8(list), answer, scale);
}

// A missing combo box gives an empty list here, which then fails the comparison in the caller
// because each case expects at least one entry.
QStringList entries(CertListDialog* dialog)
{
    QStringList items;
    QComboBox* box = child<QComboBox>(dialog, "comboBox_certlist");
    for (int i = 0; box && i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

TEST(CertListDialog, TheListTextBecomesTheEntries)
{
    struct Case {
        const char* what;
        const char* list;
        QStringList entries;
    };
    // Trimming is expected on the whole text before the split, not on each entry: " alpha \n beta
    // " loses its first and last blank but keeps those beside the line feed. A text with nothing
    // left after trimming still gives one empty entry, not none.
    const Case cases[] = {
        {"a final line feed is trimmed", "alpha\nbeta\n", {"alpha", "beta"}},
        {"an empty entry in the middle stays", "alpha\n\nbeta", {"alpha", "", "beta"}},
        {"only the outer blanks go", " alpha \n beta ", {"alpha ", " beta"}},
        {"a carriage return inside stays", "alpha\r\nbeta", {"alpha\r", "beta"}},
        {"one entry without a line feed", "alpha", {"alpha"}},
        {"an empty text", "", {""}},
        {"an all-blank text", " \n\t\n ", {""}},
        {"line feeds only", "\n\n\n", {""}},
        {"entries are not split at other separators", "a b;c,d", {"a b;c,d"}},
        {"UTF-8", "容器一\n容器二", {"容器一", "容器二"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto dialog = make(c.list, nullptr);
        EXPECT_EQ(entries(dialog.get()), c.entries);
        // The first entry is current from the start, even when it is the single empty one, so OK
        // has a valid index to report without any selection.
        EXPECT_EQ(child<QComboBox>(dialog.get(), "comboBox_certlist")->currentIndex(), 0);
        EXPECT_FALSE(child<QComboBox>(dialog.get(), "comboBox_certlist")->isEditable());
    }
}

using Action = std::function<void(CertListDialog*)>;

// The button is looked up when the action runs, not when it is made, so a table of actions can be
// built before the dialogs exist. The name is captured as a pointer and must outlive the action;
// the callers pass literals.
Action click(const char* name)
{
    return [name](CertListDialog* d) {
        QPushButton* button = child<QPushButton>(d, name);
        // A failed ASSERT leaves only this lambda, not the test that called it, but the failure is
        // still recorded.
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
    };
}

TEST(CertListDialog, EachWayOfAnsweringReportsOnceWithTheCurrentEntry)
{
    // The status is 1 for OK and 0 for both ways of cancelling. The index is that of the current
    // entry in either case, so cancelling on the second of three entries gives (0, 1).
    struct Case {
        const char* what;
        const char* list;
        int select;
        Action action;
        int status, index;
    };
    const Action windowClose = [](CertListDialog* d) { d->close(); };
    const Case cases[] = {
        {"OK on the third entry", "a\nb\nc\nd", 2, click("pushButton_OK"), 1, 2},
        {"OK on the first entry", "a\nb", 0, click("pushButton_OK"), 1, 0},
        {"OK on the single empty entry", "", 0, click("pushButton_OK"), 1, 0},
        {"OK on an empty middle entry", "a\n\nb", 1, click("pushButton_OK"), 1, 1},
        {"Cancel", "a\nb\nc", 1, click("pushButton_Cancel"), 0, 1},
        {"closed by the window manager", "a\nb\nc", 2, windowClose, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeListController controller;
        auto dialog = make(c.list, &controller);
        dialog->show();
        child<QComboBox>(dialog.get(), "comboBox_certlist")->setCurrentIndex(c.select);
        c.action(dialog.get());
        // The outer braces make the vector and the inner ones its single pair, so exactly one
        // answer is accepted.
        const std::vector<std::pair<int, int>> expected{{c.status, c.index}};
        EXPECT_EQ(controller.answers, expected);
    }
}

TEST(CertListDialog, AButtonLeavesTheDialogToTheController)
{
    // The controller hides and deletes the dialog; without one a button
    // only hides it, and a hidden dialog closed later reports nothing.
    FakeListController controller;
    auto dialog = make("a\nb", &controller);
    dialog->show();
    click("pushButton_OK")(dialog.get());
    // The fake controller only records, so a dialog that is still visible shows that the button
    // itself did not hide it.
    EXPECT_TRUE(dialog->isVisible());
    dialog->hide();
    dialog->close();
    // Still the one answer from OK: neither hiding the dialog nor closing it afterwards added a
    // cancel.
    EXPECT_EQ(controller.answers.size(), 1u);

    auto alone = make("a\nb", nullptr);
    alone->show();
    click("pushButton_Cancel")(alone.get());
    EXPECT_FALSE(alone->isVisible());
}

// The key sequence scripts/ui-answer.sh sends for "choose N": N times Down
// from the first entry, Tab to OK, space.
TEST(CertListDialog, DownTabSpacePicksTheEntryFromTheKeyboard)
{
    // With five entries, 0 leaves the first one selected without a Down key, and 3 must end on
    // index 3, not on the last entry.
    for (int n : {0, 1, 3}) {
        SCOPED_TRACE(n);
        FakeListController controller;
        auto dialog = make("a\nb\nc\nd\ne", &controller);
        dialog->show();
        // Key focus belongs to the active window. Until this one is active focusWidget() may be
        // null, and the key clicks below would have no target, so the ASSERTs stop the test first.
        QApplication::setActiveWindow(dialog.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
        ASSERT_EQ(QApplication::focusWidget(), child<QComboBox>(dialog.get(), "comboBox_certlist"));
        for (int i = 0; i < n; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // Space presses whatever has the focus, so the test makes sure that one Tab led to OK
        // before sending it.
        ASSERT_EQ(QApplication::focusWidget(), child<QPushButton>(dialog.get(), "pushButton_OK"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        const std::vector<std::pair<int, int>> expected{{1, n}};
        EXPECT_EQ(controller.answers, expected);
        // Tab once more reaches Cancel: combo box, OK, Cancel.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // The dialog can still be used here because the fake controller did not hide it after the
        // answer.
        EXPECT_EQ(QApplication::focusWidget(), child<QPushButton>(dialog.get(), "pushButton_Cancel"));
    }
}

TEST(CertListDialog, TheWindowIsItsNaturalSizeTimesTheScaleFixedAndCentred)
{
    const char* list = "container-one\ncontainer-two";
    auto natural = make(list, nullptr, 1.0f);
    // The size hint at scale 1 is the reference for the rest of this test; no pixel counts are
    // written down, as they depend on the fonts in use.
    const QSize base = natural->sizeHint();
    EXPECT_EQ(natural->size(), base);

    for (float scale : {1.0f, 1.5f, 1.25f}) {
        SCOPED_TRACE(scale);
        auto dialog = make(list, nullptr, scale);
        // Both sides are rounded to the nearest pixel on their own: a natural width of 301 at 1.5
        // gives 451.5 and so 452.
        const QSize expected(qRound(base.width() * scale), qRound(base.height() * scale));
        EXPECT_EQ(dialog->size(), expected);
        // Equal minimum and maximum sizes are what keep the user from resizing the window.
        EXPECT_EQ(dialog->minimumSize(), expected);
        EXPECT_EQ(dialog->maximumSize(), expected);
        // The virtual size covers all screens of the desktop together. Half the space left over
        // goes to each side, in whole pixels: 800 against 301 puts the dialog at 249.
        const QSize desktop = QGuiApplication::primaryScreen()->virtualSize();
        EXPECT_EQ(dialog->pos(), QPoint((desktop.width() - expected.width()) / 2,
                                        (desktop.height() - expected.height()) / 2));
        // Showing a widget runs its layout, which could still replace a size that was right until
        // then.
        dialog->show();
        EXPECT_EQ(dialog->size(), expected) << "the layout changed the size when shown";
    }

    // The window follows the longest entry...
    auto wider = make("container-one\na much longer container name than the others", nullptr);
    EXPECT_GT(wider->width(), base.width());
    // A longer entry may widen the window but must not add a line to it.
    EXPECT_EQ(wider->height(), base.height());

    // ...but never beyond the screen, with both buttons still on it.
    const QString huge(2000, QLatin1Char('x'));
    auto capped = std::make_unique<CertListDialog>("short\n" + huge, nullptr, 1.5f);
    capped->show();
    // The available geometry leaves out space taken by panels, so it can be narrower than the
    // screen itself.
    const int screenWidth = QGuiApplication::primaryScreen()->availableGeometry().width();
    EXPECT_LE(capped->width(), screenWidth);
    EXPECT_GE(capped->x(), 0);
    for (const char* name : {"pushButton_OK", "pushButton_Cancel"}) {
        QPushButton* button = child<QPushButton>(capped.get(), name);
        EXPECT_LE(button->geometry().right(), capped->width()) << name;
        // A button may not be squeezed below the width its text needs just to fit the capped
        // window.
        EXPECT_GE(button->width(), button->sizeHint().width()) << name;
    }
}

TEST(CertListDialog, AFramedModalWindowThatStaysOnTop)
{
    QWidget parent;
    // The cast gives both list elements the type QWidget*; a bare nullptr next to &parent would
    // not let the list type be deduced.
    for (QWidget* p : {static_cast<QWidget*>(nullptr), &parent}) {
        // The unique_ptr owns the dialog even when it has a parent. It is gone before the parent
        // is destroyed, so the parent finds no child left to delete a second time.
        auto dialog = std::make_unique<CertListDialog>("a", nullptr, 1.0f, p);
        EXPECT_TRUE(dialog->isWindow());
        const Qt::WindowFlags flags = dialog->windowFlags();
        EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
        EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
        EXPECT_FALSE(flags & Qt::FramelessWindowHint);
        EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
        EXPECT_FALSE(dialog->isVisible()) << "the controller shows it";
        dialog.reset();
    }
}

TEST(CertListDialog, TextsFollowTheTranslationInForce)
{
    struct Case {
        const char* locale;
        const char* title;
        const char* prompt;
        const char* label;
        const char* ok;
        const char* cancel;
    };
    // English has a row of its own because its texts differ from those of the first row: the title
    // is "Select a container" there and "Form" here.
    const Case cases[] = {
        {"", "Form", "Please select the container to be overlapped:", "Container name:", "OK",
         "Cancel"},
        {"zh_CN", "选择容器", "请选择要覆盖的容器：", "容器名称：", "确定", "取消"},
        {"zh_TW", "選擇容器", "請選擇要覆蓋的容器：", "容器名稱：", "確定", "取消"},
        {"en", "Select a container", "Please select the container to overwrite:", "Container name:",
         "OK", "Cancel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        // Declared outside the block so that it outlives the translation, which ends at the
        // closing brace.
        std::unique_ptr<CertListDialog> dialog;
        {
            dialogtest::ScopedTranslation translation(c.locale);
            dialog = make("a", nullptr);
        }
        // Kept after the translation is removed again.
        EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(child<QLabel>(dialog.get(), "label")->text(), QString::fromUtf8(c.prompt));
        EXPECT_EQ(child<QLabel>(dialog.get(), "label_certlist")->text(), QString::fromUtf8(c.label));
        EXPECT_EQ(child<QPushButton>(dialog.get(), "pushButton_OK")->text(), QString::fromUtf8(c.ok));
        EXPECT_EQ(child<QPushButton>(dialog.get(), "pushButton_Cancel")->text(),
                  QString::fromUtf8(c.cancel));
    }
}

// Nothing is compared here; the images are for looking at. Four entries are listed, the third one
// empty, and the second is selected.
TEST(CertListDialog, Screenshots)
{
    for (const char* locale : {"en", "zh_CN", "zh_TW"}) {
        dialogtest::ScopedTranslation translation(locale);
        auto dialog = make("SIGN-4C1F2A90-RSA2048\nENC-4C1F2A90-SM2\n\nBANK 2026 container", nullptr,
                           1.0f);
        child<QComboBox>(dialog.get(), "comboBox_certlist")->setCurrentIndex(1);
        dialog->show();
        dialogtest::saveScreenshot(dialog.get(), QStringLiteral("certlist_%1").arg(locale));
    }
    // The loop's translations have ended by now, so this picture is taken without any of them.
    auto scaled = make("SIGN-4C1F2A90-RSA2048\nENC-4C1F2A90-SM2", nullptr, 1.5f);
    scaled->show();
    dialogtest::saveScreenshot(scaled.get(), QStringLiteral("certlist_scale150"));
}

} // namespace
