// Inner functions of the token information family that other families of
// the token API call, and where a key keeps its token information record.
// Not exported.
#pragma once

#include "keycore/KeyCoreTypes.h"

#include <cstddef>
#include <cstdint>

struct _SlotInfo;

/// The token information record on the card: the PKCS#11 token information
/// fields with 32-bit little-endian words.
constexpr size_t kTokenInfoRecordSize = 160;
/// The label: the record's first 32 bytes.
constexpr size_t kTokenInfoLabelSize = 32;
/// The flags word, relative to the record's start.
constexpr size_t kTokenInfoFlagsOffset = 96;

/// A 32-bit word of the record (least significant byte first).
inline uint32_t ReadRecordWord(const unsigned char* at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

/// Writes the low 32 bits of @p value as a word of the record.
inline void WriteRecordWord(unsigned char* at, uint64_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

/// Where a key keeps its token information record.
struct TokenInfoPlace {
    unsigned long fileId;
    unsigned long offset; ///< of the record's first byte in that file
};

/// File 2 from offset 0 on keys whose COS version is "V5", else file 0x40
/// from offset 8 (after the file's 8 reserved bytes).
TokenInfoPlace TokenInfoRecordPlace(const _SlotInfo* slot);

/**
 * @brief The key's serial number, without transaction or trace lines.
 *
 * The serial number read at open when there is one; else read from the key
 * now (not kept in the handle).
 * @param[out] szSN 64 bytes: at most 63 characters and a terminating NUL;
 *        "" when the result is not 0.
 * @retval 0 read.
 * @retval 7 hDev 0, all ones or without the handle magic, or szSN null.
 * @retval 0x32 the handle is not live.
 * @retval other the key's status word, mapped.
 */
unsigned long __ReadSN(long hDev, char* szSN);

/**
 * @brief KQReadTokenInfo without trace lines; it takes the card transaction
 *        itself.
 * @param[out] pTokenInfo written only on success.
 * @retval 0 read.
 * @retval 7 bad handle value or null pointer. @retval 0x32 not live.
 * @retval 0x80000215 the record cannot be read, or the key returned fewer
 *         than its 160 bytes.
 * @retval 2 the serial number has more than 16 characters.
 * @retval other the failure of the serial number read (__ReadSN).
 */
unsigned long LKQReadTokenInfo(long hDev, KQTokenInfo* pTokenInfo);
