// File commands: selection and creation through the bound module, chunked
// READ and UPDATE BINARY, delete and erase.
#include "keycore/card/FileCommands.h"

#include "common/algfun.h"
#include "common/loglibfun.h"
#include "keycore/ResultCodes.h"
#include "keycore/card/CardSender.h"
#include "keycore/card/CardUtility.h"
#include "keycore/card/ExternAuth.h"
#include "keycore/device/HandleRegistry.h"
#include "keycore/reg/SlotCall.h"

#include <cstring>

using kq::card::Apdu;
using kq::card::CardSender;

namespace {

// Moves file data to and from the key in chunks and sends the delete and erase commands, while
// selection and creation go to the bound module's container row. Reads and updates both start with
// PrepareBinaryAccess, which checks the handle, picks the chunk size and selects the file. Their
// loops then address the file by offset alone, so the selection has to stay in place until they
// end. A read answers a refusal by calling SCardExternAuth; an update returns the first failing
// status.
const char kTag[] = "KeyCore";

constexpr unsigned long kSmallChunk = 224;
constexpr unsigned long kBigChunk = 2048;
/// P1 P2 carry the offset: files end below 65536 bytes.
constexpr unsigned long kOffsetLimit = 0x10000;

// READ or UPDATE BINARY at @p offset: P1 P2 carry the offset.
Apdu BinaryCommand(unsigned char ins, unsigned long offset)
{
    // Offset 0x1234 becomes P1 0x12 and P2 0x34. Higher bits would be lost, so callers keep the
    // offset below kOffsetLimit.
    return Apdu(0x00, ins, static_cast<unsigned char>((offset >> 8) & 0xFF),
                static_cast<unsigned char>(offset & 0xFF));
}

// Tells 16-bit card status words from wider result codes. Without it a code such as 0x10006C10
// would match the 6Cxx mask and be taken for a length correction.
bool IsShortSw(unsigned long sw)
{
    return sw < 0x10000;
}

} // namespace

unsigned long BinaryChunkSize(const _SlotInfo* slot)
{
    // The bound is the array size, so the whole string has to be "V5": "V5.1" does not match.
    // Other versions get the big chunk only through sBigChunk.
    if (std::strncmp(slot->szCOSVersion, "V5", sizeof(slot->szCOSVersion)) == 0 ||
        slot->sBigChunk == 1)
        return kBigChunk;
    return kSmallChunk;
}

unsigned long SCardSelectFile(long hDev, unsigned long dwFID, unsigned long* pdwFileSize)
{
    _SlotInfo* slot = nullptr;
    const kq::device::HandleLease lease(hDev, &slot);
    const unsigned long check = lease.result();
    if (check != KC_RV_OK)
        return check;
    if (slot->pContainerRow == nullptr)
        return KC_RV_NOT_SUPPORTED;
    return CallSlot(slot->pContainerRow->SCardSelectFile, hDev, dwFID, pdwFileSize);
}

unsigned long SCardCreateFile(long hDev, unsigned long dwFID, unsigned char* pbTemplate,
                              unsigned long dwTemplateLen)
{
    _SlotInfo* slot = nullptr;
    const kq::device::HandleLease lease(hDev, &slot);
    const unsigned long check = lease.result();
    if (check != KC_RV_OK)
        return check;
    if (pbTemplate == nullptr || dwTemplateLen == 0)
        return KC_RV_ARGUMENTS_BAD;
    SCardGotoFIPSRole(hDev);
    if (slot->pContainerRow == nullptr)
        return KC_RV_NOT_SUPPORTED;
    return CallSlot(slot->pContainerRow->SCardCreateFile, hDev, dwFID, pbTemplate,
                    dwTemplateLen);
}

/// The common start of a binary read or update: a live handle, the chunk
/// size of its key, and the file selected unless @p dwFID is 0 (the current
/// file). @retval KC_SW_OK ready; otherwise the handle check's result or the
/// selection's status word.
static unsigned long PrepareBinaryAccess(long hDev, unsigned long dwFID, unsigned long& chunk)
{
    _SlotInfo* slot = nullptr;
    const kq::device::HandleLease lease(hDev, &slot);
    const unsigned long check = lease.result();
    if (check != KC_RV_OK)
        return check;
    chunk = BinaryChunkSize(slot);
    if (dwFID != 0) {
        const unsigned long sw = SCardSelectFile(hDev, dwFID, nullptr);
        if (sw != KC_SW_OK)
            return sw;
    }
    return KC_SW_OK;
}

