// Status words the simulated key answers with (ISO 7816-4 meanings).
#pragma once

#include <cstdint>

namespace keysim {
namespace sw {

constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kVerificationFailed = 0x6300;    // EXTERNAL AUTHENTICATE: wrong answer
constexpr uint16_t kTriesLeft = 0x63C0;            // 63Cx: PIN commands, x tries left
constexpr uint16_t kBytesRemaining = 0x6100;       // 61xx: xx more bytes held for GET RESPONSE
constexpr uint16_t kMemoryFailure = 0x6581;        // the key could not store its state
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kNewPinRefused = 0x6884;        // CHANGE: the key does not take the new PIN
constexpr uint16_t kIncompatibleFileStructure = 0x6981;
constexpr uint16_t kSecurityNotSatisfied = 0x6982;
constexpr uint16_t kPinLocked = 0x6983;            // no tries left
constexpr uint16_t kConditionsNotSatisfied = 0x6985;
constexpr uint16_t kNoCurrentEf = 0x6986;
constexpr uint16_t kSmDataIncorrect = 0x6988;      // line key block check code, initialisation MAC
constexpr uint16_t kIncorrectData = 0x6A80;
constexpr uint16_t kFileNotFound = 0x6A82;
constexpr uint16_t kNotEnoughMemory = 0x6A84;
constexpr uint16_t kReferencedDataNotFound = 0x6A88; // no authentication key, no PIN
constexpr uint16_t kIncorrectP1P2 = 0x6A86;
constexpr uint16_t kFileExists = 0x6A89;
constexpr uint16_t kWrongP1P2 = 0x6B00;             // also: offset outside the EF
constexpr uint16_t kWrongLe = 0x6C00;              // 6Cxx: repeat with Le = xx
constexpr uint16_t kInsNotSupported = 0x6D00;
constexpr uint16_t kClaNotSupported = 0x6E00;
constexpr uint16_t kNoPreciseDiagnosis = 0x6F00;   // the key could not start (see Card::startError)

} // namespace sw
} // namespace keysim
