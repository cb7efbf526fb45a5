// File commands of the token manager: selection and creation through the
// bound module, chunked READ and UPDATE BINARY, delete and erase. Each takes
// the device handle first and answers a card status word (0x9000 success)
// or a token manager result code (7 bad arguments, 0x32 handle not
// registered, 0x54 no module bound, ...).
#pragma once

struct _SlotInfo;

extern "C" {

/// Container slot 16 of the bound module.
unsigned long SCardSelectFile(long hDev, unsigned long dwFID, unsigned long* pdwFileSize);
/// Container slot 18 of the bound module, after switching to the FIPS role.
unsigned long SCardCreateFile(long hDev, unsigned long dwFID, unsigned char* pbTemplate,
                              unsigned long dwTemplateLen);
/**
 * @brief Reads @p *pdwLen bytes from @p dwOffset of file @p dwFID (0: the
 *        current file) in chunks of the key's size, authenticating once on
 *        6982 and following the key's length corrections (6Cxx, 2xxx).
 * @param[in,out] pdwLen room of @p pbData on entry; bytes read on 0x9000,
 *        0 otherwise. Fewer than asked: the file ends there.
 */
unsigned long SCardReadBin(long hDev, unsigned long dwFID, unsigned long dwOffset,
                           unsigned char* pbData, unsigned long* pdwLen);
/// Writes @p dwLen bytes at @p dwOffset of file @p dwFID (0: the current
/// file) in chunks of the key's size; the offset and end stay below 65536.
unsigned long SCardUpdateBin(long hDev, unsigned long dwFID, unsigned long dwOffset,
                             unsigned char* pbData, unsigned long dwLen);
unsigned long SCardDeleteFile(long hDev, unsigned long dwFID);
unsigned long SCardEraseFile(long hDev, unsigned long dwFID);
unsigned long SCardEraseMF(long hDev);
/// On a "V5" key writes 4 random bytes to file 3 so that readers notice a
/// change; other keys: 0x9000 without a command.
unsigned long SCardUpdateFileChangeFlag(long hDev);

} // extern "C"

/// Chunk size of READ and UPDATE BINARY for the key of @p slot.
unsigned long BinaryChunkSize(const _SlotInfo* slot);
/// Bound on 6Cxx / 2xxx length corrections within one read.
constexpr unsigned kMaxReadCorrections = 4;
