/*
 * add() files a handler under its joined CLA and INS and notes the CLA separately, so dispatch()
 * can tell an unknown class from an unknown instruction.
 */
#include "keysim/CommandDispatcher.h"

#include "keysim/StatusWords.h"

namespace keysim {

namespace {

uint16_t key(uint8_t cla, uint8_t ins)
{
    // CLA 80 with INS 9D gives 0x809D, so each pair has its own key.
    return static_cast<uint16_t>(cla << 8 | ins);
}

} // namespace

void CommandDispatcher::add(uint8_t cla, uint8_t ins, Handler handler)
{
    m_handlers[key(cla, ins)] = std::move(handler);
    m_classes.insert(cla);
}

Response CommandDispatcher::dispatch(CommandContext& ctx, const Apdu& cmd) const
{
    if (m_classes.count(cmd.cla()) == 0)
        return Response(sw::kClaNotSupported);
    const auto it = m_handlers.find(key(cmd.cla(), cmd.ins()));
    if (it == m_handlers.end())
        return Response(sw::kInsNotSupported);
    return it->second(ctx, cmd);
}

bool CommandDispatcher::handles(uint8_t cla, uint8_t ins) const
{
    return m_handlers.count(key(cla, ins)) != 0;
}

} // namespace keysim
