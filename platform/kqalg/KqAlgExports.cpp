// The algorithm library's exported functions: argument checks, then the
// work of the other files of this folder. Each runs in the export frame.
// The definitions take their C linkage and visibility from kqalg.h.
#include "platform/kqalg/kqalg.h"

#include "common/ExportFrame.h"
#include "common/ExportList.h"
#include "common/SecureBuffer.h"
#include "platform/kqalg/Base64.h"
#include "platform/kqalg/CertDecode.h"
#include "platform/kqalg/Digest.h"
#include "platform/kqalg/HandleRegistry.h"
#include "platform/kqalg/Mac.h"
#include "platform/kqalg/RsaKeys.h"
#include "platform/kqalg/RsaOps.h"
#include "platform/kqalg/Sm2.h"
#include "platform/kqalg/SymmetricCipher.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

using namespace kq::alg;

namespace {

// One registry serves the whole library and is built on first use. Digest and cipher contexts are
// registered apart, so a cipher handle passed to KQA_Hash_Update is not found and the call fails
// instead of treating the object as the wrong type.
HandleRegistry<DigestContext>& digestHandles()
{
    static HandleRegistry<DigestContext> registry;
    return registry;
}

HandleRegistry<SymmStream>& streamHandles()
{
    static HandleRegistry<SymmStream> registry;
    return registry;
}

/// Errors OpenSSL queues while it lives are dropped when it ends; those
/// queued before stay.
class OsslErrorMark
{
public:
    // The mark records the current top of the calling thread's error queue, and the destructor
    // pops what was added above it.
    OsslErrorMark() { ERR_set_mark(); }
    ~OsslErrorMark() { ERR_pop_to_mark(); }
    OsslErrorMark(const OsslErrorMark&) = delete;
    OsslErrorMark& operator=(const OsslErrorMark&) = delete;
};

/// The frame of every export: an exception becomes @p failure, and the
/// caller's OpenSSL error queue is left as the call found it.
template <typename Body>
int framed(int failure, Body&& body) noexcept
{
    return kq::exportCall(failure, [&] {
        // The mark is declared inside the guarded body so that its destructor runs both on a
        // normal return and while an exception unwinds.
        OsslErrorMark mark;
        return body();
    });
}

/// The room of an in/out length: true when @p needed fits; otherwise the
/// needed length is reported back.
bool fits(unsigned long* outLen, size_t needed)
{
    // The length goes in as room and comes back as need: with 10 in *outLen and 32 needed, the
    // caller reads 32 and can retry. On success it is left alone, so each export must still store
    // the length it wrote.
    if (*outLen < needed) {
        *outLen = static_cast<unsigned long>(needed);
        return false;
    }
    return true;
}

// Besides these two, some exports return a length or a size, for which zero likewise means
// failure; the RSA verify functions use VerifyResult codes instead.
constexpr int kFail = 0;
constexpr int kDone = 1;

} // namespace

// --- Base64 -----------------------------------------------------------------

int KQA_Base64_Encode(const unsigned char* in, unsigned long inLen, char* out,
                      unsigned long* outLen)
{
    return framed(kFail, [&] {
        // The bound keeps the length arithmetic from wrapping. With a 64-bit unsigned long the
        // largest accepted input encodes to 2^64 - 8 characters, so adding the terminator still
        // fits.
        if (outLen == nullptr || (in == nullptr && inLen != 0) || inLen > ULONG_MAX / 4 * 3 - 3)
            return kFail;
        const size_t textLen = base64EncodedLength(inLen);
        // A null out asks for the size, and that answer counts the terminator, whereas the length
        // stored after a real call does not: 4 input bytes are announced as 9 and reported as 8.
        if (out == nullptr) {
            *outLen = static_cast<unsigned long>(textLen + 1);
            return kDone;
        }
        if (!fits(outLen, textLen + 1))
            return kFail;
        const std::string text = base64Encode(in, inLen);
        std::memcpy(out, text.c_str(), textLen + 1);
        *outLen = static_cast<unsigned long>(textLen);
        return kDone;
    });
}

