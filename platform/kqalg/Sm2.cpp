/*
 * Translates between raw fixed-width SM2 data and what OpenSSL works with, namely SM2 key objects
 * and DER. Signing, verifying, encrypting and decrypting each build a fresh key from raw bytes
 * through privateKey or publicKey, run one EVP_PKEY operation and drop the key, so nothing is kept
 * between calls. Raw r || s and C1 || C3 || C2 input is wrapped by putUnsigned, putTlv and
 * sequence; OpenSSL's DER output is taken apart by DerReader and readCoordinate. sm2Za stands
 * apart: it only hashes, and its result goes in front of the message before the digest for sm2Sign
 * or sm2Verify is made.
 */
#include "platform/kqalg/Sm2.h"

#include "common/OsslPtr.h"
#include "common/SecureBuffer.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>

namespace kq::alg {

namespace {

// Bytes of one curve number, be it a coordinate, the private key, r or s: the curve is a 256-bit
// one.
constexpr size_t kCoord = 32;
// Length of an SM3 digest, which is both the signed value and C3.
constexpr size_t kHash = 32;

// Group and scratch context for the EC arithmetic of one call, made anew by loadCurve so that
// calls share no state.
struct Curve {
    EcGroupPtr group;
    BnCtxPtr bnCtx;
};

bool loadCurve(Curve& curve)
{
    curve.group.reset(EC_GROUP_new_by_curve_name(NID_sm2));
    curve.bnCtx.reset(BN_CTX_new());
    return curve.group && curve.bnCtx;
}

/// 04 || X || Y
std::vector<unsigned char> uncompressed(const unsigned char* xy)
{
    std::vector<unsigned char> point(1 + 2 * kCoord);
    // The raw key has no format byte but OpenSSL's octet form needs one, hence 1 + 64 = 65 bytes.
    point[0] = 0x04;
    std::memcpy(point.data() + 1, xy, 2 * kCoord);
    return point;
}

// Last step of both key builders. The OpenSSL builder keeps pointers to the pushed numbers and
// strings until OSSL_PARAM_BLD_to_param copies them, so the caller's point and private number must
// still be alive here. A failed step gives null.
PkeyPtr sm2KeyFromParams(OSSL_PARAM_BLD* bld, int selection)
{
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld));
    // Made as an "SM2" key (not a generic EC key on the SM2 curve), so that
    // signing and encryption use the SM2 schemes.
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
        return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1)
        return nullptr;
    return PkeyPtr(key);
}

// The EC_POINT serves the check alone; the key is then built from the same 65 bytes.
PkeyPtr publicKey(const unsigned char* xy)
{
    Curve curve;
    if (!loadCurve(curve))
        return nullptr;
    const std::vector<unsigned char> point = uncompressed(xy);
    // A point off the curve is refused before it reaches any operation.
    EcPointPtr p(EC_POINT_new(curve.group.get()));
    if (!p
        || EC_POINT_oct2point(curve.group.get(), p.get(), point.data(), point.size(),
                              curve.bnCtx.get())
               != 1
        || EC_POINT_is_on_curve(curve.group.get(), p.get(), curve.bnCtx.get()) != 1
        || EC_POINT_is_at_infinity(curve.group.get(), p.get()))
        return nullptr;

    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld
        || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) != 1
        || OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                            point.size())
               != 1)
        return nullptr;
    return sm2KeyFromParams(bld.get(), EVP_PKEY_PUBLIC_KEY);
}

