// Sizes of one APDU exchange, shared by the transmission, the card commands
// and the card-type modules that send through the token manager.
#pragma once

#include <cstddef>

/// Longest command APDU NDTransmit sends (a 2048-byte chunk with a
/// three-byte length field).
constexpr size_t kMaxCommandLen = 2055;
/// Largest answer (data and status word) the token service client delivers.
constexpr size_t kAnswerCapacity = 8192;
/// Largest answer data NDTransmit can hand back.
constexpr size_t kMaxAnswerData = kAnswerCapacity - 2;
