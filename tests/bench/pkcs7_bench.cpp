// The PKCS#7 builders against OpenSSL's own signers. Our side does what the
// signing path does around the key: digest the data, have the key sign the
// digest (OpenSSL stands in for the card) and wrap the signature with the
// builder. OpenSSL's side is PKCS7_sign or CMS_sign without attributes, in
// binary mode, DER-encoded. One RSA-2048 key and one SM2 key with their
// certificates, data of 100 B, 64 KiB and 1 MiB, attached and detached.
//
//   pkcs7_bench [--runs N]
//
// Each figure is the median of N timed runs of one whole signature. Prints a
// table with OpenSSL's time divided by ours. Exit status 0 when every
// signer worked and our RSA message is byte for byte PKCS7_sign's.
#include "bankapi/der/Pkcs7Builder.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

template <typename T, void (*Free)(T*)> struct Deleter
{
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Pkcs7 = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using KeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

const char kSm2Id[] = "1234567812345678";

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "pkcs7_bench: %s\n", what);
    std::exit(1);
}

// A certificate for the key, signed by the RSA key (the builders and the
// signers only copy it and check that it matches the key).
Cert makeCertificate(EVP_PKEY* key, EVP_PKEY* issuerKey, const char* cn)
{
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x1234567);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("CN"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key);
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0)
        die("cannot sign a certificate");
    return cert;
}

Bytes der(X509* cert)
{
    unsigned char* out = nullptr;
    const int len = i2d_X509(cert, &out);
    Bytes bytes(out, out + std::max(len, 0));
    OPENSSL_free(out);
    return bytes;
}

Bytes bioBytes(BIO* bio)
{
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return Bytes(data, data + std::max(len, 0L));
}

// --- Our side ------------------------------------------------------------------

Bytes oursRsa(EVP_PKEY* key, const Bytes& cert, const Bytes& data, int mode)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &digestLen, EVP_sha256(), nullptr) != 1)
        die("digest");
    KeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    Bytes sig(EVP_PKEY_get_size(key));
    size_t sigLen = sig.size();
    if (EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(ctx.get(), sig.data(), &sigLen, digest, digestLen) != 1)
        die("RSA signature");
    unsigned long size = 0;
    if (CreatePKCS7Signature(data.data(), data.size(), mode, cert.data(), cert.size(), nullptr,
                             static_cast<long>(sigLen), nullptr, &size, pkcs7::kSha256) != 1)
        die("size query");
    Bytes out(size);
    if (CreatePKCS7Signature(data.data(), data.size(), mode, cert.data(), cert.size(), sig.data(),
                             static_cast<long>(sigLen), out.data(), &size, pkcs7::kSha256) != 1)
        die("RSA builder");
    return out;
}

// One INTEGER of a DER SM2 signature into 32 octets.
const unsigned char* fixed32(const unsigned char* at, unsigned char out[32])
{
    const unsigned len = at[1];
    const unsigned char* value = at + 2;
    unsigned n = len;
    while (n > 32) {
        ++value;
        --n;
    }
    std::memset(out, 0, 32);
    std::memcpy(out + 32 - n, value, n);
    return at + 2 + len;
}

Bytes oursSm2(EVP_PKEY* key, const Bytes& cert, const Bytes& data, int mode)
{
    // SM3 over Z and the data, then the signature: what the card does.
    MdCtx md(EVP_MD_CTX_new());
    KeyCtx pctx(EVP_PKEY_CTX_new(key, nullptr));
    EVP_PKEY_CTX_set1_id(pctx.get(), kSm2Id, sizeof kSm2Id - 1);
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    unsigned char sig[80];
    size_t sigLen = sizeof sig;
    if (EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key) != 1 ||
        EVP_DigestSign(md.get(), sig, &sigLen, data.data(), data.size()) != 1)
        die("SM2 signature");
    unsigned char rs[64];
    const unsigned char* at = sig + (sig[1] == 0x81 ? 3 : 2);
    at = fixed32(at, rs);
    fixed32(at, rs + 32);
    unsigned long size = 0;
    if (CreatePKCS7SignatureforSM2(data.data(), data.size(), mode, cert.data(), cert.size(),
                                   nullptr, 64, nullptr, &size) != 1)
        die("size query");
    Bytes out(size);
    if (CreatePKCS7SignatureforSM2(data.data(), data.size(), mode, cert.data(), cert.size(), rs, 64,
                                   out.data(), &size) != 1)
        die("SM2 builder");
    out.resize(size);
    return out;
}

// --- OpenSSL's side ---------------------------------------------------------------

Bytes opensslPkcs7(EVP_PKEY* key, X509* cert, const Bytes& data, int mode)
{
    Bio in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    const int flags = PKCS7_NOATTR | PKCS7_BINARY | (mode == pkcs7::kDetached ? PKCS7_DETACHED : 0);
    Pkcs7 p7(PKCS7_sign(cert, key, nullptr, in.get(), flags));
    if (!p7) {
        ERR_clear_error();
        return {};
    }
    unsigned char* out = nullptr;
    const int len = i2d_PKCS7(p7.get(), &out);
    Bytes bytes(out, out + std::max(len, 0));
    OPENSSL_free(out);
    return bytes;
}

