// Building and sending command APDUs: the one way every card command of the
// token manager and of the card-type modules talks to a key.
//
// An Apdu holds the bytes of one command: the header, then the length field
// (SetApduLC: one byte below 256, else 00 hi lo) and the data. An
// ApduSender sends it through a transmission function (the seam: the token
// manager hands NDTransmitBounded, a module a function over its callback
// table, a test its own) and hands the answer back bounded by the caller's
// room. Command and answer buffers are wiped when they go: a command may
// carry a PIN or a key, an answer a challenge or a key.
//
// This unit is compiled into every library that sends (object library
// keycore_cardbasics); it calls nothing but the transmission it is given.
#pragma once

#include "keycore/device/ApduLimits.h"

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace kq::card {

/**
 * @brief The transmission a sender goes through: sends @p command to the
 *        key behind @p hDev and writes at most @p capacity bytes of answer
 *        data (without the status word) to @p answer.
 * @param[out] answerLen the answer data's length, when the answer fits.
 * @return the card status word or a result code; an answer longer than
 *         @p capacity is 0x30 with nothing copied.
 */
using TransmitFunction = unsigned long (*)(long hDev, const unsigned char* command,
                                           unsigned long commandLen, unsigned char* answer,
                                           unsigned long capacity, unsigned long* answerLen);

/// One command APDU under construction; its bytes are wiped when it goes.
class Apdu
{
public:
    Apdu(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2);
    ~Apdu();
    Apdu(const Apdu&) = delete;
    Apdu& operator=(const Apdu&) = delete;

    /// Appends the length field for @p n: Lc of data appended after it, or
    /// Le of the answer expected (0 gives the single byte 00).
    Apdu& length(unsigned long n);
    /// Appends the length field for @p n and the @p n bytes at @p bytes.
    Apdu& data(const unsigned char* bytes, size_t n);
    Apdu& data(std::initializer_list<unsigned char> bytes);
    /// Appends bytes with no length field of their own (the rest of data
    /// whose length was given before).
    Apdu& append(const unsigned char* bytes, size_t n);
    /// Appends @p n zero bytes for the caller to fill in place (a cipher's
    /// output, a challenge). @return their address, valid while the command
    /// stays within kMaxCommandLen bytes.
    unsigned char* appendSpace(size_t n);

    const unsigned char* bytes() const { return m_bytes.data(); }
    unsigned char& operator[](size_t i) { return m_bytes[i]; }
    size_t size() const { return m_bytes.size(); }

private:
    std::vector<unsigned char> m_bytes;
};

/// Room for the largest answer a transmission delivers, wiped when it goes.
class AnswerBuffer
{
public:
    AnswerBuffer();
    ~AnswerBuffer();
    AnswerBuffer(const AnswerBuffer&) = delete;
    AnswerBuffer& operator=(const AnswerBuffer&) = delete;

    unsigned char* data() { return m_bytes.data(); }
    unsigned long size() const { return static_cast<unsigned long>(m_bytes.size()); }

private:
    std::vector<unsigned char> m_bytes;
};

/// Sends commands to the key behind one device handle.
class ApduSender
{
public:
    ApduSender(TransmitFunction transmit, long hDev) : m_transmit(transmit), m_hDev(hDev) {}

    /// Sends @p command; the answer's data is dropped.
    /// @return the transmission's answer.
    unsigned long send(const Apdu& command) const;

    /// Sends @p command; at most @p capacity bytes of answer data go to
    /// @p answer (the transmission's contract).
    unsigned long exchange(const Apdu& command, unsigned char* answer, unsigned long capacity,
                           unsigned long* answerLen) const;

    /**
     * @brief Sends @p command and, on 0x9000, copies the answer's data to
     *        the caller.
     * @param[out] out the caller's field; null: nothing copied.
     * @param[in,out] len the room of @p out on entry (null: @p defaultRoom),
     *        the answer's length on 0x9000.
     * @return the transmission's answer; 0x30 when the answer exceeds the
     *         room (nothing copied).
     */
    unsigned long sendAndCopy(const Apdu& command, unsigned char* out, unsigned long* len,
                              unsigned long defaultRoom) const;

private:
    TransmitFunction m_transmit;
    long m_hDev;
};

} // namespace kq::card
