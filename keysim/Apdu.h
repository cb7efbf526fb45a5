// A command APDU split into header, body and expected answer length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace keysim {

/**
 * @brief One command APDU in any of the ISO 7816-4 short or extended cases.
 *
 * Lengths in the command are big-endian. A short Le of 00 means 256, an
 * extended Le of 00 00 means 65536.
 */
class Apdu
{
public:
    /**
     * @brief Splits raw command bytes.
     * @param[in] cmd,len the command as received
     * @param[out] out the parsed command (left unchanged on failure)
     * @retval true the command is well formed
     * @retval false fewer than 4 bytes, or a length that does not fit the
     *         command's own Lc/Le fields (the key answers 6700)
     */
    static bool parse(const uint8_t* cmd, size_t len, Apdu& out);

    uint8_t cla() const { return m_cla; }
    uint8_t ins() const { return m_ins; }
    uint8_t p1() const { return m_p1; }
    uint8_t p2() const { return m_p2; }
    /// P1 and P2 as one big-endian number (file ids, offsets).
    uint16_t p1p2() const { return static_cast<uint16_t>(m_p1 << 8 | m_p2); }
    const std::vector<uint8_t>& data() const { return m_data; }
    bool hasData() const { return !m_data.empty(); }
    bool hasLe() const { return m_hasLe; }
    /// Expected answer length (Ne): 1..65536 when hasLe(), else 0.
    size_t ne() const { return m_ne; }
    /// True when the command used the extended length form.
    bool extended() const { return m_extended; }

private:
    uint8_t m_cla = 0;
    uint8_t m_ins = 0;
    uint8_t m_p1 = 0;
    uint8_t m_p2 = 0;
    std::vector<uint8_t> m_data;
    bool m_hasLe = false;
    size_t m_ne = 0;
    bool m_extended = false;
};

} // namespace keysim
