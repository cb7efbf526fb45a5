// SM2 structures between the card's raw forms and the DER that bank
// applications and the issuing CA exchange: the DER cipher text of the
// decryption, the CA's enveloped encryption key, and the to-be-signed body
// and final assembly of a dual (signing plus encryption) certificate request.
//
// The decoders take the octets the caller holds and refuse an element that
// runs past them or past its SEQUENCE, and a SEQUENCE that holds anything
// after its last expected element. Octets after the outer SEQUENCE are not
// read. Every function accepts a null output for a size query; the size is
// stored whenever the input was accepted, also when the room is too small.
#pragma once

/// The size of the dual request body (a 16-character common name).
constexpr int kSm2ReqBodySize = 313;

/// The octets of the raw cipher text ahead of the cipher: x, y and hash.
constexpr int kSm2CipherHeadSize = 96;

/**
 * @brief Decodes a DER SM2 cipher text SEQUENCE { INTEGER x, INTEGER y,
 *        OCTET STRING hash, OCTET STRING cipher } into the card's raw form
 *        x (32) || y (32) || hash (32) || cipher.
 *
 * x and y may hold 1 to 32 octets, taken as big-endian values and padded on
 * the left with zero octets to 32; 33 octets only when the first is 00 (the
 * sign octet of a value whose top bit is set). The hash holds exactly 32
 * octets; the cipher any number.
 *
 * @param[in]  der    the cipher text
 * @param[in]  derLen the octets held at @p der
 * @param[out] out    the raw form, or null for a size query
 * @param[in]  room   the octets @p out holds
 * @param[out] outLen 96 + the cipher's size
 * @retval 0 decoded (or size stored)
 * @retval 1 no SEQUENCE, an INTEGER missing or mistagged, an element running
 *           past the SEQUENCE, or octets after the cipher inside it
 * @retval 6 an OCTET STRING missing or mistagged, x, y or hash of another
 *           size, a null @p outLen, or @p room smaller than the raw form;
 *           nothing is written
 */
int ber_Decode_SM2CipherData(const unsigned char* der, int derLen, unsigned char* out, int room,
                             int* outLen);

/**
 * @brief Takes the envelope out of an issuing CA's enveloped key
 *        SEQUENCE { INTEGER version, OCTET STRING envelope }.
 *
 * The version's value is not examined; the envelope's size neither (the
 * importer accepts only 192 octets).
 *
 * @param[in]  der    the structure
 * @param[in]  derLen the octets held at @p der
 * @param[out] out    the envelope's octets, or null for a size query
 * @param[in]  room   the octets @p out holds
 * @param[out] outLen the envelope's size
 * @retval 0 copied (or size stored)
 * @retval 1 no SEQUENCE, no INTEGER first, an element running past the
 *           SEQUENCE, or octets after the OCTET STRING inside it
 * @retval 6 no OCTET STRING second, a null @p outLen, or @p room smaller than
 *           the envelope; nothing is written
 */
int ber_Decode_SM2EncryptedPrivateKeyCFCA(const unsigned char* der, int derLen, unsigned char* out,
                                          int room, int* outLen);

/**
 * @brief Builds the CertificationRequestInfo of a dual SM2 request: 313
 *        octets with fixed lengths.
 *
 * Subject CN=@p commonName (PrintableString), the signing key as an SM2
 * subjectPublicKeyInfo, and two attributes, each written as SEQUENCE
 * { type, value } without a SET: the build's challenge password
 * (PrintableString of 6) and 1.2.840.113549.1.9.63 holding SEQUENCE
 * { INTEGER 1, OCTET STRING 00 B4 00 00 00 01 00 00 || X || 32 zero
 * octets || Y || 32 zero octets } of the second key.
 *
 * @param[in]  commonName exactly 16 PrintableString characters (A-Z a-z 0-9
 *                        space ' ( ) + , - . / : = ?), NUL-terminated
 * @param[in]  signKey    X || Y of the signing public key (64 octets)
 * @param[in]  encKey     X || Y of the second public key (64 octets)
 * @param[out] out        the body, or null for a size query
 * @param[in]  room       the octets @p out holds
 * @param[out] outLen     313
 * @retval 0 built (or size stored)
 * @retval 6 another common name, a null key or @p outLen, or @p room below
 *           313; nothing is written
 */
int _makeDERReqToBeSigned_SM2(const char* commonName, const unsigned char* signKey,
                              const unsigned char* encKey, unsigned char* out, int room,
                              int* outLen);

/**
 * @brief Builds the final SM2 request: SEQUENCE { body, SM2-with-SM3
 *        AlgorithmIdentifier (1.2.156.10197.1.501, NULL), BIT STRING of the
 *        DER signature }.
 *
 * The signature's INTEGERs are minimal DER, so its size depends on r and s.
 * A size query answers the largest request (both with their top bit set);
 * the real call stores the request's actual size. Nothing is allocated: the
 * request is written straight into @p out.
 *
 * @param[in]  body      the to-be-signed body, one DER SEQUENCE of exactly
 *                       @p bodyLen octets
 * @param[in]  bodyLen   its size
 * @param[in]  signature r || s, 32 octets each (may be null in a size query)
 * @param[out] out       the request, or null for a size query
 * @param[in]  room      the octets @p out holds
 * @param[out] outLen    the request's size
 * @retval 0 built (or size stored)
 * @retval 6 a null argument, a body that is not one SEQUENCE of @p bodyLen
 *           octets, a signature that cannot be encoded, or @p room smaller
 *           than the request; nothing is written
 */
int _makeDERReq_SM2_X(const unsigned char* body, int bodyLen, const unsigned char* signature,
                      unsigned char* out, int room, int* outLen);
