/*
 * Collects a frame piece by piece in one fixed buffer, where m_have alone tells how far it has
 * come. The caller repeats space(), missing() and advance() until ready(), then calls reset()
 * before the next frame.
 */
#include "keysim/FrameDecoder.h"

#include <string.h>

namespace keysim {

FrameDecoder::FrameDecoder() : m_buf(kHeader + kMaxPayload)
{
}

size_t FrameDecoder::wanted() const
{
    if (m_have < kHeader)
        return kHeader;
    // Header bytes 01 2C state 300 payload bytes, so 302 are wanted.
    return kHeader + (static_cast<size_t>(m_buf[0]) << 8 | m_buf[1]);
}

uint8_t* FrameDecoder::space()
{
    return m_buf.data() + m_have;
}

size_t FrameDecoder::missing() const
{
    return wanted() - m_have;
}

void FrameDecoder::advance(size_t n)
{
    if (n > missing())
        n = missing();
    m_have += n;
}

bool FrameDecoder::ready() const
{
    // A zero-length payload is ready as soon as its header is in.
    return m_have >= kHeader && m_have == wanted();
}

void FrameDecoder::reset()
{
    explicit_bzero(m_buf.data(), m_have);
    m_have = 0;
}

std::vector<uint8_t> FrameDecoder::encode(const uint8_t* data, size_t len)
{
    std::vector<uint8_t> out;
    // An empty result means refusal; an empty payload still yields two zero bytes.
    if (len > kMaxPayload)
        return out;
    out.reserve(kHeader + len);
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), data, data + len);
    return out;
}

} // namespace keysim
