#include "ConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <sstream>

namespace kq::aux {

namespace {

constexpr size_t kMaxFileBytes = 65536;
constexpr uint32_t kMaxPinLength = 64; // a protected PIN holds at most 64 characters

std::string trim(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool parseNumber(const std::string& text, uint32_t low, uint32_t high, uint32_t& out)
{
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
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            if (lower(line) != "[voraxsafe]")
                return false;
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            return false;
        const std::string key = lower(trim(line.substr(0, eq)));
        std::string value = trim(line.substr(eq + 1));
        // A comment may follow a value after " ;" or " #".
        const auto comment = value.find_first_of(";#");
        if (comment != std::string::npos && (comment == 0 || value[comment - 1] == ' '
                                             || value[comment - 1] == '\t'))
            value = trim(value.substr(0, comment));
        if (!seen.insert(key).second)
            return false;

        KQConfig& r = out.record;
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
    return out.record.dwMinPinLen <= out.record.dwMaxPinLen;
}

bool loadConfiguration(const std::string& path, Configuration& out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
              && static_cast<size_t>(st.st_size) <= kMaxFileBytes;
    if (ok) {
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxFileBytes)
            text.append(buf, static_cast<size_t>(n));
        ok = n == 0 && text.size() <= kMaxFileBytes;
    }
    ::close(fd);
    // A NUL inside the text is no INI file.
    return ok && text.find('\0') == std::string::npos && parseConfiguration(text, out);
}

} // namespace kq::aux
