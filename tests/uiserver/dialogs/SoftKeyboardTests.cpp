// The two on-screen keyboards in-process: their forms and scaled geometry,
// the shuffle drawn from the C library's generator, shift, and what a press
// on a key emits. Every test runs for both keyboards; the differences sit in
// the two form descriptions below.
#include "uiserver/softkeyboard/simplesoftkeyboard.h"
#include "uiserver/softkeyboard/softkeyboard.h"

#include "tests/uiserver/dialogs/DialogTestSupport.h"

#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <vector>

// A named namespace: ctest shows the type parameter in each test's name.
namespace softkeyboardtests {

/// The keys of one group (digits, letters, punctuation): objectNames
/// <prefix><number>, the number padded to `digits`, and the characters of
/// the normal and the shifted map, index 0 first.
struct KeyGroup {
    const char* prefix;
    int digits;
    const char* normal;
    const char* shifted;

    int size() const { return static_cast<int>(std::strlen(normal)); }
    QString name(int key) const
    {
        return QString::fromLatin1(prefix) + QString::number(key).rightJustified(digits, QLatin1Char('0'));
    }
};

const KeyGroup kDigits = {"label_number_", 1, "0123456789", "0123456789"};
const KeyGroup kShiftedDigits = {"label_number_", 1, "0123456789", ")!@#$%^&*("};
const KeyGroup kLetters = {"label_char_", 2, "abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"};
const KeyGroup kNotes = {"label_note_", 2, "`-=[]\\;',./", "~_+{}|:\"<>?"};

const char kStyleSheet[] = "QLabel\n{\n\tmargin: 1px;\n\tbackground-color: rgb(153, 247, 255);\n"
                           "    alignment: center;\n}\nQLabel:hover\n{\n\tmargin: 1px;\n"
                           "\tbackground-color: rgb(121, 141, 255);\n    alignment: center;\n}";

using Rects = std::map<QString, QRect>;

/// A key rectangle that one test checks by value, at one scale.
struct SpotRect {
    float scale;
    const char* key;
    QRect rect;
};

/// Keys in a row of equal keys: `count` keys from number `first` of `group`,
/// column 0 at x0, one key every `pitch` pixels.
void addRow(Rects& rects, const KeyGroup& group, int first, int count, int x0, int pitch, int y,
            int side)
{
    for (int c = 0; c < count; ++c)
        rects[group.name(first + c)] = QRect(x0 + pitch * c, y, pitch, side);
}

struct SimpleForm {
    using Keyboard = SimpleSoftKeyboard;
    static constexpr const char* objectName = "SimpleSoftKeyboard";
    static constexpr const char* screenshot = "softkeyboard_simple";
    static constexpr std::size_t keyCount = 38;
    static std::vector<KeyGroup> groups() { return {kDigits, kLetters}; }

    static Rects designed()
    {
        Rects r;
        addRow(r, kDigits, 0, 10, 5, 40, 10, 30);
        addRow(r, kLetters, 0, 10, 5, 40, 40, 30);
        addRow(r, kLetters, 10, 10, 5, 40, 70, 30);
        addRow(r, kLetters, 20, 6, 5, 40, 100, 30);
        r["label_delete"] = QRect(245, 100, 80, 30);
        r["label_shift"] = QRect(325, 100, 80, 30);
        return r;
    }

    static std::vector<SpotRect> spots()
    {
        return {
            {1.5f, "label_number_0", QRect(8, 15, 60, 45)},
            {1.5f, "label_shift", QRect(488, 150, 120, 45)},
            // 12.5 and 37.5 round up: the first two rows share a pixel row.
            {1.25f, "label_number_0", QRect(6, 13, 50, 38)},
            {1.25f, "label_number_9", QRect(456, 13, 50, 38)},
            {1.25f, "label_char_00", QRect(6, 50, 50, 38)},
        };
    }
};

struct FullForm {
    using Keyboard = SoftKeyboard;
    static constexpr const char* objectName = "SoftKeyboard";
    static constexpr const char* screenshot = "softkeyboard_full";
    static constexpr std::size_t keyCount = 49;
    static std::vector<KeyGroup> groups() { return {kShiftedDigits, kLetters, kNotes}; }

