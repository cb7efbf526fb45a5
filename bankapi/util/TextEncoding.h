// Text encodings of certificate subject names: a UTF-8 test and the
// GBK-to-UTF-8 conversion.
#pragma once

#include <cstddef>

/**
 * @brief 1 when @p len bytes of @p bytes are UTF-8 in the broad sense
 *        (sequences of up to six bytes) AND hold at least one byte of 0x80
 *        or above; 0 otherwise, so pure ASCII answers 0.
 *
 * The bank library's own test, distinct from kq::IsTextUTF8 (common/TextUtf8.h)
 * of the card module and the UI server, which answers 1 for ASCII. Lead bytes
 * C0-DF expect 1 continuation byte, E0-EF 2, F0-F7 3, F8-FB and FE-FF 4,
 * FC-FD 5; a continuation byte where a lead byte belongs, a broken sequence
 * or one left open at the end answer 0.
 */
int IsTextUTF8NonAscii(const unsigned char* bytes, unsigned long len);

/**
 * @brief Converts @p inlen bytes of @p in from @p from to @p to (iconv names)
 *        into @p out, zeroed first, and terminates the result with a NUL.
 * @retval -1 unknown character set, input that does not convert (invalid or
 *            cut short), or an output that leaves no room for the NUL
 * @retval n  the bytes of @p out left unused after the converted text (at
 *            least 1: the NUL's place)
 */
int code_convert(const char* from, const char* to, const char* in, size_t inlen, char* out,
                 size_t outlen);

/// code_convert from "gbk" to "utf-8".
int GBKToUTF8(const char* in, size_t inlen, char* out, size_t outlen);
