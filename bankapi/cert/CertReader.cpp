/*
 * Answers questions about one DER certificate per call: whether it parses, its public key, its
 * serial, name and dates, and the days that remain. Everything starts at parseCertificate, whose
 * X509Ptr frees the certificate on early returns too. Pointers read from the certificate belong to
 * it, so their content is copied out before the function ends. Dates pass through CertTimeFields
 * and then become either text or UTC instants.
 */
#include "bankapi/cert/CertReader.h"

#include "bankapi/cert/CertTime.h"

#include <climits>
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
    // d2i_X509 moves the pointer it is given past the octets it consumed, so it gets a copy. How
    // far it moved is not compared with len, which is why octets behind the certificate do not
    // fail the parse.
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

/// The certificate time as "YYYY-MM-DD": its own digits, with the century
/// of two-digit years as ASN1_GetTimeT reads it.
bool dateText(const ASN1_TIME* time, std::string* text)
{
    struct tm fields;
    if (!CertTimeFields(time, &fields))
        return false;
    char buffer[32];
    // Years stop at 9999 and the other fields have two digits, so the text has 10 characters:
    // tm_year 124, tm_mon 0 and tm_mday 5 give 2024-01-05.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", fields.tm_year + 1900,
                  fields.tm_mon + 1, fields.tm_mday);
    *text = buffer;
    return true;
}

/// The instant a certificate time names: its digits are UTC.
bool instantOf(const ASN1_TIME* time, time_t* instant)
{
    struct tm fields;
    if (!CertTimeFields(time, &fields))
        return false;
    // Two-digit fields: timegm cannot overflow a 64-bit time_t here.
    *instant = timegm(&fields);
    return true;
}

/// Whole days from @p from to @p to, truncated toward zero.
int daysBetween(time_t from, time_t to)
{
    // Truncation makes 0 stand for less than a day on either side: 86399 and -86399 seconds both
    // give 0, while -129600 seconds (36 hours) give -1.
    const long long days = (static_cast<long long>(to) - static_cast<long long>(from)) / 86400;
    if (days > INT_MAX)
        return INT_MAX;
    if (days < INT_MIN)
        return INT_MIN;
    return static_cast<int>(days);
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
    // A null out is a length query: room is ignored and only outLen is stored. With a buffer, both
    // checks come before the copy, so a refusal leaves the caller's memory as it was.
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
    // 140 octets are 7 of headers, 128 of modulus and 5 for the exponent (02 03 01 00 01); 270 are
    // 9 + 256 + 5; 65 are the 04 octet, then X and Y. Copying rawLen octets from the offset leaves
    // the exponent out.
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
    // Returns before the room check, so an unknown size succeeds with length 0 even when room is
    // 0.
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
        // __LINE__ is this statement's own position, so the printed number changes when lines are
        // added or removed above it.
        std::printf("GetInfoFromCert Line %d, errreturn\n", __LINE__);
        std::printf("GetInfoFromCert: d2i_X509 failed\n");
        std::fflush(stdout);
        return 1;
    }
    // Tested after the parse, so a certificate that does not parse prints its message even when an
    // output is null.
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
    // All three texts are measured before the first is stored, so a failure cannot leave some
    // outputs filled, and the putText calls below cannot fail. A negative room counts as 0,
    // because converted directly to size_t it would become a huge number and pass.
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
        // cnRoom 64 allows 63 octets, cnRoom 1000 is capped at 255, and cnRoom 1 leaves space for
        // the NUL alone.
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
    // Both ends are converted before either output is stored, so an unreadable notAfter leaves
    // daysToStart unchanged.
    time_t notBefore = 0;
    time_t notAfter = 0;
    if (!instantOf(X509_get0_notBefore(cert.get()), &notBefore) ||
        !instantOf(X509_get0_notAfter(cert.get()), &notAfter))
        return 1;
    // Now before notBefore: the days from notBefore to now (0 or negative).
    if (now < notBefore)
        *daysToStart = daysBetween(notBefore, now);
    *daysLeft = daysBetween(now, notAfter);
    return 0;
}

int GetValidDaysFromCert(const unsigned char* der, int len, int* daysToStart, int* daysLeft)
{
    return GetValidDaysFromCertAt(der, len, time(nullptr), daysToStart, daysLeft);
}