    static Rects designed()
    {
        Rects r;
        addRow(r, kDigits, 0, 10, 10, 30, 10, 30);
        addRow(r, kLetters, 0, 13, 10, 30, 40, 30);
        addRow(r, kLetters, 13, 13, 10, 30, 70, 30);
        addRow(r, kNotes, 0, 11, 10, 30, 100, 30);
        // One pixel wider than the other rows reach.
        r["label_delete"] = QRect(310, 10, 91, 30);
        r["label_shift"] = QRect(340, 100, 60, 30);
        return r;
    }

    static std::vector<SpotRect> spots()
    {
        return {
            {1.5f, "label_delete", QRect(465, 15, 137, 45)},
            {1.5f, "label_shift", QRect(510, 150, 90, 45)},
            {2.0f, "label_number_0", QRect(20, 20, 60, 60)},
            {2.0f, "label_note_10", QRect(620, 200, 60, 60)},
            {2.0f, "label_delete", QRect(620, 20, 182, 60)},
        };
    }
};

/// The orders that shuffle number @p shuffles after srand(seed) gives, one
/// per group: each position takes entry rand() % (entries left) of the
/// ascending list of indexes not placed yet, digits first, then letters,
/// then punctuation.
std::vector<std::vector<int>> shuffledOrders(unsigned seed, const std::vector<KeyGroup>& groups,
                                             int shuffles = 1)
{
    std::srand(seed);
    std::vector<std::vector<int>> orders;
    for (int s = 0; s < shuffles; ++s) {
        orders.clear();
        for (const KeyGroup& group : groups) {
            std::vector<int> left(group.size());
            std::iota(left.begin(), left.end(), 0);
            std::vector<int> order;
            while (!left.empty()) {
                const auto j = static_cast<std::size_t>(std::rand()) % left.size();
                order.push_back(left[j]);
                left.erase(left.begin() + static_cast<std::ptrdiff_t>(j));
            }
            orders.push_back(order);
        }
    }
    return orders;
}

template <typename Form>
class SoftKeyboardTest : public ::testing::Test
{
protected:
    using Keyboard = typename Form::Keyboard;

    std::unique_ptr<Keyboard> make(float scale = 1.0f)
    {
        return std::make_unique<Keyboard>(scale, &host);
    }

    static QLabel* key(Keyboard* keyboard, const QString& name)
    {
        QLabel* label = keyboard->template findChild<QLabel*>(name);
        EXPECT_NE(label, nullptr) << "no key " << name.toStdString();
        return label;
    }

    /// Every key's text by objectName.
    static std::map<QString, QString> texts(Keyboard* keyboard)
    {
        std::map<QString, QString> all;
        for (QLabel* label : keyboard->template findChildren<QLabel*>())
            all[label->objectName()] = label->text();
        return all;
    }

    /// The key of a character group that shows @p text (null if none).
    static QLabel* keyShowing(Keyboard* keyboard, const QString& text)
    {
        for (const KeyGroup& group : Form::groups()) {
            for (int k = 0; k < group.size(); ++k) {
                QLabel* label = key(keyboard, group.name(k));
                if (label->text() == text)
                    return label;
            }
        }
        return nullptr;
    }

    /// What the keys must show for @p orders (one per group).
    static void expectTexts(Keyboard* keyboard, const std::vector<std::vector<int>>& orders,
                            bool shifted)
    {
        const std::vector<KeyGroup> groups = Form::groups();
        ASSERT_EQ(orders.size(), groups.size());
        for (std::size_t g = 0; g < groups.size(); ++g) {
            const char* map = shifted ? groups[g].shifted : groups[g].normal;
            for (int k = 0; k < groups[g].size(); ++k) {
                const QString name = groups[g].name(k);
                EXPECT_EQ(key(keyboard, name)->text(), QString(QChar::fromLatin1(map[orders[g][k]])))
                    << name.toStdString();
            }
        }
        expectFixedKeys(keyboard);
    }

    static void expectFixedKeys(Keyboard* keyboard)
    {
        EXPECT_EQ(key(keyboard, "label_shift")->text(), "shift");
        EXPECT_EQ(key(keyboard, "label_delete")->text(), "<-");
    }

    /// A click with @p button: press, then release (only a press counts).
    static void click(QLabel* label, Qt::MouseButton button = Qt::LeftButton)
    {
        QTest::mousePress(label, button);
        QTest::mouseRelease(label, button);
    }

