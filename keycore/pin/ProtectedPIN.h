// A PIN held masked in memory: one holder per character, each masked with a
// key stream that depends on the character's place and on a 64-byte mask
// key. Its digest, the challenge responses of the PIN commands and its serial
// form (the PIN cache of the token service keeps that as opaque bytes) are
// computed here, unmasking one character at a time.
//
// Serial form: n (1 byte, 0 to 64), the mask key (64 bytes), then n records
// of 257 bytes (COPChar). An input shorter than 65 bytes is a plain PIN.
//
// Everything cryptographic goes through the algorithm library's bound
// pointers (common/algfun.h), except SM3 digests (keycore/pin/Sm3.h). The
// card-type module for v3.4 keys compiles the same code: no other global.
#pragma once

#include "keycore/pin/PinChars.h"
#include "platform/kqalg/KqAlgTypes.h"

#include <memory>
#include <vector>

class CProtectedPIN
{
public:
    static constexpr unsigned long kMaxChars = 64;
    static constexpr unsigned long kMaskKeySize = 64;
    /// Room a caller gives Serialize.
    static constexpr unsigned long kMaxSerialSize = 1 + kMaskKeySize + COPChar::kRecordSize * kMaxChars;

    CProtectedPIN();                                  ///< empty, mask key zero
    /// Unserialize(data, len); on a refusal the PIN is empty.
    CProtectedPIN(unsigned char* data, unsigned long len);
    ~CProtectedPIN();                                 ///< Clear(0)
    // A PIN is never duplicated: the system passes it by pointer.
    CProtectedPIN(const CProtectedPIN&) = delete;
    CProtectedPIN& operator=(const CProtectedPIN&) = delete;

    /// Non-zero when no character is held.
    int IsEmpty() const;
    unsigned long GetLength() const;

    /// Masks (or unmasks: the same operation) @p c at @p position into *out;
    /// a place of 64 or more gives 0.
    void EncChar(unsigned char c, unsigned long position, unsigned char* out);

    /// Masks @p c at the next place into a new CProtectedChar.
    /// @retval 1 added. @retval 0 64 characters are held already.
    unsigned long AddChar(unsigned char c);
    /// Appends @p holder (already masked); the PIN takes ownership.
    void AddChar(COPChar* holder);
    /// @retval 1 the last character removed. @retval 0 empty.
    unsigned long Backspace();
    /// Destroys every holder; the mask key becomes random bytes when
    /// @p randomKey is non-zero, else zeros.
    void Clear(short randomKey);

    /// -1 when this PIN is shorter than @p other, 1 when longer, else the
    /// difference of the first differing plain characters (this - other).
    int Compare(CProtectedPIN* other);
    /// No complexity rule is checked: 0.
    int CheckComplexities();
    /// Plain character @p i; 255 out of range.
    unsigned char operator[](unsigned long i);

    /// Writes the serial form (room: kMaxSerialSize); returns its length,
    /// 0 when more than 64 holders are held.
    unsigned long Serialize(unsigned char* out);
    /**
     * @brief Replaces the PIN by a serial form or, under 65 bytes, a plain PIN.
     * @retval 1 done.
     * @retval 0 null or empty input, n > 64, too short for its records (the
     *         PIN is then empty).
     */
    unsigned long Unserialize(unsigned char* in, unsigned long len);

    /// Digest of the plain PIN bytes under @p hash into @p digest (room of
    /// its digest size). SM3 is computed here, other ids by the library.
    void GetDigest(KQA_HashAID hash, unsigned char* digest);

    /**
     * @brief @p challenge encrypted (ECB) under this PIN's digest. The key is
     *        the digest's first block-size bytes for SM4, else the whole digest.
     * @return the response length (challengeLen); 0 when the library refuses.
     */
    long GetChallengeResponse_VerifyPIN(KQA_SymmAID symm, KQA_HashAID hash, unsigned char* challenge,
                                        unsigned long challengeLen, unsigned char* out);
    /**
     * @brief The block (length of newPin + challengeLen, challenge, newPin)
     *        padded and encrypted as for verification under this PIN's digest.
     * @return the padded length; 0 when padding or encryption fails.
     */
    long GetChallengeResponse_ChangePIN(KQA_SymmAID symm, KQA_HashAID hash, unsigned char* challenge,
                                        unsigned long challengeLen, CProtectedPIN* newPin,
                                        unsigned char* out);
    /// As ChangePIN, with this PIN the security officer's and @p newPin the
    /// new user PIN.
    long GetChallengeResponse_UnlockPIN(KQA_SymmAID symm, KQA_HashAID hash, unsigned char* challenge,
                                        unsigned long challengeLen, CProtectedPIN* newPin,
                                        unsigned char* out);
    /// @p in, 0x80, then zeros up to the next whole block (1 to bs bytes
    /// added) into @p out; returns the padded length, 0 when @p symm has no
    /// block size.
    unsigned long _PaddingData(KQA_SymmAID symm, unsigned char* in, unsigned long len, unsigned char* out);

private:
    unsigned char m_maskKey[kMaskKeySize];
    std::vector<std::unique_ptr<COPChar>> m_chars;
};