int KQA_Base64_Decode(const char* in, unsigned long inLen, unsigned char* out,
                      unsigned long* outLen)
{
    return framed(kFail, [&] {
        if (outLen == nullptr || (in == nullptr && inLen != 0))
            return kFail;
        std::vector<unsigned char> bytes;
        // Decoding comes before the size query, so malformed text fails even when only the size is
        // wanted, and the answer is exact rather than an estimate: "QUI=" is reported as 2 bytes.
        if (!base64Decode(in, inLen, bytes))
            return kFail;
        if (out == nullptr) {
            *outLen = static_cast<unsigned long>(bytes.size());
            return kDone;
        }
        if (!fits(outLen, bytes.size()))
            return kFail;
        std::copy(bytes.begin(), bytes.end(), out);
        *outLen = static_cast<unsigned long>(bytes.size());
        return kDone;
    });
}

// --- digests ------------------------------------------------------------------

int KQA_Hash(int hash, const unsigned char* data, int len, unsigned char* out)
{
    return framed(kFail, [&] {
        if (out == nullptr || len < 0 || (data == nullptr && len != 0))
            return kFail;
        // Success returns the digest length instead of 1. out has no length argument, so the
        // caller must provide KQA_GetHashValueSize(hash) bytes.
        return digest(hash, data, static_cast<size_t>(len), out) ? digestSize(hash) : kFail;
    });
}

int KQA_Hash_Init(int hash, void** handle)
{
    return framed(kFail, [&] {
        if (handle == nullptr)
            return kFail;
        std::unique_ptr<DigestContext> ctx = DigestContext::create(hash);
        if (!ctx)
            return kFail;
        *handle = digestHandles().add(std::move(ctx));
        return kDone;
    });
}

int KQA_Hash_Update(void* handle, const unsigned char* data, int len)
{
    return framed(kFail, [&] {
        // The registry lock covers only the lookup, not the work that follows. One handle must
        // therefore not be used by two threads at once, and KQA_Hash_Final must wait for running
        // updates, since it destroys the context.
        DigestContext* ctx = digestHandles().find(handle);
        if (ctx == nullptr || len < 0 || (data == nullptr && len != 0))
            return kFail;
        return ctx->update(data, static_cast<size_t>(len)) ? kDone : kFail;
    });
}

int KQA_Hash_Final(void* handle, unsigned char* out)
{
    return framed(kFail, [&] {
        // take unregisters the context before the other argument is checked, so the handle is
        // finished whatever the result: a call with a null out releases it too, and a second final
        // call fails.
        std::unique_ptr<DigestContext> ctx = digestHandles().take(handle);
        if (!ctx || out == nullptr)
            return kFail;
        return ctx->finish(out);
    });
}

int KQA_SM3ZA(const unsigned char* x, unsigned long xLen, const unsigned char* y,
              unsigned long yLen, unsigned char* z, unsigned long* zLen)
{
    return framed(kFail, [&] {
        // zLen is written but never read as room, so z must already hold kKqaSm3ZaBytes. X and Y
        // are passed apart, each exactly 32 bytes.
        if (x == nullptr || y == nullptr || z == nullptr || zLen == nullptr || xLen != 32
            || yLen != 32)
            return kFail;
        if (!sm2Za(x, y, z))
            return kFail;
        *zLen = kKqaSm3ZaBytes;
        return kDone;
    });
}

// --- symmetric ciphers ----------------------------------------------------------

namespace {

int symmetric(bool encrypt, int algorithm, int mode, const unsigned char* key,
              unsigned long keyLen, const unsigned char* iv, const unsigned char* in,
              unsigned long inLen, unsigned char* out)
{
    // Null buffers are accepted only with empty input, while iv is passed to symmCrypt as it came,
    // null included. out has no length argument, so its size cannot be checked here.
    if (key == nullptr || ((in == nullptr || out == nullptr) && inLen != 0))
        return kFail;
    return symmCrypt(encrypt, algorithm, mode, key, keyLen, iv, in, inLen, out) ? kDone : kFail;
}

} // namespace

int KQA_Encrypt(int algorithm, int mode, const unsigned char* key, unsigned long keyLen, int,
                const unsigned char* iv, const unsigned char* in, unsigned long inLen,
                unsigned char* out)
{
    // The unnamed int parameter of both directions is accepted but not used.
    return framed(kFail,
                  [&] { return symmetric(true, algorithm, mode, key, keyLen, iv, in, inLen, out); });
}

int KQA_Decrypt(int algorithm, int mode, const unsigned char* key, unsigned long keyLen, int,
                const unsigned char* iv, const unsigned char* in, unsigned long inLen,
                unsigned char* out)
{
    return framed(kFail,
                  [&] { return symmetric(false, algorithm, mode, key, keyLen, iv, in, inLen, out); });
}

