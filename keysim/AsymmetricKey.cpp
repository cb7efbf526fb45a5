/*
 * Wraps one OpenSSL EVP_PKEY and converts between the card's fixed-width big-endian layouts and
 * the forms OpenSSL works with. Keys enter through generate(), fromPrivate() or fromPublicFile(),
 * which return an object only after their checks pass; the object then owns the key until it is
 * destroyed. RSA operations work on whole blocks of the modulus size, while SM2 signatures and
 * cipher texts are translated to and from DER on the way. Private operations also require the flag
 * set at construction, and failures are reported as false, nullptr or an empty result, never as an
 * OpenSSL error code.
 */
#include "keysim/AsymmetricKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

namespace keysim {

namespace {

// The free function is a template argument, so the deleter has no state and each unique_ptr below
// stays the size of a plain pointer.
template <typename T, void (*Free)(T*)>
struct Deleter
{
    void operator()(T* p) const { Free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using EcSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
// OPENSSL_free is a macro and cannot be passed as a template argument to Deleter, hence a functor
// of its own.
struct OpensslFree
{
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

constexpr size_t kLengthField = 2;
constexpr size_t kRsaExponentBytes = 3;
// 65537 in exactly the three big-endian bytes of the public-key file, so it can be compared
// directly with what bnParam() writes.
const uint8_t kRsaExponent[kRsaExponentBytes] = {0x01, 0x00, 0x01};
constexpr uint8_t kUncompressed = 0x04;

// The 0 for SM2 is also what blockBytes() reports, so the RSA operations must test isRsa() as well
// as the block length.
size_t modulusBytes(KeyKind kind)
{
    return kind == KeyKind::Rsa1024 ? 128 : kind == KeyKind::Rsa2048 ? 256 : 0;
}

// A fresh context for each operation keeps padding and mode settings from carrying over to the
// next one. The result may be null, which callers test before using it.
PkeyCtx ctxFor(EVP_PKEY* key)
{
    return PkeyCtx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
}

// 256 is written as 01 00 and 32 as 00 20; lengthAt() reads the same form back and needs two
// readable bytes.
void putLength(std::vector<uint8_t>& out, size_t n)
{
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
}

size_t lengthAt(const uint8_t* p)
{
    return static_cast<size_t>(p[0]) << 8 | p[1];
}

// Writes the number big-endian and left-padded with zeros to exactly n bytes. BN_bn2binpad answers
// -1 when the value needs more than n bytes, so an oversized number fails instead of being cut.
// The copy is wiped when freed because private values pass through here too.
bool bnParam(EVP_PKEY* key, const char* name, uint8_t* out, size_t n)
{
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1)
        return false;
    Bn bn(raw);
    return BN_bn2binpad(bn.get(), out, static_cast<int>(n)) == static_cast<int>(n);
}

// Turns the collected parameters into a key of the named type; selection tells OpenSSL whether to
// import a public key or a pair. The result is not validated here, so callers with stricter needs
// check it themselves, as sm2Key() does.
Pkey fromData(const char* type, OSSL_PARAM_BLD* bld, int selection)
{
    Params params(OSSL_PARAM_BLD_to_param(bld));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1)
        return nullptr;
    return Pkey(key);
}

// SM2 points as OpenSSL takes them: 04 | X | Y.
Pkey sm2Key(const uint8_t* xy, const uint8_t* d)
{
    uint8_t point[1 + 2 * AsymmetricKey::kSm2Coordinate];
    point[0] = kUncompressed;
    std::memcpy(point + 1, xy, sizeof point - 1);
    ParamBld bld(OSSL_PARAM_BLD_new());
    // A null d asks for a public key only. The builder keeps pointers to the pushed number and
    // strings rather than copies, so priv and point must stay alive until fromData() has converted
    // the builder.
    Bn priv(d ? BN_bin2bn(d, AsymmetricKey::kSm2Coordinate, nullptr) : nullptr);
    if (!bld || (d && !priv) ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) != 1 ||
        (d && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1))
        return nullptr;
    Pkey key = fromData("SM2", bld.get(), d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
    if (!key)
        return nullptr;
    // A pair must match; a public key must lie on the curve.
    PkeyCtx check = ctxFor(key.get());
    if (!check || (d ? EVP_PKEY_pairwise_check(check.get()) : EVP_PKEY_public_check(check.get())) != 1)
        return nullptr;
    return key;
}

// --- DER of the SM2 cipher text: SEQUENCE { INTEGER x, INTEGER y,
// OCTET STRING C3, OCTET STRING C2 } (what OpenSSL reads and writes) -----------

void derHeader(std::vector<uint8_t>& out, uint8_t tag, size_t len)
{
    // Uses the shortest length form, as DER demands: 127 becomes 7F, 200 becomes 81 C8 and 300
    // becomes 82 01 2C.
    out.push_back(tag);
    if (len < 0x80) {
        out.push_back(static_cast<uint8_t>(len));
    } else if (len <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(len));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(len >> 8));
        out.push_back(static_cast<uint8_t>(len));
    }
}

void derInteger(std::vector<uint8_t>& out, const uint8_t* p, size_t n)
{
    // DER integers are signed and minimal. Leading zeros are dropped, but one byte stays so that
    // zero is still encoded; a set top bit then needs a 00 in front or the value would read as
    // negative. For example 00 00 8F becomes 02 02 00 8F.
    while (n > 1 && p[0] == 0) {
        ++p;
        --n;
    }
    const bool pad = (p[0] & 0x80) != 0;
    derHeader(out, 0x02, n + (pad ? 1 : 0));
    if (pad)
        out.push_back(0);
    out.insert(out.end(), p, p + n);
}

// Needs n to be at least 3 * c; sm2Decrypt() ensures this before calling. The body is built first
// because the outer header needs its length, which depends on how the two integers shrink or grow.
// With both top bits set and 32 bytes of plain text, the parts take 35 + 35 + 34 + 34 = 138 bytes,
// so the outer header is 30 81 8A.
std::vector<uint8_t> sm2CipherDer(const uint8_t* raw, size_t n)
{
    const size_t c = AsymmetricKey::kSm2Coordinate;
    std::vector<uint8_t> body;
    derInteger(body, raw, c);
    derInteger(body, raw + c, c);
    derHeader(body, 0x04, c);
    body.insert(body.end(), raw + 2 * c, raw + 3 * c);
    derHeader(body, 0x04, n - 3 * c);
    body.insert(body.end(), raw + 3 * c, raw + n);
    std::vector<uint8_t> out;
    derHeader(out, 0x30, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// One element at @p at: its tag must be @p tag; @p content and @p len receive
// its contents. Lengths of up to two bytes.
bool derElement(const std::vector<uint8_t>& der, size_t& at, uint8_t tag, const uint8_t*& content,
                size_t& len)
{
    if (at + 2 > der.size() || der[at] != tag)
        return false;
    size_t l = der[at + 1];
    size_t head = 2;
    // The low bits give the number of length bytes that follow: 82 01 2C yields k = 2, a length of
    // 300 and a header of 4 bytes. Other values from 80 up, the indefinite form among them, are
    // refused.
    if (l == 0x81 || l == 0x82) {
        const size_t k = l & 0x7F;
        if (at + 2 + k > der.size())
            return false;
        l = 0;
        for (size_t i = 0; i < k; ++i)
            l = l << 8 | der[at + 2 + i];
        head += k;
    } else if (l >= 0x80) {
        return false;
    }
    if (at + head + l > der.size())
        return false;
    // content points into der and is valid only while that vector is unchanged. The position moves
    // past the element only on success, so consecutive calls read consecutive elements.
    content = der.data() + at + head;
    len = l;
    at += head + l;
    return true;
}

bool derCoordinate(const std::vector<uint8_t>& der, size_t& at, uint8_t* out)
{
    const uint8_t* p = nullptr;
    size_t n = 0;
    if (!derElement(der, at, 0x02, p, n))
        return false;
    // Reverses derInteger(): a 33-byte integer loses its sign byte, and a 31-byte one gets a
    // single zero in front, so the coordinate always fills its 32 bytes.
    while (n > AsymmetricKey::kSm2Coordinate && p[0] == 0) {
        ++p;
        --n;
    }
    if (n > AsymmetricKey::kSm2Coordinate)
        return false;
    std::memset(out, 0, AsymmetricKey::kSm2Coordinate - n);
    std::memcpy(out + AsymmetricKey::kSm2Coordinate - n, p, n);
    return true;
}

bool sm2CipherRaw(const std::vector<uint8_t>& der, std::vector<uint8_t>& raw)
{
    const size_t c = AsymmetricKey::kSm2Coordinate;
    size_t at = 0;
    const uint8_t* p = nullptr;
    size_t n = 0;
    if (!derElement(der, at, 0x30, p, n))
        return false;
    // The sequence contents are copied so that the inner elements can be read from position 0 and
    // bounded by the sequence's own end rather than by the end of der.
    std::vector<uint8_t> body(p, p + n);
    raw.assign(3 * c, 0);
    at = 0;
    if (!derCoordinate(body, at, raw.data()) || !derCoordinate(body, at, raw.data() + c) ||
        !derElement(body, at, 0x04, p, n) || n != c)
        return false;
    std::memcpy(raw.data() + 2 * c, p, c);
    // The plain text's part must be the last element; anything behind it inside the sequence makes
    // the cipher text invalid.
    if (!derElement(body, at, 0x04, p, n) || at != body.size())
        return false;
    raw.insert(raw.end(), p, p + n);
    return true;
}

} // namespace

const char* kindName(KeyKind kind)
{
    // Sm2 leaves the switch for the final return, so the function returns a name on every path
    // while the compiler can still warn about an unhandled enumerator.
    switch (kind) {
    case KeyKind::Rsa1024:
        return "rsa1024";
    case KeyKind::Rsa2048:
        return "rsa2048";
    case KeyKind::Sm2:
        break;
    }
    return "sm2";
}

bool kindFromName(std::string_view name, KeyKind& kind)
{
    // Searching through kindName() keeps both directions in step, but a new kind must also be
    // added to this list. On an unknown name, kind keeps its value.
    for (KeyKind k : {KeyKind::Rsa1024, KeyKind::Rsa2048, KeyKind::Sm2})
        if (name == kindName(k)) {
            kind = k;
            return true;
        }
    return false;
}

AsymmetricKey::~AsymmetricKey()
{
    // The sole owner frees the key, which is why copying is deleted in the class.
    EVP_PKEY_free(m_key);
}

std::unique_ptr<AsymmetricKey> AsymmetricKey::generate(KeyKind kind)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, kind == KeyKind::Sm2 ? "SM2" : "RSA", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1)
        return nullptr;
    // OpenSSL's RSA exponent is 65537 unless told otherwise.
    if (kind != KeyKind::Sm2 &&
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(modulusBytes(kind) * 8)) != 1)
        return nullptr;
    // The new object takes over this raw pointer, so nothing here frees it after a successful
    // generation.
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) != 1)
        return nullptr;
    return std::unique_ptr<AsymmetricKey>(new AsymmetricKey(kind, key, true));
}