unsigned long SCardReadBin(long hDev, unsigned long dwFID, unsigned long dwOffset,
                           unsigned char* pbData, unsigned long* pdwLen)
{
    if (hDev == 0 || hDev == -1 || pbData == nullptr || pdwLen == nullptr || *pdwLen == 0)
        return KC_RV_ARGUMENTS_BAD;
    unsigned long chunk = 0;
    const unsigned long prepared = PrepareBinaryAccess(hDev, dwFID, chunk);
    if (prepared != KC_SW_OK)
        return prepared;

    const unsigned long room = *pdwLen;
    // done + remaining never exceeds room, which keeps each exchange inside pbData; the length
    // correction below has to preserve this.
    unsigned long remaining = room;
    unsigned long done = 0;
    unsigned long offset = dwOffset;
    unsigned corrections = 0;
    unsigned long sw = KC_SW_OK;
    // A start offset at or beyond the limit sends nothing and ends as 0x9000 with 0 bytes read,
    // whereas SCardUpdateBin answers 7 for it.
    while (remaining > 0 && offset < kOffsetLimit) {
        unsigned long n = remaining < chunk ? remaining : chunk;
        // At offset 0xFFF0 at most 16 bytes are asked for, whatever the chunk size.
        if (n > kOffsetLimit - offset)
            n = kOffsetLimit - offset; // no file reaches further
        Apdu cmd = BinaryCommand(0xB0, offset);
        cmd.length(n);
        unsigned long got = 0;
        sw = CardSender(hDev).exchange(cmd, pbData + done, n, &got);
        if (sw == KC_SW_SECURITY_NOT_SATISFIED) {
            // Passing 0 authenticates without selecting a directory, which would replace the file
            // being read as the current one. The same command is then repeated once; a second 6982
            // matches no correction below and ends the read.
            const unsigned long auth = SCardExternAuth(hDev, 0);
            if (auth != KC_SW_OK) {
                *pdwLen = 0;
                return auth;
            }
            sw = CardSender(hDev).exchange(cmd, pbData + done, n, &got);
        }
        if (sw == KC_SW_OK) {
            if (got < n) {
                done += got; // the end of the file
                break;
            }
            done += n;
            offset += n;
            remaining -= n;
            continue;
        }
        // A corrected length: the key holds fewer bytes than asked. Never
        // beyond the room the caller announced, and never without end.
        unsigned long corrected = 0;
        // The length sits in the low bits of the status: 0x2064 means 100 bytes and 0x6C10 means
        // 16. The 2xxx form has 12 bits, enough for a chunk of 2048, which one byte cannot
        // express. Other statuses leave the loop with sw kept as the result.
        if (IsShortSw(sw) && (sw & 0xF000) == 0x2000)
            corrected = sw & 0xFFF;
        else if (IsShortSw(sw) && (sw & 0xFF00) == 0x6C00)
            corrected = sw & 0xFF;
        else
            break;
        // The count covers the whole read, not one chunk. The fifth correction ends it with the
        // key's status, and the bytes already read are reported as 0.
        if (++corrections > kMaxReadCorrections)
            break;
        // The correction replaces all that is left, not just this chunk. With room 500 and chunks
        // of 224, a 6C10 on the second command leaves min(16, 276) = 16, so the read ends with 240
        // bytes. A corrected length of 0 ends the loop at once, which is why sw is reset to
        // success first.
        remaining = corrected < room - done ? corrected : room - done;
        sw = KC_SW_OK;
    }
    if (sw != KC_SW_OK) {
        *pdwLen = 0;
        return sw;
    }
    *pdwLen = done;
    return sw;
}

