// The window in which the user types the user PIN or the SO PIN of a key
// for verification. It collects a PIN of an allowed length and hands the
// controller the UI protocol's PIN record:
//
//   offset  size  field
//   0       4     u32 n, the PIN's length in bytes (UTF-8), little-endian
//   4       n     the PIN bytes, no terminator
//   4 + n   4     u32 0: no second PIN for a verification
//
// No on-screen keyboard and no PIN quality rules here.
#pragma once

#include "uiserver/dialogs/pindialog.h"

#include <QWidget>

class PINAnswer;
namespace Ui {
class VerifyPINDialog;
}

class VerifyPINDialog : public QWidget
{
    Q_OBJECT

public:
    /// Longest PIN any PIN dialog accepts, in UTF-16 units: a change record
    /// holds two PINs of at most 3 UTF-8 bytes per unit plus two lengths,
    /// 8 + 6 * 1406 <= 8448, the controller's PIN buffer.
    static constexpr int kMaxPINChars = 1406;

    /**
     * @param keyBoardMode, keyBoardVisible accepted for the common PIN
     *        dialog signature; this dialog has no on-screen keyboard
     * @param type    0 user PIN, 1 SO PIN; another value gets an empty title
     *        and the generic prompt
     * @param service the limits and the answer sink (not owned, not null)
     * @param scale   logical horizontal DPI / 96
     * @param parent  none for a top-level window
     */
    VerifyPINDialog(PINDialog::KeyBoardMode keyBoardMode, bool keyBoardVisible, unsigned long type,
                    PINAnswer* service, float scale, QWidget* parent = nullptr);
    ~VerifyPINDialog() override;

    bool eventFilter(QObject* watched, QEvent* event) override;

    /// Whether OK may be pressed.
    bool IsAllInputValid();
    /// Whether @p pin is long enough.
    bool IsValidOldPIN(QString pin);

    /// Replaces the configured maximum PIN length (capped at kMaxPINChars).
    void setPINMaxLen(int maxLen);

public slots:
    void on_lineEdit_oldPin_textChanged(const QString& text);
    void on_pushButton_OK_clicked();
    void on_pushButton_Cancel_clicked();
    void on_toolButton_clicked();
    void SetWindowAcitive();

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    Ui::VerifyPINDialog* ui;
    PINAnswer* m_service;
    int m_nPINType;
    int m_nMinLen;
    int m_nMaxLen;
    float m_fScale;
};
