#include "keysim/TextCodec.h"

#include "common/SettingsText.h"

namespace keysim {
namespace text {

namespace {

const char kDigits[] = "0123456789ABCDEF";

using kq::ini::hexDigit;

bool printable(unsigned char c)
{
    return c >= 0x20 && c < 0x7F;
}

} // namespace

std::string toHex(const uint8_t* data, size_t len, bool spaced)
{
    std::string out;
    out.reserve(len * 3);
    for (size_t i = 0; i < len; ++i) {
        if (spaced && i > 0)
            out += ' ';
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
    }
    return out;
}

std::string toHex(const std::vector<uint8_t>& data, bool spaced)
{
    return toHex(data.data(), data.size(), spaced);
}

bool fromHex(std::string_view in, size_t maxBytes, std::vector<uint8_t>& out)
{
    out.clear();
    int high = -1;
    for (char c : in) {
        if (c == ' ' || c == '\t')
            continue;
        const int v = hexDigit(c);
        if (v < 0)
            return false;
        if (high < 0) {
            if (out.size() >= maxBytes)
                return false;
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return high < 0;
}

std::string quote(std::string_view raw)
{
    std::string out = "\"";
    for (char ch : raw) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (printable(c)) {
            out += ch;
        } else {
            out += "\\x";
            out += kDigits[c >> 4];
            out += kDigits[c & 0x0F];
        }
    }
    out += '"';
    return out;
}

bool unquote(std::string_view in, size_t maxBytes, std::string& out)
{
    out.clear();
    if (in.empty() || in.front() != '"') {
        for (char c : in)
            if (!printable(static_cast<unsigned char>(c)))
                return false;
        if (in.size() > maxBytes)
            return false;
        out.assign(in);
        return true;
    }
    size_t i = 1;
    while (i < in.size() && in[i] != '"') {
        char c = in[i++];
        if (!printable(static_cast<unsigned char>(c)))
            return false;
        if (c == '\\') {
            if (i >= in.size())
                return false;
            const char e = in[i++];
            if (e == '"' || e == '\\') {
                c = e;
            } else if (e == 'x' && i + 1 < in.size()) {
                const int hi = hexDigit(in[i]);
                const int lo = hexDigit(in[i + 1]);
                if (hi < 0 || lo < 0)
                    return false;
                c = static_cast<char>(hi << 4 | lo);
                i += 2;
            } else {
                return false;
            }
        }
        if (out.size() >= maxBytes)
            return false;
        out += c;
    }
    // exactly one closing quote, and nothing after it
    return i + 1 == in.size();
}

bool parseDecimal(std::string_view in, unsigned long max, unsigned long& out)
{
    return kq::ini::parseDecimal(in, 12, max, out);
}

std::vector<std::string_view> words(std::string_view s)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && blank(s[i]))
            ++i;
        const size_t start = i;
        while (i < s.size() && !blank(s[i]))
            ++i;
        if (i > start)
            out.push_back(s.substr(start, i - start));
    }
    return out;
}

} // namespace text
} // namespace keysim
