#include "ModuleSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace kq::v34 {

namespace {

constexpr size_t kMaxSettingsBytes = 4096;

std::string trim(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

bool sameKey(const std::string& a, const char* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return i == a.size() && b[i] == '\0';
}

bool isSixDigits(const std::string& value)
{
    if (value.size() != kDefaultUserPinLength)
        return false;
    for (char c : value)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

SettingsStatus parseModuleSettings(const std::string& text, ModuleSettings& settings)
{
    SettingsStatus status = SettingsStatus::Read;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#' || line[0] == '[')
            continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if (sameKey(key, "DefaultUserPIN")) {
            if (isSixDigits(value)) {
                for (size_t i = 0; i < kDefaultUserPinLength; ++i)
                    settings.defaultUserPin[i] = static_cast<unsigned char>(value[i]);
            } else {
                status = SettingsStatus::BadUserPin;
            }
        }
    }
    return status;
}

SettingsStatus loadModuleSettings(const std::string& dir, ModuleSettings& settings)
{
    const std::string path = dir + kModuleSettingsFile;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return SettingsStatus::Missing;
    std::string text;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
              && static_cast<size_t>(st.st_size) <= kMaxSettingsBytes;
    if (ok) {
        char buf[1024];
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxSettingsBytes)
            text.append(buf, static_cast<size_t>(n));
        ok = n == 0;
    }
    ::close(fd);
    if (!ok)
        return SettingsStatus::Missing;
    return parseModuleSettings(text, settings);
}

} // namespace kq::v34
