// Reading X.509 certificates in DER: whether one parses, its public key, its
// serial number, common name and validity dates, and the days left. Each call
// parses the certificate with OpenSSL and frees it before returning.
//
// A certificate is parsed from the first octet of the buffer on; octets
// after its end are not read. Outputs are written only on success, and an
// output that does not fit its room is a failure, never a cut or an overrun
// (the common name alone is cut, as documented below).
#pragma once

#include <ctime>
#include <memory>

#include <openssl/x509.h>

namespace bankcert {

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

/// The certificate at @p der (@p len octets), or null when it does not
/// parse (null or empty input included).
X509Ptr parseCertificate(const unsigned char* der, long len);

/// The rooms the callers of GetInfoFromCert give.
constexpr int kSerialTextRoom = 128;
constexpr int kCommonNameRoom = 256;
constexpr int kDateTextRoom = 64;

} // namespace bankcert

/**
 * @brief Whether OpenSSL parses the octets as a certificate.
 * @retval 1 a certificate
 * @retval 0 not a certificate (null or empty input included)
 */
int isValidCert(const unsigned char* der, unsigned short len);

/**
 * @brief The content of the certificate's subjectPublicKey BIT STRING: for
 *        RSA the RSAPublicKey DER, for SM2 and other EC keys 04, X, Y.
 *
 * @param[in]  der, len the certificate
 * @param[out] out      the key, or null to ask for its length only
 * @param[in]  room     the octets @p out holds
 * @param[out] outLen   the key's length, stored when not null; required
 *                      when @p out is given
 * @retval 1 done
 * @retval 0 the certificate does not parse, @p out given without @p outLen,
 *           or the key is longer than @p room; nothing written
 */
int _parseCert(const unsigned char* der, unsigned short len, unsigned char* out, int room,
               int* outLen);

/**
 * @brief The raw public key of an RSA-1024, RSA-2048 or SM2 certificate.
 *
 * By the size of the subjectPublicKey content: 140 octets (RSA-1024) give
 * the 128 modulus octets, 270 (RSA-2048) the 256 modulus octets, 65 (SM2)
 * X and Y, 64 octets. Any other size writes no key and a length of 0, which
 * callers read as "no key". OpenSSL's error queue is cleared first.
 *
 * @param[in]  der, len the certificate
 * @param[out] out      room for the key (256 octets hold every size)
 * @param[in]  room     the octets @p out holds
 * @param[out] outLen   the key's length, 0 for an unknown key size
 * @retval 0 done (a key, or length 0)
 * @retval 1 the certificate does not parse, a null output or length
 *           pointer, or a key longer than @p room; nothing written
 */
int GetPubKeyFromCert(const unsigned char* der, int len, unsigned char* out, int room,
                      int* outLen);

/**
 * @brief Serial number, common name and validity dates as text.
 *
 * - serial: upper-case hexadecimal, two digits per octet without leading
 *   zero octets, "0" for zero, "-" before a negative number; NUL-terminated.
 * - common name: the value octets of the subject's first commonName as
 *   stored, cut to @p cnRoom - 1 octets (at most 255) and NUL-terminated;
 *   not touched when the subject has none.
 * - dates: notBefore and notAfter as "YYYY-MM-DD", the certificate's own
 *   digits (UTC), NUL-terminated; a two-digit year below 70 is 20xx, as
 *   ASN1_GetTimeT reads it.
 *
 * On a certificate that does not parse it prints "GetInfoFromCert Line %d,
 * errreturn" and "GetInfoFromCert: d2i_X509 failed" on standard output.
 * OpenSSL's error queue is cleared first.
 *
 * @retval 0 done
 * @retval 1 the certificate does not parse, an output is null, the serial's
 *           text does not fit @p serialRoom (128 at the callers), a date does
 *           not fit its room or a date cannot be read; nothing written
 */
int GetInfoFromCert(const unsigned char* der, int len, char* serial, int serialRoom,
                    char* commonName, int cnRoom, char* validFrom, int fromRoom, char* validTo,
                    int toRoom);

/**
 * @brief Whole days from now to the start and to the end of the validity.
 *
 * The certificate's times are instants in UTC, their fields read as
 * CertTimeFields reads them (a two-digit year below 70 is 20xx). When now
 * lies before
 * notBefore, @p daysToStart gets (now - notBefore) / 86400 truncated toward
 * zero (0 or negative); otherwise it is not written. @p daysLeft gets
 * (notAfter - now) / 86400 truncated toward zero, negative after expiry.
 * OpenSSL's error queue is cleared first.
 *
 * @retval 0 done
 * @retval 1 the certificate does not parse, its times cannot be read, or a
 *           null output; nothing written
 */
int GetValidDaysFromCert(const unsigned char* der, int len, int* daysToStart, int* daysLeft);

/// GetValidDaysFromCert with the current time given as @p now.
int GetValidDaysFromCertAt(const unsigned char* der, int len, time_t now, int* daysToStart,
                           int* daysLeft);