std::unique_ptr<AsymmetricKey> AsymmetricKey::fromPrivate(KeyKind kind, const uint8_t* p, size_t n)
{
    if (kind == KeyKind::Sm2) {
        if (n != kSm2PartsBytes)
            return nullptr;
        // The parts are X at 0, Y at 32 and d at 64. sm2Key() rejects the set unless d really
        // belongs to the point.
        Pkey key = sm2Key(p, p + 2 * kSm2Coordinate);
        if (!key)
            return nullptr;
        return std::unique_ptr<AsymmetricKey>(new AsymmetricKey(kind, key.release(), true));
    }
    const unsigned char* q = p;
    // d2i_PrivateKey moves q past what it consumed, so comparing it with p + n refuses trailing
    // bytes. The size test then ties the key to the requested kind: a 2048-bit key offered as
    // Rsa1024 gives 256 instead of 128 and is refused.
    Pkey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &q, static_cast<long>(n)));
    if (!key || q != p + n || static_cast<size_t>(EVP_PKEY_get_size(key.get())) != modulusBytes(kind))
        return nullptr;
    // Ownership moves to the object before the exponent is checked, so the early return below
    // releases the key through the destructor.
    auto out = std::unique_ptr<AsymmetricKey>(new AsymmetricKey(kind, key.release(), true));
    // The card's public-key form carries a 3-byte exponent only.
    uint8_t e[kRsaExponentBytes];
    // An exponent longer than three bytes fails in bnParam(); a shorter one such as 3 is padded to
    // 00 00 03 and fails the comparison.
    if (!bnParam(out->m_key, OSSL_PKEY_PARAM_RSA_E, e, sizeof e) ||
        std::memcmp(e, kRsaExponent, sizeof e) != 0)
        return nullptr;
    return out;
}

