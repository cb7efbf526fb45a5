/*
 * Fills the module's settings from two files in a given directory. loadModuleSettings reads its
 * file as text and parseModuleSettings copies each valid value over the default already in the
 * structure, so a missing file or a bad value leaves that default in place. The resulting status
 * is turned into log text by settingsProblem. loadLineSettings works apart from these and replaces
 * its settings as a whole or not at all.
 */
#include "regkeycore_v34/ModuleSettings.h"

#include "common/SettingsText.h"

#include <string.h>

#include <algorithm>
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

/// Printable ASCII; blanks only when @p blanks.
bool isPrintable(const std::string& value, bool blanks)
{
    // Bytes above 127 are refused whether char is signed or not: they compare either below the
    // lower bound or above '~'.
    for (char c : value)
        if (c < (blanks ? ' ' : '!') || c > '~')
            return false;
    return true;
}

} // namespace

SettingsStatus parseModuleSettings(const std::string& text, ModuleSettings& settings)
{
    SettingsStatus status = SettingsStatus::Read;
    // Only the first problem is kept; parsing goes on, so later valid values still take effect.
    const auto problem = [&status](SettingsStatus found) {
        if (status == SettingsStatus::Read)
            status = found;
    };
    // Section headings are skipped like comments, so an entry counts in whatever section it
    // stands. Of two valid entries for one key the later wins.
    for (const ini::Line& line : ini::splitLines(text)) {
        if (line.kind != ini::Line::Kind::Entry)
            continue;
        const std::string& value = line.value;
        if (ini::equalsIgnoreCase(line.key, "DefaultUserPIN")) {
            if (isSixDigits(value))
                std::copy(value.begin(), value.end(), settings.defaultUserPin.begin());
            else
                problem(SettingsStatus::BadUserPin);
        } else if (ini::equalsIgnoreCase(line.key, "DefaultSOPIN")) {
            if (value.size() == kDefaultSoPinLength && isPrintable(value, false))
                std::copy(value.begin(), value.end(), settings.defaultSoPin.begin());
            else
                problem(SettingsStatus::BadSoPin);
        } else if (ini::equalsIgnoreCase(line.key, "Manufacturer")) {
            if (!value.empty() && value.size() <= kManufacturerFieldLength
                && isPrintable(value, true)) {
                // Clears the old text first: "ABC" copied over "KQ Security" would otherwise read
                // "ABCSecurity". At most 32 of the 33 places are filled, so a terminator remains.
                settings.manufacturer.fill('\0');
                std::copy(value.begin(), value.end(), settings.manufacturer.begin());
            } else {
                problem(SettingsStatus::BadManufacturer);
            }
        }
    }
    return status;
}

const char* settingsProblem(SettingsStatus status)
{
    switch (status) {
    case SettingsStatus::BadUserPin:
        return "DefaultUserPIN is not 6 digits";
    case SettingsStatus::BadSoPin:
        return "DefaultSOPIN is not 8 printable characters";
    case SettingsStatus::BadManufacturer:
        return "Manufacturer is not 1 to 32 printable characters";
    case SettingsStatus::Read:
    case SettingsStatus::Missing:
        break;
    }
    return "";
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
    // Reading into a local keeps the caller's settings untouched when the file fails.
    LineSettings read;
    if (!read.values.loadFile(dir + kLineProtectSettingsFile, error))
        return false;
    read.loaded = true;
    settings = read;
    // explicit_bzero, unlike memset, is not optimised away on an object about to go out of scope.
    explicit_bzero(&read, sizeof read);
    return true;
}

} // namespace kq::v34
