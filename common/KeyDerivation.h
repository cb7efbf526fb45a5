// Derivation of a key's authentication keys from its "ATR" answer. The host
// (token manager) and the simulated key share this one implementation, each
// with its own algorithm functions, so both sides agree by construction.
#pragma once

#include "common/algfun.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kq {

/**
 * @brief The key derivation of an installation: MKGenerateAlg0/1,
 * ExpandDATA0/1 and the key of each key id, over injected algorithm functions.
 *
 * The tables, constants and layout values come from a settings file
 * (KeyDerivation.ini, installed beside the libraries). They act as the
 * master key of the installation: keys are personalised to them, and a
 * different file yields keys that no key accepts.
 *
 * Settings grammar (INI style; '#' or ';' starts a comment line; blanks
 * around '=' and between hex pairs are ignored; every entry is required
 * exactly once):
 *
 *   [variant0]              [variant1] the same
 *   table = HEX             128 bytes
 *   constant = HEX          16 bytes
 *   [layout]
 *   mix_key = N             0..112: table bytes N..N+15 are the working key
 *                           that enciphers the first block of the mixed input
 *   chain = N               0..120: table bytes N..N+7 are the chaining value
 *                           of the final CBC encryption
 *   expand_key = N          0..120: constant bytes 0..7 followed by table
 *                           bytes N..N+7 are the key of the expansion
 *   index_step = N          1..255: expansion byte i is taken from the input
 *                           at (N * i + constant[i mod 16]) mod len
 *   [keys]
 *   ID = VARIANT ROUNDS     one line for each of the ids 4, 7, 11, 12, 13,
 *                           14, 15, 18; variant 0 or 1, rounds 1..8
 *
 * Key id 1 is always one round of variant 0 and key id 2 one round of
 * variant 1; they are not part of the file.
 *
 * Computation (T the variant's table, C its constant; DES3 is algorithm
 * 201, two-key triple DES):
 *   mkGenerate(in, len):
 *     M = in repeated over 256 bytes; S = 0, 1, ..., 255; j = 0; for i in
 *     0..255: j = (j + S[i] + M[i]) mod 256, swap S[i] and S[j], swap M[i]
 *     and M[j]
 *     B = DES3-ECB under T[mix_key..+16] of M[0..15]
 *     P = in in a zeroed 128-byte buffer, its first min(16, len) bytes XOR B
 *     E = expandData(P, len); K = MD5(M)
 *     out = first 16 bytes of DES3-CBC under K, chaining value
 *     T[chain..+8], of E
 *   expandData(data, len):
 *     X[i] = data[(index_step * i + C[i mod 16]) mod len] XOR T[i mod 128]
 *     K = C[0..7] followed by T[expand_key..+8]
 *     X = DES3-ECB under K of X; D = SHA-224(X)
 *     out = DES3-CBC under K, chaining value D[0..7], of X
 *   keyValue(id, atr): r = mkGenerate(atr); then rounds - 1 times
 *     r = mkGenerate(r, 16); all in the id's variant.
 *
 * The function pointers are taken as they are at construction: build the
 * object after the algorithm library is bound. A null pointer makes every
 * derivation refuse.
 *
 * The methods are const and keep no state between calls: one object may
 * serve several threads. Intermediate values are wiped before returning.
 */
class KeyDerivation
{
public:
    static constexpr size_t kKeyLen = 16;
    static constexpr size_t kTableLen = 128;
    static constexpr size_t kConstantLen = 16;
    static constexpr size_t kExpandLen = 256;
    static constexpr int kMinInput = 8;
    static constexpr int kMaxInput = 64;
    static constexpr unsigned kMaxRounds = 8;
    /// Longest settings file accepted.
    static constexpr size_t kMaxSettings = 64 * 1024;

    /**
     * @param encrypt KQA_Encrypt of the algorithm library (algorithm 201,
     *        modes 1 ECB and 2 CBC are used)
     * @param hash KQA_Hash of the algorithm library (ids 2 and 3 are used)
     */
    KeyDerivation(PFN_KQA_Encrypt encrypt, PFN_KQA_Hash hash);
    ~KeyDerivation();
    KeyDerivation(const KeyDerivation&) = default;
    KeyDerivation& operator=(const KeyDerivation&) = default;

    /**
     * @brief Reads the settings file at @p path.
     * @param[out] error the reason on failure ("PATH: line N: reason")
     * @retval false unreadable or malformed; the previous settings stay
     */
    bool loadFile(const std::string& path, std::string& error);
    /// As loadFile() from text; errors read "line N: reason".
    bool loadText(std::string_view text, std::string& error);
    /// True once settings were loaded; every derivation refuses before.
    bool loaded() const { return m_loaded; }

    /// True for the key ids keyValue() accepts (1, 2, 4, 7, 11..15, 18).
    static bool isKeyId(unsigned long keyId);

    /**
     * @brief MKGenerateAlg0 (@p variant 0) or MKGenerateAlg1 (1).
     * @param[out] out 16 bytes, written only on success
     * @retval false null pointer, @p len outside 8..64, unknown variant, no
     *         settings, or a failed algorithm call
     */
    bool mkGenerate(int variant, unsigned char* out, const unsigned char* in, int len) const;

    /**
     * @brief ExpandDATA0 (@p variant 0) or ExpandDATA1 (1).
     * @param[out] out 256 bytes
     * @retval false null pointer, @p len below 1, unknown variant, no
     *         settings, or a failed algorithm call (out is then zeroed)
     */
    bool expandData(int variant, const unsigned char* data, int len, unsigned char* out) const;

    /**
     * @brief The 16-byte key of @p keyId for a key whose "ATR" answer is
     * @p atr: the rounds of the id's variant, the first over the ATR, each
     * further one over the result of the one before.
     * @param[out] key 16 bytes; zeroed on failure, never a partial key
     * @retval false unknown key id, ATR outside 8..64 bytes, null pointer,
     *         or a failed round
     */
    bool keyValue(unsigned long keyId, const unsigned char* atr, size_t atrLen,
                  unsigned char* key) const;

private:
    struct Variant
    {
        std::array<uint8_t, kTableLen> table{};
        std::array<uint8_t, kConstantLen> constant{};
    };
    struct Rounds
    {
        int variant = 0;
        unsigned count = 1;
    };

    void wipe();

    PFN_KQA_Encrypt m_encrypt;
    PFN_KQA_Hash m_hash;
    bool m_loaded = false;
    std::array<Variant, 2> m_variants{};
    unsigned m_mixKey = 0;
    unsigned m_chain = 0;
    unsigned m_expandKey = 0;
    unsigned m_indexStep = 1;
    std::map<unsigned long, Rounds> m_rounds;
};

} // namespace kq