int KQA_StreamEncrypt_Init(int algorithm, int mode, const unsigned char* key, unsigned long keyLen,
                           const unsigned char* iv, void** handle)
{
    return framed(kFail, [&] {
        if (key == nullptr || handle == nullptr)
            return kFail;
        std::unique_ptr<SymmStream> stream = SymmStream::create(algorithm, mode, key, keyLen, iv);
        if (!stream)
            return kFail;
        *handle = streamHandles().add(std::move(stream));
        return kDone;
    });
}

int KQA_StreamEncrypt_Update(void* handle, const unsigned char* in, unsigned long inLen,
                             unsigned char* out, unsigned long* outLen)
{
    return framed(kFail, [&] {
        SymmStream* stream = streamHandles().find(handle);
        if (stream == nullptr || outLen == nullptr
            || ((in == nullptr || out == nullptr) && inLen != 0))
            return kFail;
        // The room is checked before the stream is fed any input, so after a failure here the
        // caller can repeat the call with the same input and a larger buffer.
        if (!fits(outLen, stream->roomFor(inLen)))
            return kFail;
        size_t written = 0;
        if (!stream->update(in, inLen, out, written))
            return kFail;
        *outLen = static_cast<unsigned long>(written);
        return kDone;
    });
}

int KQA_StreamEncrypt_Final(void* handle, unsigned char*, unsigned long* outLen)
{
    return framed(kFail, [&] {
        // Taking the stream out of the registry ends the handle even when finish fails, and the
        // object is freed on return. No bytes are delivered: the output buffer is ignored and the
        // length, if asked for, is set to 0.
        std::unique_ptr<SymmStream> stream = streamHandles().take(handle);
        if (!stream)
            return kFail;
        if (outLen != nullptr)
            *outLen = 0;
        return stream->finish() ? kDone : kFail;
    });
}

int KQA_CMAC(int algorithm, const unsigned char* key, unsigned long keyLen,
             const unsigned char* data, unsigned long dataLen, unsigned char* mac,
             unsigned long* macLen)
{
    return framed(kFail, [&] {
        if (key == nullptr || mac == nullptr || macLen == nullptr
            || (data == nullptr && dataLen != 0))
            return kFail;
        const int block = symmBlockSize(algorithm);
        // CMAC works on whole cipher blocks, so an algorithm whose block size is 1 or less is
        // refused. Testing this first also keeps a negative size out of the cast.
        if (block <= 1 || !fits(macLen, static_cast<size_t>(block)))
            return kFail;
        size_t written = 0;
        if (!cmac(algorithm, key, keyLen, data, dataLen, mac, written))
            return kFail;
        *macLen = static_cast<unsigned long>(written);
        return kDone;
    });
}

// --- RSA ------------------------------------------------------------------------

namespace {

int publicEncrypt(EVP_PKEY* key, const unsigned char* in, unsigned long inLen,
                  unsigned char* out, unsigned long* outLen, int flag)
{
    // key may be null: the exports pass the outcome of building the key straight in, and a failure
    // is caught here. They have already checked the buffers and outLen, which this function relies
    // on.
    if (key == nullptr || (flag != KQA_RSA_RAW && flag != KQA_RSA_PKCS1))
        return kFail;
    // The output is as long as the modulus, so room is demanded for that much: 256 bytes for a
    // 2048-bit key, however short the input.
    if (!fits(outLen, rsaModulusBytes(key)))
        return kFail;
    size_t written = 0;
    if (!rsaPublicEncrypt(key, in, inLen, flag == KQA_RSA_PKCS1, out, *outLen, written))
        return kFail;
    *outLen = static_cast<unsigned long>(written);
    return kDone;
}

int verify(EVP_PKEY* key, int hash, const unsigned char* data, unsigned long dataLen, int flag,
           const unsigned char* sig, unsigned long sigLen)
{
    if (key == nullptr || (flag != KQA_VERIFY_DIGEST && flag != KQA_VERIFY_MESSAGE))
        return static_cast<int>(VerifyResult::BadArguments);
    return static_cast<int>(
        rsaVerify(key, hash, data, dataLen, flag == KQA_VERIFY_MESSAGE, sig, sigLen));
}

// Also the failure value of the frame, so an exception during verification is reported with this
// code and not with kFail.
constexpr int kVerifyBadArguments = static_cast<int>(VerifyResult::BadArguments);

} // namespace

