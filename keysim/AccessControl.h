// The one place that decides whether a file may be read or updated.
#pragma once

#include <cstdint>

namespace keysim {

class CardFile;

/**
 * @brief Access decisions for file commands.
 *
 * The rights bytes of each file are stored but not enforced yet: every
 * access is allowed. Security states (external authentication, PINs) will
 * live here and be cleared by reset().
 */
class AccessControl
{
public:
    enum class Access { Read, Update };

    /// @retval 9000 allowed; later a security status word when refused
    uint16_t check(Access access, const CardFile& file) const;

    /// Drops volatile security state (power-on, reset, pull).
    void reset() {}
};

} // namespace keysim
