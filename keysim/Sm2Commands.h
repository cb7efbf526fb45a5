// SM2 operations with the keys of the key store, and SM3 on the key.
#pragma once

#include "keysim/CommandDispatcher.h"

namespace keysim {

/**
 *   80 56 00 id Lc M       encrypt M with public key id (see KeyStore);
 *                          answer x | y | C3 | C2. Longer input comes in
 *                          chained parts (90 56 ..., the last 80 56) and
 *                          is enciphered whole when the last part comes;
 *                          at most 1952 bytes in all.
 *   80 54 00 id Lc C       decrypt x | y | C3 | C2 (short or extended
 *                          length); answer M; 6A80 when C3 does not match
 *   80 42 00 id 20 e       sign the 32-byte value e; answer r | s
 *   80 48 00 id 62 20 e 40 r s   verify; 9000, or 6300 for a signature
 *                          that does not verify
 *   80 AB P1 P2 Lc D       SM3 (P1 is not looked at). P2 00: the digest of
 *                          D. In blocks: P2 3F first, BF between, 80 last;
 *                          the message ends in its own length as 4 bytes,
 *                          high byte first, which is checked (6A80) and
 *                          not hashed; the last block answers the digest.
 *                          A block out of order answers 6985.
 *
 * Signing and decryption need the verified user PIN. Errors as in
 * KeyCommands.
 */
class Sm2Commands
{
public:
    static void install(CommandDispatcher& dispatcher);

private:
    static Response encrypt(CommandContext& ctx, const Apdu& cmd);
    static Response decrypt(CommandContext& ctx, const Apdu& cmd);
    static Response sign(CommandContext& ctx, const Apdu& cmd);
    static Response verify(CommandContext& ctx, const Apdu& cmd);
    static Response digest(CommandContext& ctx, const Apdu& cmd);
};

} // namespace keysim
