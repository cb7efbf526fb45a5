// The key's life-cycle state: read it, or move the key between states.
#pragma once

#include "keysim/CommandDispatcher.h"

namespace keysim {

/**
 *   80 85 00 00 01        the life-cycle state (one byte); any other Le,
 *                         or data, answers 6700
 *   80 85 00 01 00        set state 1, persisted
 *   80 85 00 02 00        set state 2, persisted
 *
 * Setting takes no data and no Le other than P3 00 (6700 otherwise); any
 * other P1 P2 answers 6A86.
 */
class LifeCycleCommands
{
public:
    static void install(CommandDispatcher& dispatcher);

private:
    static Response lifeCycle(CommandContext& ctx, const Apdu& cmd);
};

} // namespace keysim
