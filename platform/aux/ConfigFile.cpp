/*
 * Turns the text of an INI file into a Configuration; the first bad line ends parsing with false.
 * loadConfiguration reads the file under a size limit and hands the text to parseConfiguration,
 * which starts from defaultConfiguration and overwrites one field per entry through parseNumber
 * and parseName. The one check across fields, minimum against maximum PIN length, comes after the
 * last line.
 */
#include "platform/aux/ConfigFile.h"

#include "common/SettingsText.h"

#include <cstring>
#include <set>

namespace kq::aux {

namespace {

constexpr size_t kMaxFileBytes = 65536;
constexpr uint32_t kMaxPinLength = 64; // a protected PIN holds at most 64 characters

using ini::lowerAscii;
using ini::trim;

bool parseNumber(const std::string& text, uint32_t low, uint32_t high, uint32_t& out)
{
    // Ten digits are enough for the largest uint32_t, 4294967295, and even 9999999999 fits the
    // 64-bit accumulator, so the sum cannot overflow before the range check. Signs and blanks are
    // refused, and out changes only on success.
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v < low || v > high)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool parseName(const std::string& text, KQConfig& record)
{
    if (text.empty() || text.size() > kKQConfigNameMax)
        return false;
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return false;
    // Clearing the field first matters because it already holds the default name; a shorter name
    // would otherwise keep the tail of the old one.
    std::memset(record.szName, 0, sizeof record.szName);
    std::memcpy(record.szName, text.data(), text.size());
    return true;
}

} // namespace

Configuration defaultConfiguration()
{
    Configuration c;
    parseName("KQ USBKey Provider", c.record);
    c.record.dwMinPinLen = 6;
    c.record.dwMaxPinLen = 16;
    c.record.dwPinCacheMode = 1;
    c.record.dwContainerCount = 6;
    c.record.dwDataObjectCount = 8;
    c.record.dwUIFlag = 0;
    return c;
}

bool parseConfiguration(const std::string& text, Configuration& out)
{
    out = defaultConfiguration();
    std::set<std::string> seen;
    for (const ini::Line& line : ini::splitLines(text)) {
        if (line.kind == ini::Line::Kind::Skip)
            continue;
        if (line.kind == ini::Line::Kind::Section) {
            if (lowerAscii(line.text) != "[voraxsafe]")
                return false;
            continue;
        }
        if (line.kind != ini::Line::Kind::Entry)
            return false;
        const std::string key = lowerAscii(line.key);
        std::string value = line.value;
        // A comment may follow a value after " ;" or " #".
        const auto comment = value.find_first_of(";#");
        if (comment != std::string::npos && (comment == 0 || value[comment - 1] == ' '
                                             || value[comment - 1] == '\t'))
            value = trim(value.substr(0, comment));
        // Keys are compared in lower case, so "Name" and "NAME" count as a duplicate.
        if (!seen.insert(key).second)
            return false;

        KQConfig& r = out.record;
        // Stays false when no branch below matches, which is how an unknown key is refused.
        bool ok = false;
        if (key == "name")
            ok = parseName(value, r);
        else if (key == "minpinlen")
            ok = parseNumber(value, 1, kMaxPinLength, r.dwMinPinLen);
        else if (key == "maxpinlen")
            ok = parseNumber(value, 1, kMaxPinLength, r.dwMaxPinLen);
        else if (key == "pincachemode")
            ok = parseNumber(value, 0, UINT32_MAX, r.dwPinCacheMode);
        else if (key == "containercount")
            ok = parseNumber(value, 1, 64, r.dwContainerCount);
        else if (key == "dataobjectcount")
            ok = parseNumber(value, 0, 255, r.dwDataObjectCount);
        else if (key == "uiflag")
            ok = parseNumber(value, 0, UINT32_MAX, r.dwUIFlag);
        else if (key == "certstore") {
            ok = value.empty() || value[0] == '/';
            out.certStore = value;
        }
        if (!ok)
            return false;
    }
    // Checked last because the keys may come in any order and either may be missing: MinPinLen =
    // 20 alone fails against the default maximum of 16.
    return out.record.dwMinPinLen <= out.record.dwMaxPinLen;
}

bool loadConfiguration(const std::string& path, Configuration& out)
{
    std::string text;
    const bool ok = ini::readSmallFile(path, kMaxFileBytes, text)
                    && text.size() <= kMaxFileBytes;
    // A NUL inside the text is no INI file.
    return ok && text.find('\0') == std::string::npos && parseConfiguration(text, out);
}

} // namespace kq::aux