    QWidget host;
};

using Forms = ::testing::Types<SimpleForm, FullForm>;
TYPED_TEST_SUITE(SoftKeyboardTest, Forms);

TYPED_TEST(SoftKeyboardTest, FormHasExactlyItsKeyLabels)
{
    auto keyboard = this->make();
    EXPECT_EQ(keyboard->objectName(), TypeParam::objectName);
    EXPECT_EQ(keyboard->parentWidget(), &this->host);
    EXPECT_EQ(keyboard->windowType(), Qt::Widget);
    EXPECT_EQ(keyboard->windowTitle(), "Form");
    EXPECT_EQ(keyboard->styleSheet(), QString::fromLatin1(kStyleSheet));
    EXPECT_EQ(keyboard->layout(), nullptr);

    std::set<QString> expected;
    for (const auto& entry : TypeParam::designed())
        expected.insert(entry.first);
    ASSERT_EQ(expected.size(), TypeParam::keyCount);

    std::set<QString> found;
    for (QWidget* widget : keyboard->template findChildren<QWidget*>()) {
        const std::string name = widget->objectName().toStdString();
        SCOPED_TRACE(name);
        found.insert(widget->objectName());
        auto* label = qobject_cast<QLabel*>(widget);
        ASSERT_NE(label, nullptr) << "not a label";
        EXPECT_EQ(label->parentWidget(), keyboard.get());
        EXPECT_EQ(label->windowType(), Qt::Widget);
        EXPECT_EQ(label->alignment(), Qt::AlignCenter);
        // The PIN field keeps the focus while keys are clicked.
        EXPECT_EQ(label->focusPolicy(), Qt::NoFocus);
        EXPECT_TRUE(label->styleSheet().isEmpty());
        EXPECT_TRUE(label->toolTip().isEmpty());
        EXPECT_FALSE(label->testAttribute(Qt::WA_SetFont));
    }
    EXPECT_EQ(found, expected);
}

TYPED_TEST(SoftKeyboardTest, WindowTitleIsTranslatedInTheFormsContext)
{
    dialogtest::ScopedTranslation zh(QStringLiteral("zh_CN"));
    auto keyboard = this->make();
    EXPECT_EQ(keyboard->windowTitle(), QString::fromUtf8("软键盘"));
    this->expectFixedKeys(keyboard.get());
}

TYPED_TEST(SoftKeyboardTest, ScaleMultipliesEachFigureOnItsOwn)
{
    struct Case {
        float scale;
        QSize size;
    };
    const Case cases[] = {
        {1.0f, QSize(410, 140)},
        {1.25f, QSize(513, 175)}, // 512.5 rounds up
        {1.5f, QSize(615, 210)},
        {2.0f, QSize(820, 280)},
    };
    const Rects designed = TypeParam::designed();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        auto keyboard = this->make(c.scale);
        EXPECT_EQ(keyboard->size(), c.size);
        for (const auto& entry : designed) {
            SCOPED_TRACE(entry.first.toStdString());
            const QRect& d = entry.second;
            // Positions as a point times a float, sizes as a size times a
            // double: qRound each.
            const QRect scaled(qRound(float(d.x()) * c.scale), qRound(float(d.y()) * c.scale),
                               qRound(d.width() * double(c.scale)),
                               qRound(d.height() * double(c.scale)));
            QLabel* label = this->key(keyboard.get(), entry.first);
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->geometry(), scaled);
            // Fonts are not scaled: every key keeps the host's.
            EXPECT_EQ(label->font(), this->host.font());
        }
    }
    for (const SpotRect& spot : TypeParam::spots()) {
        SCOPED_TRACE(spot.key);
        SCOPED_TRACE(spot.scale);
        auto keyboard = this->make(spot.scale);
        EXPECT_EQ(this->key(keyboard.get(), spot.key)->geometry(), spot.rect);
    }
}

