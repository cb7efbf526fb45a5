/*
 * Builds card commands as a growing run of bytes and hands them to the transmission function the
 * sender was given. The constructor lays down the four header bytes and later calls append behind
 * them, so calls must follow the command's byte order. Both send and sendAndCopy go through
 * exchange, each with a temporary answer buffer.
 */
#include "keycore/card/ApduSender.h"

#include "keycore/ResultCodes.h"
#include "keycore/card/CardBasics.h"

#include <cstring>
#include <string.h> // explicit_bzero

namespace kq::card {

Apdu::Apdu(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2)
{
    // Room for the longest command up front, so that appending never moves
    // the bytes and leaves a copy behind unwiped.
    m_bytes.reserve(kMaxCommandLen);
    m_bytes = {cla, ins, p1, p2};
}

Apdu::~Apdu()
{
    // A plain memset just before the memory is freed could be optimised away; explicit_bzero is
    // not.
    explicit_bzero(m_bytes.data(), m_bytes.size());
}

Apdu& Apdu::length(unsigned long n)
{
    unsigned char field[3] = {};
    const unsigned long headerLen = SetApduLC(field, n);
    // SetApduLC's result counts the four header bytes, so subtracting 4 leaves the field's own
    // size: n = 300 gives 00 01 2C and 7, so three bytes go in.
    m_bytes.insert(m_bytes.end(), field, field + (headerLen - 4));
    return *this;
}

Apdu& Apdu::data(const unsigned char* bytes, size_t n)
{
    length(n);
    return append(bytes, n);
}

Apdu& Apdu::data(std::initializer_list<unsigned char> bytes)
{
    return data(bytes.begin(), bytes.size());
}

Apdu& Apdu::append(const unsigned char* bytes, size_t n)
{
    m_bytes.insert(m_bytes.end(), bytes, bytes + n);
    return *this;
}

unsigned char* Apdu::appendSpace(size_t n)
{
    const size_t at = m_bytes.size();
    m_bytes.resize(at + n, 0);
    // Computed after the resize, which may move the bytes.
    return m_bytes.data() + at;
}

AnswerBuffer::AnswerBuffer() : m_bytes(kAnswerCapacity) {}

AnswerBuffer::~AnswerBuffer()
{
    explicit_bzero(m_bytes.data(), m_bytes.size());
}

unsigned long ApduSender::send(const Apdu& command) const
{
    AnswerBuffer answer;
    unsigned long answerLen = 0;
    return exchange(command, answer.data(), answer.size(), &answerLen);
}

unsigned long ApduSender::exchange(const Apdu& command, unsigned char* answer,
                                   unsigned long capacity, unsigned long* answerLen) const
{
    return m_transmit(m_hDev, command.bytes(), command.size(), answer, capacity, answerLen);
}

unsigned long ApduSender::sendAndCopy(const Apdu& command, unsigned char* out, unsigned long* len,
                                      unsigned long defaultRoom) const
{
    AnswerBuffer answer;
    unsigned long answerLen = 0;
    const unsigned long sw = exchange(command, answer.data(), answer.size(), &answerLen);
    if (sw != KC_SW_OK)
        return sw;
    const unsigned long room = len != nullptr ? *len : defaultRoom;
    // With out null the room is not checked, so the caller can learn the length alone.
    if (out != nullptr) {
        // Returning here leaves *len at the caller's room, not the answer's length.
        if (answerLen > room)
            return KC_RV_DEVICE_ERROR;
        std::memcpy(out, answer.data(), answerLen);
    }
    if (len != nullptr)
        *len = answerLen;
    return sw;
}

} // namespace kq::card