unsigned long SCardUpdateBin(long hDev, unsigned long dwFID, unsigned long dwOffset,
                             unsigned char* pbData, unsigned long dwLen)
{
    // The offset is tested before it is subtracted, so the difference cannot wrap, and comparing
    // dwLen with it avoids an overflowing sum. Offset 0xFFF0 still takes 16 bytes, not 17.
    if (hDev == 0 || hDev == -1 || pbData == nullptr || dwLen == 0 ||
        dwOffset >= kOffsetLimit || dwLen > kOffsetLimit - dwOffset)
        return KC_RV_ARGUMENTS_BAD;
    unsigned long chunk = 0;
    const unsigned long prepared = PrepareBinaryAccess(hDev, dwFID, chunk);
    if (prepared != KC_SW_OK)
        return prepared;
    unsigned long offset = dwOffset;
    unsigned long done = 0;
    // With chunks of 224, 300 bytes at offset 0x10 go out as 224 at 0x10 and 76 at 0xF0. When a
    // chunk fails, the earlier ones have already been sent and are not undone.
    while (done < dwLen) {
        const unsigned long n = dwLen - done < chunk ? dwLen - done : chunk;
        Apdu cmd = BinaryCommand(0xD6, offset);
        cmd.data(pbData + done, n);
        const unsigned long sw = CardSender(hDev).send(cmd);
        if (sw != KC_SW_OK)
            return sw;
        offset += n;
        done += n;
    }
    return KC_SW_OK;
}

unsigned long SCardDeleteFile(long hDev, unsigned long dwFID)
{
    LogA(kTag, 0, 0, "Enter SCardDeleteFile hDev=0x%lx,dwFID=0x%lx",
         static_cast<unsigned long>(hDev), dwFID);
    if (dwFID == 0)
        return KC_RV_ARGUMENTS_BAD;
    const kq::device::HandleLease lease(hDev);
    const unsigned long check = lease.result();
    if (check != KC_RV_OK)
        return check;
    SCardGotoFIPSRole(hDev);
    // The file id travels as two data bytes, high byte first, while SCardEraseFile puts it in P1
    // P2. Bits above the low 16 are dropped.
    return CardSender(hDev).send(Apdu(0x00, 0xE4, 0x00, 0x00)
                                     .data({static_cast<unsigned char>((dwFID >> 8) & 0xFF),
                                            static_cast<unsigned char>(dwFID & 0xFF)}));
}

unsigned long SCardEraseFile(long hDev, unsigned long dwFID)
{
    LogA(kTag, 0, 0, "Enter SCardEraseFile hDev=0x%lx,dwFID=0x%lx",
         static_cast<unsigned long>(hDev), dwFID);
    if (dwFID == 0)
        return KC_RV_ARGUMENTS_BAD;
    const kq::device::HandleLease lease(hDev);
    const unsigned long check = lease.result();
    if (check != KC_RV_OK)
        return check;
    SCardGotoFIPSRole(hDev);
    // Ids 0x01 to 0x80 also switch the FIPS mode, after the role and before the erase command; 0
    // was refused above.
    if (dwFID < 0x81)
        SCardGotoFIPSMode(hDev);
    const unsigned long sw =
        CardSender(hDev).send(Apdu(0x80, 0x7A, static_cast<unsigned char>((dwFID >> 8) & 0xFF),
                                   static_cast<unsigned char>(dwFID & 0xFF))
                                  .length(0));
    LogA(kTag, 0, 0, "Exit  SCardEraseFile dwStatus=0x%lx", sw);
    return sw;
}

// Takes no file id and, unlike SCardEraseFile, switches neither role nor mode before its command.
unsigned long SCardEraseMF(long hDev)
{
    const kq::device::HandleLease lease(hDev);
    const unsigned long check = lease.result();
    if (check != KC_RV_OK)
        return check;
    return CardSender(hDev).send(Apdu(0x80, 0x0E, 0x00, 0x00).length(0));
}

unsigned long SCardUpdateFileChangeFlag(long hDev)
{
    _SlotInfo* slot = nullptr;
    const kq::device::HandleLease lease(hDev, &slot);
    const unsigned long check = lease.result();
    if (check != KC_RV_OK)
        return check;
    if (std::strncmp(slot->szCOSVersion, "V5", sizeof(slot->szCOSVersion)) != 0)
        return KC_SW_OK;
    unsigned char marker[4] = {};
    // The generator is a function pointer that may be unset, and 0 means it failed. Going on would
    // write the zeroed marker, and two such writes in a row would leave file 3 unchanged, so
    // readers would notice nothing.
    if (KQA_Random == nullptr || KQA_Random(marker, sizeof(marker)) == 0)
        return KC_RV_FUNCTION_FAILED;
    return SCardUpdateBin(hDev, 3, 0, marker, sizeof(marker));
}