std::unique_ptr<AsymmetricKey> AsymmetricKey::fromPublicFile(KeyKind kind, const uint8_t* p, size_t n)
{
    if (kind == KeyKind::Sm2) {
        // The total length is tested first, because the two length fields at offsets 0 and 34 may
        // be read only when all 68 bytes are there.
        if (n != kSm2PublicFileBytes || lengthAt(p) != kSm2Coordinate ||
            lengthAt(p + kLengthField + kSm2Coordinate) != kSm2Coordinate)
            return nullptr;
        uint8_t xy[2 * kSm2Coordinate];
        std::memcpy(xy, p + kLengthField, kSm2Coordinate);
        std::memcpy(xy + kSm2Coordinate, p + 2 * kLengthField + kSm2Coordinate, kSm2Coordinate);
        Pkey key = sm2Key(xy, nullptr);
        if (!key)
            return nullptr;
        return std::unique_ptr<AsymmetricKey>(new AsymmetricKey(kind, key.release(), false));
    }
    const size_t k = modulusBytes(kind);
    // For 1024 bits the total is 2 + 128 + 2 + 3 = 135. The top bit of the modulus must be set,
    // otherwise the number would be shorter than its kind claims and blockBytes() would not match
    // the key.
    if (n != kLengthField + k + kLengthField + kRsaExponentBytes || lengthAt(p) != k ||
        lengthAt(p + kLengthField + k) != kRsaExponentBytes || (p[kLengthField] & 0x80) == 0)
        return nullptr;
    Bn modulus(BN_bin2bn(p + kLengthField, static_cast<int>(k), nullptr));
    Bn exponent(BN_bin2bn(p + n - kRsaExponentBytes, kRsaExponentBytes, nullptr));
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!modulus || !exponent || !bld ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1)
        return nullptr;
    Pkey key = fromData("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY);
    if (!key)
        return nullptr;
    return std::unique_ptr<AsymmetricKey>(new AsymmetricKey(kind, key.release(), false));
}

