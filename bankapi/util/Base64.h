// Base64 (RFC 4648 alphabet, "=" padding, no line breaks) of every text the
// bank interface library exchanges with the bank application: signatures,
// requests, certificates, cipher and plain texts.
#pragma once

/**
 * @brief Encodes @p len bytes of @p in.
 * @param[in]     in     the bytes; may be null only when the call fails anyway
 * @param[in]     len    their count (0 gives an empty text)
 * @param[in]     out    where the caller's output buffer pointer is; a null
 *                       @p out or a null *@p out asks for the size only
 * @param[in,out] outlen in: the room of *@p out; out: the encoded size
 *                       ((len + 2) / 3) * 4, no NUL written
 * @retval 0  encoded (or size stored)
 * @retval -1 null @p in or @p outlen, a negative @p len, a text too long for
 *            an int, or a buffer smaller than the encoded size
 */
int _base64_encode(const unsigned char* in, int len, char** out, int* outlen);

/**
 * @brief Decodes @p len characters of @p in.
 *
 * Every character must belong to the alphabet; "=" may only end the text, as
 * the last one or two characters of a whole group of four. A last group of
 * 2 or 3 characters without padding gives 1 or 2 bytes (a lone character 1).
 *
 * @param[in]     in     the text
 * @param[in]     len    its length (0 gives length 0 and result 0)
 * @param[in]     out    where the caller's output buffer pointer is; a null
 *                       @p out or a null *@p out asks for the size only
 * @param[in,out] outlen in: the room of *@p out; out: the decoded size
 * @retval 0  decoded, or the size stored for a size query
 * @retval -1 null @p in or @p outlen, a negative @p len, a character outside
 *            the alphabet, misplaced padding, or a buffer smaller than the
 *            decoded size (the size is still stored; nothing is written)
 */
int _base64_decode(const char* in, int len, unsigned char** out, int* outlen);
