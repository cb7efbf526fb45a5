// The token API's file family: creating, deleting, reading and writing the
// key's transparent files, and the data-object registry of file 6. The
// definitions take their C linkage and visibility from keycore/keycore.h.
//
// File contents may be key material: they never reach a trace line, and the
// exchanges of a read or write keep their data out of the APDU log. Only
// ids, offsets and lengths are logged.
#include "keycore/keycore.h"

#include "common/ExportList.h"
#include "keycore/ResultCodes.h"
#include "keycore/api/FileApi.h"
#include "keycore/api/TokenCall.h"
#include "keycore/card/FileCommands.h"
#include "keycore/device/ApduLog.h"
#include "keycore/device/HandleRegistry.h"
#include "keycore/device/SlotInfo.h"
#include "keycore/reg/SlotCall.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

using kq::api::HandleValue;
using kq::api::RunTokenCall;
using kq::api::TokenCall;

namespace {

// --- Create template ----------------------------------------------------------

constexpr unsigned long kCreateTemplateLen = 10;
/// Transparent file, size 0, rights F1 F1, then the fixed bytes FF DF FF FF FF;
/// bytes 0 to 4 are taken from the caller's KQFileInfo.
constexpr unsigned char kDefaultCreateTemplate[kCreateTemplateLen] = {
    0x28, 0x00, 0x00, 0xF1, 0xF1, 0xFF, 0xDF, 0xFF, 0xFF, 0xFF};

// --- Data-object registry -----------------------------------------------------

constexpr unsigned long kRegistryFile = 0x0006;
constexpr unsigned long kFirstDataObjectFID = 0x2001;
/// Bytes of the registry's container part per container.
constexpr unsigned long kRegistryBytesPerContainer = 4;
/// The registry is read whole into a buffer of this many entries; a
/// configuration with more is not served.
constexpr unsigned long kMaxRegistryEntries = 256;
constexpr unsigned char kEntryValid = 0x01;
constexpr unsigned char kTypeLimit = 0x80;

/// Where the registry lies in file 6, as the key's configuration says.
struct RegistryPlace {
    unsigned long offset = 0;
    unsigned long count = 0;
};

RegistryPlace RegistryPlaceOf(const _SlotInfo& slot)
{
    RegistryPlace place;
    place.offset = kRegistryBytesPerContainer * slot.config.dwContainerCount;
    place.count = slot.config.dwDataObjectCount;
    return place;
}

struct Registry {
    unsigned char entries[kMaxRegistryEntries] = {};
    unsigned long count = 0;
};

/**
 * Reads the whole registry of the key of @p slot.
 * @retval 0 read; a count of 0 reads nothing.
 * @retval 7 the configuration counts more than 256 entries.
 * @retval 0x80000215 the key refused the read, or answered fewer bytes than
 *         the registry has (the file ends before it).
 */
unsigned long ReadRegistry(long hDev, const _SlotInfo& slot, Registry& registry)
{
    const RegistryPlace place = RegistryPlaceOf(slot);
    if (place.count > kMaxRegistryEntries)
        return KC_RV_ARGUMENTS_BAD;
    registry.count = place.count;
    if (place.count == 0)
        return KC_RV_OK;
    unsigned long len = place.count;
    const unsigned long sw = SCardReadBin(hDev, kRegistryFile, place.offset, registry.entries, &len);
    if (sw != KC_SW_OK || len != place.count)
        return KC_RV_FILE_READ_FAILED;
    return KC_RV_OK;
}

bool IsValidEntry(unsigned char entry)
{
    return (entry & kEntryValid) != 0;
}

} // namespace

unsigned long LKQRegisterDataObject(long hDev, short bValid, unsigned long dwFID, unsigned char bType)
{
    _SlotInfo* slot = nullptr;
    const kq::device::HandleLease lease(hDev, &slot);
    if (const unsigned long refused = kq::api::RefusalOf(lease, dwFID != 0))
        return refused;
    const RegistryPlace place = RegistryPlaceOf(*slot);
    if (place.count > kMaxRegistryEntries || dwFID < kFirstDataObjectFID ||
        dwFID - kFirstDataObjectFID >= place.count || bType >= kTypeLimit)
        return KC_RV_ARGUMENTS_BAD;
    unsigned char entry = 0;
    if (bValid != 0)
        entry = static_cast<unsigned char>(kEntryValid | (bType << 1));
    const unsigned long sw = SCardUpdateBin(hDev, kRegistryFile,
                                            place.offset + (dwFID - kFirstDataObjectFID), &entry, 1);
    return sw == KC_SW_OK ? KC_RV_OK : KC_RV_FILE_WRITE_FAILED;
}

