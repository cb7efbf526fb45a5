/*
 * Converts RSA keys between fixed-layout byte forms and OpenSSL key objects. Incoming bytes become
 * big numbers, pass consistency checks, go into a parameter builder and come out of keyFromParams
 * as a key; a failed check or OpenSSL call gives null. Generation runs the other way, reading the
 * numbers out of a new key and writing them right-aligned into the records. Both public forms
 * share publicKeyFrom, so they obey the same rules for modulus and exponent.
 */
#include "platform/kqalg/RsaKeys.h"

#include "common/SecureBuffer.h"

#include <openssl/core_names.h>

#include <cstring>

namespace kq::alg {

namespace {

// The upper bound is what the 256-byte modulus field can hold; the card form has its own, wider
// limit.
constexpr unsigned kMinRecordBits = 512;
constexpr unsigned kMaxRecordBits = 2048;

/// The bytes of a right-aligned big-endian field from its first non-zero byte.
std::vector<unsigned char> stripLeadingZeros(const unsigned char* field, size_t len)
{
    // 00 00 01 00 01 becomes 01 00 01. An all-zero field gives an empty vector, which bnFrom turns
    // into the number zero.
    size_t i = 0;
    while (i < len && field[i] == 0)
        ++i;
    return std::vector<unsigned char>(field + i, field + len);
}

BnPtr bnFrom(const std::vector<unsigned char>& bytes)
{
    return BnPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

SecretBnPtr secretBnFrom(const unsigned char* bytes, size_t len)
{
    // Reads the whole field directly, since leading zeros do not change the number. Going through
    // stripLeadingZeros would leave another copy of the secret in an ordinary vector.
    return SecretBnPtr(BN_bin2bn(bytes, static_cast<int>(len), nullptr));
}

PkeyPtr keyFromParams(OSSL_PARAM_BLD* bld, int selection)
{
    // The builder keeps references to the pushed numbers, so the caller's big numbers must stay
    // alive until this call has built the parameter array.
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
        return nullptr;
    // OpenSSL allocates the key here and the returned pointer takes ownership. The selection must
    // match what was pushed: public parts only, or the whole pair.
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1)
        return nullptr;
    return PkeyPtr(key);
}

PkeyPtr publicKeyFrom(const BIGNUM* n, const BIGNUM* e)
{
    // An even modulus or exponent, or an exponent of 1, is no RSA key.
    if (BN_is_zero(n) || !BN_is_odd(n) || !BN_is_odd(e) || BN_is_one(e))
        return nullptr;
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) != 1
        || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e) != 1)
        return nullptr;
    return keyFromParams(bld.get(), EVP_PKEY_PUBLIC_KEY);
}

/// The modulus of a record field: its bit length must equal @p bits and it
/// must fit right-aligned in the field.
BnPtr recordModulus(unsigned bits, const unsigned char* field)
{
    if (bits < kMinRecordBits || bits > kMaxRecordBits)
        return nullptr;
    // The exact bit count also catches misplaced data: a 1024-bit modulus put at the start of the
    // 256-byte field would read as a 2048-bit number and be refused.
    BnPtr n = bnFrom(stripLeadingZeros(field, kKqaMaxRsaModulusBytes));
    if (!n || BN_num_bits(n.get()) != static_cast<int>(bits))
        return nullptr;
    return n;
}

bool putBn(const BIGNUM* bn, unsigned char* field, size_t len)
{
    // BN_bn2binpad fills the front with zeros and returns -1 when the number is wider than the
    // field, so an oversized number is refused rather than cut.
    return bn && BN_bn2binpad(bn, field, static_cast<int>(len)) == static_cast<int>(len);
}

} // namespace

PkeyPtr rsaKeyFromCardForm(const unsigned char* blob, size_t len)
{
    // Accepts 71 to 519 bytes. This must come before the reads below, which index from the end of
    // the blob.
    if (len < kRsaMinModulusBytes + kKqaCardKeyOverhead
        || len > kRsaMaxCardModulusBytes + kKqaCardKeyOverhead)
        return nullptr;
    // 2 header bytes, modulus, tag, exponent length e, then the exponent in
    // the last e bytes; the modulus always ends 5 bytes before the end.
    const size_t modulusLen = len - kKqaCardKeyOverhead;
    // In a 135-byte blob the modulus is bytes 2 to 129, the tag byte 130, the exponent length byte
    // 131, and a 3-byte exponent takes bytes 132 to 134.
    const size_t exponentLen = blob[len - 4];
    if (exponentLen < 1 || exponentLen > 3)
        return nullptr;
    BnPtr n(BN_bin2bn(blob + 2, static_cast<int>(modulusLen), nullptr));
    BnPtr e(BN_bin2bn(blob + len - exponentLen, static_cast<int>(exponentLen), nullptr));
    // Requires a non-zero first modulus byte, so the key's real length agrees with the length
    // derived from the blob.
    if (!n || !e || BN_num_bytes(n.get()) != static_cast<int>(modulusLen))
        return nullptr;
    return publicKeyFrom(n.get(), e.get());
}

