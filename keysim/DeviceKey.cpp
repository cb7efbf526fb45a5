/*
 * Creates the SM2 and RSA device pairs with self-signed certificates and converts them to and from
 * lines of the card image. ensure() fills in only what is absent: it generates a key, then signs a
 * certificate through a temporary OpenSSL key that holds the private half. serialise() and
 * parseEntry() mirror each other, so a change of the line format has to be made in both.
 * parseEntry() refuses a kind that already has a key, so image lines must be read before ensure()
 * runs. The state of part reads and block signatures stays out of the image.
 */
#include "keysim/DeviceKey.h"

#include "keysim/TextCodec.h"
#include "common/OsslPtr.h"
#include "platform/kqalg/Sm2.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

namespace keysim {

namespace {

using kq::alg::BnPtr;
using kq::alg::MdCtxPtr;
using kq::alg::ParamBldPtr;
using kq::alg::ParamsPtr;
using kq::alg::PkeyCtxPtr;
using kq::alg::PkeyPtr;
using kq::alg::X509Ptr;
using NamePtr = kq::alg::OsslPtr<X509_NAME, X509_NAME_free>;

// Both names are written by serialise() and matched by parseEntry(), so changing one makes
// existing images unreadable.
const char kSm2Name[] = "sm2";
const char kRsaName[] = "rsa1024";
// 2020-01-01 00:00:00 and 2049-12-31 23:59:59 UTC (UTCTime ends with 2049).
constexpr time_t kNotBefore = 1577836800;
constexpr time_t kNotAfter = 2524607999;
constexpr size_t kMaxPrivateForm = 4096;

/// An OpenSSL key with the private half, for signing the certificate.
PkeyPtr signingKey(const AsymmetricKey& key)
{
    // The private form differs by kind: DER for RSA, and for SM2 the plain parts X, Y and d, each
    // kSm2Coordinate bytes long.
    const SecretBytes priv = key.privateForm();
    if (key.isRsa()) {
        // d2i_PrivateKey() advances the pointer it is given, so it gets a copy.
        const unsigned char* p = priv.data();
        return PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(priv.size())));
    }
    if (priv.size() != AsymmetricKey::kSm2PartsBytes)
        return nullptr;
    unsigned char point[1 + 2 * AsymmetricKey::kSm2Coordinate];
    // 04 marks an uncompressed point, the form in which OpenSSL takes X and Y one after the other.
    point[0] = 0x04;
    std::memcpy(point + 1, priv.data(), sizeof point - 1);
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    kq::alg::SecretBnPtr d(BN_bin2bn(priv.data() + 2 * AsymmetricKey::kSm2Coordinate,
                                     AsymmetricKey::kSm2Coordinate, nullptr));
    if (!bld || !d ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1)
        return nullptr;
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* out = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return nullptr;
    // EVP_PKEY_fromdata() hands over a new key, which the returned pointer now owns.
    return PkeyPtr(out);
}

/// A self-signed certificate of @p key; empty when OpenSSL fails.
std::vector<uint8_t> certificateOf(const AsymmetricKey& key, const std::string& serial)
{
    PkeyPtr pkey = signingKey(key);
    X509Ptr cert(X509_new());
    NamePtr name(X509_NAME_new());
    if (!pkey || !cert || !name)
        return {};
    const std::string cn = "keysim device " + serial;
    unsigned char serialNumber[8];
    // The serial's SM3 gives every key its own certificate serial number.
    unsigned char digest[32];
    unsigned int digestLen = 0;
    if (EVP_Digest(serial.data(), serial.size(), digest, &digestLen, EVP_sm3(), nullptr) != 1)
        return {};
    std::memcpy(serialNumber, digest, sizeof serialNumber);
    // Clearing the top bit keeps the number positive, and the bit set next keeps the first byte
    // from being zero, so the number always takes eight bytes. A digest byte of 9A becomes 1A,
    // then 5A for RSA or 3A for SM2.
    serialNumber[0] &= 0x7F;
    serialNumber[0] |= key.isRsa() ? 0x40 : 0x20;
    BnPtr sn(BN_bin2bn(serialNumber, sizeof serialNumber, nullptr));
    // Version 2 is how X.509 encodes v3. Subject and issuer get the same name because the
    // certificate is self-signed.
    if (!sn || X509_set_version(cert.get(), 2) != 1 ||
        BN_to_ASN1_INTEGER(sn.get(), X509_get_serialNumber(cert.get())) == nullptr ||
        X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("keysim"), -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) != 1 ||
        X509_set_subject_name(cert.get(), name.get()) != 1 ||
        X509_set_issuer_name(cert.get(), name.get()) != 1 ||
        X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, const_cast<time_t*>(&kNotBefore)) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, 0, const_cast<time_t*>(&kNotAfter)) == nullptr ||
        X509_set_pubkey(cert.get(), pkey.get()) != 1)
        return {};

    MdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* signCtx = nullptr; // owned by md
    if (!md ||
        EVP_DigestSignInit_ex(md.get(), &signCtx, key.isRsa() ? "SHA256" : "SM3", nullptr, nullptr, pkey.get(),
                              nullptr) != 1)
        return {};
    // SM2 signs over Z with the default identity, which verifiers assume.
    if (!key.isRsa() &&
        EVP_PKEY_CTX_set1_id(signCtx, kq::alg::kSm2DefaultId, sizeof kq::alg::kSm2DefaultId - 1) != 1)
        return {};
    // X509_sign_ctx() returns the signature length, not 1, on success.
    if (X509_sign_ctx(cert.get(), md.get()) <= 0)
        return {};
    // The first i2d_X509() call only measures; the second writes and moves p. A certificate above
    // kMaxCertificate is refused here because parseEntry() would not read it back from the image.
    const int len = i2d_X509(cert.get(), nullptr);
    if (len <= 0 || static_cast<size_t>(len) > DeviceKey::kMaxCertificate)
        return {};
    std::vector<uint8_t> der(static_cast<size_t>(len));
    unsigned char* p = der.data();
    if (i2d_X509(cert.get(), &p) != len)
        return {};
    return der;
}