unsigned long KQCreateFile(long hDev, KQFileInfo* FileInfo)
{
    return RunTokenCall("KQCreateFile", hDev, [&](TokenCall& call) {
        if (FileInfo == nullptr) {
            call.enter(" hDev=0x%lx,FileInfo=NULL", HandleValue(hDev));
            return call.check(false);
        }
        call.enter(" hDev=0x%lx,dwFID=0x%lx,dwFileType=0x%lx,dwFileSize=0x%lx,dwReadRight=0x%lx,"
                   "dwWriteRight=0x%lx",
                   HandleValue(hDev), FileInfo->dwFID,
                   static_cast<unsigned long>(FileInfo->dwFileType), FileInfo->dwFileSize,
                   FileInfo->dwReadRight, FileInfo->dwWriteRight);
        if (const unsigned long refused = call.check())
            return refused;
        unsigned char fileTemplate[kCreateTemplateLen];
        std::copy(std::begin(kDefaultCreateTemplate), std::end(kDefaultCreateTemplate), fileTemplate);
        fileTemplate[0] = static_cast<unsigned char>(FileInfo->dwFileType & 0xFF);
        fileTemplate[1] = static_cast<unsigned char>((FileInfo->dwFileSize >> 8) & 0xFF);
        fileTemplate[2] = static_cast<unsigned char>(FileInfo->dwFileSize & 0xFF);
        fileTemplate[3] = static_cast<unsigned char>(FileInfo->dwReadRight & 0xFF);
        fileTemplate[4] = static_cast<unsigned char>(FileInfo->dwWriteRight & 0xFF);
        const unsigned long sw =
            SCardCreateFile(hDev, FileInfo->dwFID, fileTemplate, kCreateTemplateLen);
        return call.exit(sw, "  hDev=0x%lx,dwFID=0x%lx,dwRet=0x%lx", HandleValue(hDev),
                         FileInfo->dwFID);
    });
}

unsigned long KQDeleteFile(long hDev, unsigned long dwFID, short bErase, short bDelete)
{
    return RunTokenCall("KQDeleteFile", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,dwFID=0x%lx,bErase=%d,bDelete=%d", HandleValue(hDev), dwFID,
                   static_cast<int>(bErase), static_cast<int>(bDelete));
        if (const unsigned long refused = call.check())
            return refused;
        if (bErase == 0 && bDelete == 0)
            return call.exit(KC_RV_ARGUMENTS_BAD, " (!bErase && !bDelete) hDev=0x%lx,dwRet=0x%lx",
                             HandleValue(hDev));
        if (bErase != 0) {
            const unsigned long sw = SCardEraseFile(hDev, dwFID);
            if (sw != KC_SW_OK)
                return call.exit(sw, " (bErase) hDev=0x%lx,dwRet=0x%lx", HandleValue(hDev));
        }
        if (bDelete != 0) {
            const unsigned long sw = SCardDeleteFile(hDev, dwFID);
            if (sw != KC_SW_OK)
                return call.exit(sw, " (bDelete) hDev=0x%lx,dwRet=0x%lx", HandleValue(hDev));
        }
        return call.exit(KC_SW_OK, "  hDev=0x%lx,dwRet=0x%lx", HandleValue(hDev));
    });
}

unsigned long KQReadFile(long hDev, unsigned long dwFileID, unsigned long dwFileOffset,
                         unsigned char* pbData, unsigned long* pdwDataLen)
{
    return RunTokenCall("KQReadFile", hDev, [&](TokenCall& call) {
        const unsigned long wanted = pdwDataLen != nullptr ? *pdwDataLen : 0;
        call.enter(" hDev=0x%lx,dwFileID=0x%lx,dwFileOffset=0x%lx,*pdwDataLen=0x%lx",
                   HandleValue(hDev), dwFileID, dwFileOffset, wanted);
        if (const unsigned long refused = call.check(pbData != nullptr && wanted != 0))
            return refused;
        unsigned long sw = 0;
        {
            const ApduLogSecretScope secret;
            sw = SCardReadBin(hDev, dwFileID, dwFileOffset, pbData, pdwDataLen);
        }
        // The read leaves the wanted length behind when it fails before its
        // first READ BINARY (a failed selection): a failure has read nothing.
        if (sw != KC_SW_OK)
            *pdwDataLen = 0;
        return call.exit(sw, "  hDev=0x%lx,*pdwDataLen=0x%lx,dwRet=0x%lx", HandleValue(hDev),
                         *pdwDataLen);
    });
}

unsigned long KQWriteFile(long hDev, unsigned long dwFileID, unsigned long dwFileOffset,
                          unsigned char* pbData, unsigned long dwDataLen)
{
    return RunTokenCall("KQWriteFile", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,dwFileID=0x%lx,dwFileOffset=0x%lx,dwDataLen=0x%lx",
                   HandleValue(hDev), dwFileID, dwFileOffset, dwDataLen);
        if (const unsigned long refused = call.check(pbData != nullptr && dwDataLen != 0))
            return refused;
        unsigned long sw = 0;
        {
            const ApduLogSecretScope secret;
            sw = SCardUpdateBin(hDev, dwFileID, dwFileOffset, pbData, dwDataLen);
        }
        return call.exit(sw, "  hDev=0x%lx,dwRet=0x%lx", HandleValue(hDev));
    });
}

