// Where the logging library writes: the file "log.ini" beside the library.
//
//   # comment (also ";")
//   file = off            nothing is written (the default, also without the file)
//   file = stderr         standard error
//   file = /var/log/x.log append to that file (a relative path is taken from
//                         the library's directory)
//
// Other keys and malformed lines are ignored: a bad setting never stops the
// caller, it only leaves logging off. The file is read once, at the first line.
#pragma once

#include <string>

namespace kq::log {

struct LogSettings {
    enum class Target { Off, Stderr, File };
    Target target = Target::Off;
    std::string path; ///< for Target::File
};

/// Parses the text of a log.ini; @p libraryDir ends in "/".
LogSettings parseLogSettings(const std::string& text, const std::string& libraryDir);

/// The settings of log.ini in @p libraryDir (off when it is missing or unreadable).
LogSettings loadLogSettings(const std::string& libraryDir);

} // namespace kq::log
