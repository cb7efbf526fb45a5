#include "regkeycore_v34/ModuleSettings.h"

#include "common/SettingsText.h"

#include <string.h>
#include <type_traits>

namespace kq::v34 {

namespace {

constexpr size_t kMaxSettingsBytes = 4096;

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
    for (const ini::Line& line : ini::splitLines(text)) {
        if (line.kind != ini::Line::Kind::Entry)
            continue;
        const std::string& value = line.value;
        if (ini::equalsIgnoreCase(line.key, "DefaultUserPIN")) {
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
    std::string text;
    if (!ini::readSmallFile(path, kMaxSettingsBytes, text))
        return SettingsStatus::Missing;
    return parseModuleSettings(text, settings);
}

static_assert(std::is_trivially_copyable_v<LineSettings>, "the settings can be wiped bytewise");

bool loadLineSettings(const std::string& dir, LineSettings& settings, std::string& error)
{
    LineSettings read;
    if (!read.values.loadFile(dir + kLineProtectSettingsFile, error))
        return false;
    read.loaded = true;
    settings = read;
    explicit_bzero(&read, sizeof read);
    return true;
}

} // namespace kq::v34
