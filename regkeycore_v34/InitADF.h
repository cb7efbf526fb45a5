// The two steps of application initialisation that __SCardInitADF runs after
// the init counter is read (InitADF.cpp), and the token information record
// they write. Internal to the module: neither is exported.
#pragma once

#include "regkeycore_v34/ModuleSettings.h"

#include <cstddef>

namespace kq::v34 {

/// Label, user PIN and SO PIN are each held in a zero-filled field of this size.
constexpr size_t kPinFieldLength = 32;
constexpr size_t kLabelFieldLength = 32;

/// The token information record: 8 reserved bytes, the card's token
/// information (160 bytes) and 16 reserved bytes, written from offset 0.
constexpr unsigned long kTokenInfoFile = 0x0040;
constexpr size_t kTokenInfoRecordLength = 184;

/**
 * @brief 84 E5: sets both PINs of the key. The block (its length 0x47, the
 *        SM3 digests of the user PIN and of the SO PIN, the time stamp of
 *        now) goes enciphered with two-key triple DES (ECB) under key value
 *        2, followed by the first 4 bytes of its DES MAC, chained from the
 *        key's 4-byte challenge and four zeros, over the command so far.
 *        The retry counts are not sent: the key keeps its own limits.
 * @return the key's status word; the challenge's when that failed; 5 when
 *         key value 2 cannot be had or a digest, the cipher or the MAC fails
 *         (nothing sent); 6 without callbacks; 7 for a bad handle or a null
 *         PIN with a length.
 */
unsigned long initAdfCommand(long hDev, const unsigned char* userPin, unsigned long userLen,
                             unsigned char userTries, const unsigned char* soPin,
                             unsigned long soLen, unsigned char soTries);

/**
 * @brief Writes a fresh token information record to file 0x0040: @p label
 *        (null: "KMPV") with its terminator while it fits, the manufacturer
 *        setting, the flags 0x0088060D, the handle's PIN length limits and
 *        versions 1.0; every other byte zero.
 * @return the file write's answer; 7 for a bad handle or a label over 32
 *         characters; 6 without callbacks.
 */
unsigned long initTokenInfo(long hDev, const char* label);

} // namespace kq::v34
