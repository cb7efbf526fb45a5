// Name and text utilities the library offers beside its certificate readers:
// a UTF-8 test, 2-octet and wide characters, hexadecimal text, line breaks,
// and a certificate summary for RSA keys.
#pragma once

#include <cwchar>

/**
 * @brief Whether a text is UTF-8 with at least one non-ASCII character.
 *
 * Every ASCII octet and every lead octet counts one character. Lead octets:
 * C0 to DF open 2-octet sequences, E0 to EF 3, F0 to F7 4, F8 to FB 5,
 * FC and FD 6, FE and FF 5; each following octet must be 80 to BF.
 *
 * @param[in] text, len the text (null or len <= 0: an empty text)
 * @param[in] limit     characters to look at, -1 for the whole text; once
 *                      that many are read, the answer is whether a non-ASCII
 *                      octet was seen
 * @retval 1 no sequence broken or left open, and a non-ASCII octet seen
 * @retval 0 pure ASCII, an octet 80 to BF as a lead, a broken sequence, or
 *           a sequence cut by the end of the text
 */
int IsWordsUTF8(const unsigned char* text, int len, int limit);

/**
 * @brief Big-endian 2-octet characters to wide characters.
 * @param[in]  in, len   the octets; @p len must be even
 * @param[out] out       room for len / 2 characters
 * @param[in]  room      the characters @p out holds
 * @param[out] count     len / 2
 * @retval 0 done
 * @retval 1 null arguments, an odd or negative length, or too little room;
 *           nothing written
 */
int __mbs2wcs(const unsigned char* in, int len, wchar_t* out, int room, int* count);

/**
 * @brief Wide characters to 2 octets each, high octet first (the low 16 bits
 *        of each character).
 * @param[in]  in, count the characters
 * @param[out] out       room for count * 2 octets
 * @param[in]  room      the octets @p out holds
 * @param[out] outLen    count * 2
 * @retval 0 done
 * @retval 1 null arguments, a negative count, or too little room
 */
int __wcs2mbs(const wchar_t* in, int count, unsigned char* out, int room, int* outLen);

/**
 * @brief Octets as lower-case hexadecimal text, NUL-terminated.
 * @param[in]  in, len the octets
 * @param[out] out     room for 2 * len + 1 characters
 * @param[in]  room    the characters @p out holds
 * @retval 1 done
 * @retval 0 a null or empty input, a null output or too little room
 */
int _Byte2String(const unsigned char* in, int len, char* out, int room);

/**
 * @brief Hexadecimal text (either case, at most 260 digits, an even count)
 *        to octets.
 * @param[in]  hex, digits the text
 * @param[out] out         room for digits / 2 octets
 * @param[in]  room        the octets @p out holds
 * @param[out] outLen      digits / 2
 * @retval 1 done
 * @retval 0 null arguments, an odd count, more than 260 digits, a character
 *           that is not a hexadecimal digit, or too little room
 */
int _String2Byte(const char* hex, int digits, unsigned char* out, int room, int* outLen);

/**
 * @brief Removes every CR LF pair from a text in place; a lone CR or LF
 *        stays. @p len goes down by 2 for each pair.
 */
void _delEnterLineBreak(char* text, int* len);

/// Removes every LF from a text in place; @p len goes down by one for each.
void _delLineBreak(char* text, int* len);

/// Kept for the library's interface; does nothing.
void ERR_load();

/**
 * @brief Key size, RSAPublicKey DER and subject DN text of an RSA
 *        certificate; each written when its output is given.
 *
 * @param[in]  der, len        the certificate
 * @param[out] bits            the key size in bits, or null
 * @param[out] pubKey          the RSAPublicKey DER, or null
 * @param[in]  pubRoom         the octets @p pubKey holds
 * @param[out] pubLen          its length; required with @p pubKey
 * @param[out] dn              the subject as DN text (no NUL), or null
 * @param[in]  dnRoom          the octets @p dn holds
 * @param[out] dnLen           its length; required with @p dn
 * @retval 1 done
 * @retval 0 the certificate does not parse or its key is not RSA, an output
 *           without its length, an output too small, or a subject the DN
 *           text cannot hold; nothing written
 */
int _parseCert_openssl(const unsigned char* der, int len, int* bits, unsigned char* pubKey,
                       int pubRoom, int* pubLen, char* dn, int dnRoom, int* dnLen);
