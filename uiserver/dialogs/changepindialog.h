// The window in which the user chooses a new PIN for a key: the old PIN
// (not for setting a PIN), the new one and the new one again. A three-cell
// meter grades the new PIN with PINDialog::IsValidPIN, a note tells whether
// the repetition matches, and OK is allowed only for an acceptable input.
// A new PIN equal to the old one is refused with a warning box. The answer
// is the UI protocol's change record:
//
//   offset      size  field
//   0           4     u32 len1, the old PIN's length in bytes (UTF-8), little-endian; 0 when setting
//   4           len1  the old PIN's bytes, no terminator
//   4 + len1    4     u32 len2, the new PIN's length in bytes
//   8 + len1    len2  the new PIN's bytes, no terminator
//
// No on-screen keyboard here.
#pragma once

#include "uiserver/dialogs/pindialog.h"

#include <QWidget>

class PINAnswer;
namespace Ui {
class ChangePINDialog;
}

class ChangePINDialog : public QWidget
{
    Q_OBJECT

public:
    /**
     * @param keyBoardMode, keyBoardVisible accepted for the common PIN
     *        dialog signature; this dialog has no on-screen keyboard
     * @param type    2 change the user PIN, 3 change the SO PIN, 5 set a PIN
     *        without the old one; another value gets an empty title and an
     *        OK that never enables (Cancel only)
     * @param service the limits and the answer sink (not owned, not null)
     * @param scale   logical horizontal DPI / 96
     * @param parent  none for a top-level window
     */
    ChangePINDialog(PINDialog::KeyBoardMode keyBoardMode, bool keyBoardVisible, unsigned long type,
                    PINAnswer* service, float scale, QWidget* parent = nullptr);
    ~ChangePINDialog() override;

    /// Whether OK may be pressed.
    bool IsAllInputValid();

public slots:
    void on_lineEdit_oldPin_textChanged(const QString& text);
    void on_lineEdit_newPin_textChanged(const QString& text);
    void on_lineEdit_confirmPin_textChanged(const QString& text);
    void on_pushButton_OK_clicked();
    void on_pushButton_Cancel_clicked();
    /// Shows in the confirmation cell whether the repeated PIN matches the
    /// new one; @p showtips has no effect.
    void RefreshNewPinStatus(bool showtips = true);
    void SetWindowAcitive();
    bool eventFilter(QObject* watched, QEvent* event) override;

protected slots:
    void paintEvent(QPaintEvent* event) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    /// The three meter cells for the new PIN @p pin.
    void refreshStrength(const QString& pin);
    /// Shows "the same pin" and waits for its answer; false when the
    /// controller removed this dialog meanwhile (then nothing of it may be
    /// touched any more).
    bool warnSamePIN();

    Ui::ChangePINDialog* ui;
    PINAnswer* m_service;
    int m_nMode;
    int m_nMinLen;
    float m_fScale;
};
