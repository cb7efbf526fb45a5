#include "keysim/Response.h"

namespace keysim {

std::vector<uint8_t> Response::bytes() const
{
    std::vector<uint8_t> out;
    out.reserve(m_data.size() + 2);
    out = m_data;
    out.push_back(static_cast<uint8_t>(m_sw >> 8));
    out.push_back(static_cast<uint8_t>(m_sw));
    return out;
}

} // namespace keysim
