// Commands about the key itself: model, "ATR" answer, serial, challenge.
#pragma once

#include "keysim/CommandDispatcher.h"

namespace keysim {

/**
 *   80 19 00 00 Le        model string (ASCII, no NUL)
 *   00 12 00 00 Le        the key's "ATR" answer (8..64 bytes)
 *   80 7C 00 00 Le        serial number
 *   80 7C 01 00 Lc data   set the serial number (1..63 bytes), persisted
 *   00 84 00 00 Le        Le random bytes (at most 2048), kept as the
 *                         challenge of the next EXTERNAL AUTHENTICATE
 *   80 76 00 00 Le        the supported algorithms (setting firmware_data;
 *                         the sixth byte holds the bits), or 6D00 on a key
 *                         without that setting
 */
class IdentityCommands
{
public:
    static void install(CommandDispatcher& dispatcher);

private:
    static Response getModel(CommandContext& ctx, const Apdu& cmd);
    static Response getAtrAnswer(CommandContext& ctx, const Apdu& cmd);
    static Response serial(CommandContext& ctx, const Apdu& cmd);
    static Response getChallenge(CommandContext& ctx, const Apdu& cmd);
    static Response getFirmwareData(CommandContext& ctx, const Apdu& cmd);
};

} // namespace keysim
