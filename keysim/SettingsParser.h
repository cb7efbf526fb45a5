// Reads key settings and key images (one grammar for both).
//
// Grammar, one entry per line:
//
//   # comment                  a line whose first non-blank character is '#'
//                              (there are no comments after a value)
//   key = value                blanks around key, '=' and value are ignored
//
// Keys (each at most once, except df, ef, asym_key and device_key):
//   model = TEXT               the model string (1..255 bytes)
//   atr = HEX                  the power-on ATR the reader reports (2..33 bytes)
//   atr_answer = HEX           the "ATR" answer of 00 12 00 00 (8..64 bytes)
//                              (default: made from the serial, see CardState)
//   serial = TEXT              the serial number (1..63 bytes)
//   life_cycle = DECIMAL       the life-cycle state byte of 80 85 (0..255;
//                              default 1: initialised and personalised)
//   firmware_data = HEX        the answer of 80 76 00 00 (1..64 bytes; the
//                              sixth byte holds the algorithm bits: 04 SM2,
//                              02 RSA-2048); none: the key answers 6D00
//   capacity = DECIMAL         bytes of EF contents the key holds (<= 4 MiB)
//   line_key = HEX             the 32 line key bytes of an "F71" key
//                              (default: made from the serial, see CardState)
//   line_settings = TEXT       path of the installation's line-protection
//                              settings (LineProtect.ini) for keys whose
//                              model string asks for line protection
//   genuineness_key = TEXT     path of the key's genuineness private key
//                              (PEM, RSA 1024) for "G72" keys
//                              (both paths: default the build's own files,
//                              see LineProtection.h)
//   user_pin = TEXT            the user PIN (1..64 bytes); the key keeps
//                              only its SM3 digest
//   user_pin_digest = HEX      or that digest itself (32 bytes)
//   user_pin_tries = DECIMAL   tries left, 0..6 (default 6; 0: locked)
//   initial_user_pin = TEXT    the PIN the key was initialised with, or
//   initial_user_pin_digest = HEX  its digest; while the user PIN equals
//                              it the key reports a default PIN (default:
//                              the user PIN itself; needs a user PIN)
//   so_pin = TEXT              the security officer's PIN, as user_pin
//   so_pin_digest = HEX
//   so_pin_tries = DECIMAL     0..8 (default 8)
//                              (no user_pin or so_pin: that role has no
//                              PIN yet, as on a key fresh from the factory;
//                              images write the digests, never a PIN)
//   df = PATH [ATTR...]        a DF
//   ef = PATH [ATTR...]        a transparent EF
//   asym_key = ID KIND USAGE KEY  a key pair of the key store, one line
//                              per key id (see KeyStore.h)
//   device_key = KIND KEY [CERT]  a device key pair and its certificate,
//                              one line per kind (see DeviceKey.h)
//
// TEXT is bare printable ASCII, or "quoted" with \" \\ and \xHH escapes
// (the image writes every text quoted). HEX is pairs of hex digits with
// blanks allowed between them.
//
// PATH is 3F00 followed by /FID for each level (FID = 4 hex digits), e.g.
// 3F00/3F12/0020. The parent must be the MF or a DF named on an earlier line.
// ATTR is name=value without blanks:
//   template=HEX   the creation template as the key keeps it (type 28 for an
//                  EF, 38 for a DF; size in bytes 1-2; rights in bytes 3-4)
//   size=DECIMAL   EF size 0..65535 (needed unless template= gives it)
//   read=HH        read right  (default F1; meanings in AccessControl.h)
//   write=HH       write right (default F1)
//   data=HEX       EF contents from offset 0 (at most size bytes; the rest
//                  is zero)
// Without template= the key builds 28 SS SS RR WW FF FF for an EF and
// 38 00 00 RR WW FF FF for a DF. With template=, size/read/write may be
// repeated but must agree with it.
//
// Values not named keep the defaults of CardState(); the file tree starts
// with the MF alone. Example:
//
//   model = KQKMPV3 V3.4 USB Key
//   serial = SIM0000000000001
//   df = 3F00/3F12
//   ef = 3F00/3F12/0020 size=3 read=F1 write=F1 data=010100
#pragma once

#include "keysim/CardState.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace keysim {

/// Parser for the grammar above.
class SettingsParser
{
public:
    /// Longest text accepted (an image at full capacity fits well within).
    static constexpr size_t kMaxText = 16 * 1024 * 1024;
    /// Longest line (a full-size EF written as spaced hex fits).
    static constexpr size_t kMaxLine = 256 * 1024;

    /**
     * @brief Builds a key state from settings text.
     * @param[out] out the state; only assigned on success
     * @param[out] error "line N: reason" (or a reason without a line for
     *             checks over the whole text) on failure
     * @retval true parsed
     */
    static bool parse(std::string_view text, CardState& out, std::string& error);
};

} // namespace keysim
