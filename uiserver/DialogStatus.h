// The answer hand-over between the dialogs (GUI thread) and the request
// service (request thread): the part of the dialog controller that the
// request service calls directly.
//
// Each group (PIN, message, list) is published by its status: a setter
// stores the record, length or index first and the status last, a getter
// reads the status first and then the data that belongs to it, so the
// request thread never sees an answer whose data is not complete.
// Implementations make that hold across threads (a mutex per group, or
// release/acquire atomics for the status).
//
// Status -1: the user has not answered yet. The request service sets it
// itself (with -1 only, which touches no dialog) before it asks for a
// dialog, and then polls the getter. The PIN record handed out by
// GetPINStatus must stay unchanged until the next SetPINStatus; the
// implementation wipes it when it drops it.
#pragma once

class DialogStatus
{
public:
    virtual ~DialogStatus() = default;

    /**
     * @brief PIN answer: 0 cancelled, 1 entered (the record is valid).
     * @param encpinbuff the PIN record (u32 length and bytes, twice), copied
     *        when @p encpinlen is not 0.
     */
    virtual void SetPINStatus(int status, unsigned char* encpinbuff, unsigned long encpinlen) = 0;
    /// The PIN status, with the record and its length stored together with it.
    virtual int GetPINStatus(unsigned char** encpinbuff, unsigned long* encpinlen) = 0;

    /// Message answer: 0 Cancel or closed, 1 OK or Retry.
    virtual void SetMsgStatus(int status) = 0;
    virtual int GetMsgStatus() = 0;

    /// List answer: 0 cancelled, 1 chosen (the index is valid).
    virtual void SetListSelectStatus(int status, int index) = 0;
    virtual void GetListSelectStatus(int& status, int& index) = 0;

protected:
    DialogStatus() = default;
    DialogStatus(const DialogStatus&) = default;
    DialogStatus& operator=(const DialogStatus&) = default;
};
