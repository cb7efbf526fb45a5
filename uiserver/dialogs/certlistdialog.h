// The window in which the user picks one entry of a list a client sends
// (container or certificate names, one per line): a prompt, a combo box of
// the entries, OK and Cancel. An ordinary framed window that stays on top,
// application-modal while shown; fixed at its natural size times the
// display scale.
//
// The answer goes to the controller as (status, index):
//   OK                      1, the current entry's position (0 = first)
//   Cancel                  0, the current entry's position
//   closed by the window    0, the current entry's position
//   manager
// The dialog never hides or deletes itself after an answer; the controller
// does.
#pragma once

#include <QString>
#include <QWidget>

class ListAnswer;
namespace Ui {
class CertListDialog;
}

class CertListDialog : public QWidget
{
    Q_OBJECT

public:
    /**
     * @param list   the entries, separated by "\n"; white space at both ends
     *               of the whole text is dropped, inside entries it stays,
     *               and empty entries are kept (an empty text gives one
     *               empty entry)
     * @param answer receives the answer (not owned); null: the buttons only
     *               hide the dialog
     * @param scale  logical horizontal DPI / 96, applied to the window size
     * @param parent none for a top-level window
     *
     * Not shown by the constructor.
     */
    CertListDialog(QString list, ListAnswer* answer, float scale, QWidget* parent = nullptr);
    ~CertListDialog() override;

private slots:
    void on_pushButton_OK_clicked();
    void on_pushButton_Cancel_clicked();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void answer(int status);
    /// Natural size, times the scale, fixed, and centred on the desktop.
    void fitWindow();

    Ui::CertListDialog* ui;
    ListAnswer* m_answer;
    float m_fScale;
};