int KQA_RSA_PubKey_Encrypt_KQKey(const unsigned char* pubKey, unsigned long pubKeyLen,
                                 const unsigned char* in, unsigned long inLen, unsigned char* out,
                                 unsigned long* outLen, int flag)
{
    return framed(kFail, [&] {
        if (pubKey == nullptr || in == nullptr || out == nullptr || outLen == nullptr)
            return kFail;
        PkeyPtr key = rsaKeyFromCardForm(pubKey, pubKeyLen);
        return publicEncrypt(key.get(), in, inLen, out, outLen, flag);
    });
}

int KQA_RSA_PubKey_Encrypt_RSAEuro(const R_RSA_PUBLIC_KEY* pubKey, const unsigned char* in,
                                   unsigned long inLen, unsigned char* out, unsigned long* outLen,
                                   int flag)
{
    return framed(kFail, [&] {
        if (pubKey == nullptr || in == nullptr || out == nullptr || outLen == nullptr)
            return kFail;
        PkeyPtr key = rsaKeyFromRecord(*pubKey);
        return publicEncrypt(key.get(), in, inLen, out, outLen, flag);
    });
}

int KQA_RSA_PriKey_Decrypt_RSAEuro(const R_RSA_PRIVATE_KEY* priKey, const unsigned char* in,
                                   unsigned long inLen, unsigned char* out, unsigned long* outLen,
                                   int flag)
{
    return framed(kFail, [&] {
        if (priKey == nullptr || in == nullptr || out == nullptr || outLen == nullptr
            || (flag != KQA_RSA_RAW && flag != KQA_RSA_PKCS1))
            return kFail;
        PkeyPtr key = rsaKeyFromRecord(*priKey);
        if (!key)
            return kFail;
        size_t written = 0;
        // The length of a padded message is known only after decryption, so the room is passed
        // down instead of being compared with fits beforehand.
        if (!rsaPrivateDecrypt(key.get(), in, inLen, flag == KQA_RSA_PKCS1, out, *outLen,
                               written))
            return kFail;
        *outLen = static_cast<unsigned long>(written);
        return kDone;
    });
}

int KQA_RSA_Verify_KQKey(const unsigned char* pubKey, unsigned long pubKeyLen, int hash,
                         const unsigned char* data, unsigned long dataLen, int flag,
                         const unsigned char* sig, unsigned long sigLen)
{
    return framed(kVerifyBadArguments, [&] {
        if (pubKey == nullptr || sig == nullptr || (data == nullptr && dataLen != 0))
            return kVerifyBadArguments;
        PkeyPtr key = rsaKeyFromCardForm(pubKey, pubKeyLen);
        return verify(key.get(), hash, data, dataLen, flag, sig, sigLen);
    });
}

int KQA_RSA_Verify_RSAEuro(const R_RSA_PUBLIC_KEY* pubKey, int hash, const unsigned char* data,
                           unsigned long dataLen, int flag, const unsigned char* sig,
                           unsigned long sigLen)
{
    return framed(kVerifyBadArguments, [&] {
        if (pubKey == nullptr || sig == nullptr || (data == nullptr && dataLen != 0))
            return kVerifyBadArguments;
        PkeyPtr key = rsaKeyFromRecord(*pubKey);
        return verify(key.get(), hash, data, dataLen, flag, sig, sigLen);
    });
}

int KQA_RSA_Sign_PKCS1Padding(int hash, const unsigned char* digest, unsigned long digestLen,
                              unsigned long modulusBytes, unsigned char* out)
{
    return framed(kFail, [&] {
        // out carries no length, so the caller must provide modulusBytes of it; the upper bound
        // refuses block sizes beyond the largest card modulus.
        if (digest == nullptr || out == nullptr || modulusBytes > kRsaMaxCardModulusBytes)
            return kFail;
        return pkcs1SignatureBlock(hash, digest, digestLen, modulusBytes, out) ? kDone : kFail;
    });
}

int KQA_RSA_GenKey(unsigned int bits, R_RSA_PUBLIC_KEY* pubKey, R_RSA_PRIVATE_KEY* priKey)
{
    return framed(kFail, [&] {
        // Whole-byte sizes from 1024 to 2048 bits pass, so 1536 is accepted, while 1025 and 4096
        // are not, although KQA_GetAsymKeyBits knows a 4096-bit key.
        if (pubKey == nullptr || priKey == nullptr || bits < 1024 || bits > 2048 || bits % 8 != 0)
            return kFail;
        return rsaGenerate(bits, *pubKey, *priKey) ? kDone : kFail;
    });
}

