// The broad UTF-8 test shared by the v3.4 module (trade texts) and the UI
// server (sign texts of the waiting dialog): only the byte pattern is
// checked, not code points or overlong forms.
#pragma once

namespace kq {

/**
 * @brief 1 when @p len bytes of @p text are well-formed UTF-8 in the broad
 *        sense of the original definition (sequences of up to six bytes;
 *        ASCII included, so 7-bit text gives 1), 0 when a continuation byte
 *        stands where a lead byte belongs, a sequence is broken, or one is
 *        left open at the end.
 *
 * Lead bytes C0-DF expect 1 continuation byte, E0-EF 2, F0-F7 3, F8-FB and
 * FE-FF 4, FC-FD 5. A null @p text is accepted only with @p len 0.
 */
int IsTextUTF8(const char* text, unsigned long len);

} // namespace kq
