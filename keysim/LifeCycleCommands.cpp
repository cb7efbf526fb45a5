#include "keysim/LifeCycleCommands.h"

#include "keysim/StatusWords.h"

namespace keysim {

namespace {

constexpr uint8_t kPropCla = 0x80;
constexpr uint8_t kInsLifeCycle = 0x85;

constexpr uint16_t kRead = 0x0000;
constexpr uint16_t kSetState1 = 0x0001;
constexpr uint16_t kSetState2 = 0x0002;

} // namespace

void LifeCycleCommands::install(CommandDispatcher& d)
{
    d.add(kPropCla, kInsLifeCycle, lifeCycle);
}

Response LifeCycleCommands::lifeCycle(CommandContext& ctx, const Apdu& cmd)
{
    switch (cmd.p1p2()) {
    case kRead:
        if (cmd.hasData() || !cmd.hasLe() || cmd.ne() != 1)
            return Response(sw::kWrongLength);
        return Response({ctx.state.lifeCycle()}, sw::kOk);
    case kSetState1:
    case kSetState2:
        // The set form is a bare header with P3 00 (or no P3 at all).
        if (cmd.hasData() || (cmd.hasLe() && (cmd.ne() != 256 || cmd.extended())))
            return Response(sw::kWrongLength);
        ctx.state.setLifeCycle(static_cast<uint8_t>(cmd.p2()));
        ctx.changed();
        return Response(sw::kOk);
    default:
        return Response(sw::kIncorrectP1P2);
    }
}

} // namespace keysim
