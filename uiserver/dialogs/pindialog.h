// The general PIN window with an on-screen keyboard under its PIN fields,
// for six tasks: verify the user PIN (type 0) or the SO PIN (1), change the
// user PIN (2) or the SO PIN (3), unblock (4, asks for the SO PIN) and set a
// PIN (5). The keyboard (simple or full, keys shuffled) types into the PIN
// field that last had the focus. OK hands the controller the UI protocol's
// PIN record:
//
//   offset      size  field
//   0           4     u32 len1, the first PIN's length in bytes (UTF-8), little-endian
//   4           len1  the first PIN: the one to verify, or the old one; none when setting
//   4 + len1    4     u32 len2, the new PIN's length in bytes; 0 for verify and unblock
//   8 + len1    len2  the new PIN's bytes, no terminator
//
// The controller of this server shows the verify and change dialogs and
// creates no PINDialog; the class also carries what every PIN dialog
// shares: the keyboard mode, their first constructor argument, and the
// quality rules by which a new PIN is graded.
#pragma once

#include <QString>
#include <QWidget>

class PINAnswer;
class QLineEdit;
namespace Ui {
class PINDialog;
}

class PINDialog : public QWidget
{
    Q_OBJECT

public:
    /// Which on-screen keyboard a PIN dialog offers (from the `softkeyboard`
    /// setting of the protected configuration).
    enum KeyBoardMode : int {
        SimpleKeyBoard = 0, ///< digits and letters
        FullKeyBoard = 1,   ///< digits, letters and punctuation
    };

    /**
     * @param keyBoardMode    which keyboard; a value other than 0 and 1 counts as 0
     * @param keyBoardVisible false hides the keyboard and moves the buttons up
     * @param type            0 to 5 as above; another value gets no title or
     *                        layout of its own and an OK that never enables
     * @param service         the limits and the answer sink (not owned, not null)
     * @param scale           logical horizontal DPI / 96
     * @param parent          none for a top-level window
     */
    PINDialog(KeyBoardMode keyBoardMode, bool keyBoardVisible, unsigned long type,
              PINAnswer* service, float scale, QWidget* parent = nullptr);
    ~PINDialog() override;

    bool eventFilter(QObject* watched, QEvent* event) override;

    /// Whether OK may be pressed.
    bool IsAllInputValid();
    /// Whether @p pin has at least the minimum number of characters.
    bool IsValidOldPIN(QString pin);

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

public slots:
    /// Appends @p character to the target field (nothing without one).
    void receiveInput(char character);
    /// Removes the target field's last character.
    void receiveBackspace();
    /// Re-applies the form's texts, the title, the prompt and the length note.
    void ReTranslateUI();
    /// Empties the three PIN fields.
    void CleanLineEdits();
    void SetWindowAcitive();
    /// Green tick when the confirmation equals the new PIN, else a red
    /// cross and, with @p showtips, a tool tip.
    void RefreshNewPinStatus(bool showtips = true);

    void on_lineEdit_oldPin_textChanged(const QString& text);
    void on_lineEdit_newPin_textChanged(const QString& text);
    void on_lineEdit_confirmPin_textChanged(const QString& text);
    void on_pushButton_OK_clicked();
    void on_pushButton_Cancel_clicked();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    /// The length note with the configured limits filled in.
    void setLengthNote();
    /// The window title of the dialog's type (the form's for an unknown one).
    void setTitle();

    PINAnswer* m_service;
    QWidget* m_keyboard;
    Ui::PINDialog* ui;
    QLineEdit* m_target;
    int m_nType;
    KeyBoardMode m_keyBoardMode;
    bool m_bKeyBoardVisible;
    int m_nMinLen;
    float m_sizerate;
};