size_t AsymmetricKey::blockBytes() const
{
    return modulusBytes(m_kind);
}

// Produces the layout fromPublicFile() reads. Each number is padded to its full field width, so
// the offsets stay fixed even when a coordinate starts with zero bytes. If a number cannot be
// fetched, the result is empty rather than partial.
std::vector<uint8_t> AsymmetricKey::publicFile() const
{
    std::vector<uint8_t> out;
    if (m_kind == KeyKind::Sm2) {
        uint8_t x[kSm2Coordinate], y[kSm2Coordinate];
        if (!bnParam(m_key, OSSL_PKEY_PARAM_EC_PUB_X, x, sizeof x) ||
            !bnParam(m_key, OSSL_PKEY_PARAM_EC_PUB_Y, y, sizeof y))
            return {};
        putLength(out, kSm2Coordinate);
        out.insert(out.end(), x, x + sizeof x);
        putLength(out, kSm2Coordinate);
        out.insert(out.end(), y, y + sizeof y);
        return out;
    }
    const size_t k = blockBytes();
    std::vector<uint8_t> n(k);
    uint8_t e[kRsaExponentBytes];
    if (!bnParam(m_key, OSSL_PKEY_PARAM_RSA_N, n.data(), k) ||
        !bnParam(m_key, OSSL_PKEY_PARAM_RSA_E, e, sizeof e))
        return {};
    putLength(out, k);
    out.insert(out.end(), n.begin(), n.end());
    putLength(out, kRsaExponentBytes);
    out.insert(out.end(), e, e + sizeof e);
    return out;
}

