// DN text: a certificate subject as items TYPE=value joined by "," without
// spaces, the subject's last entry first (so C=CN, O=Bank, CN=Alice reads
// CN=Alice,O=Bank,C=CN). Types are CN, C, O, OU, L and ST, "E" for
// emailAddress, and OpenSSL's short name (or the dotted object identifier)
// for any other attribute. Values are the octets stored in the certificate,
// whatever their string type; nothing is escaped or converted.
//
// Limits: at most 20 items, each item (type, "=" and value) below 512
// octets.
#pragma once

#include <openssl/x509.h>

namespace bankcert {
constexpr int kMaxDnItems = 20;
constexpr int kMaxDnItemLen = 511;
} // namespace bankcert

/**
 * @brief The certificate's subject as DN text, without a terminating NUL.
 *
 * @param[in]  der, len the certificate
 * @param[out] out      the text
 * @param[in]  room     the octets @p out holds
 * @param[out] outLen   the text's length
 * @retval 0 done
 * @retval 1 the certificate does not parse, its subject has no entry or more
 *           than 20, an item of 512 octets or more, a null output, or a text
 *           longer than @p room; nothing written
 */
int _getdn_xz(const unsigned char* der, unsigned short len, char* out, int room, int* outLen);

/**
 * @brief Whether a DN text names the certificate's subject.
 *
 * The text is split at every ","; the subject must have as many entries as
 * there are items. Each item is a type of the table CN, C, O, OU, L, ST, E
 * (letters of either case), "=", and a value that must equal, octet for
 * octet, the value of the first or of the second subject entry of that type.
 * The order of the items is free; a third entry of one type never matches.
 *
 * @param[in] der, len   the certificate
 * @param[in] dn, dnLen  the DN text (no NUL needed)
 * @retval 0 the text names the subject
 * @retval 1 otherwise: no match, the certificate does not parse, an empty
 *           text, more than 20 items, an item of 512 octets or more, an item
 *           without "=" after its type, or a type outside the table
 */
int _compareDN_xz(const unsigned char* der, unsigned short len, const char* dn, int dnLen);

/**
 * @brief A name object as DN text (the form _getdn_xz writes), without NUL.
 * @retval 0 done
 * @retval 1 null arguments, an empty name or one beyond the limits, or a
 *           text longer than @p room
 */
int _X509_NAME2DNString(const X509_NAME* name, char* out, int room, int* outLen);

/**
 * @brief The value octets of the name's first commonName, without NUL.
 * @retval 0 done
 * @retval 1 null arguments, no commonName, or a value longer than @p room
 */
int _X509_NAME2DNItemString(const X509_NAME* name, char* out, int room, int* outLen);

/**
 * @brief A name object from DN text: the items are added last first, so
 *        _X509_NAME2DNString gives the text back.
 *
 * Types are those of the table above or any name OpenSSL knows; a value of
 * PrintableString characters is stored as a PrintableString, "E" values as
 * an IA5String, any other value as a UTF8String of the same octets.
 *
 * @return a new name the caller frees with X509_NAME_free, or null for an
 *         empty text, more than 20 items, an item of 512 octets or more, an
 *         item without "=" or an unknown type
 */
X509_NAME* _DNString2X509_NAME(const char* dn, int dnLen);

/// Short name of an attribute type: "CN", "C", "L", "ST", "O" or "OU" for
/// those six, "" for every other type.
const char* _NID2SN(int nid);

/// Kept for the library's interface; answers "" whatever the argument.
const char* _objectSN2LN(const char* shortName);

/// Kept for the library's interface; answers "" whatever the argument.
const char* _LN2objectSN(const char* longName);
