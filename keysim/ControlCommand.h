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
 *   display
 *   button confirm|cancel|timeout
 *   trade busy [N]
 *
 * N is the number of commands the fault applies to (default 1, 0 = until
 * cleared); MS is at most kMaxDelayMs.
 *
 * update: UPDATE BINARY commands that write the EF with file id FID (four
 * hex digits, the file as SELECT named it) answer 6581 and write nothing,
 * once SKIP of them (default 0, at most FaultSwitches::kMaxUpdateSkip) have
 * gone through; N of them fail. A later update line replaces the earlier
 * one; clear ends it.
 *
 * Display keys only (others answer "error not a display key" to button and
 * trade busy):
 *   display   "ok idle", "ok receiving" (a trade's blocks are coming), or
 *             "ok waiting TEXT": the trade on the display, TEXT quoted as
 *             the image quotes text (printable ASCII as is, \" \\ and
 *             \xHH for every other byte, so UTF-8 comes as escapes)
 *   button    the owner presses a button (see Card::pressButton)
 *   trade busy  after a confirmation the next N polls (default 1) answer
 *             D105 before the signature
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
