// What the two on-screen keyboards share: finding their key labels by
// group, shuffling a group, labelling it from a character map, scaling.
#pragma once

#include <QLabel>
#include <QString>
#include <QVector>

class QEvent;
class QObject;
class QWidget;

namespace softkeys {

/// The groups of character keys, by their labels' objectNames.
enum class Group {
    Digits,     ///< label_number_0 .. label_number_9
    Letters,    ///< label_char_00 .. label_char_25
    Punctuation ///< label_note_00 .. label_note_10 (full keyboard only)
};

/// The @p count key labels of @p group on @p keyboard, key 0 first.
QVector<QLabel*> keys(const QWidget* keyboard, Group group, int count);
/// The delete key and the shift key.
QLabel* deleteKey(const QWidget* keyboard);
QLabel* shiftKey(const QWidget* keyboard);

/// Every key, in the order the keyboard watches them: digits, letters,
/// punctuation (when @p punctuation), delete, shift.
QVector<QLabel*> watchOrder(const QWidget* keyboard, bool punctuation);
/// Every key, in the order the keyboard scales them: letters, digits,
/// punctuation (when @p punctuation), delete, shift.
QVector<QLabel*> scaleOrder(const QWidget* keyboard, bool punctuation);

/// Seeds the C library's generator with the time in whole seconds: two
/// keyboards made within one second get the same order.
void seedWithTime();

/**
 * @brief Writes a random permutation of 0 .. @p count - 1 into @p order.
 *
 * Place i takes the entry rand() % (entries left) of the ascending list of
 * the numbers not placed yet: exactly @p count draws from the C library's
 * generator, so a keyboard made after srand(k) is reproducible.
 */
void shuffle(int* order, int count);

/// Gives key k the one character @p map holds at @p order[k].
void relabel(const QVector<QLabel*>& group, const int* order, const QString& map);

/// Multiplies @p keyboard's size by @p scale and then moves and resizes
/// each of @p keysInOrder: every coordinate and dimension rounded on its
/// own (qRound), positions in single, sizes in double precision.
void scale(QWidget* keyboard, const QVector<QLabel*>& keysInOrder, float scale);

/// Whether @p event is a left-button press on one of @p keyboard's keys
/// (@p watched), not on the keyboard itself.
bool isLeftPressOnKey(const QObject* keyboard, const QObject* watched, const QEvent* event);

/// The character a key types: the first of its label, as a Latin-1 byte
/// (the labels hold ASCII).
char keyCharacter(const QLabel* key);

/**
 * @brief What a left press on @p key of @p keyboard does: shift toggles
 *        @p shiftFlag and relabels, delete emits input_backspace(), any
 *        other key emits input_char() with its character.
 */
template <typename Keyboard>
void pressKey(Keyboard* keyboard, QObject* key, bool& shiftFlag)
{
    if (key == shiftKey(keyboard)) {
        shiftFlag = !shiftFlag;
        keyboard->refreshSoftKeyboard();
    } else if (key == deleteKey(keyboard)) {
        emit keyboard->input_backspace();
    } else if (auto* label = qobject_cast<QLabel*>(key)) {
        emit keyboard->input_char(keyCharacter(label));
    }
}

} // namespace softkeys
