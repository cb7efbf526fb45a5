// Random bytes for GET CHALLENGE (and later key generation).
#pragma once

#include <cstddef>
#include <cstdint>

namespace keysim {

/// Kernel random bytes.
class RandomSource
{
public:
    /// Fills @p len bytes from getrandom(2); std::random_device if that fails.
    static void fill(uint8_t* out, size_t len);
};

} // namespace keysim
