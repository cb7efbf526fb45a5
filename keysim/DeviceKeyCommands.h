// INS 9D: the key's device objects and the signatures of its device keys.
#pragma once

#include "keysim/CommandDispatcher.h"

namespace keysim {

/**
 * Three uses share INS 9D; the form of the command tells them apart:
 *
 * 1. No command data: read a device object.
 *      80 9D 0A 01 [Le]  the SM2 device public key, 68 bytes (00 20 X 00 20 Y,
 *                        the public-key file form of AsymmetricKey)
 *      80 9D 09 01 [Le]  the RSA device public key, 135 bytes (the same form)
 *      80 9D 06 00 [Le]  the SM2 device certificate (DER)
 *      80 9D 02 00 [Le]  the RSA device certificate (DER)
 *    A certificate also comes in parts of 240 bytes: 90 9D P1 00 gives the
 *    next part (the first when no read of that certificate is under way);
 *    80 9D P1 00 during such a read gives the next part and ends the read.
 *    The whole answer is sent whatever Le says.
 *
 * 2. Extended Lc, P2 = hash id x 16 (hash id 3..8): the device signature.
 *      80 9D 0B P2 00 LL LL Z|M  SM2 device key; P2 must be 80 (SM3); Z
 *                                must be the Z of the SM2 device key with
 *                                the default identity; answer r | s over
 *                                SM3(Z | M)
 *      80 9D 0C P2 00 LL LL M    RSA device key; answer PKCS#1 v1.5 over
 *                                the hash P2 / 16 of M (128 bytes)
 *
 * 3. Attestation, P2 a key id: extended Lc with P2 01..2F, or short Lc in
 *    blocks of 128 (P2 01 first, 02 middle, 03 last; 00 for data of at
 *    most 128 bytes alone; full blocks have Lc 80). P2 is not looked at
 *    beyond that.
 *      P1 0B  RSA device key: PKCS#1 v1.5 with SHA-1 over the data
 *      P1 0C  SM2 device key: the data is Z | M as in 2; r | s
 *      P1 0D  the same, for data of exactly 96 bytes (Z and a public key)
 *    Answer the signature (to the last block); the first and middle blocks
 *    answer 9000 alone.
 *
 * The device keys and certificates are made at first use (see DeviceKey).
 * Signatures need the verified user PIN (6982). Errors: other P1 P2 or
 * hash 6A86; wrong lengths 6700; a wrong Z 6A80; a middle or last block
 * without a first one, or of another P1, 6985.
 */
class DeviceKeyCommands
{
public:
    static void install(CommandDispatcher& dispatcher);

private:
    static Response command(CommandContext& ctx, const Apdu& cmd);
    static Response readObject(CommandContext& ctx, const Apdu& cmd);
    static Response deviceSignature(CommandContext& ctx, const Apdu& cmd);
    static Response attestation(CommandContext& ctx, const Apdu& cmd);
    static Response attestationBlock(CommandContext& ctx, const Apdu& cmd);
};

} // namespace keysim
