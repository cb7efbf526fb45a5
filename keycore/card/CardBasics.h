// Plain-C helpers of the card commands: the APDU length field, hexadecimal
// text and ASCII case (the status-word mapping is in StatusWordTable.h).
// They depend on nothing else of the token manager, so the device layer
// below the card commands uses them too (GET RESPONSE, the APDU log, key
// names). Each library that needs them links its own copy of this unit
// (object library keycore_cardbasics); its version script decides which of
// the names it exports.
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

} // extern "C"
