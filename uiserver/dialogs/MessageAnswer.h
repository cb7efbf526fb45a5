// What the message dialog needs of whoever shows it: somewhere to put the
// user's answer. The UI server's dialog controller implements it; the key
// management tool builds the dialog without one.
#pragma once

class MessageAnswer
{
public:
    virtual ~MessageAnswer() = default;

    /**
     * @brief The user's answer to a message dialog.
     * @param status 1 OK or Retry; 0 Cancel, the close button or a close
     *        from the window manager.
     *
     * The implementation hides and deletes the dialog for 0 and 1 (deferred:
     * the call comes from one of the dialog's own handlers); the dialog does
     * neither itself when it has an answer sink.
     */
    virtual void SetMsgStatus(int status) = 0;

protected:
    MessageAnswer() = default;
    MessageAnswer(const MessageAnswer&) = default;
    MessageAnswer& operator=(const MessageAnswer&) = default;
};
