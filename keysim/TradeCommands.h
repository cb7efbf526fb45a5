// The trade commands of a display key: a trade shown to the owner and
// signed only when the owner confirms it on the key.
#pragma once

#include "keysim/CommandDispatcher.h"

#include <string>

namespace keysim {

/**
 * All commands are 80 2A 9E EE Lc D; the first data byte names the step.
 * Only a display key (model string containing "Q09N09", any case) knows
 * them; any other key answers 6D00.
 *
 *   header   D = 06 0B id code TT TT NN NN LL LL LL LL U   (Lc 0D)
 *            id a private key id 1..23; code the trade algorithm code
 *            (below); TT the display time in seconds (the host sends 300;
 *            taken as it is); NN the number of blocks; LL the trade
 *            length; U 1 when the text is UTF-8, else 0. Needs the
 *            verified user PIN (6982). Starts a new trade, dropping one
 *            not finished.
 *   block    D = 08 LL NN NN B      (128-byte blocks: LL one byte)
 *            D = 08 LL LL NN NN B   (1984-byte blocks, model string
 *            containing "KQKMPV": LL two bytes)
 *            LL = length of B + 2, NN the block number from 1. Every block
 *            is full but the last. The last block puts the trade on the
 *            display.
 *   poll     D = 09 01 00
 *            D100  the trade is on the display, no answer from the owner
 *            D105  confirmed, signature not ready yet (only when scripted:
 *                  "trade busy")
 *            D102  the owner cancelled; the trade ends
 *            D107  the owner did not answer in time; the trade ends
 *            9000  confirmed: the signature; the trade ends
 *   language D = 0A 01 code   code 1 simplified Chinese, 2 English,
 *            3 traditional Chinese (kept until power is lost)
 *
 * Trade algorithm codes and the hash the key applies to the trade:
 *   RSA-1024 key: 3 MD5, 2 SHA-1, 1 SHA-256, 10 SHA-384, 11 SHA-512, 7 SM3
 *   RSA-2048 key: 6 MD5, 5 SHA-1, 4 SHA-256, 12 SHA-384, 13 SHA-512, 7 SM3
 *   SM2 key:      7 (the trade is Z | text; the key checks that Z is the
 *                 one of its public key with the default identity)
 * RSA signature: PKCS#1 v1.5 with the DigestInfo of that hash over the
 * whole trade, as long as the modulus. SM2: r | s over SM3 of the whole
 * trade (Z | text).
 *
 * Errors: P1 P2 not 9E EE 6A86; no data or a length that does not fit the
 * step 6700; an unknown step or malformed header 6A80; no such private
 * key 6A82; a code that does not fit the key 6A80; a trade longer than
 * kMaxTrade 6A84; a block or poll without a trade waiting for it, or a
 * block out of order, 6985; an SM2 trade whose Z is not the key's 6A80
 * (the trade ends).
 */
class TradeCommands
{
public:
    static constexpr size_t kMaxTrade = 1024 * 1024;

    static void install(CommandDispatcher& dispatcher);

    /// True for a display key's model string.
    static bool isDisplayKey(const std::string& model);
    /// The block size a key with @p model expects: 1984 or 128.
    static size_t blockSize(const std::string& model);

private:
    static Response command(CommandContext& ctx, const Apdu& cmd);
    static Response header(CommandContext& ctx, const Apdu& cmd);
    static Response block(CommandContext& ctx, const Apdu& cmd);
    static Response poll(CommandContext& ctx, const Apdu& cmd);
    static Response language(CommandContext& ctx, const Apdu& cmd);
};

} // namespace keysim
