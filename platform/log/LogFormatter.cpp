/*
 * Expands printf-style formats into a string, with extra letters for hex dumps, number lists and
 * records. formatLine copies plain text, has parseSpec break each conversion into a Spec, then
 * hands that to the append function for its letter. They all draw on one argument list passed by
 * pointer, so each must take exactly the arguments its conversion stands for, in order, or the
 * later ones are misread. Standard conversions are rebuilt as a small format and left to snprintf;
 * wide text is turned into UTF-8 here.
 */
#include "platform/log/LogFormatter.h"

#include "platform/log/LogRecords.h"

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <sys/types.h>

namespace kq::log {

namespace {

/// snprintf of one conversion into a std::string.
template <typename T>
void appendFormatted(std::string& out, const std::string& spec, T value)
{
    // value must have the type that spec names, since snprintf cannot check it. A short result
    // needs only this stack buffer.
    char small[128];
    const int n = std::snprintf(small, sizeof small, spec.c_str(), value);
    if (n < 0)
        return;
    // n leaves out the terminating zero, so 127 characters fit and 128 need the second pass. That
    // pass allocates n + 1 bytes for the zero and appends only n.
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(&big[0], big.size(), spec.c_str(), value);
    out.append(big.data(), static_cast<size_t>(n));
}

void appendUtf8(std::string& out, uint32_t cp)
{
    // Surrogates and values past the Unicode range have no UTF-8 form and become the replacement
    // character U+FFFD.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // Three bytes carry 4 + 6 + 6 bits: U+20AC becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// width counts bytes of UTF-8, not characters: a two-byte letter with width 4 gets two spaces. A
// text already that long is not cut.
void appendPadded(std::string& out, const std::string& text, bool leftAlign, int width)
{
    const size_t pad = width > 0 && static_cast<size_t>(width) > text.size()
                           ? static_cast<size_t>(width) - text.size()
                           : 0;
    if (!leftAlign)
        out.append(pad, ' ');
    out += text;
    if (leftAlign)
        out.append(pad, ' ');
}

void appendHex(std::string& out, const unsigned char* bytes, int len)
{
    static const char kDigits[] = "0123456789ABCDEF";
    if (bytes == nullptr || len <= 0)
        return;
    // Long data is cut at kMaxDumpBytes and marked with "..."; the 3 in the reserve below is for
    // those dots.
    const int shown = len > kMaxDumpBytes ? kMaxDumpBytes : len;
    out.reserve(out.size() + 2 * static_cast<size_t>(shown) + 3);
    for (int i = 0; i < shown; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    if (shown < len)
        out += "...";
}

// A count of 0 gives "[]", whereas a null list or a negative count adds nothing. Beyond
// kMaxDumpBytes entries the rest is left out without a mark.
void appendValues(std::string& out, const unsigned long* values, int count)
{
    if (values == nullptr || count < 0)
        return;
    out += '[';
    for (int i = 0; i < count && i < kMaxDumpBytes; ++i) {
        if (i > 0)
            out += ',';
        appendFormatted(out, "0x%lX", values[i]);
    }
    out += ']';
}

void appendFileInfo(std::string& out, const FileInfoRecord* r)
{
    if (r == nullptr) {
        out += "(null)";
        return;
    }
    // With 64-bit longs the longest text is 115 characters, so 160 bytes hold it.
    char text[160];
    std::snprintf(text, sizeof text, "{FID=0x%lX,Type=0x%" PRIX32 ",Size=%lu,Read=0x%lX,Write=0x%lX}",
                  r->dwFID, r->dwFileType, r->dwFileSize, r->dwReadRight, r->dwWriteRight);
    out += text;
}

void appendObjectIndex(std::string& out, const ObjectIndexRecord* list, int count)
{
    if (list == nullptr) {
        out += "(null)";
        return;
    }
    // count comes from the format's precision, not from the list, so the caller must pass at least
    // that many records. The cap is the one used for dumps.
    out += '[';
    for (int i = 0; i < count && i < kMaxDumpBytes; ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "%s{FID=0x%lX,Type=%u}", i > 0 ? "," : "", list[i].dwFID,
                      static_cast<unsigned>(list[i].bType));
        out += text;
    }
    out += ']';
}

void appendContainerInfo(std::string& out, const ContainerInfoRecord* r)
{
    if (r == nullptr) {
        out += "(null)";
        return;
    }
    // With every number at its widest the text stays below 500 characters. A field added to the
    // format must keep it within this buffer, or snprintf cuts the end off.
    char text[640];
    std::snprintf(
        text, sizeof text,
        "{Index=%" PRIu64 ",State=%" PRIu32 ",Type=0x%X"
        ",Sign={Alg=%" PRIu32 ",Key=%u,Cert=%u,PriKey=0x%" PRIX64 ",PubKey=0x%" PRIX64
        ",CertFile=0x%" PRIX64 ",PriObj=0x%" PRIX64 ",PubObj=0x%" PRIX64 ",CertObj=0x%" PRIX64 "}"
        ",Exch={Alg=%" PRIu32 ",Key=%u,Cert=%u,PriKey=0x%" PRIX64 ",PubKey=0x%" PRIX64
        ",CertFile=0x%" PRIX64 ",PriObj=0x%" PRIX64 ",PubObj=0x%" PRIX64 ",CertObj=0x%" PRIX64 "}}",
        r->index, r->state, static_cast<unsigned>(r->wContaienrType), r->signAlg,
        static_cast<unsigned>(r->signKey), static_cast<unsigned>(r->signCert), r->sign[0],
        r->sign[1], r->sign[2], r->sign[3], r->sign[4], r->sign[5], r->exchangeAlg,
        static_cast<unsigned>(r->exchangeKey), static_cast<unsigned>(r->exchangeCert),
        r->exchange[0], r->exchange[1], r->exchange[2], r->exchange[3], r->exchange[4],
        r->exchange[5]);
    out += text;
}

// Length modifiers as parsed; BigL is the capital L of long double.
enum class Length { None, Hh, H, L, Ll, J, Z, T, BigL };

// One parsed conversion. -1 for width or precision means not given, which differs from 0: "%.0f"
// and "%f" print differently.
struct Spec {
    std::string flags;
    int width = -1;
    int precision = -1;
    Length length = Length::None;
    char conversion = 0;

    // Puts the conversion back together for snprintf, with numbers in place of "*". lengthText
    // comes from the caller so that it matches the type actually read: flags "0", width 8 and "l"
    // with x give "%08lx".
    std::string printfSpec(const char* lengthText) const
    {
        std::string s = "%" + flags;
        if (width >= 0)
            s += std::to_string(width);
        if (precision >= 0)
            s += "." + std::to_string(precision);
        return s + lengthText + conversion;
    }

    bool leftAlign() const { return flags.find('-') != std::string::npos; }
};

/// Parses the conversion (flags, width, precision, length, letter) after a
/// "%" at @p p; reads "*" values from the arguments.
/// @retval null when the format ends inside the conversion.
const char* parseSpec(const char* p, Spec& spec, va_list* args)
{
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0' || *p == '\'')
        spec.flags += *p++;
    if (*p == '*') {
        // A "*" takes its int before the value itself is read, as in printf. A negative width
        // means left alignment: -12 becomes flag "-" and width 12.
        spec.width = va_arg(*args, int);
        if (spec.width < 0) {
            spec.flags += '-';
            spec.width = -spec.width;
        }
        ++p;
    } else {
        for (spec.width = -1; *p >= '0' && *p <= '9'; ++p)
            spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (*p - '0');
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            spec.precision = va_arg(*args, int);
            // As in printf, a negative precision counts as not given.
            if (spec.precision < 0)
                spec.precision = -1;
            ++p;
        } else {
            // Starting from 0 makes a lone "." mean precision 0.
            for (spec.precision = 0; *p >= '0' && *p <= '9'; ++p)
                spec.precision = spec.precision * 10 + (*p - '0');
        }
    }
    // Absurd widths would only burn memory.
    if (spec.width > 4096)
        spec.width = 4096;
    if (spec.precision > 65536)
        spec.precision = 65536;
    switch (*p) {
    case 'h':
        // Looks one character ahead to tell "hh" from "h"; p[1] is at worst the terminating zero.
        spec.length = p[1] == 'h' ? Length::Hh : Length::H;
        p += p[1] == 'h' ? 2 : 1;
        break;
    case 'l':
        spec.length = p[1] == 'l' ? Length::Ll : Length::L;
        p += p[1] == 'l' ? 2 : 1;
        break;
    case 'j': spec.length = Length::J; ++p; break;
    case 'z': spec.length = Length::Z; ++p; break;
    case 't': spec.length = Length::T; ++p; break;
    case 'L': spec.length = Length::BigL; ++p; break;
    default: break;
    }
    if (*p == '\0')
        return nullptr;
    // The letter is stored unchecked; formatLine decides whether it is known.
    spec.conversion = *p;
    return p + 1;
}

// The type given to va_arg must be the one the caller passed. char and short arrive as int, so
// they are read as int and narrowed afterwards: "%hhd" with 300 prints 44.
void appendSigned(std::string& out, const Spec& spec, va_list* args)
{
    switch (spec.length) {
    case Length::L: appendFormatted(out, spec.printfSpec("l"), va_arg(*args, long)); break;
    case Length::Ll: appendFormatted(out, spec.printfSpec("ll"), va_arg(*args, long long)); break;
    case Length::J: appendFormatted(out, spec.printfSpec("j"), va_arg(*args, intmax_t)); break;
    case Length::Z: appendFormatted(out, spec.printfSpec("z"), va_arg(*args, ssize_t)); break;
    case Length::T: appendFormatted(out, spec.printfSpec("t"), va_arg(*args, ptrdiff_t)); break;
    case Length::Hh:
        appendFormatted(out, spec.printfSpec("hh"), static_cast<signed char>(va_arg(*args, int)));
        break;
    case Length::H:
        appendFormatted(out, spec.printfSpec("h"), static_cast<short>(va_arg(*args, int)));
        break;
    // Without a modifier, or with L, which has no meaning for integers here, an int is read and
    // printed.
    default: appendFormatted(out, spec.printfSpec(""), va_arg(*args, int)); break;
    }
}

// Unsigned twin of appendSigned: "%hu" with 65537 prints 1.
void appendUnsigned(std::string& out, const Spec& spec, va_list* args)
{
    switch (spec.length) {
    case Length::L:
        appendFormatted(out, spec.printfSpec("l"), va_arg(*args, unsigned long));
        break;
    case Length::Ll:
        appendFormatted(out, spec.printfSpec("ll"), va_arg(*args, unsigned long long));
        break;
    case Length::J: appendFormatted(out, spec.printfSpec("j"), va_arg(*args, uintmax_t)); break;
    case Length::Z: appendFormatted(out, spec.printfSpec("z"), va_arg(*args, size_t)); break;
    case Length::T: appendFormatted(out, spec.printfSpec("t"), va_arg(*args, ptrdiff_t)); break;
    case Length::Hh:
        appendFormatted(out, spec.printfSpec("hh"),
                        static_cast<unsigned char>(va_arg(*args, unsigned)));
        break;
    case Length::H:
        appendFormatted(out, spec.printfSpec("h"),
                        static_cast<unsigned short>(va_arg(*args, unsigned)));
        break;
    default: appendFormatted(out, spec.printfSpec(""), va_arg(*args, unsigned)); break;
    }
}

void appendString(std::string& out, const Spec& spec, va_list* args)
{
    // Wide text is converted here. Precision limits the wide characters converted, not the bytes,
    // so a UTF-8 sequence is not cut in half. Of the flags only "-" matters.
    if (spec.length == Length::L) {
        const wchar_t* wide = va_arg(*args, const wchar_t*);
        const std::string text = wide ? toUtf8(wide, spec.precision < 0
                                                         ? SIZE_MAX
                                                         : static_cast<size_t>(spec.precision))
                                      : std::string("(null)");
        appendPadded(out, text, spec.leftAlign(), spec.width);
        return;
    }
    const char* text = va_arg(*args, const char*);
    // Precision is left to snprintf, which reads no further than that many bytes, so "%.4s" can
    // print a field without a terminating zero.
    appendFormatted(out, spec.printfSpec(""), text ? text : "(null)");
}

void appendChar(std::string& out, const Spec& spec, va_list* args)
{
    if (spec.length == Length::L) {
        std::string text;
        // Converted on its own rather than as a string, so a zero character is output too.
        appendUtf8(text, static_cast<uint32_t>(va_arg(*args, wint_t)));
        appendPadded(out, text, spec.leftAlign(), spec.width);
        return;
    }
    appendFormatted(out, spec.printfSpec(""), va_arg(*args, int));
}

void appendFloat(std::string& out, const Spec& spec, va_list* args)
{
    // Only L changes the argument type; float arrives as double, and "%lf" means the same as "%f".
    if (spec.length == Length::BigL)
        appendFormatted(out, spec.printfSpec("L"), va_arg(*args, long double));
    else
        appendFormatted(out, spec.printfSpec(""), va_arg(*args, double));
}

} // namespace

