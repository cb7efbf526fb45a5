// The text commands of the key's control socket.
#pragma once

#include <string>
#include <string_view>

namespace keysim {

class Card;

/**
 * @brief Runs one control line against a card.
 *
 *   ping
 *   fault pending61|pending1x|wrongle|short|oversize [N]
 *   fault delay MS [N]
 *   fault pull
 *   fault update FID [N [SKIP]]
 *   fault clear
 *
 * N is the number of commands the fault applies to (default 1, 0 = until
 * cleared); MS is at most kMaxDelayMs.
 *
 * update: UPDATE BINARY commands that write the EF with file id FID (four
 * hex digits, the file as SELECT named it) answer 6581 and write nothing,
 * once SKIP of them (default 0, at most FaultSwitches::kMaxUpdateSkip) have
 * gone through; N of them fail. A later update line replaces the earlier
 * one; clear ends it.
 */
class ControlCommand
{
public:
    static constexpr unsigned long kMaxCount = 1000000;
    static constexpr unsigned long kMaxDelayMs = 60000;

    /// @return "ok" or "error <reason>" (no newline)
    static std::string execute(Card& card, std::string_view line);
};

} // namespace keysim