PkeyPtr rsaKeyFromRecord(const R_RSA_PUBLIC_KEY& record)
{
    BnPtr n = recordModulus(record.bits, record.modulus);
    BnPtr e = bnFrom(stripLeadingZeros(record.exponent, sizeof record.exponent));
    if (!n || !e)
        return nullptr;
    return publicKeyFrom(n.get(), e.get());
}

PkeyPtr rsaKeyFromRecord(const R_RSA_PRIVATE_KEY& record)
{
    BnPtr n = recordModulus(record.bits, record.modulus);
    BnPtr e = bnFrom(stripLeadingZeros(record.publicExponent, sizeof record.publicExponent));
    // Unlike n and e, the private numbers are held in SecretBnPtr. BN_bin2bn returns null only on
    // failure, so a zero field has to be tested for separately below.
    SecretBnPtr d = secretBnFrom(record.exponent, sizeof record.exponent);
    SecretBnPtr p = secretBnFrom(record.prime[0], kKqaMaxRsaPrimeBytes);
    SecretBnPtr q = secretBnFrom(record.prime[1], kKqaMaxRsaPrimeBytes);
    SecretBnPtr dp = secretBnFrom(record.primeExponent[0], kKqaMaxRsaPrimeBytes);
    SecretBnPtr dq = secretBnFrom(record.primeExponent[1], kKqaMaxRsaPrimeBytes);
    SecretBnPtr qinv = secretBnFrom(record.coefficient, kKqaMaxRsaPrimeBytes);
    if (!n || !e || !d || !p || !q || !dp || !dq || !qinv || BN_is_zero(d.get())
        || BN_is_zero(p.get()) || BN_is_zero(q.get()))
        return nullptr;

    // The primes must make the modulus, or the CRT operation would answer garbage.
    BnCtxPtr bnCtx(BN_CTX_new());
    SecretBnPtr product(BN_new());
    if (!bnCtx || !product || BN_mul(product.get(), p.get(), q.get(), bnCtx.get()) != 1
        || BN_cmp(product.get(), n.get()) != 0)
        return nullptr;

    // The CRT parts are passed on as the record gives them; of the private numbers, only p and q
    // are checked against the modulus here.
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1
        || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1
        || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1
        || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1
        || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1
        || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) != 1
        || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) != 1
        || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()) != 1)
        return nullptr;
    return keyFromParams(bld.get(), EVP_PKEY_KEYPAIR);
}

bool rsaGenerate(unsigned bits, R_RSA_PUBLIC_KEY& pub, R_RSA_PRIVATE_KEY& pri)
{
    // The length is a variadic argument that OpenSSL reads as size_t, so the cast is required: a
    // plain unsigned could be read with the wrong width.
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    if (!key)
        return false;
    // raw, names and parts share one order: n, e, d, p, q, dp, dq, qinv. The numeric indexes used
    // below depend on it.
    BIGNUM* raw[8] = {};
    const char* names[8] = {
        OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
        OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
        OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
    };
    bool ok = true;
    for (int i = 0; i < 8; ++i)
        ok = ok && EVP_PKEY_get_bn_param(key.get(), names[i], &raw[i]) == 1;
    // Ownership is taken before ok is tested, so numbers fetched ahead of a failure are still
    // released. Entries that were not fetched stay null.
    SecretBnPtr parts[8];
    for (int i = 0; i < 8; ++i)
        parts[i].reset(raw[i]);
    if (!ok)
        return false;

    // Reached only once the numbers have been read, so an earlier failure leaves both records
    // untouched.
    std::memset(&pub, 0, sizeof pub);
    std::memset(&pri, 0, sizeof pri);
    pub.bits = pri.bits = static_cast<unsigned short>(BN_num_bits(parts[0].get()));
    // A 2048-bit key fills the 256-byte modulus fields exactly, and a 1024-bit one sits in their
    // last 128 bytes. A 4096-bit modulus does not fit, so the call fails.
    ok = putBn(parts[0].get(), pub.modulus, sizeof pub.modulus)
         && putBn(parts[1].get(), pub.exponent, sizeof pub.exponent)
         && putBn(parts[0].get(), pri.modulus, sizeof pri.modulus)
         && putBn(parts[1].get(), pri.publicExponent, sizeof pri.publicExponent)
         && putBn(parts[2].get(), pri.exponent, sizeof pri.exponent)
         && putBn(parts[3].get(), pri.prime[0], kKqaMaxRsaPrimeBytes)
         && putBn(parts[4].get(), pri.prime[1], kKqaMaxRsaPrimeBytes)
         && putBn(parts[5].get(), pri.primeExponent[0], kKqaMaxRsaPrimeBytes)
         && putBn(parts[6].get(), pri.primeExponent[1], kKqaMaxRsaPrimeBytes)
         && putBn(parts[7].get(), pri.coefficient, kKqaMaxRsaPrimeBytes);
    if (!ok) {
        // The private record may be partly filled by now, so it is wiped before failure is
        // reported.
        OPENSSL_cleanse(&pri, sizeof pri);
        return false;
    }
    return true;
}

size_t rsaModulusBytes(const EVP_PKEY* key)
{
    // For RSA, OpenSSL's maximum output size is the modulus length rounded up to whole bytes: 256
    // for 2048 bits.
    return static_cast<size_t>(EVP_PKEY_get_size(key));
}

} // namespace kq::alg
