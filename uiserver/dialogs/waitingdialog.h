// The UI server's waiting dialog: a framed window without buttons that stays
// above the others while a key works on a long operation or waits for the
// user to press the OK button on the key itself. It shows a title and a
// text by waiting type, optionally an animated picture of the key, a
// countdown and the trade text to check on the key's screen. It answers
// nothing: the controller shows it, then hides and deletes it.
#pragma once

#include "clientlibs/uiapi/ui_protocol.h"

#include <QString>
#include <QWidget>

class QBuffer;
class QCloseEvent;
class QMovie;
class QTimer;
namespace Ui {
class WaitingDialog;
}

/// Number of waiting-dialog types (TypeOfWaitingDlg, the UI protocol's);
/// any other value shows "Unknown Type".
constexpr unsigned long kWaitingTypeCount = WAITING_SET_USER_PIN + 1;

/**
 * The parameter text of a waiting request: items "key=value", each closed by
 * "|" (a last item without "|" counts too). Keys are decimal; a key that is
 * not a number reads as 0. Empty items and items without exactly one "=" are
 * ignored, keys other than 0 to 4 as well; of repeated keys the last counts.
 * A time-out that is not a number reads as 0.
 */
struct WaitingParameters
{
    QString pPath;     ///< key 0: picture file name, relative to SAFEPATH
    int timeout1 = 0;  ///< key 1: countdown (s) of the PIN types
    int timeout2 = 0;  ///< key 2: countdown (s) of key generation, data transfer, trade
    QString signinfo;  ///< key 3: written to the debug output only
    int timeout4 = 0;  ///< key 4: countdown (s) of the initialisation

    static WaitingParameters parse(const QString& text);
};

class WaitingDialog : public QWidget
{
    Q_OBJECT

public:
    /**
     * @param parameters the request's parameter text (see WaitingParameters)
     * @param type       a TypeOfWaitingDlg value; every value is accepted
     * @param timeout    the configured waiting time-out; not used
     * @param safePath   the SAFEPATH directory, ending in "/"; the picture is
     *                   read only as a regular file directly inside it
     * @param signText   trade text shown as plain text below the message;
     *                   empty: that line is hidden
     * @param scale      display scale (logical DPI / 96): the picture and the
     *                   window are enlarged by it
     * @param parent     none for a top-level window
     *
     * Not shown by the constructor. Application-modal once shown.
     */
    WaitingDialog(QString parameters, unsigned long type, int timeout, QString safePath,
                  QString signText, float scale, QWidget* parent = nullptr);
    ~WaitingDialog() override;

public slots:
    /// One second of the countdown: shows the seconds left, then counts one
    /// down; after showing 0 the countdown stops and the text stays.
    void refreshtimeout();

protected:
    /// Closing through the window manager only hides the dialog.
    void closeEvent(QCloseEvent* event) override;

private:
    void showPicture(const QString& safePath, const QString& fileName);
    /// Fixes the window at its contents' size times the scale, centred on the desktop.
    void fitAndCentre();

    Ui::WaitingDialog* ui;
    qint32 m_countdown = 0;
    QTimer* m_timer = nullptr;
    QMovie* m_animation = nullptr;
    float m_scale;
};
