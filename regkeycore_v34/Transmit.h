// Sending a command through the token manager's transmit callback.
#pragma once

#include <cstddef>

namespace kq::v34 {

/// Room for the answer of one command: the largest answer the token manager
/// delivers.
constexpr size_t kAnswerCapacity = 8192;

/**
 * @brief Sends @p command through the callback table's NDTransmit and
 *        discards the answer's data. The command is sent from the
 *        caller's buffer, so a secret in it leaves no copy behind.
 * @return the card's status word or the token manager's result code; 6 when
 *         the token manager has not handed over its callbacks.
 */
unsigned long TransmitCommand(long hDev, unsigned char* command, unsigned long length);

} // namespace kq::v34
