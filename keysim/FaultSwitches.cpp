/*
 * Keeps one switch per fault and uses the armed ones to spoil answers. set() arms a switch and
 * shape() passes an answer through the faults in a fixed order, each step working on what the step
 * before left, then returns the bytes and delay to send. failsUpdate() stands apart: it is asked
 * before a write, not after an answer. Both report a fault that took effect to use(), which counts
 * the switch down.
 */
#include "keysim/FaultSwitches.h"

#include "keysim/StatusWords.h"


namespace keysim {

namespace {

struct NamedFault
{
    Fault fault;
    const char* name;
};

constexpr NamedFault kNames[] = {
    {Fault::Pending61, "pending61"}, {Fault::Pending1x, "pending1x"}, {Fault::WrongLe, "wrongle"},
    {Fault::Short, "short"},         {Fault::Delay, "delay"},         {Fault::Oversize, "oversize"},
    {Fault::Pull, "pull"},           {Fault::Update, "update"},
};

constexpr uint8_t kOversizeFill = 0x5A;

} // namespace

bool FaultSwitches::failsUpdate(uint16_t fid)
{
    Switch& s = at(Fault::Update);
    if (!s.on || s.fid != fid)
        return false;
    // With skip at 2, the first two matching writes pass and the third fails. Skipped writes leave
    // the remaining count alone.
    if (s.skip > 0) {
        --s.skip;
        return false;
    }
    use(Fault::Update);
    return true;
}

const char* FaultSwitches::name(Fault fault)
{
    for (const auto& n : kNames)
        if (n.fault == fault)
            return n.name;
    return "?";
}

bool FaultSwitches::fromName(std::string_view name, Fault& out)
{
    for (const auto& n : kNames) {
        if (name == n.name) {
            out = n.fault;
            return true;
        }
    }
    return false;
}

void FaultSwitches::set(Fault fault, unsigned count, unsigned argument)
{
    Switch& s = at(fault);
    s = Switch{};
    s.on = true;
    s.remaining = fault == Fault::Pull ? 0 : count;
    if (fault == Fault::Update) {
        s.fid = static_cast<uint16_t>(argument & 0xFFFF);
        // The upper half holds the skip count: 0x00022F01 means file 2F01 after 2 good writes.
        s.skip = argument >> 16;
    } else {
        s.delayMs = argument;
    }
}

void FaultSwitches::clear()
{
    m_switches = {};
}

bool FaultSwitches::active(Fault fault) const
{
    return at(fault).on;
}

void FaultSwitches::use(Fault f)
{
    Switch& s = at(f);
    if (s.remaining == 0)
        return;
    // The whole switch is reset here, because a remaining count of 0 with the switch still on
    // would mean "until cleared".
    if (--s.remaining == 0)
        s = Switch{};
}

FaultSwitches::Outcome FaultSwitches::shape(const Apdu& cmd, bool mayHold, Response resp,
                                            HeldResponse& held)
{
    Outcome out;

    if (active(Fault::Oversize)) {
        resp = Response(std::vector<uint8_t>(kOversizeBytes, kOversizeFill), sw::kOk);
        use(Fault::Oversize);
    }

    const size_t n = resp.data().size();
    // The count must fit the low byte of the status word: 20 bytes available for an Le of 256 give
    // 6C14. The new answer has no data, so the pending step below passes it by.
    if (active(Fault::WrongLe) && cmd.hasLe() && resp.sw() == sw::kOk && n > 0 && n < 256 &&
        n != cmd.ne()) {
        resp = Response(static_cast<uint16_t>(sw::kWrongLe | n));
        use(Fault::WrongLe);
    }

    if (mayHold && !resp.data().empty()) {
        // Taken before hold() receives the data, since the status word is built from this length.
        const size_t len = resp.data().size();
        if (active(Fault::Pending61)) {
            held.hold(std::move(resp.data()), resp.sw());
            resp = Response(HeldResponse::moreDataSw(len));
            use(Fault::Pending61);
        } else if (active(Fault::Pending1x) && len < kPending1xLimit) {
            held.hold(std::move(resp.data()), resp.sw());
            // The limit keeps the length within the low 12 bits: 300 bytes give 112C.
            resp = Response(static_cast<uint16_t>(0x1000 | len));
            use(Fault::Pending1x);
        }
    }

    if (active(Fault::Short)) {
        out.bytes = {0x90};
        use(Fault::Short);
    } else {
        out.bytes = resp.bytes();
    }

    if (active(Fault::Delay)) {
        // Read before use(), which may reset the switch and its delay.
        out.delayMs = at(Fault::Delay).delayMs;
        use(Fault::Delay);
    }
    return out;
}

} // namespace keysim
