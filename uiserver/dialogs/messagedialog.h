// The UI server's message box: a frameless, application-modal window of
// fixed size with a heading, an icon, one message and up to three buttons
// (Retry, OK, Cancel) plus a close button. The message type picks the icon
// and the buttons:
//
//   type       icon     buttons
//   0          success  OK
//   1 .. 4     warning  OK
//   5          warning  Retry, Cancel
//   6 and up   success  OK, Cancel
//
// A few message keys that clients send in place of texts are translated
// (context "MessageDialog") before display; any other title or message is
// shown as received, as plain text.
#pragma once

#include <QMap>
#include <QString>
#include <QWidget>

class MessageAnswer;
class QColor;
class QPainter;
class QPoint;
class QRect;
namespace Ui {
class MessageDialog;
}

class MessageDialog : public QWidget
{
    Q_OBJECT

public:
    /**
     * @param title   window title, or a message key
     * @param message the text, or a message key
     * @param type    see the table above; every value is accepted
     * @param answer  receives OK/Retry as 1 and Cancel/close as 0 and then
     *                removes the dialog; null (the key management tool, the
     *                change-PIN dialog): every button only hides the dialog
     * @param scale   the display scale; not applied, the form has fixed sizes
     * @param parent  none for a top-level window
     *
     * Not shown by the constructor.
     */
    MessageDialog(QString title, QString message, unsigned long type, MessageAnswer* answer,
                  float scale, QWidget* parent = nullptr);
    ~MessageDialog() override;

public slots:
    bool eventFilter(QObject* watched, QEvent* event) override;

protected slots:
    void paintEvent(QPaintEvent* event) override;

private slots:
    void on_pushButton_OK_clicked();
    void on_pushButton_Cancel_clicked();
    void on_pushButton_Retry_clicked();
    void on_toolButton_clicked();
    void drawCornerShadow(QPainter* painter, int shadowWidth, QColor color);
    void drawRadialShadow(QPainter* painter, QRect rect, QPoint center, int radius, QColor color);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    /// Hands @p status to the answer sink, or hides the dialog without one.
    void answer(int status);

    Ui::MessageDialog* ui;
    MessageAnswer* m_answer;
    QMap<QString, QString> stringTransMap;
};
