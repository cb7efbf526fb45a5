// The three answer hand-over groups between the dialogs (GUI thread) and the
// request service (request thread), without Qt: the dialog controller keeps
// one of these and forwards its status getters and setters to it.
//
// Each group is guarded by a mutex of its own held for the whole set or get,
// so the request thread never sees a status with data that is not complete.
// The PIN record buffer is wiped whenever its record is dropped: at every
// status -1 (a new question), at every status 0, and at destruction.
#pragma once

#include <cstddef>
#include <mutex>

namespace uiserver {

class HandOver
{
public:
    /// Size of the PIN record buffer: two PINs of at most 1406 UTF-16 units
    /// (3 UTF-8 bytes each) plus their two lengths fit.
    static constexpr unsigned long kPINBufferSize = 8448;

    HandOver();
    ~HandOver();
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;

    /// Whether the PIN record buffer could be allocated.
    bool valid() const { return m_pEncPINBuff != nullptr; }

    /**
     * @brief Stores a PIN answer; the record first, the status last.
     * @return false, with nothing stored, for a record longer than the
     *         buffer (or a record without bytes).
     *
     * A status other than 1 wipes the buffer and stores length 0, whatever
     * record it comes with.
     */
    bool setPIN(int status, const unsigned char* record, unsigned long recordLen);
    /// The PIN status, with the buffer and the length that belong to it.
    int getPIN(unsigned char** record, unsigned long* recordLen);

    void setMessage(int status);
    int getMessage();

    void setList(int status, int index);
    void getList(int& status, int& index);

private:
    std::mutex m_pinMutex;
    int m_nPINStatus = -1;
    unsigned char* m_pEncPINBuff = nullptr;
    unsigned long m_nEncPINLen = 0;

    std::mutex m_msgMutex;
    int m_nMsgStatus = -2;

    std::mutex m_listMutex;
    int m_nListStatus = -1;
    int m_nListIndex = 0;
};

} // namespace uiserver
