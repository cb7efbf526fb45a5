// Line management (class 80, INS EF): the line key bytes of "F71" keys and
// the negotiation of lines on "G72" keys.
#pragma once

#include "keysim/CommandDispatcher.h"

namespace keysim {

/**
 *   80 EF 00 00 02 04 08         the 32 line key bytes (model names "F71");
 *                                no Le needed
 *   80 EF 00 00 04 ID            request a line for process identity ID (4
 *                                bytes, least significant first): answers
 *                                [exists, line id] (exists 1 when ID's line
 *                                has its session key); 6A84 all 19 taken
 *   80 EF 01 00 Le               the session public key (135 bytes, card form)
 *   80 EF 01 01 Le               its genuineness signature (128 bytes,
 *                                least significant first)
 *   80 EF 02 01 87 BLOCK         set a line's session key (see
 *                                LineProtection::setLineKey for the answers)
 *   80 EF 03 00 05 ID LINE       release the line; only protected, on that
 *                                line (6982 in clear, 6A88 another line)
 *
 * Only "G72" keys negotiate lines; a key that neither negotiates nor hands
 * out line key bytes does not know INS EF (6D00).
 */
class LineCommands
{
public:
    static void install(CommandDispatcher& dispatcher);

private:
    static Response lineCommand(CommandContext& ctx, const Apdu& cmd);
    static Response lineKeyBytes(CommandContext& ctx, const Apdu& cmd);
    static Response requestLine(CommandContext& ctx, const Apdu& cmd);
    static Response releaseLine(CommandContext& ctx, const Apdu& cmd);
};

} // namespace keysim
