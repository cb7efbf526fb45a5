// Answer data held back for GET RESPONSE.
#pragma once

#include "keysim/Response.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace keysim {

/**
 * @brief Data of an answer that was announced with 61xx or 1xxx.
 *
 * GET RESPONSE takes it in pieces; the last piece carries the status word
 * of the original answer. Any other command, a power cycle or a pull drops
 * it.
 */
class HeldResponse
{
public:
    ~HeldResponse() { clear(); }

    void hold(std::vector<uint8_t> data, uint16_t finalSw);
    void clear();
    bool empty() const { return m_data.empty(); }
    size_t size() const { return m_data.size(); }

    /**
     * @brief Takes up to @p ne bytes (at most Response::kMaxData).
     * @return the bytes with 61xx when more remain (xx = remaining, 00 for
     *         256 or more), else with the original status word
     */
    Response take(size_t ne);

    /// 61xx for @p remaining bytes.
    static uint16_t moreDataSw(size_t remaining);

private:
    std::vector<uint8_t> m_data;
    uint16_t m_finalSw = 0x9000;
};

} // namespace keysim
