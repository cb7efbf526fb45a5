// The PIN dialog with the on-screen keyboard. For now it holds what every
// PIN dialog shares: the keyboard mode that the controller hands to each of
// them as their first constructor argument, and the quality rules by which
// the dialogs that choose a new PIN grade it. The window itself (shuffled
// soft keyboard under the PIN fields) is added with the soft keyboards.
#pragma once

#include <QString>

class PINAnswer;

class PINDialog
{
public:
    /// Which on-screen keyboard a PIN dialog offers (from the `softkeyboard`
    /// setting of the protected configuration).
    enum KeyBoardMode : int {
        SimpleKeyBoard = 0, ///< digits and letters
        FullKeyBoard = 1,   ///< digits, letters and punctuation
    };

    /**
     * @brief Grades a new PIN; callers accept it from level 3 on.
     * @param service gives the minimum PIN length (read at every call);
     *        null counts as no minimum
     * @param pin     the PIN as typed
     * @retval 0 shorter than the minimum length
     * @retval 2 refused: one repeated character, a run up or down the
     *         character codes or along a keyboard row, a weak word, or
     *         halves that follow such patterns
     * @retval 3 accepted, weak: digits only
     * @retval 4 accepted, middle: two character classes, or one that is not
     *         the digits
     * @retval 5 accepted, strong: three or four character classes
     *
     * Writes the level and the refusing rule to the debug log, never the PIN.
     */
    static int IsValidPIN(PINAnswer* service, QString pin);
};
