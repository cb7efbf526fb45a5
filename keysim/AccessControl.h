// The one place that decides whether a file may be read or updated, and the
// key's volatile security state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace keysim {

class CardFile;

/**
 * @brief Access decisions for file commands and the security state behind
 * them.
 *
 * Rights model (byte 3 of a file's template for reading, byte 4 for
 * updating):
 *   F2          the file's DF must be externally authenticated (EXTERNAL
 *               AUTHENTICATE while that DF was current: key id 1 for the MF,
 *               key id 2 for any other DF)
 *   FF          never
 *   any other   free (F0 and F1 among them; F1 is the right the host writes
 *               into the templates of the files it creates)
 * A refused access answers 6982.
 *
 * Security state: one flag per DF, set by a successful EXTERNAL
 * AUTHENTICATE in that DF and kept while other DFs are selected; the MF's
 * flag opens the MF's own files only. Everything here is volatile: power
 * off, power on, reset and pulling the key drop it (reset()).
 *
 * Challenge: the last GET CHALLENGE answer. An EXTERNAL AUTHENTICATE takes
 * it, right or wrong, so each challenge allows one attempt.
 */
class AccessControl
{
public:
    enum class Access { Read, Update };

    static constexpr uint8_t kRightExternalAuth = 0xF2;
    static constexpr uint8_t kRightNever = 0xFF;

    /// @retval 9000 allowed @retval 6982 security status not satisfied
    uint16_t check(Access access, const CardFile& file) const;

    /// Remembers the answer of a GET CHALLENGE (replacing any before).
    void setChallenge(const uint8_t* data, size_t len);
    /// Hands out the pending challenge and forgets it; empty when none.
    std::vector<uint8_t> takeChallenge();

    /// Marks @p df as externally authenticated.
    void grantExternalAuth(const CardFile& df);
    bool externallyAuthenticated(const CardFile& df) const;

    /// Drops volatile security state (power-on, reset, pull).
    void reset();

private:
    // DFs are kept by their path of file ids from the MF, not by address:
    // the memory of a deleted DF may later hold another file.
    static std::vector<uint16_t> pathOf(const CardFile& df);

    std::vector<uint8_t> m_challenge;
    std::set<std::vector<uint16_t>> m_authenticated;
};

} // namespace keysim
