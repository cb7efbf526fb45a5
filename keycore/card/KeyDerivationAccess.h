// The token manager's key derivation: one kq::KeyDerivation over the bound
// algorithm library, with the settings file installed beside libkeycore.so.
#pragma once

#include "common/KeyDerivation.h"

#include <memory>
#include <string>

/// File name of the derivation settings in the token manager's directory.
constexpr char kKeyDerivationFile[] = "KeyDerivation.ini";

/**
 * @brief The derivation with loaded settings, or null when the settings
 *        cannot be read (logged; tried again on the next call).
 *
 * Loaded on first use from the token manager's own directory.
 */
std::shared_ptr<const kq::KeyDerivation> TokenKeyDerivation();

/**
 * @brief Replaces the settings with those of the file at @p path.
 * @retval true loaded; false: unreadable or malformed, nothing changed.
 */
bool LoadTokenKeyDerivation(const std::string& path);

extern "C" {

/// The derivation's master-key generation 0 / 1 (kq::KeyDerivation::mkGenerate).
/// @return 1 done; 0 the settings cannot be read or the derivation refused.
int MKGenerateAlg0(unsigned char* out, unsigned char* in, int len);
int MKGenerateAlg1(unsigned char* out, unsigned char* in, int len);
/// The derivation's data expansion 0 / 1 (kq::KeyDerivation::expandData).
/// @return 1 done; 0 the settings cannot be read or the derivation refused.
int ExpandDATA0(unsigned char* data, int len, unsigned char* out);
int ExpandDATA1(unsigned char* data, int len, unsigned char* out);

} // extern "C"
