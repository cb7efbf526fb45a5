/*
 * Keeps a PIN as a list of masked characters and turns it into digests and encrypted answers to
 * card challenges. Plain characters enter through AddChar or Unserialize, which mask them with
 * EncChar at their place in the list; operator[] applies EncChar again to read them back, and
 * Compare, GetDigest and the change response read the PIN that way. Mask key and list belong
 * together: a character is readable only under the key and place it was masked with, so Clear,
 * which replaces the key, drops the characters too. A response hashes this PIN first, then uses
 * the digest as its encryption key.
 */
#include "keycore/pin/ProtectedPIN.h"

#include "common/algfun.h"
#include "keycore/pin/Sm3.h"

#include <cstring>
#include <strings.h>

namespace {

constexpr unsigned long kDigestRoom = 128;

/// Plain bytes wiped when they go out of scope.
template <unsigned long N>
struct WipedBytes
{
    // Zeroed at the start, so a block with one byte set is zero elsewhere. The destructor uses
    // explicit_bzero because a plain memset on a dying object may be optimised away.
    unsigned char b[N] = {};
    ~WipedBytes() { explicit_bzero(b, N); }
};

// The size is fixed at construction. Growing v later could move its bytes to new storage and leave
// the old copy unwiped.
struct WipedVector
{
    explicit WipedVector(unsigned long n) : v(n, 0) {}
    ~WipedVector() { explicit_bzero(v.data(), v.size()); }
    std::vector<unsigned char> v;
};

} // namespace

CProtectedPIN::CProtectedPIN()
{
    std::memset(m_maskKey, 0, sizeof m_maskKey);
}

CProtectedPIN::CProtectedPIN(unsigned char* data, unsigned long len) : CProtectedPIN()
{
    if (Unserialize(data, len) == 0)
        Clear(0);
}

CProtectedPIN::~CProtectedPIN()
{
    Clear(0);
}

int CProtectedPIN::IsEmpty() const
{
    return m_chars.empty() ? 1 : 0;
}

unsigned long CProtectedPIN::GetLength() const
{
    return m_chars.size();
}

// Masking is its own inverse, so operator[] passes a masked byte here to get the plain one. A
// whole 64-byte block is encrypted for one character: reading a PIN of 6 takes six library calls.
// *out stays 0 when the library is unbound or refuses.
void CProtectedPIN::EncChar(unsigned char c, unsigned long position, unsigned char* out)
{
    *out = 0;
    if (position >= kMaxChars)
        return;
    // The key stream's byte p depends only on the key and p: a block that is
    // zero but for c at p masks c alone.
    WipedBytes<kMaxChars> plain;
    WipedBytes<kMaxChars> masked;
    plain.b[position] = c;
    if (KQA_Encrypt != nullptr
        && KQA_Encrypt(KQA_SYMM_PINMASK, KQA_MODE_ECB, m_maskKey, kMaskKeySize, 0, nullptr, plain.b,
                       kMaxChars, masked.b) != 0)
        *out = masked.b[position];
}

unsigned long CProtectedPIN::AddChar(unsigned char c)
{
    if (m_chars.size() >= kMaxChars)
        return 0;
    unsigned char masked = 0;
    // The current count is the new character's place, so it has to be read before the push.
    EncChar(c, m_chars.size(), &masked);
    m_chars.push_back(std::make_unique<CProtectedChar>(masked));
    masked = 0;
    return 1;
}

// The holder's byte must be masked under this object's key for the place it is about to take, the
// current count. Unlike the other AddChar, this one does not test the 64 limit; Serialize does.
void CProtectedPIN::AddChar(COPChar* holder)
{
    m_chars.emplace_back(holder);
}

unsigned long CProtectedPIN::Backspace()
{
    if (m_chars.empty())
        return 0;
    // Removing from the end keeps every other character at its place, which its mask depends on.
    m_chars.pop_back();
    return 1;
}

// To use a random key, call this before the first character is added, since the call empties the
// PIN.
void CProtectedPIN::Clear(short randomKey)
{
    m_chars.clear(); // each holder wipes itself
    explicit_bzero(m_maskKey, sizeof m_maskKey);
    // If the generator is unbound or fails, the key goes back to zeros instead of keeping whatever
    // was partly written.
    if (randomKey != 0 && (KQA_Random == nullptr || KQA_Random(m_maskKey, sizeof m_maskKey) == 0))
        explicit_bzero(m_maskKey, sizeof m_maskKey);
}

