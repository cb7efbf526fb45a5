// Commands that change the key's security state.
#pragma once

#include "keysim/CommandDispatcher.h"

namespace keysim {

/**
 *   00 82 00 00 08 data   EXTERNAL AUTHENTICATE: data is the last 8-byte
 *                         challenge (00 84 00 00 08) enciphered with two-key
 *                         triple DES in ECB mode under the authentication
 *                         key of the current DF: key id 1 when the current
 *                         DF is the MF, key id 2 otherwise, both derived
 *                         from the key's own "ATR" answer.
 *
 * Answers: 9000 the DF is authenticated (AccessControl); 6300 wrong answer;
 * 6985 no 8-byte challenge pending; 6A88 the key has no derivation settings
 * and so no authentication key; 6700 data not 8 bytes; 6A86 P1 P2 not 00 00.
 * Every attempt with 8 data bytes uses up the pending challenge.
 */
class SecurityCommands
{
public:
    static void install(CommandDispatcher& dispatcher);

private:
    static Response externalAuthenticate(CommandContext& ctx, const Apdu& cmd);
};

} // namespace keysim
