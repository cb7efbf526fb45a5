// What the certificate list dialog needs of the dialog controller:
// somewhere to put the user's choice.
#pragma once

class ListAnswer
{
public:
    virtual ~ListAnswer() = default;

    /**
     * @brief The user's answer to a list dialog.
     * @param status 1 an entry was chosen, 0 cancelled.
     * @param index the current entry's position in the list.
     *
     * The implementation hides and deletes the dialog for 0 and 1 (deferred:
     * the call comes from one of the dialog's own handlers).
     */
    virtual void SetListSelectStatus(int status, int index) = 0;

protected:
    ListAnswer() = default;
    ListAnswer(const ListAnswer&) = default;
    ListAnswer& operator=(const ListAnswer&) = default;
};
