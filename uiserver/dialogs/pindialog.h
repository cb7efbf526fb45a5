// The PIN dialog with the on-screen keyboard. For now it holds what every
// PIN dialog shares: the keyboard mode that the controller hands to each of
// them as their first constructor argument. The window itself (shuffled soft
// keyboard under the PIN fields) is added with the soft keyboards.
#pragma once

class PINDialog
{
public:
    /// Which on-screen keyboard a PIN dialog offers (from the `softkeyboard`
    /// setting of the protected configuration).
    enum KeyBoardMode : int {
        SimpleKeyBoard = 0, ///< digits and letters
        FullKeyBoard = 1,   ///< digits, letters and punctuation
    };
};