// --- SM2 ------------------------------------------------------------------------

namespace {

/// X || Y of a 64-byte key or of a 65-byte key that starts with 04.
const unsigned char* sm2PublicXY(const unsigned char* pubKey, unsigned long len)
{
    // The result points into the caller's buffer, so nothing is to be freed and it is valid only
    // as long as that buffer. The lead byte is read only after the length has matched; every other
    // shape, including a compressed point, gives null.
    if (pubKey == nullptr)
        return nullptr;
    if (len == kKqaSm2PublicKeyBytes)
        return pubKey;
    if (len == kKqaSm2PublicKeyBytes + 1 && pubKey[0] == 0x04)
        return pubKey + 1;
    return nullptr;
}

} // namespace

int KQA_SM2_VerifySignature(const unsigned char* pubKey, unsigned long pubKeyLen,
                            const unsigned char* digest, unsigned long digestLen,
                            const unsigned char* sig, unsigned long sigLen)
{
    return framed(kFail, [&] {
        const unsigned char* xy = sm2PublicXY(pubKey, pubKeyLen);
        // The caller supplies a finished 32-byte digest; no message is hashed here. A wrong length
        // gives the same 0 as a signature that does not verify.
        if (xy == nullptr || digest == nullptr || sig == nullptr || digestLen != 32
            || sigLen != kKqaSm2SignatureBytes)
            return kFail;
        return sm2Verify(xy, digest, sig) ? kDone : kFail;
    });
}

int KQA_SM2_Sign(const unsigned char* priKey, unsigned long priKeyLen, const unsigned char* digest,
                 unsigned long digestLen, unsigned char* sig, unsigned long* sigLen)
{
    return framed(kFail, [&] {
        if (priKey == nullptr || digest == nullptr || sig == nullptr || sigLen == nullptr
            || priKeyLen != kKqaSm2PrivateKeyBytes || digestLen != 32)
            return kFail;
        if (!fits(sigLen, kKqaSm2SignatureBytes))
            return kFail;
        if (!sm2Sign(priKey, digest, sig))
            return kFail;
        *sigLen = kKqaSm2SignatureBytes;
        return kDone;
    });
}

int KQA_SM2_Encrypt(const unsigned char* pubKey, unsigned long pubKeyLen, const unsigned char* in,
                    unsigned long inLen, unsigned char* out, unsigned long* outLen)
{
    return framed(kFail, [&] {
        const unsigned char* xy = sm2PublicXY(pubKey, pubKeyLen);
        // Empty input is refused, and the upper bound keeps the sum below from wrapping to a small
        // number that a short buffer would satisfy.
        if (xy == nullptr || in == nullptr || outLen == nullptr || inLen == 0
            || inLen > ULONG_MAX - kKqaSm2CipherOverhead)
            return kFail;
        const size_t needed = inLen + kKqaSm2CipherOverhead;
        if (out == nullptr) {
            *outLen = static_cast<unsigned long>(needed);
            return kDone;
        }
        if (!fits(outLen, needed))
            return kFail;
        std::vector<unsigned char> cipher;
        // The ciphertext is built in a vector and its size compared with the one announced, so out
        // is untouched on failure and the copy stays within the checked room.
        if (!sm2Encrypt(xy, in, inLen, cipher) || cipher.size() != needed)
            return kFail;
        std::copy(cipher.begin(), cipher.end(), out);
        *outLen = static_cast<unsigned long>(needed);
        return kDone;
    });
}

int KQA_SM2_Decrypt(const unsigned char* priKey, unsigned long priKeyLen, const unsigned char* in,
                    unsigned long inLen, unsigned char* out, unsigned long* outLen)
{
    return framed(kFail, [&] {
        // Input no longer than the overhead holds no plaintext. Refusing it also keeps the
        // unsigned subtraction below from wrapping. Unlike encryption, a null out is an error
        // here, not a size query.
        if (priKey == nullptr || in == nullptr || out == nullptr || outLen == nullptr
            || priKeyLen != kKqaSm2PrivateKeyBytes || inLen <= kKqaSm2CipherOverhead)
            return kFail;
        if (!fits(outLen, inLen - kKqaSm2CipherOverhead))
            return kFail;
        size_t written = 0;
        if (!sm2Decrypt(priKey, in, inLen, out, *outLen, written))
            return kFail;
        *outLen = static_cast<unsigned long>(written);
        return kDone;
    });
}

// --- byte order, MACs, random ---------------------------------------------------------

