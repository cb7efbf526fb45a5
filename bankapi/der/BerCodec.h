// The bank interface library's BER/DER codec: finds the content of a
// SEQUENCE, INTEGER, OCTET STRING or BIT STRING in place, writes length
// octets and bodies, and encodes INTEGER and SEQUENCE elements. Definite
// lengths only; nothing else of ASN.1 is decoded here. The card module for
// v3.4 keys compiles the same unit.
//
// Every decoder takes the number of octets the caller holds from the
// element's first octet on (for an element inside another one: what is left
// of its parent) and refuses an element whose header or content runs past it.
#pragma once

#include <cstdint>

/// Outputs of the decoders: the content in place, its length and the length
/// of the whole element with its header.
struct BerElement {
    const unsigned char* content = nullptr;
    uint64_t contentLen = 0;
    uint64_t totalLen = 0;
};

/**
 * @brief Decodes the header of a SEQUENCE (tag 30).
 *
 * The length is the short form or the long form with 1, 2 or 3 octets; the
 * indefinite form and longer forms are refused.
 *
 * @param[in]  in    the element's first octet
 * @param[in]  avail the octets held from @p in on
 * @param[out] content, contentLen, totalLen written only on success
 * @retval 0 decoded
 * @retval 1 null input, another tag, a refused length form, or an element
 *           longer than @p avail
 */
int ber_decode_SEQUENCE(const unsigned char* in, uint64_t avail, const unsigned char** content,
                        uint64_t* contentLen, uint64_t* totalLen);

/// As ber_decode_SEQUENCE for tag 02 (INTEGER); the content is handed out as
/// stored, sign octet included. Failure: 1.
int ber_decode_INTEGER(const unsigned char* in, uint64_t avail, const unsigned char** content,
                       uint64_t* contentLen, uint64_t* totalLen);

/// As ber_decode_SEQUENCE for tag 04 (OCTET STRING). Failure: 6.
int ber_decode_OCTET_STRING(const unsigned char* in, uint64_t avail,
                            const unsigned char** content, uint64_t* contentLen,
                            uint64_t* totalLen);

/// As ber_decode_SEQUENCE for tag 03 (BIT STRING): the content starts after
/// the unused-bits octet and its length leaves that octet out, so an element
/// without it is refused. Failure: 1.
int pass_bit_string(const unsigned char* in, uint64_t avail, const unsigned char** content,
                    uint64_t* contentLen, uint64_t* totalLen);

/// The decoders into one record; same results as the functions above.
int ber_decode_SEQUENCE(const unsigned char* in, uint64_t avail, BerElement* out);
int ber_decode_INTEGER(const unsigned char* in, uint64_t avail, BerElement* out);
int ber_decode_OCTET_STRING(const unsigned char* in, uint64_t avail, BerElement* out);
int pass_bit_string(const unsigned char* in, uint64_t avail, BerElement* out);

/**
 * @brief Writes the long form of a length of 128 or more: 0x81 to 0x84, then
 *        one to four octets, most significant first (above 0xFFFFFFFF the low
 *        32 bits).
 * @param[in]  len   the length
 * @param[out] out   room for 5 octets
 * @param[out] count the octets written, the 0x8n octet included (2 to 5)
 */
void berlen(uint64_t len, unsigned char out[5], unsigned char* count);

/// The size of an element with @p len content octets and the length form
/// berdata writes: tag + length octets + content.
uint64_t berElementSize(uint64_t len);

/**
 * @brief Writes the length octets and the content of an element from the
 *        second octet of @p out on; the caller sets the first octet (the tag).
 *
 * Lengths below 128 take one octet, longer ones the shortest long form.
 *
 * @param[in]  content the content (may be null when @p len is 0 or @p out null)
 * @param[in]  len     its length
 * @param[out] out     the element's room, or null to compute the size only
 * @param[in]  room    the octets @p out holds
 * @param[out] total   the element's size, stored in every case
 * @retval 0 written (or size computed)
 * @retval 1 @p out holds fewer than *@p total octets; nothing written
 */
int berdata(const unsigned char* content, uint64_t len, unsigned char* out, uint64_t room,
            uint64_t* total);

/**
 * @brief Encodes an INTEGER (02) element into a buffer of its exact size
 *        allocated with malloc, which the caller frees with free.
 *
 * The content is written unchanged: no sign octet is added or removed.
 *
 * @param[in]  lengthOnly 1: store only the size, allocate nothing
 * @param[out] out        the element (not written in a size query or on failure)
 * @param[out] total      the element's size (content + 2 to 5)
 * @param[in]  content, len the content
 * @retval 0 encoded
 * @retval 2 the allocation failed
 * @retval 6 content of 16,777,216 octets or more (in a size query too)
 */
int ber_encode_INTEGER(unsigned char lengthOnly, unsigned char** out, uint64_t* total,
                       const unsigned char* content, uint64_t len);

/// As ber_encode_INTEGER for a SEQUENCE (30).
int ber_encode_SEQUENCE(unsigned char lengthOnly, unsigned char** out, uint64_t* total,
                        const unsigned char* content, uint64_t len);
