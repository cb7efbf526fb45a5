/*
 * Extracts serial number, validity, names and public key from a certificate into a plain
 * KQA_CERT_INFO record. decodeCertificate zeroes the record, lets parse choose between PEM and
 * DER, then fills the fields in turn; readRsa or readEc adds the key according to its type. The
 * OpenSSL objects made on the way are held by owning pointers, so the early returns free them.
 */
#include "platform/kqalg/CertDecode.h"

#include "common/OsslPtr.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <string>

namespace kq::alg {

namespace {

X509Ptr parse(const unsigned char* cert, size_t len)
{
    static const char kPem[] = "-----BEGIN";
    // The length test comes first so that memcmp never reads past a short input; anything without
    // this prefix is tried as DER.
    if (len >= sizeof kPem - 1 && std::memcmp(cert, kPem, sizeof kPem - 1) == 0) {
        BioPtr bio(BIO_new_mem_buf(cert, static_cast<int>(len)));
        return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    }
    // d2i_X509 advances the pointer it is given, so a copy is passed and its end position shows
    // how much was consumed.
    const unsigned char* p = cert;
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(len)));
    // Trailing bytes after the certificate are refused.
    if (x && p != cert + len)
        return nullptr;
    return x;
}

bool formatTime(const ASN1_TIME* t, char (&out)[16])
{
    struct tm tm = {};
    // A null time must be caught here, since ASN1_TIME_to_tm would fill in the current time for
    // it.
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1)
        return false;
    return std::strftime(out, sizeof out, "%Y%m%d%H%M%S", &tm) == 14;
}

void formatName(const X509_NAME* name, char (&out)[256])
{
    out[0] = '\0';
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0)
        return;
    const int n = BIO_read(bio.get(), out, sizeof out - 1);
    // BIO_read returns zero or less when nothing was written, so the index is clamped; a name
    // longer than 255 bytes is cut.
    out[n > 0 ? n : 0] = '\0';
}

bool putBn(const BIGNUM* bn, unsigned char* out, size_t room, unsigned long& len)
{
    const int n = BN_num_bytes(bn);
    // Zero has no bytes in BIGNUM form and is refused here, which is why decodeCertificate handles
    // a zero serial itself.
    if (n <= 0 || static_cast<size_t>(n) > room)
        return false;
    BN_bn2bin(bn, out);
    len = static_cast<unsigned long>(n);
    return true;
}

bool readRsa(EVP_PKEY* key, KQA_CERT_INFO& info)
{
    BIGNUM* rawN = nullptr;
    BIGNUM* rawE = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &rawN);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &rawE);
    // The getters allocate the numbers, and the owning pointers free them on every path; a failed
    // getter leaves null, which the check below refuses.
    BnPtr n(rawN), e(rawE);
    if (!n || !e || BN_num_bits(e.get()) > 32)
        return false;
    info.keyBits = static_cast<unsigned long>(BN_num_bits(n.get()));
    info.publicExponent = BN_get_word(e.get());
    // Only exact sizes get an id; a 2047-bit modulus is still reported, with asymAlg 0.
    switch (info.keyBits) {
    case 1024: info.asymAlg = 2; break;
    case 2048: info.asymAlg = 3; break;
    case 4096: info.asymAlg = 4; break;
    default: info.asymAlg = 0; break;
    }
    return putBn(n.get(), info.publicKey, sizeof info.publicKey, info.publicKeyLen);
}

bool readEc(EVP_PKEY* key, KQA_CERT_INFO& info)
{
    char group[64] = {};
    BIGNUM* rawX = nullptr;
    BIGNUM* rawY = nullptr;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       nullptr)
        != 1)
        return false;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &rawX);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &rawY);
    BnPtr x(rawX), y(rawY);
    if (!x || !y)
        return false;

    const std::string name = group;
    size_t coord = 0;
    if (name == SN_sm2) {
        info.asymAlg = 10;
        coord = 32;
    } else if (name == SN_X9_62_prime256v1) {
        info.asymAlg = 6;
        coord = 32;
    } else if (name == SN_secp384r1) {
        info.asymAlg = 7;
        coord = 48;
    } else if (name == SN_secp521r1) {
        info.asymAlg = 8;
        coord = 66;
    } else {
        info.asymAlg = 0;
        coord = static_cast<size_t>((EVP_PKEY_get_bits(key) + 7) / 8);
    }
    info.keyBits = static_cast<unsigned long>(EVP_PKEY_get_bits(key));
    if (1 + 2 * coord > sizeof info.publicKey)
        return false;
    info.publicKey[0] = 0x04;
    // Coordinates are padded on the left to a fixed width, so Y starts at a known place: a P-521
    // key takes 1 + 2 * 66 = 133 bytes.
    if (BN_bn2binpad(x.get(), info.publicKey + 1, static_cast<int>(coord)) < 0
        || BN_bn2binpad(y.get(), info.publicKey + 1 + coord, static_cast<int>(coord)) < 0)
        return false;
    info.publicKeyLen = static_cast<unsigned long>(1 + 2 * coord);
    return true;
}

} // namespace

bool decodeCertificate(const unsigned char* cert, size_t len, KQA_CERT_INFO& info)
{
    std::memset(&info, 0, sizeof info);
    // parse casts the length to int, hence the upper bound.
    if (len == 0 || len > INT_MAX)
        return false;
    X509Ptr x = parse(cert, len);
    if (!x)
        return false;

    BnPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr));
    if (!serial)
        return false;
    if (BN_is_zero(serial.get())) {
        info.serialNumberLen = 1; // a zero serial is one zero byte
    } else if (!putBn(serial.get(), info.serialNumber, sizeof info.serialNumber,
                      info.serialNumberLen)) {
        return false;
    }
    if (!formatTime(X509_get0_notBefore(x.get()), info.notBefore)
        || !formatTime(X509_get0_notAfter(x.get()), info.notAfter))
        return false;
    formatName(X509_get_subject_name(x.get()), info.subject);
    formatName(X509_get_issuer_name(x.get()), info.issuer);

    // Borrowed from the certificate, so it must not be freed and is usable only while x lives.
    EVP_PKEY* key = X509_get0_pubkey(x.get());
    if (key == nullptr)
        return false;
    bool ok = false;
    if (EVP_PKEY_is_a(key, "RSA"))
        ok = readRsa(key, info);
    else if (EVP_PKEY_is_a(key, "EC") || EVP_PKEY_is_a(key, "SM2"))
        ok = readEc(key, info);
    else
        ok = true; // another key type: asymAlg 0, no key bytes
    if (!ok)
        std::memset(&info, 0, sizeof info);
    return ok;
}

} // namespace kq::alg
