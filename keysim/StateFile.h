// Reading settings and key images from disk, and writing images atomically.
#pragma once

#include "keysim/CardState.h"

#include <string>

namespace keysim {

/// File access for CardState: settings files and key images.
class StateFile
{
public:
    /**
     * @brief Reads and parses a settings file or key image.
     *
     * The path is opened without following a final symbolic link; files
     * larger than SettingsParser::kMaxText are refused unread.
     * @param[out] error "PATH: reason" or "PATH: line N: reason"
     */
    static bool read(const std::string& path, CardState& out, std::string& error);

    /**
     * @brief Writes the state as an image: a temporary file in the same
     * directory, fsync, rename over @p path, fsync of the directory. A
     * reader sees either the old image or the new one, never a mix.
     */
    static bool write(const std::string& path, const CardState& state, std::string& error);

    /// True when something exists at @p path (without following links).
    static bool exists(const std::string& path);
};

} // namespace keysim
