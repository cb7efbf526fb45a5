/*
 * Stores one answer's data and hands it out from the front, wiping bytes as they leave.
 */
#include "keysim/HeldResponse.h"

#include "keysim/StatusWords.h"

#include <algorithm>
#include <string.h>

namespace keysim {

void HeldResponse::hold(std::vector<uint8_t> data, uint16_t finalSw)
{
    // Wipes the former data before the assignment replaces its buffer.
    clear();
    m_data = std::move(data);
    m_finalSw = finalSw;
}

void HeldResponse::clear()
{
    if (!m_data.empty())
        explicit_bzero(m_data.data(), m_data.size());
    m_data.clear();
}

uint16_t HeldResponse::moreDataSw(size_t remaining)
{
    // 44 bytes left give 612C; 256 or more give 6100.
    return static_cast<uint16_t>(sw::kBytesRemaining | (remaining >= 256 ? 0 : remaining));
}

Response HeldResponse::take(size_t ne)
{
    // With 300 bytes held and an Le of 256, the first call returns 256 bytes with 612C, the second
    // the last 44 with the final status word.
    const size_t n = std::min({ne, m_data.size(), Response::kMaxData});
    std::vector<uint8_t> part(m_data.begin(), m_data.begin() + static_cast<std::ptrdiff_t>(n));
    explicit_bzero(m_data.data(), n);
    m_data.erase(m_data.begin(), m_data.begin() + static_cast<std::ptrdiff_t>(n));
    if (!m_data.empty())
        return Response(std::move(part), moreDataSw(m_data.size()));
    return Response(std::move(part), m_finalSw);
}

} // namespace keysim