int KQA_ReverseMemCopy(unsigned char* dst, const unsigned char* src, unsigned long len)
{
    return framed(kFail, [&] {
        if (len == 0)
            return kDone;
        if (dst == nullptr || src == nullptr)
            return kFail;
        // std::reverse_copy needs separate ranges, so reversing a buffer onto itself is done in
        // place.
        if (dst == src) {
            std::reverse(dst, dst + len);
            return kDone;
        }
        // Overlapping ranges go through a copy; disjoint ones directly.
        if (dst < src + len && src < dst + len) {
            // Copying directly would read bytes already replaced: with dst = src + 2 and len = 4,
            // the first write puts src[3] into src[2], which the second step would then read.
            SecureBytes copy(src, src + len);
            std::reverse_copy(copy.begin(), copy.end(), dst);
            return kDone;
        }
        std::reverse_copy(src, src + len, dst);
        return kDone;
    });
}

int KQA_ReverseData(unsigned char* data, unsigned long len)
{
    return framed(kFail, [&] {
        if (len == 0)
            return kDone;
        if (data == nullptr)
            return kFail;
        std::reverse(data, data + len);
        return kDone;
    });
}

int KQA_DesMAC(const unsigned char* key, const unsigned char* iv, const unsigned char* data,
               int len, unsigned char* mac)
{
    return framed(kFail, [&] {
        // len is signed and must be checked before the cast, because a negative value would become
        // a huge size_t. iv is passed on as it came.
        if (key == nullptr || mac == nullptr || len < 0 || (data == nullptr && len != 0))
            return kFail;
        return retailMac(key, iv, data, static_cast<size_t>(len), mac) ? kDone : kFail;
    });
}

int KQA_SM4MAC(const unsigned char* key, const unsigned char* iv, const unsigned char* data,
               int len, unsigned char* mac)
{
    return framed(kFail, [&] {
        if (key == nullptr || mac == nullptr || len < 0 || (data == nullptr && len != 0))
            return kFail;
        return sm4CbcMac(key, iv, data, static_cast<size_t>(len), mac) ? kDone : kFail;
    });
}

int KQA_Random(unsigned char* buf, unsigned long len)
{
    return framed(kFail, [&] {
        if (len == 0)
            return kDone;
        if (buf == nullptr)
            return kFail;
        while (len > 0) {
            // RAND_bytes takes an int, so a longer request is served in pieces: INT_MAX + 10 bytes
            // become one piece of INT_MAX and one of 10. If a later piece fails, the earlier ones
            // stay in the buffer.
            const int piece = len > INT_MAX ? INT_MAX : static_cast<int>(len);
            if (RAND_bytes(buf, piece) != 1)
                return kFail;
            buf += piece;
            len -= static_cast<unsigned long>(piece);
        }
        return kDone;
    });
}

// --- sizes and certificates -----------------------------------------------------------

int KQA_GetHashValueSize(int hash)
{
    return framed(kFail, [&] { return digestSize(hash); });
}

int KQA_GetSymmBlockSize(int algorithm)
{
    return framed(kFail, [&] { return symmBlockSize(algorithm); });
}

namespace {

int asymKeyBits(int algorithm)
{
    // These are nominal sizes only; no key is examined. SM2 and ECC256 both give 256, so the
    // result does not identify the algorithm.
    switch (algorithm) {
    case KQA_ASYM_RSA1024: return 1024;
    case KQA_ASYM_RSA2048: return 2048;
    case KQA_ASYM_RSA4096: return 4096;
    case KQA_ASYM_ECC256: return 256;
    case KQA_ASYM_ECC384: return 384;
    case KQA_ASYM_ECC521: return 521;
    case KQA_ASYM_SM2: return 256;
    default: return 0;
    }
}

} // namespace

int KQA_GetAsymKeyBits(int algorithm)
{
    return framed(kFail, [&] { return asymKeyBits(algorithm); });
}

int KQA_DecodeX509Cert(const unsigned char* cert, unsigned long certLen, KQA_CERT_INFO* info)
{
    return framed(kFail, [&] {
        if (cert == nullptr || info == nullptr)
            return kFail;
        // decodeCertificate clears the record before it looks at the bytes, so what info held
        // before is lost even when the call fails.
        return decodeCertificate(cert, certLen, *info) ? kDone : kFail;
    });
}

// Every definition has the type its list entry gives.
#define KQ_FUNCTION KQ_CHECK_EXPORT
#include "platform/kqalg/kqalg.def"
