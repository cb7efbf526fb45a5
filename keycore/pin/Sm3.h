// The SM3 hash (256-bit digest, 64-byte blocks) and HMAC over it, in plain C
// functions on a caller-allocated context. The token manager uses them for
// PIN digests and for KQSM3M; the card-type module for v3.4 keys compiles in
// the same code. Everything else that hashes goes through the algorithm
// library.
//
// The names have C linkage and hidden visibility: a library that compiles
// them in does not export them.
//
// Lengths are ints: a length of 0 or less adds nothing. A context holds the
// running state of one digest or HMAC, and key material for an HMAC: the
// one-call functions wipe theirs; a caller wipes its own when done.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(hidden)

typedef struct
{
    unsigned int total[2];    ///< bytes hashed, low word first
    unsigned int state[8];    ///< chaining value
    unsigned char buffer[64]; ///< the pending partial block
    unsigned char ipad[64];   ///< HMAC: key XOR 0x36
    unsigned char opad[64];   ///< HMAC: key XOR 0x5C
} sm3_context;

/// Starts a digest: count 0, the initial chaining value.
void sm3_starts(sm3_context* ctx);

/// Adds @p length bytes of @p input; full blocks are compressed at once, the
/// rest waits in the buffer. @p input may be null when @p length <= 0.
void sm3_update(sm3_context* ctx, const unsigned char* input, int length);

/// Pads, compresses the last block(s) and writes the digest (big-endian).
void sm3_finish(sm3_context* ctx, unsigned char output[32]);

/// The digest of @p input in one call, on a context wiped afterwards.
void sm3(const unsigned char* input, int length, unsigned char output[32]);

/**
 * @brief The digest of the file @p path, read in pieces of 1024 bytes.
 * @retval 0 digest written to @p output.
 * @retval 1 the file could not be opened.
 * @retval 2 a read failed (@p output holds the digest of what was read).
 */
int sm3_file(const char* path, unsigned char output[32]);

/// Starts an HMAC: a key longer than 64 bytes is replaced by its digest;
/// the pads are the key XOR 0x36 / 0x5C; the inner hash takes the inner pad.
void sm3_hmac_starts(sm3_context* ctx, const unsigned char* key, int keyLength);

/// Adds @p length bytes of @p input to the inner hash.
void sm3_hmac_update(sm3_context* ctx, const unsigned char* input, int length);

/// Finishes the inner hash, then writes the outer one over the outer pad and
/// the inner digest. The pads stay in @p ctx: wipe it when done.
void sm3_hmac_finish(sm3_context* ctx, unsigned char output[32]);

/// The HMAC of @p input under @p key in one call, on a context wiped
/// afterwards.
void sm3_hmac(const unsigned char* key, int keyLength, const unsigned char* input, int length,
              unsigned char output[32]);

#pragma GCC visibility pop

#ifdef __cplusplus
} // extern "C"
#endif