// Rebuilds the full pair from d: the raw private key carries no public half, so the point is
// computed as d * G and both are imported together.
PkeyPtr privateKey(const unsigned char* d)
{
    Curve curve;
    if (!loadCurve(curve))
        return nullptr;
    SecretBnPtr priv(BN_bin2bn(d, static_cast<int>(kCoord), nullptr));
    if (!priv)
        return nullptr;
    // d must lie in [1, n - 2] (GB/T 32918.1).
    BnPtr limit(BN_dup(EC_GROUP_get0_order(curve.group.get())));
    // limit becomes n - 1 and d must stay below it. Signing inverts 1 + d modulo n, and d = n - 1
    // would make that sum zero.
    if (!limit || BN_sub_word(limit.get(), 1) != 1 || BN_is_zero(priv.get())
        || BN_cmp(priv.get(), limit.get()) >= 0)
        return nullptr;

    EcPointPtr pub(EC_POINT_new(curve.group.get()));
    unsigned char point[1 + 2 * kCoord];
    // With the point arguments null, EC_POINT_mul multiplies the generator. EC_POINT_point2oct
    // returns the bytes written, so a result other than 65 is a failure.
    if (!pub
        || EC_POINT_mul(curve.group.get(), pub.get(), priv.get(), nullptr, nullptr,
                        curve.bnCtx.get())
               != 1
        || EC_POINT_point2oct(curve.group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point,
                              sizeof point, curve.bnCtx.get())
               != sizeof point)
        return nullptr;

    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld
        || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) != 1
        || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1
        || OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                            sizeof point)
               != 1)
        return nullptr;
    return sm2KeyFromParams(bld.get(), EVP_PKEY_KEYPAIR);
}

// --- the little DER that SM2 signatures and ciphertexts need ----------------

void putLength(std::vector<unsigned char>& out, size_t len)
{
    // Short form: a length up to 127 is its own single byte.
    if (len < 0x80) {
        out.push_back(static_cast<unsigned char>(len));
        return;
    }
    // Long form: 0x80 plus the count of length bytes, then those bytes, highest first. The loop
    // collects them lowest first, hence the backward output: 300 = 0x012C is stored as 2C 01 and
    // written as 82 01 2C.
    unsigned char bytes[sizeof(size_t)];
    size_t n = 0;
    for (size_t v = len; v != 0; v >>= 8)
        bytes[n++] = static_cast<unsigned char>(v);
    out.push_back(static_cast<unsigned char>(0x80 | n));
    while (n > 0)
        out.push_back(bytes[--n]);
}

// Appends without clearing, so successive calls build up a SEQUENCE body. value must not point
// into out, whose storage may move as it grows.
void putTlv(std::vector<unsigned char>& out, unsigned char tag, const unsigned char* value,
            size_t len)
{
    out.push_back(tag);
    putLength(out, len);
    out.insert(out.end(), value, value + len);
}

/// INTEGER of an unsigned big-endian number: no leading zeros, a zero byte
/// in front when the top bit is set.
void putUnsigned(std::vector<unsigned char>& out, const unsigned char* value, size_t len)
{
    // One byte always stays, so zero becomes 02 01 00. len must be at least 1, since value[0] is
    // read below.
    while (len > 1 && value[0] == 0) {
        ++value;
        --len;
    }
    // DER integers are signed, so a 32-byte number starting with 9A takes 33 content bytes;
    // without the extra zero it would read as negative.
    std::vector<unsigned char> body;
    if (value[0] & 0x80)
        body.push_back(0x00);
    body.insert(body.end(), value, value + len);
    putTlv(out, 0x02, body.data(), body.size());
}

// Cursor over DER bytes it does not own. The values it returns point into that buffer, which must
// outlive them. A failed next leaves the cursor in place; a successful one moves it past the whole
// element.
struct DerReader {
    const unsigned char* p;
    size_t left;

    /// Next element of tag @p tag; its contents in [value, value + len).
    bool next(unsigned char tag, const unsigned char*& value, size_t& len)
    {
        if (left < 2 || p[0] != tag)
            return false;
        size_t pos = 1;
        size_t length = p[pos++];
        // Long form: 81 C8 has n = 1 and gives length 200. n = 0 would be the indefinite form,
        // which DER does not have, and the cap of four bytes keeps length within 32 bits.
        if (length & 0x80) {
            const size_t n = length & 0x7F;
            if (n == 0 || n > 4 || left < pos + n)
                return false;
            length = 0;
            for (size_t i = 0; i < n; ++i)
                length = (length << 8) | p[pos++];
        }
        // pos is at most left here, so the subtraction cannot wrap.
        if (left - pos < length)
            return false;
        value = p + pos;
        len = length;
        p += pos + length;
        left -= pos + length;
        return true;
    }
};

