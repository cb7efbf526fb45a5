#include "platform/log/LogSettings.h"

#include "common/SettingsText.h"

namespace kq::log {

namespace {

constexpr size_t kMaxSettingsBytes = 16384;

} // namespace

LogSettings parseLogSettings(const std::string& text, const std::string& libraryDir)
{
    LogSettings settings;
    for (const ini::Line& line : ini::splitLines(text)) {
        if (line.kind != ini::Line::Kind::Entry || ini::lowerAscii(line.key) != "file")
            continue;
        const std::string& value = line.value;
        if (value.empty() || ini::lowerAscii(value) == "off") {
            settings = LogSettings{};
        } else if (ini::lowerAscii(value) == "stderr") {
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
    if (!ini::readSmallFile(libraryDir + "log.ini", kMaxSettingsBytes, text))
        return LogSettings{};
    return parseLogSettings(text, libraryDir);
}

} // namespace kq::log
