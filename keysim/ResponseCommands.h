// GET RESPONSE: collecting answer data the key held back.
#pragma once

#include "keysim/CommandDispatcher.h"

namespace keysim {

/// 00 C0 00 00 Le: up to Le held bytes; 61xx while more remain; 6985 when
/// nothing is held.
class ResponseCommands
{
public:
    static void install(CommandDispatcher& dispatcher);
    /// True for the command that must not drop the held data.
    static bool isGetResponse(const Apdu& cmd);

private:
    static Response getResponse(CommandContext& ctx, const Apdu& cmd);
};

} // namespace keysim
