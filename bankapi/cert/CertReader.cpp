#include "bankapi/cert/CertReader.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

namespace bankcert {

X509Ptr parseCertificate(const unsigned char* der, long len)
{
    if (der == nullptr || len <= 0)
        return nullptr;
    const unsigned char* p = der;
    return X509Ptr(d2i_X509(nullptr, &p, len));
}

} // namespace bankcert

namespace {

using bankcert::parseCertificate;
using bankcert::X509Ptr;

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct OpenSslStringFree {
    void operator()(char* text) const { OPENSSL_free(text); }
};
struct Asn1TimeFree {
    void operator()(ASN1_TIME* time) const { ASN1_TIME_free(time); }
};

/// The certificate time as "YYYY-MM-DD"; false when it cannot be read.
bool dateText(const ASN1_TIME* time, std::string* text)
{
    struct tm fields;
    std::memset(&fields, 0, sizeof fields);
    if (time == nullptr || ASN1_TIME_to_tm(time, &fields) != 1)
        return false;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", fields.tm_year + 1900,
                  fields.tm_mon + 1, fields.tm_mday);
    *text = buffer;
    return true;
}

/// Whole days from @p from to @p to, truncated toward zero.
bool daysBetween(const ASN1_TIME* from, const ASN1_TIME* to, int* days)
{
    int day = 0;
    int sec = 0;
    // OpenSSL gives day and sec the same sign, so day is the truncated value.
    if (from == nullptr || to == nullptr || ASN1_TIME_diff(&day, &sec, from, to) != 1)
        return false;
    *days = day;
    return true;
}

/// Writes @p text and a NUL into @p out when it fits @p room.
bool putText(const std::string& text, char* out, int room)
{
    if (out == nullptr || room <= 0 || text.size() >= static_cast<size_t>(room))
        return false;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

} // namespace

int isValidCert(const unsigned char* der, unsigned short len)
{
    return parseCertificate(der, len) ? 1 : 0;
}

int _parseCert(const unsigned char* der, unsigned short len, unsigned char* out, int room,
               int* outLen)
{
    X509Ptr cert = parseCertificate(der, len);
    if (!cert)
        return 0;
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(cert.get());
    if (key == nullptr)
        return 0;
    const int keyLen = ASN1_STRING_length(key);
    if (out != nullptr) {
        if (outLen == nullptr || room < keyLen)
            return 0;
        if (keyLen > 0)
            std::memcpy(out, ASN1_STRING_get0_data(key), static_cast<size_t>(keyLen));
    }
    if (outLen != nullptr)
        *outLen = keyLen;
    return 1;
}

int GetPubKeyFromCert(const unsigned char* der, int len, unsigned char* out, int room,
                      int* outLen)
{
    ERR_clear_error();
    if (out == nullptr || outLen == nullptr)
        return 1;
    X509Ptr cert = parseCertificate(der, len);
    if (!cert)
        return 1;
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(cert.get());
    if (key == nullptr)
        return 1;
    const unsigned char* content = ASN1_STRING_get0_data(key);
    // The raw key's place inside the subjectPublicKey content, by its size:
    // RSAPublicKey of RSA-1024 (30 81 89 02 81 81 00 | n) and RSA-2048
    // (30 82 01 0A 02 82 01 01 00 | n) with exponent 65537, the SM2 point.
    int offset = 0;
    int rawLen = 0;
    switch (ASN1_STRING_length(key)) {
    case 140:
        offset = 7;
        rawLen = 128;
        break;
    case 270:
        offset = 9;
        rawLen = 256;
        break;
    case 65:
        offset = 1;
        rawLen = 64;
        break;
    default:
        *outLen = 0;
        return 0;
    }
    if (room < rawLen)
        return 1;
    std::memcpy(out, content + offset, static_cast<size_t>(rawLen));
    *outLen = rawLen;
    return 0;
}

int GetInfoFromCert(const unsigned char* der, int len, char* serial, int serialRoom,
                    char* commonName, int cnRoom, char* validFrom, int fromRoom, char* validTo,
                    int toRoom)
{
    ERR_clear_error();
    X509Ptr cert = parseCertificate(der, len);
    if (!cert) {
        std::printf("GetInfoFromCert Line %d, errreturn\n", __LINE__);
        std::printf("GetInfoFromCert: d2i_X509 failed\n");
        std::fflush(stdout);
        return 1;
    }
    if (serial == nullptr || commonName == nullptr || cnRoom <= 0 || validFrom == nullptr ||
        validTo == nullptr)
        return 1;

    std::unique_ptr<BIGNUM, BnFree> number(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
    if (!number)
        return 1;
    std::unique_ptr<char, OpenSslStringFree> hex(BN_bn2hex(number.get()));
    if (!hex)
        return 1;
    const std::string serialText(hex.get());

    std::string from;
    std::string to;
    if (!dateText(X509_get0_notBefore(cert.get()), &from) ||
        !dateText(X509_get0_notAfter(cert.get()), &to))
        return 1;
    if (serialText.size() >= static_cast<size_t>(serialRoom > 0 ? serialRoom : 0) ||
        from.size() >= static_cast<size_t>(fromRoom > 0 ? fromRoom : 0) ||
        to.size() >= static_cast<size_t>(toRoom > 0 ? toRoom : 0))
        return 1;

    putText(serialText, serial, serialRoom);
    putText(from, validFrom, fromRoom);
    putText(to, validTo, toRoom);

    const X509_NAME* subject = X509_get_subject_name(cert.get());
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index >= 0) {
        const ASN1_STRING* value =
            X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
        size_t n = static_cast<size_t>(ASN1_STRING_length(value));
        const size_t limit = static_cast<size_t>(
            (cnRoom < bankcert::kCommonNameRoom ? cnRoom : bankcert::kCommonNameRoom) - 1);
        if (n > limit)
            n = limit;
        if (n > 0)
            std::memcpy(commonName, ASN1_STRING_get0_data(value), n);
        commonName[n] = '\0';
    }
    return 0;
}

int GetValidDaysFromCertAt(const unsigned char* der, int len, time_t now, int* daysToStart,
                           int* daysLeft)
{
    ERR_clear_error();
    if (daysToStart == nullptr || daysLeft == nullptr)
        return 1;
    X509Ptr cert = parseCertificate(der, len);
    if (!cert)
        return 1;
    std::unique_ptr<ASN1_TIME, Asn1TimeFree> current(ASN1_TIME_set(nullptr, now));
    if (!current)
        return 1;
    int untilStart = 0;
    int untilEnd = 0;
    if (!daysBetween(current.get(), X509_get0_notBefore(cert.get()), &untilStart) ||
        !daysBetween(current.get(), X509_get0_notAfter(cert.get()), &untilEnd))
        return 1;
    // Now before notBefore: the difference counts from notBefore to now.
    if (ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), now) > 0)
        *daysToStart = -untilStart;
    *daysLeft = untilEnd;
    return 0;
}

int GetValidDaysFromCert(const unsigned char* der, int len, int* daysToStart, int* daysLeft)
{
    return GetValidDaysFromCertAt(der, len, time(nullptr), daysToStart, daysLeft);
}
