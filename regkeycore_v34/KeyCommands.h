// The module's internal helpers of its key commands (KeyCommands.cpp): the
// blockwise key import and the PKCS#1 v1.5 padding removal. Neither is
// exported; the slot bodies are declared in ModuleCalls.h.
#pragma once

namespace kq::v34 {

/// Most data bytes of one key-import block.
constexpr unsigned long kImportBlockLength = 240;
/// Block numbers are one byte: the longest key data one import carries.
constexpr unsigned long kMaxImportLength = 255 * kImportBlockLength;

/**
 * @brief Sends key data to the key in blocks of at most 240 bytes: block i
 *        (from 1) as CLA 4A p1 FF Lc 00 keyId i + block, Lc the block's
 *        length + 3, CLA 90 while more blocks follow and 80 for the last.
 * @return the status word of the last block sent: the first that is not
 *         0x9000, or 0x9000 (also when @p dwLen is 0: nothing sent); 7 for
 *         a bad handle, null data or data over kMaxImportLength bytes
 *         (nothing sent).
 */
unsigned long SCardImportAysKey(long hDev, unsigned char p1, unsigned char keyId,
                                const unsigned char* pbData, unsigned long dwLen);

/**
 * @brief Removes the PKCS#1 v1.5 padding of a block of type 0, 1 or 2.
 * @param block the block (@p len bytes; its first byte must be 0).
 * @param[out] out the data after the padding, up to the block's end; at most
 *        @p len - 11 bytes. Written only when the padding is valid.
 * @param[out] pdwOutLen the data's length, at least 1.
 * @retval 1 removed.
 * @retval 0 not valid: a block shorter than 11 bytes, another type, padding
 *         bytes out of place, or no data start before the block's end.
 */
int RemovePadding(const unsigned char* block, unsigned long len, unsigned char* out,
                  unsigned long* pdwOutLen);

} // namespace kq::v34