// Length decides first, so "9" sorts before "10". At equal length "1234" against "1235" gives '4'
// - '5' = -1. Plain characters are compared because the two objects may hold different mask keys,
// under which equal PINs have different masked bytes.
int CProtectedPIN::Compare(CProtectedPIN* other)
{
    if (GetLength() < other->GetLength())
        return -1;
    if (GetLength() > other->GetLength())
        return 1;
    for (unsigned long i = 0; i < GetLength(); ++i) {
        const int mine = (*this)[i];
        const int theirs = (*other)[i];
        if (mine != theirs)
            return mine - theirs;
    }
    return 0;
}

int CProtectedPIN::CheckComplexities()
{
    return 0;
}

// 255 can also be a real character, so callers bound the index with GetLength and do not test for
// it.
unsigned char CProtectedPIN::operator[](unsigned long i)
{
    if (i >= m_chars.size())
        return 255;
    unsigned char plain = 0;
    EncChar(m_chars[i]->GetChar(), i, &plain);
    return plain;
}

// The characters go out still masked, together with the key that unmasks them. A PIN of 6 takes 65
// + 6 * 257 = 1607 bytes.
unsigned long CProtectedPIN::Serialize(unsigned char* out)
{
    if (m_chars.size() > kMaxChars)
        return 0;
    out[0] = static_cast<unsigned char>(m_chars.size());
    std::memcpy(out + 1, m_maskKey, kMaskKeySize);
    unsigned long len = 1 + kMaskKeySize;
    for (const auto& holder : m_chars)
        len += holder->Serialize(out + len);
    return len;
}

unsigned long CProtectedPIN::Unserialize(unsigned char* in, unsigned long len)
{
    if (in == nullptr || len == 0)
        return 0;
    Clear(0);
    // The length alone tells the two forms apart: 65 bytes or more are read as a serial form,
    // whatever they contain.
    if (len >= 1 + kMaskKeySize) {
        const unsigned long n = in[0];
        // Two characters need 65 + 2 * 257 = 579 bytes; longer input is accepted and the surplus
        // ignored. The test comes before the key is copied, so a refusal here leaves the cleared
        // state.
        if (n > kMaxChars || len < 1 + kMaskKeySize + COPChar::kRecordSize * n)
            return 0;
        std::memcpy(m_maskKey, in + 1, kMaskKeySize);
        for (unsigned long i = 0; i < n; ++i) {
            auto holder = std::make_unique<CProtectedChar>();
            if (holder->Unserialize(in + 1 + kMaskKeySize + COPChar::kRecordSize * i,
                                    COPChar::kRecordSize)
                == 0) {
                // Drops the records already loaded, so a bad one never leaves half a PIN.
                Clear(0);
                return 0;
            }
            m_chars.push_back(std::move(holder));
        }
        return 1;
    }
    // A plain PIN: mask it under the zero key as it is loaded.
    for (unsigned long i = 0; i < len; ++i) {
        // Here len is at most 64, so each index is a place EncChar accepts.
        unsigned char masked = 0;
        EncChar(in[i], i, &masked);
        m_chars.push_back(std::make_unique<CSimpleChar>(masked));
        masked = 0;
    }
    return 1;
}

void CProtectedPIN::GetDigest(KQA_HashAID hash, unsigned char* digest)
{
    volatile unsigned char c = 0;
    if (hash == KQA_HASH_SM3) {
        sm3_context ctx;
        sm3_starts(&ctx);
        // The hash is fed one byte at a time so that the plain PIN is not assembled in a buffer.
        // The digest is the same as for one call over all bytes.
        for (unsigned long i = 0; i < GetLength(); ++i) {
            c = (*this)[i];
            const unsigned char one = c;
            sm3_update(&ctx, &one, 1);
        }
        sm3_finish(&ctx, digest);
        explicit_bzero(&ctx, sizeof ctx);
    } else {
        void* handle = nullptr;
        if (KQA_Hash_Init == nullptr || KQA_Hash_Init(hash, &handle) == 0)
            return;
        for (unsigned long i = 0; i < GetLength(); ++i) {
            unsigned char one = (*this)[i];
            KQA_Hash_Update(handle, &one, 1);
            explicit_bzero(&one, 1);
        }
        KQA_Hash_Final(handle, digest);
    }
    c = 0;
}

