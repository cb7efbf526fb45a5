// The full on-screen keyboard: ten digit keys, 26 letter keys, eleven
// punctuation keys, shift and delete, each a label of the form. The three
// groups are shuffled at construction and whenever the host asks; a left
// press on a key emits its character (shift applied), on delete a
// backspace. Shift turns every character key into its pair on a US
// keyboard ("1" and "!", "[" and "{", "a" and "A"). The keyboard knows
// nothing of PINs: its host decides what the characters are for.
#pragma once

#include <QWidget>

namespace Ui {
class SoftKeyboard;
}

class SoftKeyboard : public QWidget
{
    Q_OBJECT

public:
    /**
     * @param scale  logical horizontal DPI / 96: the designed 410 x 140
     *               keyboard and every key are multiplied by it once
     * @param parent the host; the keyboard is its child widget
     *
     * Seeds the C library's generator with time(NULL) and shuffles.
     */
    SoftKeyboard(float scale, QWidget* parent);
    ~SoftKeyboard() override;

    /// Acts on a left press on @p key: shift, delete or a character key.
    void on_key_pressed(QObject* key);
    /// Multiplies the keyboard's size and each key's place and size by
    /// @p scale, each figure rounded on its own (a second call multiplies
    /// again).
    void ResizeWithScale(float scale);

public slots:
    /// Watches the key labels for left presses; consumes nothing.
    bool eventFilter(QObject* watched, QEvent* event) override;
    /// Gives the digit, letter and punctuation keys a new random order
    /// (rand()).
    void randomSoftKeyboard();
    /// Relabels the keys from the current orders and shift state.
    void refreshSoftKeyboard();

signals:
    /// A character key was pressed: the first character of its label.
    void input_char(char character);
    /// The delete key was pressed.
    void input_backspace();

private:
    Ui::SoftKeyboard* ui;
    int numberOrder[10];
    int charOrder[26];
    int noteOrder[11];
    bool shiftFlag;
};
