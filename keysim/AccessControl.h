// The one place that decides whether a file may be read or updated, and the
// key's volatile security state.
#pragma once

#include "keysim/PinState.h"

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
 *   F3          the user PIN must be verified
 *   F4          the security officer's PIN must be verified
 *   FF          never
 *   any other   free (F0 and F1 among them; F1 is the right the host writes
 *               into the templates of the files it creates, and it reads
 *               such files (certificates) and writes some (the token
 *               information at initialisation) without any PIN)
 * A refused access answers 6982.
 *
 * Security state: one flag per DF, set by a successful EXTERNAL
 * AUTHENTICATE in that DF and kept while other DFs are selected; the MF's
 * flag opens the MF's own files only. One flag per PIN role, set by a right
 * VERIFY (or a right old PIN in CHANGE) and kept key-wide: the key has one
 * application and its PINs. A wrong PIN proof of either role drops every
 * PIN flag and every DF's external authentication (failedPinProof()), so a
 * host must authenticate again. Everything here is volatile: power off,
 * power on, reset and pulling the key drop it (reset()).
 *
 * Challenge: the last GET CHALLENGE answer. A command that proves something
 * with it (EXTERNAL AUTHENTICATE, VERIFY, CHANGE, initialisation) takes it,
 * right or wrong, so each challenge allows one attempt.
 */
class AccessControl
{
public:
    enum class Access { Read, Update };

    static constexpr uint8_t kRightExternalAuth = 0xF2;
    static constexpr uint8_t kRightUserPin = 0xF3;
    static constexpr uint8_t kRightSoPin = 0xF4;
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

    /// Marks the PIN of @p role as verified.
    void grantPin(PinRole role);
    bool pinVerified(PinRole role) const;
    /// No PIN stays verified (the PINs were replaced).
    void revokePins();
    /// A wrong PIN proof: no PIN stays verified and no DF authenticated.
    void failedPinProof();

    /// Drops volatile security state (power-on, reset, pull).
    void reset();

private:
    // DFs are kept by their path of file ids from the MF, not by address:
    // the memory of a deleted DF may later hold another file.
    static std::vector<uint16_t> pathOf(const CardFile& df);

    std::vector<uint8_t> m_challenge;
    std::set<std::vector<uint16_t>> m_authenticated;
    bool m_userPinVerified = false;
    bool m_soPinVerified = false;
};

} // namespace keysim
