// The installation's configuration file "VoraxSafe.ini":
//
//   [VoraxSafe]
//   Name            = KQ USBKey Provider  ; provider name, at most 63 bytes
//   MinPinLen       = 6                   ; 1 to 64
//   MaxPinLen       = 16                  ; MinPinLen to 64
//   PinCacheMode    = 1                   ; 0 none, 1 shared by all processes, else per process
//   ContainerCount  = 6                   ; 1 to 64
//   DataObjectCount = 8                   ; 0 to 255
//   UIFlag          = 0
//   CertStore       =                     ; absolute directory of the user certificate store, or empty
//
// Keys are case-insensitive and may each appear once; a missing key keeps
// the default shown. Blank lines and lines starting with "#" or ";" are
// ignored, and a "#" or ";" after a blank ends a value. Anything else (another section, an unknown key, a value out of
// range, a line without "=") makes the whole file malformed.
#pragma once

#include "platform/aux/AuxTypes.h"

#include <string>

namespace kq::aux {

struct Configuration {
    KQConfig record{};
    std::string certStore; ///< empty: no certificate store
};

/// The defaults of every key.
Configuration defaultConfiguration();

/// @retval false the text is malformed (@p out is then unspecified).
bool parseConfiguration(const std::string& text, Configuration& out);

/// Reads and parses @p path (a regular file of at most 64 KiB).
bool loadConfiguration(const std::string& path, Configuration& out);

} // namespace kq::aux
