// The installation's line-protection settings (LineProtect.ini, installed
// beside the libraries): the scrambler's base key in enciphered form, the
// key it is deciphered under, and the RSA public key that proves a key
// genuine. The v3.4 module reads them once; the simulated key reads the
// same file (its genuineness private key is its own, never installed).
//
// Grammar (INI style; '#' or ';' starts a comment line; blanks around '='
// and between hex pairs ignored; every entry required exactly once):
//
//   [scrambler]
//   rc4_key_array = HEX       128 bytes; only the first 16 are used: the
//                             base key enciphered with algorithm 201 (two-key
//                             triple DES, ECB) under des3_mk
//   des3_mk = HEX             16 bytes
//   [genuineness]
//   exponent = HEX            1 to 4 bytes, big-endian, odd, not 1
//   modulus = HEX             128 bytes, big-endian, top bit set (1024 bits)
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kq {

struct LineProtectSettings {
    std::array<uint8_t, 128> rc4KeyArray{};
    std::array<uint8_t, 16> des3Mk{};
    uint32_t genuinenessExponent = 0;
    std::array<uint8_t, 128> genuinenessModulus{};

    /// The genuineness key as a 148-byte PUBLICKEYBLOB: 06 02 00 00 00 24 00
    /// 00, "RSA1", bit length 1024 and the exponent (32-bit little-endian),
    /// then the modulus least significant byte first.
    std::array<uint8_t, 148> publicKeyBlob() const;

    /// Parses @p text; on failure returns false with @p error naming the line.
    bool parse(const std::string& text, std::string& error);
    /// Reads and parses @p path (at most 16 KiB).
    bool loadFile(const std::string& path, std::string& error);
};

} // namespace kq