TYPED_TEST(SoftKeyboardTest, ShuffleDrawsEachGroupInTurnFromRand)
{
    auto keyboard = this->make();
    QLabel* shift = this->key(keyboard.get(), "label_shift");
    const std::vector<KeyGroup> groups = TypeParam::groups();
    for (bool shifted : {false, true}) {
        if (shifted)
            this->click(shift);
        for (unsigned seed = 0; seed < 200; ++seed) {
            SCOPED_TRACE(seed);
            SCOPED_TRACE(shifted ? "shift on" : "shift off");
            std::srand(seed);
            keyboard->randomSoftKeyboard();

            // Each character of the group's current map on exactly one key.
            for (const KeyGroup& group : groups) {
                std::multiset<QString> shown, map;
                for (int k = 0; k < group.size(); ++k) {
                    shown.insert(this->key(keyboard.get(), group.name(k))->text());
                    map.insert(QString(QChar::fromLatin1((shifted ? group.shifted : group.normal)[k])));
                }
                EXPECT_EQ(shown, map) << group.prefix;
            }
            this->expectTexts(keyboard.get(), shuffledOrders(seed, groups), shifted);
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

TYPED_TEST(SoftKeyboardTest, ShiftPairsEachKeyWithItsShiftedCharacter)
{
    auto keyboard = this->make();
    QLabel* shift = this->key(keyboard.get(), "label_shift");
    for (unsigned seed : {1u, 7u, 42u}) {
        SCOPED_TRACE(seed);
        std::srand(seed);
        keyboard->randomSoftKeyboard();
        const auto before = this->texts(keyboard.get());

        this->click(shift);
        // The key that showed the normal map's entry i shows the shifted
        // map's entry i: letters in upper case, on the full keyboard digits
        // and punctuation as on a US keyboard, on the simple one digits as
        // they were.
        for (const KeyGroup& group : TypeParam::groups()) {
            for (int k = 0; k < group.size(); ++k) {
                const QString name = group.name(k);
                SCOPED_TRACE(name.toStdString());
                const QString was = before.at(name);
                ASSERT_EQ(was.size(), 1);
                const char* at = std::strchr(group.normal, was.at(0).toLatin1());
                ASSERT_NE(at, nullptr);
                EXPECT_EQ(this->key(keyboard.get(), name)->text(),
                          QString(QChar::fromLatin1(group.shifted[at - group.normal])));
            }
        }
        this->expectFixedKeys(keyboard.get());

        this->click(shift);
        EXPECT_EQ(this->texts(keyboard.get()), before);
    }
}

TYPED_TEST(SoftKeyboardTest, EachConstructionSeedsWithTheTimeInSeconds)
{
    const std::vector<KeyGroup> groups = TypeParam::groups();
    // Retried when the second turns over between the two constructions.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::time_t start = std::time(nullptr);
        auto first = this->make();
        auto second = this->make();
        if (std::time(nullptr) != start)
            continue;
        const auto seed = static_cast<unsigned>(start);
        this->expectTexts(first.get(), shuffledOrders(seed, groups), false);
        EXPECT_EQ(this->texts(second.get()), this->texts(first.get()));

        // The host's own shuffle right after construction goes on from the
        // same generator: the second shuffle after that seed.
        first->randomSoftKeyboard();
        this->expectTexts(first.get(), shuffledOrders(seed, groups, 2), false);
        return;
    }
    FAIL() << "the second turned over during every attempt";
}

TYPED_TEST(SoftKeyboardTest, LeftPressEmitsTheCharacterOnTheKey)
{
    using Keyboard = typename TypeParam::Keyboard;
    this->host.show();
    auto keyboard = this->make();
    QSignalSpy chars(keyboard.get(), &Keyboard::input_char);
    QSignalSpy backspaces(keyboard.get(), &Keyboard::input_backspace);

    QLabel* k = this->keyShowing(keyboard.get(), "k");
    ASSERT_NE(k, nullptr);
    this->click(k);
    ASSERT_EQ(chars.size(), 1);
    EXPECT_EQ(chars.takeFirst().at(0).value<char>(), 0x6B);

    const auto unshifted = this->texts(keyboard.get());
    this->click(this->key(keyboard.get(), "label_shift"));
    EXPECT_EQ(chars.size(), 0);
    EXPECT_EQ(backspaces.size(), 0);
    EXPECT_EQ(k->text(), "K");
    this->click(k);
    ASSERT_EQ(chars.size(), 1);
    EXPECT_EQ(chars.takeFirst().at(0).value<char>(), 0x4B);

    // Every character key, with shift on and then off, emits the character
    // it shows and nothing else.
    for (bool shifted : {true, false}) {
        if (!shifted)
            this->click(this->key(keyboard.get(), "label_shift"));
        for (const KeyGroup& group : TypeParam::groups()) {
            for (int n = 0; n < group.size(); ++n) {
                QLabel* label = this->key(keyboard.get(), group.name(n));
                SCOPED_TRACE(label->objectName().toStdString());
                this->click(label);
                ASSERT_EQ(chars.size(), 1);
                EXPECT_EQ(chars.takeFirst().at(0).value<char>(), label->text().at(0).toLatin1());
            }
        }
    }
    EXPECT_EQ(this->texts(keyboard.get()), unshifted);

    this->click(this->key(keyboard.get(), "label_delete"));
    EXPECT_EQ(backspaces.size(), 1);
    EXPECT_EQ(chars.size(), 0);
    EXPECT_EQ(this->texts(keyboard.get()), unshifted);
}

TYPED_TEST(SoftKeyboardTest, OnlyALeftPressOnAKeyDoesAnything)
{
    using Keyboard = typename TypeParam::Keyboard;
    this->host.show();
    auto keyboard = this->make();
    QSignalSpy chars(keyboard.get(), &Keyboard::input_char);
    QSignalSpy backspaces(keyboard.get(), &Keyboard::input_backspace);
    const auto before = this->texts(keyboard.get());
    // A digit, a letter, the last group's (punctuation on the full one),
    // shift and delete.
    const QStringList keys = {kDigits.name(3), kLetters.name(7), TypeParam::groups().back().name(9),
                              "label_shift", "label_delete"};

    for (Qt::MouseButton button : {Qt::RightButton, Qt::MiddleButton}) {
        SCOPED_TRACE(button);
        for (const QString& name : keys) {
            SCOPED_TRACE(name.toStdString());
            this->click(this->key(keyboard.get(), name), button);
        }
    }

    struct Case {
        QEvent::Type type;
        Qt::MouseButton button;
        Qt::MouseButtons buttons;
    };
    const Case cases[] = {
        {QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton},
        {QEvent::MouseButtonDblClick, Qt::LeftButton, Qt::LeftButton},
        {QEvent::MouseMove, Qt::NoButton, Qt::LeftButton},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        for (const QString& name : keys) {
            SCOPED_TRACE(name.toStdString());
            QLabel* label = this->key(keyboard.get(), name);
            QMouseEvent event(c.type, label->rect().center(), c.button, c.buttons, Qt::NoModifier);
            QApplication::sendEvent(label, &event);
        }
    }
    EXPECT_EQ(chars.size(), 0);
    EXPECT_EQ(backspaces.size(), 0);
    EXPECT_EQ(this->texts(keyboard.get()), before);
}

TYPED_TEST(SoftKeyboardTest, FilterLeavesThePressToTheKey)
{
    using Keyboard = typename TypeParam::Keyboard;
    auto keyboard = this->make();
    QSignalSpy chars(keyboard.get(), &Keyboard::input_char);
    QSignalSpy backspaces(keyboard.get(), &Keyboard::input_backspace);
    QMouseEvent press(QEvent::MouseButtonPress, QPoint(5, 5), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);

    // A press on the keyboard itself, between the keys, is no key press.
    EXPECT_FALSE(keyboard->eventFilter(keyboard.get(), &press));
    EXPECT_EQ(chars.size(), 0);

    EXPECT_FALSE(keyboard->eventFilter(this->key(keyboard.get(), kLetters.name(0)), &press));
    EXPECT_EQ(chars.size(), 1);
    EXPECT_FALSE(keyboard->eventFilter(this->key(keyboard.get(), "label_delete"), &press));
    EXPECT_EQ(backspaces.size(), 1);
    EXPECT_FALSE(keyboard->eventFilter(this->key(keyboard.get(), "label_shift"), &press));
    EXPECT_EQ(chars.size(), 1);
    EXPECT_EQ(backspaces.size(), 1);
}

TYPED_TEST(SoftKeyboardTest, KeyUnderTheMouseTurnsDarker)
{
    this->host.show();
    auto keyboard = this->make();
    keyboard->show();
    QLabel* hovered = this->key(keyboard.get(), kLetters.name(0));
    QLabel* neighbour = this->key(keyboard.get(), kLetters.name(1));
    hovered->setAttribute(Qt::WA_UnderMouse);
    const QImage image = keyboard->grab().toImage();
    // Inside the 1-pixel margin of each key.
    const auto colourAt = [&](QLabel* label) {
        return QColor(image.pixel(label->geometry().topLeft() + QPoint(2, 2)));
    };
    EXPECT_EQ(colourAt(hovered), QColor(121, 141, 255));
    EXPECT_EQ(colourAt(neighbour), QColor(153, 247, 255));
}

TYPED_TEST(SoftKeyboardTest, Screenshots)
{
    for (float scale : {1.0f, 1.5f}) {
        auto keyboard = this->make(scale);
        keyboard->show();
        dialogtest::saveScreenshot(keyboard.get(), QStringLiteral("%1_%2")
                                                       .arg(QLatin1String(TypeParam::screenshot))
                                                       .arg(double(scale), 0, 'f', 1));
    }
}

} // namespace softkeyboardtests
