// The table of command handlers, keyed by CLA and INS.
#pragma once

#include "keysim/Apdu.h"
#include "keysim/CommandContext.h"
#include "keysim/Response.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>

namespace keysim {

/**
 * @brief Routes a command to the handler registered for its (CLA, INS).
 *
 * A CLA no handler uses answers 6E00; a known CLA with an unknown INS
 * answers 6D00. Command families register themselves (see IdentityCommands,
 * FileCommands, ResponseCommands); a later family may replace a handler.
 */
class CommandDispatcher
{
public:
    using Handler = std::function<Response(CommandContext&, const Apdu&)>;

    void add(uint8_t cla, uint8_t ins, Handler handler);
    Response dispatch(CommandContext& ctx, const Apdu& cmd) const;
    /// True when a handler is registered for (@p cla, @p ins).
    bool handles(uint8_t cla, uint8_t ins) const;

private:
    std::map<uint16_t, Handler> m_handlers;
    std::set<uint8_t> m_classes;
};

} // namespace keysim
