// The log line formatter: printf conversions plus the logging conventions
//   %B  byte pointer, int length          -> the bytes in upper-case hex
//   %v  const unsigned long*, int count    -> [0x1,0x2A]
//   %r  file information record pointer    -> {FID=..,Type=..,Size=..,Read=..,Write=..}
//   %q  object index list pointer          -> [{FID=..,Type=..}]; %.Nq prints N elements (default 1)
//   %p  container information record pointer
// A null pointer prints nothing for %B and %v and "(null)" for the records.
// %n writes nothing. An unknown conversion ends the formatting: the rest of
// the format is copied as it stands, and no further argument is read.
#pragma once

#include <cstdarg>
#include <string>

namespace kq::log {

/// Longest %B dump, in bytes; longer buffers end in "...".
constexpr int kMaxDumpBytes = 65536;

std::string formatLine(const char* format, va_list args);

/// UTF-8 of a wide string (code points above U+10FFFF and surrogates become U+FFFD).
std::string toUtf8(const wchar_t* text);
std::string toUtf8(const wchar_t* text, size_t maxChars);

} // namespace kq::log
