// RSA operations with the keys of the key store.
#pragma once

#include "keysim/CommandDispatcher.h"

namespace keysim {

/**
 * 80 INS 00 id Lc data, INS C2 sign, C4 verify, C6 encrypt, C8 decrypt.
 * A 2048-bit block comes in one extended-length command or as two chained
 * ones (90 INS ... F0 + 240 bytes, then 80 INS ... 10 + 16 bytes).
 *
 *   C2 sign     private key id; the block as the host padded it; answer:
 *               the raw private-key operation on it
 *   C4 verify   public key id (see KeyStore); the signature; answer: the
 *               raw public-key operation on it (the host compares)
 *   C6 encrypt  public key id; a full block is enciphered raw, a shorter
 *               input (at most block - 11 bytes) with PKCS#1 v1.5 type 2
 *               padding added here
 *   C8 decrypt  private key id; the cipher block; answer: the raw block
 *               (the host removes the padding)
 *
 * Private-key operations need the verified user PIN. Errors as in
 * KeyCommands; a block not below the modulus answers 6A80.
 */
class RsaCommands
{
public:
    static void install(CommandDispatcher& dispatcher);

private:
    static Response operation(CommandContext& ctx, const Apdu& cmd);
};

} // namespace keysim
