// The module's own settings file, "regkeycore_v34.ini" beside the module:
//
//   ; comment (also "#")
//   [regkeycore_v34]
//   DefaultUserPIN = 123456
//   DefaultSOPIN = 12345678
//   Manufacturer = KQ Security
//
// DefaultUserPIN is the user PIN a v3.4 key carries when it leaves the
// factory or is initialised without one: exactly 6 decimal digits.
// DefaultSOPIN is the security officer's PIN an initialisation without one
// sets: exactly 8 printable characters (no blanks). Manufacturer is written
// into the token information record at initialisation: 1 to 32 printable
// characters. A missing file keeps the built-in defaults; a malformed value
// is reported and its default kept, so a bad file never stops the module.
//
// The line-protection settings (LineProtect.ini beside the module, the form
// of common/LineProtectSettings.h) are read at the same time. Without them
// the module serves only keys whose model asks for no line protection.
#pragma once

#include "common/LineProtectSettings.h"

#include <array>
#include <cstddef>
#include <string>

namespace kq::v34 {

constexpr char kModuleSettingsFile[] = "regkeycore_v34.ini";
constexpr size_t kDefaultUserPinLength = 6;
constexpr size_t kDefaultSoPinLength = 8;
/// The manufacturer field of the token information record.
constexpr size_t kManufacturerFieldLength = 32;

struct ModuleSettings {
    std::array<unsigned char, kDefaultUserPinLength> defaultUserPin{
        {'1', '2', '3', '4', '5', '6'}};
    std::array<unsigned char, kDefaultSoPinLength> defaultSoPin{
        {'1', '2', '3', '4', '5', '6', '7', '8'}};
    /// Zero-terminated.
    std::array<char, kManufacturerFieldLength + 1> manufacturer{"KQ Security"};
};

/// What reading the settings gave, besides the settings themselves.
enum class SettingsStatus {
    Read,        ///< the file was read; every value in it was valid
    Missing,     ///< no file (or not a readable regular file): defaults
    BadUserPin,  ///< DefaultUserPIN is not 6 digits: default kept
    BadSoPin,    ///< DefaultSOPIN is not 8 printable characters: default kept
    BadManufacturer, ///< Manufacturer is empty, too long or not printable: default kept
};

/// Applies the text of a settings file to @p settings. Every valid value is
/// taken; the result names the first malformed one (Read when none is).
SettingsStatus parseModuleSettings(const std::string& text, ModuleSettings& settings);

/// What a start-up log line says of @p status: "" for Read and Missing.
const char* settingsProblem(SettingsStatus status);

/// Reads @p dir + kModuleSettingsFile (dir ends with "/") into @p settings.
SettingsStatus loadModuleSettings(const std::string& dir, ModuleSettings& settings);

constexpr char kLineProtectSettingsFile[] = "LineProtect.ini";

/// The installation's line-protection settings as the module holds them.
struct LineSettings {
    bool loaded = false; ///< false: protected models are refused
    kq::LineProtectSettings values;
};

/**
 * @brief Reads @p dir + kLineProtectSettingsFile into @p settings.
 * @return true when the file was read and valid (settings.loaded set);
 *         false with @p error naming the file and what is wrong, never a
 *         value of it (settings left as they were).
 */
bool loadLineSettings(const std::string& dir, LineSettings& settings, std::string& error);

} // namespace kq::v34
