#include "keysim/ResponseCommands.h"

#include "keysim/StatusWords.h"

namespace keysim {

namespace {

constexpr uint8_t kIsoCla = 0x00;
constexpr uint8_t kInsGetResponse = 0xC0;

} // namespace

void ResponseCommands::install(CommandDispatcher& d)
{
    d.add(kIsoCla, kInsGetResponse, getResponse);
}

bool ResponseCommands::isGetResponse(const Apdu& cmd)
{
    return cmd.cla() == kIsoCla && cmd.ins() == kInsGetResponse;
}

Response ResponseCommands::getResponse(CommandContext& ctx, const Apdu& cmd)
{
    if (cmd.p1p2() != 0)
        return Response(sw::kIncorrectP1P2);
    if (cmd.hasData() || !cmd.hasLe())
        return Response(sw::kWrongLength);
    if (ctx.held.empty())
        return Response(sw::kConditionsNotSatisfied);
    return ctx.held.take(cmd.ne());
}

} // namespace keysim