SecretBytes AsymmetricKey::privateForm() const
{
    if (!m_private)
        return {};
    if (m_kind == KeyKind::Sm2) {
        SecretBytes out(kSm2PartsBytes);
        if (!bnParam(m_key, OSSL_PKEY_PARAM_EC_PUB_X, out.data(), kSm2Coordinate) ||
            !bnParam(m_key, OSSL_PKEY_PARAM_EC_PUB_Y, out.data() + kSm2Coordinate, kSm2Coordinate) ||
            !bnParam(m_key, OSSL_PKEY_PARAM_PRIV_KEY, out.data() + 2 * kSm2Coordinate, kSm2Coordinate))
            return {};
        return out;
    }
    // The first call only measures. The second writes and advances its pointer, so it is given p,
    // a separate variable, and must report the same length again.
    const int n = i2d_PrivateKey(m_key, nullptr);
    if (n <= 0)
        return {};
    SecretBytes out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    if (i2d_PrivateKey(m_key, &p) != n)
        return {};
    return out;
}

// Raw RSA with the private exponent, run as an unpadded decryption; any padding is the caller's
// concern. OpenSSL refuses a block whose value is not below the modulus. The output keeps its
// leading zeros and so has exactly k bytes.
bool AsymmetricKey::rsaPrivate(const uint8_t* in, size_t n, SecretBytes& out) const
{
    const size_t k = blockBytes();
    if (!isRsa() || !m_private || n != k)
        return false;
    PkeyCtx ctx = ctxFor(m_key);
    SecretBytes result(k);
    size_t len = k;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), result.data(), &len, in, n) != 1 || len != k) {
        // OpenSSL's error queue belongs to the thread; clearing it keeps this failure from being
        // read as the cause of a later one.
        ERR_clear_error();
        return false;
    }
    // Assigned only now, so a refused operation leaves out untouched.
    out = std::move(result);
    return true;
}

// The public counterpart of rsaPrivate(), run as an unpadded encryption. It also works on a key
// pair, so hasPrivate() is not asked for.
bool AsymmetricKey::rsaPublic(const uint8_t* in, size_t n, std::vector<uint8_t>& out) const
{
    const size_t k = blockBytes();
    if (!isRsa() || n != k)
        return false;
    PkeyCtx ctx = ctxFor(m_key);
    std::vector<uint8_t> result(k);
    size_t len = k;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), result.data(), &len, in, n) != 1 || len != k) {
        ERR_clear_error();
        return false;
    }
    out = std::move(result);
    return true;
}

bool AsymmetricKey::rsaEncryptPkcs1(const uint8_t* in, size_t n, std::vector<uint8_t>& out) const
{
    const size_t k = blockBytes();
    // Padding takes at least 11 bytes, which leaves 117 input bytes for a 128-byte modulus and 245
    // for a 256-byte one. Adding on the left avoids the unsigned wrap that k - 11 would give when
    // k is 0.
    if (!isRsa() || n + kRsaPkcs1Overhead > k)
        return false;
    PkeyCtx ctx = ctxFor(m_key);
    std::vector<uint8_t> result(k);
    size_t len = k;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), result.data(), &len, in, n) != 1 || len != k) {
        ERR_clear_error();
        return false;
    }
    out = std::move(result);
    return true;
}

