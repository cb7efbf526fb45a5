// The length-prefixed framing between the reader driver and the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace keysim {

/// One-byte payloads from the driver; any longer payload is a command APDU.
enum class ControlByte : uint8_t {
    PowerOff = 0,
    PowerOn = 1,
    Reset = 2,
    SendAtr = 4,   ///< answered with one frame holding the power-on ATR
};

/**
 * @brief Assembles one frame at a time: 2-byte big-endian length, payload.
 *
 * The caller reads at most missing() bytes into space() and reports them
 * with advance(), so it never reads past the frame (a driver sends the next
 * command only after the answer anyway). The buffer holds the largest
 * payload the length can state (65535), so no length can overrun it.
 */
class FrameDecoder
{
public:
    static constexpr size_t kHeader = 2;
    static constexpr size_t kMaxPayload = 0xFFFF;

    FrameDecoder();

    uint8_t* space();
    size_t missing() const;
    void advance(size_t n);

    bool ready() const;
    /// True once part of a frame has arrived and the frame is not complete.
    bool midFrame() const { return m_have > 0 && !ready(); }
    const uint8_t* payload() const { return m_buf.data() + kHeader; }
    size_t payloadSize() const { return m_have - kHeader; }
    /// Forgets the frame (wiping it) and waits for the next header.
    void reset();

    /// Length prefix + payload; @p len must not exceed kMaxPayload.
    static std::vector<uint8_t> encode(const uint8_t* data, size_t len);

private:
    size_t wanted() const;

    std::vector<uint8_t> m_buf;
    size_t m_have = 0;
};

} // namespace keysim
