/*
 * Keeps each answer as plain members behind its own lock, so a set or get of one group never waits
 * for another. The PIN record is copied in but handed out as a pointer into one buffer, which is
 * allocated at construction and keeps its address for the object's life. Since the lock ends with
 * getPIN, a reader must finish with the bytes before the next setPIN.
 */
#include "uiserver/HandOver.h"

#include <cstdlib>
#include <cstring>

namespace uiserver {

HandOver::HandOver() : m_pEncPINBuff(static_cast<unsigned char*>(std::malloc(kPINBufferSize)))
{
    if (m_pEncPINBuff != nullptr)
        explicit_bzero(m_pEncPINBuff, kPINBufferSize);
}

HandOver::~HandOver()
{
    if (m_pEncPINBuff != nullptr) {
        explicit_bzero(m_pEncPINBuff, kPINBufferSize);
        std::free(m_pEncPINBuff);
    }
}

bool HandOver::setPIN(int status, const unsigned char* record, unsigned long recordLen)
{
    if (status == 1 && (recordLen > kPINBufferSize || (recordLen != 0 && record == nullptr)))
        return false;
    std::lock_guard<std::mutex> lock(m_pinMutex);
    // Without a buffer an entered PIN turns into status 0, so a polling reader gets a cancel
    // instead of waiting on.
    if (m_pEncPINBuff == nullptr) {
        m_nPINStatus = status == 1 ? 0 : status;
        m_nEncPINLen = 0;
        return status != 1;
    }
    if (status == 1) {
        if (recordLen != 0)
            std::memcpy(m_pEncPINBuff, record, recordLen);
        // A shorter record would leave the tail of the old one: 24 bytes after 40 wipe bytes 24 to
        // 39.
        if (recordLen < m_nEncPINLen)
            explicit_bzero(m_pEncPINBuff + recordLen, m_nEncPINLen - recordLen);
        m_nEncPINLen = recordLen;
    } else {
        explicit_bzero(m_pEncPINBuff, kPINBufferSize);
        m_nEncPINLen = 0;
    }
    m_nPINStatus = status;
    return true;
}

int HandOver::getPIN(unsigned char** record, unsigned long* recordLen)
{
    std::lock_guard<std::mutex> lock(m_pinMutex);
    if (record != nullptr)
        *record = m_pEncPINBuff;
    if (recordLen != nullptr)
        *recordLen = m_nEncPINLen;
    return m_nPINStatus;
}

void HandOver::setMessage(int status)
{
    std::lock_guard<std::mutex> lock(m_msgMutex);
    m_nMsgStatus = status;
}

int HandOver::getMessage()
{
    std::lock_guard<std::mutex> lock(m_msgMutex);
    return m_nMsgStatus;
}

void HandOver::setList(int status, int index)
{
    std::lock_guard<std::mutex> lock(m_listMutex);
    m_nListIndex = index;
    m_nListStatus = status;
}

void HandOver::getList(int& status, int& index)
{
    std::lock_guard<std::mutex> lock(m_listMutex);
    status = m_nListStatus;
    index = m_nListIndex;
}

} // namespace uiserver
