// What the PIN dialogs need of the dialog controller: the PIN length limits
// of the configuration, and somewhere to put the user's answer.
#pragma once

class PINAnswer
{
public:
    virtual ~PINAnswer() = default;

    /// Shortest PIN the user may confirm, in characters (configuration).
    virtual int GetPINMinLen() = 0;
    /// Longest PIN the user may type, in characters (configuration).
    virtual int GetPINMaxLen() = 0;

    /**
     * @brief The user's answer to a PIN dialog.
     * @param status 1 entered: @p encpinbuff holds @p encpinlen bytes of the
     *        PIN record (u32 length and bytes, twice, little-endian), which
     *        the implementation copies before it returns; the caller wipes its
     *        own copy afterwards. 0 cancelled: no data, length 0.
     *
     * For 1 the implementation hides the dialog; for 0 it hides and deletes
     * it (deferred: the call comes from one of the dialog's own handlers).
     */
    virtual void SetPINStatus(int status, unsigned char* encpinbuff, unsigned long encpinlen) = 0;

protected:
    PINAnswer() = default;
    PINAnswer(const PINAnswer&) = default;
    PINAnswer& operator=(const PINAnswer&) = default;
};
