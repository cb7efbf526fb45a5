/*
 * Builds the objectNames of a keyboard's key labels, looks the labels up into ordered lists, and
 * shuffles, labels, scales and reads keys through those lists. The orders and the shift flag stay
 * with the calling keyboard; the state shared here is the C library's generator. The form must be
 * set up before any lookup, and seeding comes before the first shuffle. A label's place in its
 * list indexes the order array, and the number found there indexes the character map.
 */
#include "uiserver/softkeyboard/KeyGroups.h"

#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QWidget>

#include <cstdlib>
#include <ctime>

namespace softkeys {

namespace {

QString keyName(Group group, int index)
{
    switch (group) {
    case Group::Digits:
        return QStringLiteral("label_number_%1").arg(index);
    case Group::Letters:
        // Padded to two digits: index 7 gives label_char_07, index 12 label_char_12. Digit keys
        // take no padding.
        return QStringLiteral("label_char_%1").arg(index, 2, 10, QLatin1Char('0'));
    case Group::Punctuation:
        return QStringLiteral("label_note_%1").arg(index, 2, 10, QLatin1Char('0'));
    }
    return QString();
}

QLabel* key(const QWidget* keyboard, const QString& name)
{
    // A name the form lacks gives null, and scale() and relabel() dereference every entry, so the
    // form must hold each name asked for as a direct child.
    return keyboard->findChild<QLabel*>(name, Qt::FindDirectChildrenOnly);
}

} // namespace

QVector<QLabel*> keys(const QWidget* keyboard, Group group, int count)
{
    QVector<QLabel*> found;
    found.reserve(count);
    for (int i = 0; i < count; ++i)
        found.append(key(keyboard, keyName(group, i)));
    return found;
}

QLabel* deleteKey(const QWidget* keyboard)
{
    return key(keyboard, QStringLiteral("label_delete"));
}

QLabel* shiftKey(const QWidget* keyboard)
{
    return key(keyboard, QStringLiteral("label_shift"));
}

QVector<QLabel*> watchOrder(const QWidget* keyboard, bool punctuation)
{
    QVector<QLabel*> order = keys(keyboard, Group::Digits, 10);
    order += keys(keyboard, Group::Letters, 26);
    if (punctuation)
        order += keys(keyboard, Group::Punctuation, 11);
    order << deleteKey(keyboard) << shiftKey(keyboard);
    return order;
}

QVector<QLabel*> scaleOrder(const QWidget* keyboard, bool punctuation)
{
    QVector<QLabel*> order = keys(keyboard, Group::Letters, 26);
    order += keys(keyboard, Group::Digits, 10);
    if (punctuation)
        order += keys(keyboard, Group::Punctuation, 11);
    order << deleteKey(keyboard) << shiftKey(keyboard);
    return order;
}

void seedWithTime()
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

void shuffle(int* order, int count)
{
    QVector<int> unplaced;
    unplaced.reserve(count);
    for (int i = 0; i < count; ++i)
        unplaced.append(i);
    for (int i = 0; i < count; ++i) {
        // With count 3 and remainders 1, 1, 0, the list {0,1,2} yields 1, {0,2} yields 2 and {0}
        // yields 0, so order becomes 1, 2, 0. One entry leaves per pass, so the divisor stays at
        // least 1.
        const int j = std::rand() % unplaced.size();
        order[i] = unplaced.at(j);
        unplaced.remove(j);
    }
}

void relabel(const QVector<QLabel*>& group, const int* order, const QString& map)
{
    for (int k = 0; k < group.size(); ++k)
        group.at(k)->setText(map.at(order[k]));
}

void scale(QWidget* keyboard, const QVector<QLabel*>& keysInOrder, float scale)
{
    keyboard->resize(keyboard->size() * static_cast<qreal>(scale));
    for (QLabel* label : keysInOrder)
        label->move(label->pos() * scale);
    for (QLabel* label : keysInOrder)
        label->resize(label->size() * static_cast<qreal>(scale));
}

bool isLeftPressOnKey(const QObject* keyboard, const QObject* watched, const QEvent* event)
{
    // The type test must come first: the cast holds only for a mouse event.
    return event->type() == QEvent::MouseButtonPress && watched != keyboard
        && static_cast<const QMouseEvent*>(event)->button() == Qt::LeftButton;
}

char keyCharacter(const QLabel* key)
{
    const QString text = key->text();
    return text.isEmpty() ? '\0' : text.at(0).toLatin1();
}

} // namespace softkeys
