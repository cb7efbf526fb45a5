// A response APDU before it is put on the wire: data and status word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace keysim {

/// What a command handler answers; the card turns it into data + SW1 SW2.
class Response
{
public:
    /// The most data the key puts in one answer (unless a fault says otherwise).
    static constexpr size_t kMaxData = 2048;

    Response() = default;
    explicit Response(uint16_t sw) : m_sw(sw) {}
    Response(std::vector<uint8_t> data, uint16_t sw) : m_data(std::move(data)), m_sw(sw) {}

    const std::vector<uint8_t>& data() const { return m_data; }
    std::vector<uint8_t>& data() { return m_data; }
    uint16_t sw() const { return m_sw; }
    void setSw(uint16_t sw) { m_sw = sw; }

    /// Data followed by SW1 SW2.
    std::vector<uint8_t> bytes() const;

private:
    std::vector<uint8_t> m_data;
    uint16_t m_sw = 0x9000;
};

} // namespace keysim