Bytes opensslCms(EVP_PKEY* key, X509* cert, const Bytes& data, int mode)
{
    Bio in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    const unsigned flags = CMS_NOATTR | CMS_BINARY | (mode == pkcs7::kDetached ? CMS_DETACHED : 0);
    Cms cms(CMS_sign(cert, key, nullptr, in.get(), flags));
    if (!cms) {
        ERR_clear_error();
        return {};
    }
    Bio out(BIO_new(BIO_s_mem()));
    if (i2d_CMS_bio(out.get(), cms.get()) != 1) {
        ERR_clear_error();
        return {};
    }
    return bioBytes(out.get());
}

// --- Timing ----------------------------------------------------------------------

// Median time of one call in microseconds; an empty result of any run
// makes it negative (the signer is not available).
double medianMicros(int runs, const std::function<Bytes()>& sign)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        const Bytes out = sign();
        const auto end = Clock::now();
        if (out.empty())
            return -1;
        times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

std::string figure(double micros)
{
    char text[32];
    if (micros < 0)
        std::snprintf(text, sizeof text, "n/a");
    else
        std::snprintf(text, sizeof text, "%.1f", micros);
    return text;
}

std::string ratio(double theirs, double ours)
{
    char text[32];
    if (theirs < 0 || ours <= 0)
        std::snprintf(text, sizeof text, "n/a");
    else
        std::snprintf(text, sizeof text, "%.2f", theirs / ours);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 21;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));

    Key rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    Key sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    if (!rsa || !sm2)
        die("cannot make the keys");
    const Cert rsaCert = makeCertificate(rsa.get(), rsa.get(), "bench RSA-2048");
    const Cert sm2Cert = makeCertificate(sm2.get(), rsa.get(), "bench SM2");
    const Bytes rsaDer = der(rsaCert.get());
    const Bytes sm2Der = der(sm2Cert.get());

    struct Mode
    {
        const char* name;
        int mode;
    };
    const Mode modes[] = {{"attached", pkcs7::kAttached}, {"detached", pkcs7::kDetached}};
    const size_t sizes[] = {100, 64 * 1024, 1024 * 1024};

    int status = 0;
    std::printf("median of %d runs, microseconds; ratio = OpenSSL / ours\n", runs);
    std::printf("%-8s %-9s %8s | %10s %11s %9s %7s %9s\n", "key", "mode", "data", "ours",
                "PKCS7_sign", "CMS_sign", "P7/ours", "CMS/ours");
    for (size_t size : sizes) {
        Bytes data(size);
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<unsigned char>(i * 31 + 7);
        for (const Mode& m : modes) {
            // PKCS#1 v1.5 is deterministic: our message must be PKCS7_sign's.
            if (oursRsa(rsa.get(), rsaDer, data, m.mode) !=
                opensslPkcs7(rsa.get(), rsaCert.get(), data, m.mode)) {
                std::fprintf(stderr,
                             "pkcs7_bench: RSA message differs from PKCS7_sign's (%s, %zu)\n",
                             m.name, size);
                status = 1;
            }
            const double ours =
                medianMicros(runs, [&] { return oursRsa(rsa.get(), rsaDer, data, m.mode); });
            const double p7 = medianMicros(
                runs, [&] { return opensslPkcs7(rsa.get(), rsaCert.get(), data, m.mode); });
            const double cms = medianMicros(
                runs, [&] { return opensslCms(rsa.get(), rsaCert.get(), data, m.mode); });
            std::printf("%-8s %-9s %8zu | %10s %11s %9s %7s %9s\n", "RSA-2048", m.name, size,
                        figure(ours).c_str(), figure(p7).c_str(), figure(cms).c_str(),
                        ratio(p7, ours).c_str(), ratio(cms, ours).c_str());
            if (p7 < 0 || cms < 0)
                status = 1;

            // OpenSSL 3.0's PKCS7_sign refuses an SM2 key and CMS_sign leaves
            // the signature algorithm empty (the encoding fails): n/a.
            const double oursSm =
                medianMicros(runs, [&] { return oursSm2(sm2.get(), sm2Der, data, m.mode); });
            const double p7Sm = medianMicros(
                runs, [&] { return opensslPkcs7(sm2.get(), sm2Cert.get(), data, m.mode); });
            const double cmsSm = medianMicros(
                runs, [&] { return opensslCms(sm2.get(), sm2Cert.get(), data, m.mode); });
            std::printf("%-8s %-9s %8zu | %10s %11s %9s %7s %9s\n", "SM2", m.name, size,
                        figure(oursSm).c_str(), figure(p7Sm).c_str(), figure(cmsSm).c_str(),
                        ratio(p7Sm, oursSm).c_str(), ratio(cmsSm, oursSm).c_str());
            if (oursSm < 0)
                status = 1;
        }
    }
    return status;
}
