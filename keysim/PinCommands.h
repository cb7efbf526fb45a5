// The key's PIN commands and its initialisation command.
#pragma once

#include "keysim/CommandDispatcher.h"

namespace keysim {

/**
 * The key never receives a PIN: the host proves it with the PIN's SM3
 * digest D (see PinState), through the proof key K = D[0..15] XOR D[16..31].
 * C is the pending GET CHALLENGE answer; every well-formed attempt uses it
 * up, right or wrong. RR (P2) is the role: 01 security officer, 02 user.
 * SM4 and two-key triple DES run in ECB mode.
 *
 *   00 20 80 RR [00]      tries left of RR's PIN: 63Cx, x the tries left
 *                         (63C0: locked)
 *   00 20 82 02 [00]      default PIN: 6985 while the user PIN is still the
 *                         one the key was initialised with, 9000 once changed
 *                         (only the user PIN has a default)
 *   04 20 00 RR 20 P      VERIFY: P = SM4 under K of (C || 16 zero bytes),
 *                         C of 16 bytes
 *   84 24 00 RR 6A 20 A 40 B 07 S
 *                         CHANGE: A = SM4 under the old PIN's K of
 *                         (C || T || 8 zero bytes), C of 16 bytes, T the
 *                         host's 8-byte time; B = SM4 under (T || 8 zero
 *                         bytes) of (N || SM3(N)), N the new PIN's digest;
 *                         S a 7-byte time stamp, not checked (the key has
 *                         no clock of its own)
 *   84 E5 00 00 4C E M    initialisation: E = triple DES under key id 2's
 *                         value (derived from the "ATR" answer, as for
 *                         EXTERNAL AUTHENTICATE) of (47 || user PIN digest
 *                         || SO PIN digest || 7-byte time stamp); M = the
 *                         first 4 bytes of the retail MAC under the same
 *                         key over 84 E5 00 00 4C || E, initial value
 *                         C (4 bytes) || 4 zero bytes. Sets both PINs with
 *                         full counters and records the user PIN as the
 *                         initial one; needs the current DF externally
 *                         authenticated.
 *
 * A right VERIFY, or a right old PIN in CHANGE, restores the role's tries
 * and marks its PIN verified (AccessControl). A wrong one takes a try and
 * drops every PIN and external-authentication state. A PIN at 0 tries is
 * locked for good: the key has no unblocking.
 *
 * Answers of the PIN commands: 9000; 63Cx wrong PIN, x tries left (63C0:
 * this attempt locked it); 6983 the PIN was locked already (no proof is
 * checked); 6A88 the role has no PIN yet (a fresh key before
 * initialisation); 6985 no challenge of the right length pending; 6884
 * CHANGE with a new PIN the key refuses: the current PIN again, or for the
 * user the initial PIN; 6A80 CHANGE whose body is not in the form above, or
 * whose B does not carry SM3(N) (a host that sent a T other than the one in
 * A); 6A86 another P1 or role; 6700 another body length.
 *
 * Answers of the initialisation: 9000; 6982 the current DF is not
 * externally authenticated; 6985 no 4-byte challenge pending; 6A88 the key
 * has no derivation settings; 6988 wrong MAC; 6A80 E does not decipher to
 * a block that starts with 47; 6A86 P1 P2 not 00 00; 6700 a body other than
 * 76 bytes.
 */
class PinCommands
{
public:
    static void install(CommandDispatcher& dispatcher);

private:
    static Response pinStatus(CommandContext& ctx, const Apdu& cmd);
    static Response verify(CommandContext& ctx, const Apdu& cmd);
    static Response change(CommandContext& ctx, const Apdu& cmd);
    static Response initialise(CommandContext& ctx, const Apdu& cmd);
};

} // namespace keysim
