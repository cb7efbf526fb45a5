/*
 * Parses a raw command into header, data and expected length by comparing the total length with
 * what the Lc and Le fields imply. The first byte after the header selects the short or extended
 * form, and a command must match one case exactly, with no bytes left over.
 */
#include "keysim/Apdu.h"

namespace keysim {

namespace {

// 00 gives 256, 10 gives 16.
size_t shortLe(uint8_t b)
{
    return b == 0 ? 256 : b;
}

size_t extendedLe(uint8_t hi, uint8_t lo)
{
    const size_t v = static_cast<size_t>(hi) << 8 | lo;
    return v == 0 ? 65536 : v;
}

} // namespace

bool Apdu::parse(const uint8_t* cmd, size_t len, Apdu& out)
{
    if (cmd == nullptr || len < 4)
        return false;

    // Filled locally and moved to out only on success, so a refused command leaves out as it was.
    Apdu a;
    a.m_cla = cmd[0];
    a.m_ins = cmd[1];
    a.m_p1 = cmd[2];
    a.m_p2 = cmd[3];

    if (len == 4) {                                   // case 1
        out = std::move(a);
        return true;
    }
    if (len == 5) {                                   // case 2 short
        a.m_hasLe = true;
        a.m_ne = shortLe(cmd[4]);
        out = std::move(a);
        return true;
    }

    const uint8_t* body = cmd + 4;
    const size_t bodyLen = len - 4;
    // At least two body bytes remain here. For 02 3F 00, lc is 2 and bodyLen 3, which is case 3.
    if (body[0] != 0) {                               // short Lc
        const size_t lc = body[0];
        if (bodyLen == 1 + lc) {                      // case 3 short
        } else if (bodyLen == 2 + lc) {               // case 4 short
            a.m_hasLe = true;
            a.m_ne = shortLe(body[1 + lc]);
        } else {
            return false;
        }
        a.m_data.assign(body + 1, body + 1 + lc);
        out = std::move(a);
        return true;
    }

    // A leading 00 opens the extended form: 00 Le(2) or 00 Lc(2) data [Le(2)].
    a.m_extended = true;
    if (bodyLen == 3) {                               // case 2 extended
        a.m_hasLe = true;
        a.m_ne = extendedLe(body[1], body[2]);
        out = std::move(a);
        return true;
    }
    if (bodyLen < 3)
        return false;
    const size_t lc = static_cast<size_t>(body[1]) << 8 | body[2];
    // An extended Lc of zero is refused; a command without data has to use the Le-only form above.
    if (lc == 0)
        return false;
    if (bodyLen == 3 + lc) {                          // case 3 extended
    } else if (bodyLen == 5 + lc) {                   // case 4 extended
        a.m_hasLe = true;
        a.m_ne = extendedLe(body[3 + lc], body[4 + lc]);
    } else {
        return false;
    }
    a.m_data.assign(body + 3, body + 3 + lc);
    out = std::move(a);
    return true;
}

} // namespace keysim