bool ensurePair(DeviceKey::Pair& pair, KeyKind kind, const std::string& serial, bool& made)
{
    if (!pair.key) {
        pair.key = AsymmetricKey::generate(kind);
        if (!pair.key)
            return false;
        // A certificate left from before would name another public key, so it goes and the next
        // step makes a new one. If that step fails the key stays, and the next call makes only the
        // certificate.
        pair.certificate.clear();
        made = true;
    }
    if (pair.certificate.empty()) {
        pair.certificate = certificateOf(*pair.key, serial);
        if (pair.certificate.empty())
            return false;
        made = true;
    }
    return true;
}

void writeLine(const char* kind, const DeviceKey::Pair& pair, std::string& out)
{
    if (!pair.key)
        return;
    const SecretBytes priv = pair.key->privateForm();
    out += std::string(DeviceKey::kSettingsKey) + " = " + kind + ' ' + text::toHex(priv.data(), priv.size());
    // Without a certificate the line ends after the key, a form parseEntry() accepts and ensure()
    // completes later.
    if (!pair.certificate.empty())
        out += ' ' + text::toHex(pair.certificate);
    out += '\n';
}

} // namespace

bool DeviceKey::ensure(const std::string& serial, bool& made)
{
    // ensurePair() only ever sets made, so it must start as false. When the SM2 pair fails, the
    // RSA pair is not tried.
    made = false;
    return ensurePair(m_sm2, KeyKind::Sm2, serial, made) && ensurePair(m_rsa, KeyKind::Rsa1024, serial, made);
}

void DeviceKey::dropVolatile()
{
    // Assigning fresh objects ends both sequences, so a part read starts again at offset 0 and a
    // block signature needs a new first block.
    m_partRead = PartRead();
    m_blockSign = BlockSign();
}

std::string DeviceKey::serialise() const
{
    std::string out;
    writeLine(kSm2Name, m_sm2, out);
    writeLine(kRsaName, m_rsa, out);
    return out;
}

std::string DeviceKey::parseEntry(std::string_view value)
{
    const std::vector<std::string_view> w = text::words(value);
    if (w.size() != 2 && w.size() != 3)
        return "device_key needs KIND KEY [CERT]";
    KeyKind kind;
    if (w[0] == kSm2Name)
        kind = KeyKind::Sm2;
    else if (w[0] == kRsaName)
        kind = KeyKind::Rsa1024;
    else
        return "device_key kind must be sm2 or rsa1024";
    Pair& pair = kind == KeyKind::Sm2 ? m_sm2 : m_rsa;
    if (pair.key)
        return "device_key " + std::string(w[0]) + " given twice";

    std::vector<uint8_t> priv;
    if (!text::fromHex(w[1], kMaxPrivateForm, priv))
        return "device_key key must be hex";
    pair.key = AsymmetricKey::fromPrivate(kind, priv.data(), priv.size());
    // The wipe comes before the validity test, so the raw key bytes are cleared for a rejected key
    // too.
    OPENSSL_cleanse(priv.data(), priv.size());
    if (!pair.key)
        return "device_key key is not a valid " + std::string(w[0]) + " private key";
    if (w.size() == 3) {
        std::vector<uint8_t> cert;
        const unsigned char* p = nullptr;
        if (!text::fromHex(w[2], kMaxCertificate, cert) || cert.empty())
            return "device_key certificate must be hex of 1.." + std::to_string(kMaxCertificate) + " bytes";
        p = cert.data();
        X509Ptr parsed(d2i_X509(nullptr, &p, static_cast<long>(cert.size())));
        // d2i_X509() leaves p behind the last byte it used; anything left over means trailing
        // data, and the entry is refused.
        if (!parsed || p != cert.data() + cert.size())
            return "device_key certificate is not DER X.509";
        pair.certificate = std::move(cert);
    }
    return {};
}

} // namespace keysim