std::string toUtf8(const wchar_t* text, size_t maxChars)
{
    std::string out;
    // Each wide character is taken as one code point, as with the 32-bit wchar_t of Linux.
    for (size_t i = 0; text[i] != L'\0' && i < maxChars; ++i)
        appendUtf8(out, static_cast<uint32_t>(text[i]));
    return out;
}

std::string toUtf8(const wchar_t* text)
{
    return toUtf8(text, SIZE_MAX);
}

std::string formatLine(const char* format, va_list ap)
{
    std::string out;
    if (format == nullptr)
        return out;
    // Working on a copy leaves the caller's list where it was. The copy is also what makes &args a
    // real va_list*: where va_list is an array type, the parameter ap has decayed to a pointer.
    va_list args;
    va_copy(args, ap);
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char* start = p;
        Spec spec;
        const char* next = parseSpec(p + 1, spec, &args);
        if (next == nullptr) {
            // The format ends inside a conversion, as in "size %-5": the remainder is output as it
            // stands.
            out += start;
            break;
        }
        bool known = true;
        switch (spec.conversion) {
        // Takes no value, and a width given with it is dropped.
        case '%': out += '%'; break;
        case 'd':
        case 'i': appendSigned(out, spec, &args); break;
        case 'o':
        case 'u':
        case 'x':
        case 'X': appendUnsigned(out, spec, &args); break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A': appendFloat(out, spec, &args); break;
        case 'c': appendChar(out, spec, &args); break;
        case 's': appendString(out, spec, &args); break;
        // Takes the pointer to keep later arguments in step, but writes nothing through it.
        case 'n': (void)va_arg(args, void*); break;
        // Dump of bytes, passed as pointer and int length. Both are read into variables first
        // because the order in which call arguments are evaluated is not fixed.
        case 'B': {
            const unsigned char* bytes = va_arg(args, const unsigned char*);
            const int len = va_arg(args, int);
            appendHex(out, bytes, len);
            break;
        }
        // List of unsigned longs, again pointer first and int count second.
        case 'v': {
            const unsigned long* values = va_arg(args, const unsigned long*);
            const int count = va_arg(args, int);
            appendValues(out, values, count);
            break;
        }
        case 'r': appendFileInfo(out, va_arg(args, const FileInfoRecord*)); break;
        // Precision serves as the record count: "%.3q" or "%.*q" with 3 lists three records, a
        // plain "%q" one.
        case 'q':
            appendObjectIndex(out, va_arg(args, const ObjectIndexRecord*),
                              spec.precision < 0 ? 1 : spec.precision);
            break;
        // Here p prints a container record, not an address; passing some other pointer would have
        // it read as such a record.
        case 'p': appendContainerInfo(out, va_arg(args, const ContainerInfoRecord*)); break;
        default: known = false; break;
        }
        // Outside the switch, so the break below ends the loop: the unknown conversion and the
        // rest of the format are copied as plain text.
        if (!known) {
            // The argument types of what follows are unknown: reading on could
            // take a number for a pointer.
            out += start;
            break;
        }
        // Moves past the conversion only once its arguments have been taken.
        p = next;
    }
    va_end(args);
    return out;
}

} // namespace kq::log
