// The installation's line-protection settings text, as the v3.4 module and
// the simulated key read it: any text is refused or taken, never overrun.
#include "common/LineProtectSettings.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kq::LineProtectSettings settings;
    std::string error;
    if (settings.parse(std::string(reinterpret_cast<const char*>(data), size), error)) {
        const auto blob = settings.publicKeyBlob();
        // A taken text has an odd exponent other than 1 and a full modulus.
        if ((settings.genuinenessExponent & 1) == 0 || settings.genuinenessExponent == 1 ||
            (settings.genuinenessModulus[0] & 0x80) == 0 || blob[0] != 0x06)
            __builtin_trap();
    } else if (error.empty()) {
        __builtin_trap(); // a refusal always says why
    }
    return 0;
}
