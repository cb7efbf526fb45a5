// Key generation, key import and key loading; the checks every key command
// shares.
#pragma once

#include "keysim/AsymmetricKey.h"
#include "keysim/CommandDispatcher.h"
#include "keysim/SecretBytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace keysim {

/**
 * Commands (key ids and forms: see KeyStore and AsymmetricKey):
 *
 *   80 CE P1 id 01 UU      RSA key pair under id 1..23 (P1 00: 1024 bits,
 *                          01: 2048 bits); UU the usage code 04, 05 or 06.
 *                          Writes the public-key file id + 1; no data back.
 *   80 4E 00 id 01 UU      SM2 key pair, the same way
 *   80 4E 00 00 [Le]       SM2 temporary pair (key id 0, volatile); the
 *                          answer is its 68-byte public-key form
 *   80 4D 00 id Lc K       plain SM2 pair: K = X | Y | d (96 bytes; up to
 *                          32 more bytes may follow and are not used);
 *                          6A80 when d does not give X, Y. Writes the
 *                          public-key file id + 1 (usage recorded as 00).
 *   80|81|82|92 98 00 id   session key import: RSA, one block enciphered
 *                          with PKCS#1 v1.5 type 2 (2048 bits: 92 + 240
 *                          bytes, then 82 + 16); SM2, the card's cipher
 *                          text. Kept as the session key (volatile).
 *   80 9E P1 00 Lc PK      temporary public key in the public-key form:
 *                          P1 00 RSA-1024 (135), 01 RSA-2048 (263), 02 SM2
 *                          (68); 03 with 34 bytes is taken and not kept
 *   80 86 02 FF 10 K       AES key load    } 16 key bytes, kept
 *   80 79 15 FF 10 K       SM1 key load    } (volatile) for the key's own
 *   80 78 15 FF 10 K       SSF33 key load  } use; nothing computes with them
 *
 * 4A (key import wrapped in a symmetric key), 4B (key exchange) and 4C
 * (session key export) are not supported: 6D00.
 *
 * Generation, import (4D, 98) and every private-key operation need the
 * verified user PIN (6982). Unknown P1/P2: 6A86; a key id that holds no
 * (suitable private) key: 6A82; a key of the other algorithm: 6981; wrong
 * lengths: 6700; data that does not fit the key: 6A80. The public-key file
 * is a transparent EF in the current DF (read F1, update FF) marked in its
 * template as the key's own; an EF of that id that the key did not write
 * is left alone and the command answers 6A89.
 *
 * Answers carry their data with or without Le in the command.
 */
class KeyCommands
{
public:
    static void install(CommandDispatcher& dispatcher);

    /// 9000 when the user PIN is verified, else 6982.
    static uint16_t needUserPin(const CommandContext& ctx);

    /**
     * @brief Command chaining: a command with class bit 0x10 is a part,
     * kept until the part without it that has the same INS P1 P2 (another
     * command of this family in between drops what was kept).
     * @param[out] data the whole data, when the command ends the chain or
     *             stands alone
     * @param[out] answer otherwise: 9000 (part kept) or 6700 (more than
     *             @p maxTotal bytes; the chain is dropped)
     * @retval true @p data is ready
     */
    static bool collect(CommandContext& ctx, const Apdu& cmd, size_t maxTotal, SecretBytes& data,
                        Response& answer);

    /// Drops any chain and answers @p sw (the error path of a handler).
    static Response refuse(CommandContext& ctx, uint16_t sw);

private:
    static Response generateRsa(CommandContext& ctx, const Apdu& cmd);
    static Response generateSm2(CommandContext& ctx, const Apdu& cmd);
    static Response importSm2(CommandContext& ctx, const Apdu& cmd);
    static Response importSessionKey(CommandContext& ctx, const Apdu& cmd);
    static Response temporaryPublicKey(CommandContext& ctx, const Apdu& cmd);
    static Response loadSymmetricKey(CommandContext& ctx, const Apdu& cmd);

    static Response generate(CommandContext& ctx, const Apdu& cmd, KeyKind kind);
    static uint16_t storePair(CommandContext& ctx, uint8_t id, std::unique_ptr<AsymmetricKey> key,
                              uint8_t usage);
};

} // namespace keysim