/// An INTEGER's value as a fixed 32-byte big-endian number.
bool readCoordinate(DerReader& reader, unsigned char* out)
{
    const unsigned char* value = nullptr;
    size_t len = 0;
    // A set top bit means a negative number, which a coordinate, r or s cannot be.
    if (!reader.next(0x02, value, len) || len == 0 || (value[0] & 0x80))
        return false;
    // Drops the sign byte putUnsigned would add. Zero shrinks to len 0 and comes out as 32 zero
    // bytes; a 30-byte value gets two zeros in front.
    while (len > 0 && value[0] == 0) {
        ++value;
        --len;
    }
    // Must come before kCoord - len is used as a size, which would wrap for a longer value.
    if (len > kCoord)
        return false;
    std::memset(out, 0, kCoord - len);
    std::memcpy(out + kCoord - len, value, len);
    return true;
}

std::vector<unsigned char> sequence(const std::vector<unsigned char>& body)
{
    std::vector<unsigned char> out;
    putTlv(out, 0x30, body.data(), body.size());
    return out;
}

} // namespace

// The curve constants come from OpenSSL's group. The hashed input is 2 + 16 + 4 * 32 + 2 * 32 =
// 210 bytes, and z needs room for 32.
bool sm2Za(const unsigned char* x, const unsigned char* y, unsigned char* z)
{
    Curve curve;
    if (!loadCurve(curve))
        return false;
    BnPtr a(BN_new()), b(BN_new()), p(BN_new()), gx(BN_new()), gy(BN_new());
    if (!a || !b || !p || !gx || !gy
        || EC_GROUP_get_curve(curve.group.get(), p.get(), a.get(), b.get(), curve.bnCtx.get())
               != 1
        || EC_POINT_get_affine_coordinates(curve.group.get(),
                                           EC_GROUP_get0_generator(curve.group.get()), gx.get(),
                                           gy.get(), curve.bnCtx.get())
               != 1)
        return false;

    // sizeof counts the terminating zero, which is not part of the identity. Its 16 characters are
    // 128 bits, so ENTL is 00 80.
    const size_t idLen = sizeof kSm2DefaultId - 1;
    std::vector<unsigned char> input;
    input.push_back(static_cast<unsigned char>((idLen * 8) >> 8)); // ENTL: bits of the ID
    input.push_back(static_cast<unsigned char>(idLen * 8));
    input.insert(input.end(), kSm2DefaultId, kSm2DefaultId + idLen);
    // Each number is padded to 32 bytes: a dropped leading zero would shift what follows and
    // change Z.
    for (const BIGNUM* bn : {a.get(), b.get(), gx.get(), gy.get()}) {
        unsigned char field[kCoord];
        if (BN_bn2binpad(bn, field, kCoord) != static_cast<int>(kCoord))
            return false;
        input.insert(input.end(), field, field + kCoord);
    }
    input.insert(input.end(), x, x + kCoord);
    input.insert(input.end(), y, y + kCoord);
    unsigned int written = 0;
    return EVP_Digest(input.data(), input.size(), z, &written, EVP_sm3(), nullptr) == 1
           && written == kHash;
}

bool sm2Sign(const unsigned char* priKey, const unsigned char* digest, unsigned char* sig)
{
    PkeyPtr key = privateKey(priKey);
    if (!key)
        return false;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // The DER form takes at most 2 + 2 * (2 + 33) = 72 bytes, so 80 suffice. EVP_PKEY_sign reads
    // derLen as the room and sets it to the length used.
    std::vector<unsigned char> der(80);
    size_t derLen = der.size();
    // EVP_PKEY_sign on an SM2 key signs the given 32 bytes as the digest e;
    // the caller has already put Z in front of the message and hashed.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1
        || EVP_PKEY_sign(ctx.get(), der.data(), &derLen, digest, kHash) != 1)
        return false;

    DerReader outer{der.data(), derLen};
    const unsigned char* body = nullptr;
    size_t bodyLen = 0;
    if (!outer.next(0x30, body, bodyLen))
        return false;
    DerReader inner{body, bodyLen};
    return readCoordinate(inner, sig) && readCoordinate(inner, sig + kCoord);
}

