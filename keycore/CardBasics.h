// Plain-C helpers of the card commands: the APDU length field, hexadecimal
// text, ASCII case and the status-word mapping. Each library that needs them
// links its own copy of this unit (object library keycore_cardbasics); its
// version script decides which of the names it exports.
#pragma once

/// The names a library may export from this unit. Everything else here keeps
/// the default hidden visibility of the build.
#define KQ_CARDBASICS_EXPORTABLE __attribute__((visibility("default")))

extern "C" {

/// Writes the length field at @p at: one byte below 256, else 00 hi lo.
/// @return the header length of the APDU (5 or 7).
unsigned long SetApduLC(unsigned char* at, unsigned long n);
/// Upper-case hexadecimal text of @p len bytes, zero-terminated. @return 1.
int AscToHex(char* out, unsigned char* in, int len);
/// Lower-cases the ASCII letters of @p s in place; other bytes stay.
/// @return @p s (null for null).
char* strlwr(char* s);
/// Upper-cases the ASCII letters of @p s in place; other bytes stay.
/// @return @p s (null for null).
KQ_CARDBASICS_EXPORTABLE char* strupr(char* s);
/// The result code of card status word @p sw: 0x9000 gives 0, the named
/// status words their codes, a value that is already a result code (below
/// 0x200, or 0x10000 and above) stays, 63Cx gives 0xA0, any other status
/// word 0x90000000 + sw.
unsigned long TransSCardSW(unsigned long sw);

} // extern "C"
