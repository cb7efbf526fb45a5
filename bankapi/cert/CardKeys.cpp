/*
 * Converts raw card public keys into DER, a curve point or an OpenSSL key object. Both RSA
 * functions go through rsaKeyFromBlob, which checks the layout and builds the key, so they accept
 * the same blobs; the SM2 function checks the length and puts one octet in front. The two
 * functions that write octets can be called with a null buffer first to learn the size.
 */
#include "bankapi/cert/CardKeys.h"

#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

namespace {

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

/// The card RSA blob as a public key; null for a refused blob.
PkeyPtr rsaKeyFromBlob(const unsigned char* blob, int len)
{
    if (blob == nullptr || len < bankcert::kCardRsaBlobMin)
        return nullptr;
    // For a 263-octet blob this gives 256 octets of modulus at offset 2; the exponent's length is
    // then at offset 259, and 65537 fills offsets 260 to 262.
    const int modulusLen = len - 7;
    const int exponentLen = blob[len - 4];
    // An exponent length of at most 3 keeps the exponent behind its own length octet at len - 4.
    if (modulusLen > bankcert::kCardRsaModulusMax || exponentLen < 1 || exponentLen > 3)
        return nullptr;
    std::unique_ptr<BIGNUM, BnFree> n(BN_bin2bn(blob + 2, modulusLen, nullptr));
    std::unique_ptr<BIGNUM, BnFree> e(BN_bin2bn(blob + len - exponentLen, exponentLen, nullptr));
    if (!n || !e || BN_is_zero(n.get()) || BN_is_zero(e.get()))
        return nullptr;

    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> build(OSSL_PARAM_BLD_new());
    // The builder refers to n and e without copying them, so both must live until
    // OSSL_PARAM_BLD_to_param has run.
    if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
        return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return PkeyPtr(key);
}

} // namespace

int _CardPubKey2DERPubKey(const unsigned char* blob, int len, unsigned char* out, int room,
                          int* outLen)
{
    ERR_clear_error();
    if (outLen == nullptr)
        return 1;
    PkeyPtr key = rsaKeyFromBlob(blob, len);
    if (!key)
        return 1;
    // For an RSA key, i2d_PublicKey writes the PKCS#1 RSAPublicKey.
    const int size = i2d_PublicKey(key.get(), nullptr);
    if (size <= 0)
        return 1;
    if (out != nullptr) {
        if (room < size)
            return 1;
        // i2d_PublicKey moves the pointer it is given past the output, so it gets a copy.
        unsigned char* p = out;
        if (i2d_PublicKey(key.get(), &p) != size)
            return 1;
    }
    *outLen = size;
    return 0;
}

int _CardPubKey2DERPubKey_SM2(const unsigned char* xy, int len, unsigned char* out, int room,
                              int* outLen)
{
    if (xy == nullptr || outLen == nullptr || len != bankcert::kCardSm2KeyLen)
        return 1;
    if (out != nullptr) {
        // A room of 64 is refused, as the point needs 65.
        if (room < len + 1)
            return 1;
        out[0] = 0x04;
        std::memcpy(out + 1, xy, static_cast<size_t>(len));
    }
    *outLen = len + 1;
    return 0;
}

int _CardPubKey2RSA(const unsigned char* blob, int len, EVP_PKEY** key)
{
    ERR_clear_error();
    if (key == nullptr)
        return 1;
    *key = nullptr;
    PkeyPtr made = rsaKeyFromBlob(blob, len);
    if (!made)
        return 1;
    *key = made.release();
    return 0;
}