// False stands for an unusable key, a failed setup and a signature that does not match alike.
bool sm2Verify(const unsigned char* pubKey, const unsigned char* digest,
               const unsigned char* sig)
{
    PkeyPtr key = publicKey(pubKey);
    if (!key)
        return false;
    std::vector<unsigned char> body;
    putUnsigned(body, sig, kCoord);
    putUnsigned(body, sig + kCoord, kCoord);
    const std::vector<unsigned char> der = sequence(body);

    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1
           && EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest, kHash) == 1;
}

bool sm2Encrypt(const unsigned char* pubKey, const unsigned char* in, size_t len,
                std::vector<unsigned char>& out)
{
    PkeyPtr key = publicKey(pubKey);
    if (!key || len == 0)
        return false;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t derLen = 0;
    // With a null output the call only reports a size, which may be more than needed. The second
    // call sets derLen to the real length, which then bounds the reader.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1
        || EVP_PKEY_encrypt(ctx.get(), nullptr, &derLen, in, len) != 1)
        return false;
    std::vector<unsigned char> der(derLen);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &derLen, in, len) != 1)
        return false;

    // SM2Ciphertext ::= SEQUENCE { x INTEGER, y INTEGER, hash OCTET STRING,
    //                              ciphertext OCTET STRING }  (GB/T 35276)
    DerReader outer{der.data(), derLen};
    const unsigned char* body = nullptr;
    size_t bodyLen = 0;
    if (!outer.next(0x30, body, bodyLen))
        return false;
    DerReader inner{body, bodyLen};
    // C1 is filled in place, then C3 and C2 are appended: 16 input bytes give 65 + 32 + 16 = 113.
    // The || chain keeps the reads in DER order. From here on, a failure leaves out changed.
    out.assign(1 + 2 * kCoord, 0);
    out[0] = 0x04;
    const unsigned char* c3 = nullptr;
    const unsigned char* c2 = nullptr;
    size_t c3Len = 0, c2Len = 0;
    if (!readCoordinate(inner, out.data() + 1) || !readCoordinate(inner, out.data() + 1 + kCoord)
        || !inner.next(0x04, c3, c3Len) || c3Len != kHash || !inner.next(0x04, c2, c2Len)
        || c2Len != len)
        return false;
    out.insert(out.end(), c3, c3 + c3Len);
    out.insert(out.end(), c2, c2 + c2Len);
    return true;
}

bool sm2Decrypt(const unsigned char* priKey, const unsigned char* in, size_t len,
                unsigned char* out, size_t room, size_t& written)
{
    // 1 + 64 + 32 = 97 bytes precede C2. Refusing len <= 97 demands at least one ciphertext byte
    // and also covers the read of in[0] and the later subtractions.
    constexpr size_t kOverhead = 1 + 2 * kCoord + kHash;
    if (len <= kOverhead || in[0] != 0x04)
        return false;
    PkeyPtr key = privateKey(priKey);
    if (!key)
        return false;

    // Rebuilds the DER that sm2Encrypt takes apart: x starts at offset 1, y at 33, C3 at 65 and C2
    // at 97.
    std::vector<unsigned char> body;
    putUnsigned(body, in + 1, kCoord);
    putUnsigned(body, in + 1 + kCoord, kCoord);
    putTlv(body, 0x04, in + 1 + 2 * kCoord, kHash);
    putTlv(body, 0x04, in + kOverhead, len - kOverhead);
    const std::vector<unsigned char> der = sequence(body);

    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t plainLen = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1
        || EVP_PKEY_decrypt(ctx.get(), nullptr, &plainLen, der.data(), der.size()) != 1)
        return false;
    // The plaintext goes to a scratch buffer first, because the reported size may exceed room. out
    // and written change only after decryption and both length checks have passed.
    SecureBytes plain(plainLen);
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &plainLen, der.data(), der.size()) != 1
        || plainLen != len - kOverhead || room < plainLen)
        return false;
    std::memcpy(out, plain.data(), plainLen);
    written = plainLen;
    return true;
}

} // namespace kq::alg
