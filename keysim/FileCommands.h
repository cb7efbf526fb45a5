// Transparent file commands.
#pragma once

#include "keysim/CommandDispatcher.h"

namespace keysim {

/**
 *   00 A4 00 00|0C 02 FID   SELECT (no FCI is returned)
 *   80 E0 FID Lc template   CREATE in the current DF
 *   00 B0 OFF Le            READ BINARY of the current EF
 *   00 D6 OFF Lc data       UPDATE BINARY of the current EF (up to 2048 bytes)
 *   00 E4 00 00 02 FID      DELETE a child of the current DF
 *   80 7A FID 00            ERASE FILE (found as SELECT finds it)
 *   80 0E 00 00 00          ERASE MF (everything under the MF)
 *   80 0E 00 00 04          FREE SPACE (signed 32-bit big-endian)
 * OFF is P1P2, a 16-bit offset.
 */
class FileCommands
{
public:
    static void install(CommandDispatcher& dispatcher);

private:
    static Response select(CommandContext& ctx, const Apdu& cmd);
    static Response create(CommandContext& ctx, const Apdu& cmd);
    static Response readBinary(CommandContext& ctx, const Apdu& cmd);
    static Response updateBinary(CommandContext& ctx, const Apdu& cmd);
    static Response deleteFile(CommandContext& ctx, const Apdu& cmd);
    static Response eraseFile(CommandContext& ctx, const Apdu& cmd);
    static Response eraseMfOrFreeSpace(CommandContext& ctx, const Apdu& cmd);
    /// The current EF for a read or update, or the status word refusing it.
    static uint16_t currentEf(CommandContext& ctx, CardFile*& ef);
};

} // namespace keysim
