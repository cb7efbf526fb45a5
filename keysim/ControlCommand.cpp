/*
 * Splits one line of text into words, checks them and turns them into calls on the card, answering
 * with a single line that starts with ok or error. execute() chooses by the first word and passes
 * the whole word list to the helpers, so a word keeps the same index in all of them. The card is
 * changed only after the words of a command have been checked, so a malformed line leaves it as it
 * was.
 */
#include "keysim/ControlCommand.h"

#include "keysim/Card.h"
#include "keysim/TextCodec.h"

#include <vector>

namespace keysim {

namespace {

/// fault update FID [N [SKIP]]
std::string setUpdateFault(Card& card, const std::vector<std::string_view>& w)
{
    std::vector<uint8_t> fid;
    // The word count is tested first because w[2] exists only from three words on. Exactly four
    // digits are wanted, so 3F0 is refused rather than padded.
    if (w.size() < 3 || w[2].size() != 4 || !text::fromHex(w[2], 2, fid) || fid.size() != 2)
        return "error fault update needs FID (4 hex digits)";
    if (w.size() > 5)
        return "error too many arguments";
    unsigned long count = 1;
    if (w.size() > 3 && !text::parseDecimal(w[3], ControlCommand::kMaxCount, count))
        return "error count must be 0.." + std::to_string(ControlCommand::kMaxCount);
    unsigned long skip = 0;
    if (w.size() > 4 && !text::parseDecimal(w[4], FaultSwitches::kMaxUpdateSkip, skip))
        return "error skip must be 0.." + std::to_string(FaultSwitches::kMaxUpdateSkip);
    // The first byte is the high one: the text 3F00 becomes 0x3F00.
    const auto id = static_cast<uint16_t>(fid[0] << 8 | fid[1]);
    card.setFault(Fault::Update, static_cast<unsigned>(count),
                  FaultSwitches::updateArgument(id, static_cast<unsigned>(skip)));
    return "ok";
}

std::string displayLine(const Card& card)
{
    const TradeSession::View v = card.display();
    switch (v.phase) {
    case TradeSession::Phase::Idle:
        return "ok idle";
    case TradeSession::Phase::Receiving:
        return "ok receiving";
    // Any phase other than Idle and Receiving is reported as waiting, which would include a phase
    // added later.
    default:
        return "ok waiting " + text::quote(v.text);
    }
}

std::string displayKeyLine(Card& card, const std::vector<std::string_view>& w)
{
    if (w[0] == "display")
        return w.size() == 1 ? displayLine(card) : "error display takes no arguments";
    if (w[0] == "button") {
        Button button;
        if (w.size() != 2 || !buttonFromName(w[1], button))
            return "error button needs confirm, cancel or timeout";
        return card.pressButton(button) ? "ok" : "error not a display key";
    }
    // Only trade is left here, since execute() sends no first word but display, button and trade.
    if (w.size() < 2 || w[1] != "busy" || w.size() > 3)
        return "error trade needs busy [N]";
    unsigned long polls = 1;
    if (w.size() == 3 && !text::parseDecimal(w[2], ControlCommand::kMaxCount, polls))
        return "error count must be 0.." + std::to_string(ControlCommand::kMaxCount);
    return card.setTradeBusy(static_cast<unsigned>(polls)) ? "ok" : "error not a display key";
}

} // namespace

std::string ControlCommand::execute(Card& card, std::string_view line)
{
    const std::vector<std::string_view> w = text::words(line);
    if (w.empty())
        return "error empty command";
    if (w[0] == "ping")
        return w.size() == 1 ? "ok" : "error ping takes no arguments";
    if (w[0] == "display" || w[0] == "button" || w[0] == "trade")
        return displayKeyLine(card, w);
    if (w[0] != "fault")
        return "error unknown command '" + std::string(w[0]) + "'";
    if (w.size() < 2)
        return "error fault needs a name";

    if (w[1] == "clear") {
        if (w.size() != 2)
            return "error fault clear takes no arguments";
        card.clearFaults();
        return "ok";
    }
    Fault fault;
    if (!FaultSwitches::fromName(w[1], fault))
        return "error unknown fault '" + std::string(w[1]) + "'";
    // Pull takes neither a count nor a delay, so it has to leave before the optional count is
    // parsed.
    if (fault == Fault::Pull) {
        if (w.size() != 2)
            return "error fault pull takes no arguments";
        card.setFault(fault);
        return "ok";
    }

    if (fault == Fault::Update)
        return setUpdateFault(card, w);

    // Index of the optional count, which moves up by one when a delay is given. For "fault delay
    // 200 3", next becomes 3 and w[3] gives count 3 with delayMs 200; for "fault short 2", next
    // stays 2 and w[2] gives count 2.
    size_t next = 2;
    unsigned long delayMs = 0;
    if (fault == Fault::Delay) {
        if (w.size() < 3 || !text::parseDecimal(w[2], kMaxDelayMs, delayMs))
            return "error fault delay needs MS (0.." + std::to_string(kMaxDelayMs) + ")";
        next = 3;
    }
    unsigned long count = 1;
    if (w.size() > next + 1)
        return "error too many arguments";
    if (w.size() == next + 1 && !text::parseDecimal(w[next], kMaxCount, count))
        return "error count must be 0.." + std::to_string(kMaxCount);
    card.setFault(fault, static_cast<unsigned>(count), static_cast<unsigned>(delayMs));
    return "ok";
}

} // namespace keysim
