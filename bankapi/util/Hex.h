// Hexadecimal text of the bank interface library: upper-case digit pairs
// out, digits of either case in.
#pragma once

/**
 * @brief Writes two upper-case hexadecimal digits per byte of @p in, then a NUL.
 * @param[out] out room for 2 * @p len + 1 characters
 * @param[in]  in  the bytes
 * @param[in]  len their count (0 or less writes only the NUL)
 * @retval 1 always
 */
int AscToHex(char* out, const unsigned char* in, int len);

/// The value of a hexadecimal digit (0-9, A-F, a-f); -1 for any other character.
int char2int(char c);

/**
 * @brief Converts pairs of hexadecimal digits, high digit first, into bytes
 *        until the text ends; a final single digit is ignored.
 *
 * The caller sizes @p out as half the text's length. A character that is not
 * a digit gives the nibble 0xF (its -1 masked to four bits).
 */
void Hex2Bin(const char* hex, unsigned char* out);
