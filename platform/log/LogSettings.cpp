#include "LogSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace kq::log {

namespace {

constexpr size_t kMaxSettingsBytes = 16384;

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

bool readSmallFile(const std::string& path, std::string& text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
              && static_cast<size_t>(st.st_size) <= kMaxSettingsBytes;
    if (ok) {
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxSettingsBytes)
            text.append(buf, static_cast<size_t>(n));
        ok = n == 0;
    }
    ::close(fd);
    return ok;
}

} // namespace

LogSettings parseLogSettings(const std::string& text, const std::string& libraryDir)
{
    LogSettings settings;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[')
            continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos || lower(trim(line.substr(0, eq))) != "file")
            continue;
        const std::string value = trim(line.substr(eq + 1));
        if (value.empty() || lower(value) == "off") {
            settings = LogSettings{};
        } else if (lower(value) == "stderr") {
            settings.target = LogSettings::Target::Stderr;
            settings.path.clear();
        } else {
            settings.target = LogSettings::Target::File;
            settings.path = value[0] == '/' ? value : libraryDir + value;
        }
    }
    return settings;
}

LogSettings loadLogSettings(const std::string& libraryDir)
{
    // Without a directory of its own there is no place for the settings; a
    // log.ini of the current directory is never taken.
    if (libraryDir.empty())
        return LogSettings{};
    std::string text;
    if (!readSmallFile(libraryDir + "log.ini", text))
        return LogSettings{};
    return parseLogSettings(text, libraryDir);
}

} // namespace kq::log