namespace {

/// The key length of a challenge response: SM4 takes its block's worth of
/// the digest, the others the whole digest.
/// The library functions a response calls (an unbound library answers 0).
bool responsesBound()
{
    return KQA_Encrypt != nullptr && KQA_GetSymmBlockSize != nullptr && KQA_GetHashValueSize != nullptr
        && KQA_Hash_Init != nullptr;
}

// With SM4 and SM3 the key is 16 of the 32 digest bytes. A zero or negative answer becomes 0,
// since a negative one cast to unsigned would be a huge length.
unsigned long responseKeyLength(KQA_SymmAID symm, KQA_HashAID hash)
{
    const int len = symm == KQA_SYMM_SM4 ? KQA_GetSymmBlockSize(symm) : KQA_GetHashValueSize(hash);
    return len > 0 ? static_cast<unsigned long>(len) : 0;
}

} // namespace

long CProtectedPIN::GetChallengeResponse_VerifyPIN(KQA_SymmAID symm, KQA_HashAID hash,
                                                   unsigned char* challenge, unsigned long challengeLen,
                                                   unsigned char* out)
{
    if (!responsesBound())
        return 0;
    WipedBytes<kDigestRoom> digest;
    GetDigest(hash, digest.b);
    const unsigned long keyLen = responseKeyLength(symm, hash);
    // The challenge is encrypted as it stands, without padding, unlike the block of a PIN change.
    if (KQA_Encrypt(symm, KQA_MODE_ECB, digest.b, keyLen, 0, nullptr, challenge, challengeLen, out) == 0)
        return 0;
    return static_cast<long>(challengeLen);
}

long CProtectedPIN::GetChallengeResponse_ChangePIN(KQA_SymmAID symm, KQA_HashAID hash,
                                                   unsigned char* challenge, unsigned long challengeLen,
                                                   CProtectedPIN* newPin, unsigned char* out)
{
    if (!responsesBound())
        return 0;
    const unsigned long newLen = newPin->GetLength();
    // For an 8-byte challenge and a new PIN of 6 the block is 15 bytes: the value 14, the
    // challenge, the PIN.
    WipedVector block(1 + challengeLen + newLen);
    // The length byte counts challenge and PIN; the card reads only that many.
    block.v[0] = static_cast<unsigned char>(newLen + challengeLen);
    if (challengeLen > 0)
        std::memcpy(block.v.data() + 1, challenge, challengeLen);
    for (unsigned long i = 0; i < newLen; ++i)
        block.v[1 + challengeLen + i] = (*newPin)[i];

    // Derived from the length byte, so the amount encrypted agrees with what that byte announces.
    // The 64 extra bytes below are room for the padding.
    const unsigned long blockLen = static_cast<unsigned long>(block.v[0]) + 1;
    WipedVector padded(blockLen + 64);
    const unsigned long paddedLen = _PaddingData(symm, block.v.data(), blockLen, padded.v.data());
    // The plain new PIN in this block is no longer needed, and wiping it before the test covers
    // the failure return as well. The padded copy lives until the function ends.
    explicit_bzero(block.v.data(), block.v.size());
    if (paddedLen == 0)
        return 0;

    WipedBytes<kDigestRoom> digest;
    // The key comes from this object, the PIN that authorises the change; the new PIN is only
    // data.
    GetDigest(hash, digest.b);
    const unsigned long keyLen = responseKeyLength(symm, hash);
    if (KQA_Encrypt(symm, KQA_MODE_ECB, digest.b, keyLen, 0, nullptr, padded.v.data(), paddedLen, out) == 0)
        return 0;
    return static_cast<long>(paddedLen);
}

long CProtectedPIN::GetChallengeResponse_UnlockPIN(KQA_SymmAID symm, KQA_HashAID hash,
                                                   unsigned char* challenge, unsigned long challengeLen,
                                                   CProtectedPIN* newPin, unsigned char* out)
{
    return GetChallengeResponse_ChangePIN(symm, hash, challenge, challengeLen, newPin, out);
}

unsigned long CProtectedPIN::_PaddingData(KQA_SymmAID symm, unsigned char* in, unsigned long len,
                                          unsigned char* out)
{
    const int bs = KQA_GetSymmBlockSize != nullptr ? KQA_GetSymmBlockSize(symm) : 0;
    if (bs <= 0)
        return 0;
    // With 16-byte blocks, 15 bytes get 1 (just 0x80) and 16 bytes get a whole block of 16. At
    // least one byte is added each time, so the end of the data can be found again. out needs room
    // for len plus one block.
    const unsigned long pad = static_cast<unsigned long>(bs) - len % static_cast<unsigned long>(bs);
    std::memmove(out, in, len);
    out[len] = 0x80;
    std::memset(out + len + 1, 0, pad - 1);
    return len + pad;
}