bool AsymmetricKey::sm2Sign(const uint8_t* e, uint8_t* rs) const
{
    if (isRsa() || !m_private)
        return false;
    PkeyCtx ctx = ctxFor(m_key);
    size_t len = 0;
    // The signature operation signs its input as the value e itself: the
    // host has already hashed the identity digest and the message.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, e, kSm2Coordinate) != 1) {
        ERR_clear_error();
        return false;
    }
    // The first call returned an upper bound. DER signatures vary in length, so the second call
    // lowers len to the real size, and only that many bytes are decoded below.
    std::vector<uint8_t> der(len);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &len, e, kSm2Coordinate) != 1) {
        ERR_clear_error();
        return false;
    }
    const unsigned char* p = der.data();
    EcSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
    if (!sig)
        return false;
    // r and s are padded to 32 bytes each; without that, a value with a leading zero byte would
    // shift s within the fixed layout. On false, rs may already be partly written.
    return BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs, kSm2Coordinate) == kSm2Coordinate &&
           BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs + kSm2Coordinate, kSm2Coordinate) ==
               kSm2Coordinate;
}

bool AsymmetricKey::sm2Verify(const uint8_t* e, const uint8_t* rs) const
{
    if (isRsa())
        return false;
    EcSig sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(rs, kSm2Coordinate, nullptr);
    BIGNUM* s = BN_bin2bn(rs + kSm2Coordinate, kSm2Coordinate, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On this failure path they
    // are still ours and must be freed, and BN_free accepts null if one of them was never created.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(sig.get(), &der);
    if (len <= 0)
        return false;
    // i2d_ECDSA_SIG allocated the buffer because der was null, so it has to go back through
    // OPENSSL_free.
    std::unique_ptr<unsigned char, OpensslFree> keep(der);
    PkeyCtx ctx = ctxFor(m_key);
    const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                    EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(len), e, kSm2Coordinate) == 1;
    // A signature that does not match may also leave entries in the error queue, so it is cleared
    // whatever the result; a mismatch and an OpenSSL failure both answer false.
    ERR_clear_error();
    return ok;
}

bool AsymmetricKey::sm2Encrypt(const uint8_t* in, size_t n, std::vector<uint8_t>& out) const
{
    if (isRsa() || n == 0)
        return false;
    PkeyCtx ctx = ctxFor(m_key);
    size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, n) != 1) {
        ERR_clear_error();
        return false;
    }
    std::vector<uint8_t> der(len);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &len, in, n) != 1) {
        ERR_clear_error();
        return false;
    }
    // The size query gives an upper bound, since integers with leading zeros encode shorter. The
    // unused tail is cut before parsing.
    der.resize(len);
    // Sixteen bytes of plain text must give 112 bytes here. Unlike the RSA operations, a failure
    // at this point may already have changed out.
    return sm2CipherRaw(der, out) && out.size() == n + kSm2CipherOverhead;
}

bool AsymmetricKey::sm2Decrypt(const uint8_t* in, size_t n, SecretBytes& out) const
{
    // A cipher text of 96 bytes or fewer has no C2, matching sm2Encrypt(), which refuses empty
    // input. The test also guarantees the length sm2CipherDer() relies on.
    if (isRsa() || !m_private || n <= kSm2CipherOverhead)
        return false;
    const std::vector<uint8_t> der = sm2CipherDer(in, n);
    PkeyCtx ctx = ctxFor(m_key);
    size_t len = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der.data(), der.size()) != 1) {
        ERR_clear_error();
        return false;
    }
    SecretBytes result(len);
    if (EVP_PKEY_decrypt(ctx.get(), result.data(), &len, der.data(), der.size()) != 1) {
        ERR_clear_error();
        return false;
    }
    // The buffer was sized by an estimate, so it is cut to the length actually decrypted before it
    // is handed out.
    result.bytes().resize(len);
    out = std::move(result);
    return true;
}

} // namespace keysim
