// SM3 and HMAC-SM3 (see Sm3.h). Every copy of a key or of an intermediate
// digest made here is wiped before it goes out of scope.
#include "keycore/pin/Sm3.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

static const uint32_t kInitialState[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                          0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

// The round constant is rotated by the round number, up to 63, so n is reduced first: round 40
// rotates by 8. Round 32 gives 0, which is handled apart because shifting a 32-bit value by 32 is
// undefined.
static uint32_t rotl(uint32_t x, unsigned n)
{
    n &= 31;
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}

static uint32_t p0(uint32_t x) { return x ^ rotl(x, 9) ^ rotl(x, 17); }
static uint32_t p1(uint32_t x) { return x ^ rotl(x, 15) ^ rotl(x, 23); }

static uint32_t loadBigEndian(const unsigned char* b)
{
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | (uint32_t)b[3];
}

static void storeBigEndian(uint32_t v, unsigned char* b)
{
    b[0] = (unsigned char)(v >> 24);
    b[1] = (unsigned char)(v >> 16);
    b[2] = (unsigned char)(v >> 8);
    b[3] = (unsigned char)v;
}

// Mixes one 64-byte block into ctx->state; the byte count and the buffer are left to the caller.
static void compress(sm3_context* ctx, const unsigned char block[64])
{
    // The last round reads w[63 + 4], hence 68 words.
    uint32_t w[68];
    uint32_t w1[64];
    for (int j = 0; j < 16; ++j)
        w[j] = loadBigEndian(block + 4 * j);
    for (int j = 16; j < 68; ++j)
        w[j] = p1(w[j - 16] ^ w[j - 9] ^ rotl(w[j - 3], 15)) ^ rotl(w[j - 13], 7) ^ w[j - 6];
    for (int j = 0; j < 64; ++j)
        w1[j] = w[j] ^ w[j + 4];

    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    uint32_t e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
    for (int j = 0; j < 64; ++j) {
        const uint32_t t = j < 16 ? 0x79CC4519 : 0x7A879D8A;
        const uint32_t ss1 = rotl(rotl(a, 12) + e + rotl(t, (unsigned)j), 7);
        const uint32_t ss2 = ss1 ^ rotl(a, 12);
        const uint32_t ff = j < 16 ? a ^ b ^ c : (a & b) | (a & c) | (b & c);
        const uint32_t gg = j < 16 ? e ^ f ^ g : (e & f) | (~e & g);
        // Both sums need the old d and h, so they are formed before the registers shift. The shift
        // then runs from the last register to the first in each half, so that no value is
        // overwritten before it is copied.
        const uint32_t tt1 = ff + d + ss2 + w1[j];
        const uint32_t tt2 = gg + h + ss1 + w[j];
        d = c;
        c = rotl(b, 9);
        b = a;
        a = tt1;
        h = g;
        g = rotl(f, 19);
        f = e;
        e = p0(tt2);
    }
    // The old state is XORed with the result instead of replaced, which chains the blocks and
    // keeps a step from being run backwards.
    ctx->state[0] ^= a;
    ctx->state[1] ^= b;
    ctx->state[2] ^= c;
    ctx->state[3] ^= d;
    ctx->state[4] ^= e;
    ctx->state[5] ^= f;
    ctx->state[6] ^= g;
    ctx->state[7] ^= h;
    // The message schedule is derived from the data, which may be a key.
    explicit_bzero(w, sizeof w);
    explicit_bzero(w1, sizeof w1);
}

void sm3_starts(sm3_context* ctx)
{
    ctx->total[0] = 0;
    ctx->total[1] = 0;
    memcpy(ctx->state, kInitialState, sizeof ctx->state);
}

// Input may arrive in pieces of any size. Between calls the buffer holds the total modulo 64
// bytes, so the fill level is derived from the count and not stored.
void sm3_update(sm3_context* ctx, const unsigned char* input, int length)
{
    if (length <= 0)
        return;
    size_t left = ctx->total[0] & 0x3F;
    size_t rest = (size_t)length;

    ctx->total[0] += (uint32_t)length;
    // A sum smaller than what was added has wrapped: 0xFFFFFFC0 + 0x80 gives 0x40, and the carry
    // goes to the high word.
    if (ctx->total[0] < (uint32_t)length)
        ctx->total[1]++;

    // With 60 bytes waiting and 10 new ones, 4 complete the block and 6 start the next. If the new
    // bytes do not fill the block, rest is below 64, the loop is skipped and they are appended at
    // left.
    if (left != 0 && rest >= 64 - left) {
        const size_t fill = 64 - left;
        memcpy(ctx->buffer + left, input, fill);
        compress(ctx, ctx->buffer);
        input += fill;
        rest -= fill;
        left = 0;
    }
    while (rest >= 64) {
        compress(ctx, input);
        input += 64;
        rest -= 64;
    }
    if (rest > 0)
        memcpy(ctx->buffer + left, input, rest);
}

void sm3_finish(sm3_context* ctx, unsigned char output[32])
{
    // The bit length: the byte count times 8, over both words.
    const uint32_t high = ctx->total[1] << 3 | ctx->total[0] >> 29;
    const uint32_t low = ctx->total[0] << 3;
    unsigned char length[8];
    storeBigEndian(high, length);
    storeBigEndian(low, length + 4);

    // 0x80, then zeros up to 56 bytes into a block, then the length.
    static const unsigned char padding[64] = {0x80};
    const uint32_t used = ctx->total[0] & 0x3F;
    // Leaves exactly 8 bytes free in the last block: 55 used bytes take 1 byte of padding, while
    // 56 take 64 and spill into another block. The length then completes that block and triggers
    // its compression.
    const int padLength = (int)(used < 56 ? 56 - used : 120 - used);
    sm3_update(ctx, padding, padLength);
    sm3_update(ctx, length, 8);

    for (int i = 0; i < 8; ++i)
        storeBigEndian(ctx->state[i], output + 4 * i);
}

void sm3(const unsigned char* input, int length, unsigned char output[32])
{
    sm3_context ctx;
    sm3_starts(&ctx);
    sm3_update(&ctx, input, length);
    sm3_finish(&ctx, output);
    explicit_bzero(&ctx, sizeof ctx);
}

// Returns 0 on success, 1 when the file cannot be opened (output untouched) and 2 after a read
// error. In the last case output holds the digest of the part that was read, so look at the result
// first.
int sm3_file(const char* path, unsigned char output[32])
{
    FILE* file = fopen(path, "rb");
    if (file == NULL)
        return 1;

    sm3_context ctx;
    unsigned char piece[1024];
    size_t n;
    sm3_starts(&ctx);
    while ((n = fread(piece, 1, sizeof piece, file)) > 0)
        sm3_update(&ctx, piece, (int)n);
    sm3_finish(&ctx, output);
    // Has to be asked before fclose, after which the stream may not be used.
    const int failed = ferror(file);
    fclose(file);
    explicit_bzero(&ctx, sizeof ctx);
    explicit_bzero(piece, sizeof piece);
    return failed ? 2 : 0;
}

void sm3_hmac_starts(sm3_context* ctx, const unsigned char* key, int keyLength)
{
    unsigned char hashedKey[32];
    // A key longer than one block is replaced by its digest. A shorter one acts as if filled with
    // zeros, since the remaining pad bytes keep 0x36 and 0x5C.
    if (keyLength > 64) {
        sm3(key, keyLength, hashedKey);
        key = hashedKey;
        keyLength = 32;
    }
    memset(ctx->ipad, 0x36, sizeof ctx->ipad);
    memset(ctx->opad, 0x5C, sizeof ctx->opad);
    for (int i = 0; i < keyLength; ++i) {
        ctx->ipad[i] ^= key[i];
        ctx->opad[i] ^= key[i];
    }
    sm3_starts(ctx);
    sm3_update(ctx, ctx->ipad, 64);
    // Only now, because key may point into this array until the pads are built. The pads stay in
    // the context for sm3_hmac_finish, so its owner has to wipe it.
    explicit_bzero(hashedKey, sizeof hashedKey);
}

void sm3_hmac_update(sm3_context* ctx, const unsigned char* input, int length)
{
    sm3_update(ctx, input, length);
}

// Hashes the outer pad followed by the inner digest. The context can be restarted in place because
// sm3_starts resets only the count and the state, not opad. A further message needs
// sm3_hmac_starts again.
void sm3_hmac_finish(sm3_context* ctx, unsigned char output[32])
{
    unsigned char inner[32];
    sm3_finish(ctx, inner);
    sm3_starts(ctx);
    sm3_update(ctx, ctx->opad, 64);
    sm3_update(ctx, inner, 32);
    sm3_finish(ctx, output);
    explicit_bzero(inner, sizeof inner);
}

void sm3_hmac(const unsigned char* key, int keyLength, const unsigned char* input, int length,
              unsigned char output[32])
{
    sm3_context ctx;
    sm3_hmac_starts(&ctx, key, keyLength);
    sm3_hmac_update(&ctx, input, length);
    sm3_hmac_finish(&ctx, output);
    explicit_bzero(&ctx, sizeof ctx);
}