unsigned long KQGetFileSize(long hDev, unsigned long dwFileID, unsigned long* pdwFileSize,
                            unsigned long* pdwDataLen)
{
    return RunTokenCall("KQGetFileSize", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,dwFileID=0x%lx", HandleValue(hDev), dwFileID);
        if (const unsigned long refused = call.check())
            return refused;
        // A module whose selection reports no size leaves it 0.
        unsigned long size = 0;
        unsigned long dataLen = 0;
        unsigned long status = SCardSelectFile(hDev, dwFileID, &size);
        if (status == KC_SW_OK && pdwFileSize != nullptr)
            *pdwFileSize = size;
        if (status == KC_SW_OK && pdwDataLen != nullptr) {
            unsigned char header[2] = {};
            unsigned long len = sizeof header;
            // File id 0: the file just selected.
            status = SCardReadBin(hDev, 0, 0, header, &len);
            if (status == KC_SW_OK && len != sizeof header)
                status = KC_RV_FILE_READ_FAILED; // a file shorter than its length field
            if (status == KC_SW_OK) {
                dataLen = static_cast<unsigned long>(header[0]) << 8 | header[1];
                *pdwDataLen = dataLen;
            }
        }
        return call.exit(status, "  hDev=0x%lx,*pdwFileSize=0x%lx,*pdwDataLen=0x%lx,dwRet=0x%lx",
                         HandleValue(hDev), size, dataLen);
    });
}

unsigned long KQPrepareBinFile(long hDev, unsigned long dwFileID, unsigned long dwSize)
{
    return RunTokenCall("KQPrepareBinFile", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,dwFileID=0x%lx,dwSize=0x%lx", HandleValue(hDev), dwFileID, dwSize);
        if (const unsigned long refused = call.check(dwFileID != 0 && dwSize != 0))
            return refused;
        const ContainerFunctionTable* row = call.record()->pContainerRow;
        // Only a call of the module has an exit line.
        if (row == nullptr || !IsSlotSupported(row->PrepareBinFile))
            return KC_RV_NOT_SUPPORTED;
        const unsigned long ret = row->PrepareBinFile(hDev, dwFileID, dwSize);
        return call.exit(ret, "  hDev=0x%lx,dwRet=0x%lx", HandleValue(hDev));
    });
}

unsigned long KQGetFreeDataObjectFID(long hDev, unsigned long* pdwFID)
{
    return RunTokenCall("KQGetFreeDataObjectFID", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx", HandleValue(hDev));
        if (const unsigned long refused = call.check(pdwFID != nullptr))
            return refused;
        Registry registry;
        unsigned long ret = ReadRegistry(hDev, *call.record(), registry);
        unsigned long fid = 0;
        if (ret == KC_RV_OK) {
            ret = KC_RV_DEVICE_MEMORY;
            for (unsigned long i = 0; i < registry.count; ++i) {
                if (!IsValidEntry(registry.entries[i])) {
                    fid = kFirstDataObjectFID + i;
                    *pdwFID = fid;
                    ret = KC_RV_OK;
                    break;
                }
            }
        }
        return call.exit(ret, "  hDev=0x%lx,*pdwFID=0x%lx,dwRet=0x%lx", HandleValue(hDev), fid);
    });
}

unsigned long KQRegisterDataObject(long hDev, short bValid, unsigned long dwFID, unsigned char bType)
{
    return RunTokenCall("KQRegisterDataObject", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,bValid=%d,dwFID=0x%lx,bType=0x%x", HandleValue(hDev),
                   static_cast<int>(bValid), dwFID, static_cast<unsigned>(bType));
        if (const unsigned long refused = call.check())
            return refused;
        const unsigned long ret = LKQRegisterDataObject(hDev, bValid, dwFID, bType);
        return call.exit(ret, "  hDev=0x%lx,dwRet=0x%lx", HandleValue(hDev));
    });
}

unsigned long KQGetDataObjectsList(long hDev, KQObjectIndex* pObjectIndex, unsigned long* pdwCount)
{
    return RunTokenCall("KQGetDataObjectsList", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx", HandleValue(hDev));
        if (const unsigned long refused = call.check(pdwCount != nullptr))
            return refused;
        Registry registry;
        const unsigned long ret = ReadRegistry(hDev, *call.record(), registry);
        unsigned long found = 0;
        if (ret == KC_RV_OK) {
            for (unsigned long i = 0; i < registry.count; ++i) {
                const unsigned char entry = registry.entries[i];
                if (!IsValidEntry(entry))
                    continue;
                if (pObjectIndex != nullptr) {
                    KQObjectIndex& element = pObjectIndex[found];
                    element.dwFID = kFirstDataObjectFID + i;
                    element.bType = static_cast<uint8_t>(entry >> 1);
                }
                ++found;
            }
            *pdwCount = found;
        }
        return call.exit(ret, "  hDev=0x%lx,*pdwCount=0x%lx,dwRet=0x%lx", HandleValue(hDev), found);
    });
}

// Every definition has the type its list entry gives (a drifted one here
// would be a second overload, which the check refuses).
#define KQ_FUNCTION KQ_CHECK_EXPORT
#include "keycore/keycore.def"
