// The v3 directory: reading and writing its tables, file-id allocation,
// container lookup and name slots.
#include "regkeycore_v34/container/V3Directory.h"

#include "common/loglibfun.h"
#include "regkeycore_v34/DeviceHandle.h"
#include "regkeycore_v34/ModuleState.h"
#include "regkeycore_v34/StatusWords.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kq::v34 {

namespace {

// The next-id file is one flag byte followed by the next file number, low byte first.
constexpr unsigned long kNextFileIdSize = 3;
// Set by SetNextFileID once a number is used up, cleared by GetFreeFileID when one is handed out.
// Found clear at the next allocation, it tells that the previous one was not completed.
constexpr uint8_t kNextIdStored = 0x01;
// The ISO 7816-4 identifier of the card's root directory, which the allocator has to step over.
constexpr unsigned long kMasterFile = 0x3F00;
constexpr unsigned long kMaxFileId = 0xFFFF;

/// A file id is two bytes: an id beyond this has no file.
constexpr unsigned long kMaxAllocatableId = kMaxFileId / kFileIdStep;

// Attribute indices count from 1, so index 1 is attrs[0]. Code that passes this test may subtract
// 1 and use the result as an array position.
bool attrIndexInTable(unsigned long index)
{
    return index >= 1 && index <= kAttributeCount;
}

/// A container index names a name file's attribute record (0: none).
bool containerIndexValid(unsigned long index)
{
    return index == kFree16 || index <= kAttributeCount;
}

// Checks the indices read from the card before other code uses them to address the attribute
// table. For a certificate both 0 and kFree16 mean that none is recorded.
bool keysWellFormed(const tag_csp_key_container* keys, unsigned long count)
{
    for (unsigned long k = 0; k < count; ++k) {
        const unsigned long cert = keys[k].wCertAttrIndex;
        if (!containerIndexValid(keys[k].wContainerIndex)
            || (cert != 0 && cert != kFree16 && !attrIndexInTable(cert)))
            return false;
    }
    return true;
}

// The same check for object records. One bad record rejects the whole table, so callers never work
// on a partly valid one.
bool objectsWellFormed(const tag_csp_pkcs_object_file* objects, unsigned long count)
{
    for (unsigned long o = 0; o < count; ++o) {
        const tag_csp_pkcs_object_file& r = objects[o];
        if (!containerIndexValid(r.wContainerIndex))
            return false;
        // A zero record (container 0) belongs to nothing and is never used.
        if (r.wContainerIndex == 0 && r.wAttrIndex == 0)
            continue;
        if (r.wAttrIndex != kFree16 && !attrIndexInTable(r.wAttrIndex))
            return false;
    }
    return true;
}

// One transfer between a table file and memory. The records are moved as raw bytes, so their
// layout in memory is the card format and must not change.
struct TableIo {
    unsigned long fid;
    void* data;
    unsigned long bytes;
};

/// Reads (write false) or writes one table with the call's one external
/// authentication on 6982.
unsigned long tableIo(long hDev, const TableIo& t, unsigned long offset, bool write,
                      bool& authUsed)
{
    // One attempt, kept apart so that the retry repeats exactly the same transfer. The read length
    // is set anew each time because the callback receives it by pointer.
    auto once = [&]() -> unsigned long {
        auto* bytes = static_cast<unsigned char*>(t.data);
        if (write)
            return g_callbackFunction.SCardUpdateBin(hDev, t.fid, offset, bytes, t.bytes);
        unsigned long len = t.bytes;
        return g_callbackFunction.SCardReadBin(hDev, t.fid, offset, bytes, &len);
    };
    unsigned long sw = once();
    // authUsed belongs to the caller and spans all tables of its call. If the attribute table
    // already needed the authentication, a 6982 on the key table is returned at once instead of
    // authenticating again.
    if (sw == KC_SW_SECURITY_NOT_SATISFIED && !authUsed) {
        authUsed = true;
        if (g_callbackFunction.SCardExternAuth(hDev, 0) == KC_SW_OK)
            sw = once();
    }
    return sw;
}

// The callbacks are filled in from outside this code, so the public functions test them before the
// helpers call through them.
bool callbacksReady()
{
    return g_callbackFunction.SCardReadBin != nullptr
           && g_callbackFunction.SCardUpdateBin != nullptr
           && g_callbackFunction.SCardExternAuth != nullptr;
}

unsigned long readNextIdFile(long hDev, uint8_t (&buf)[kNextFileIdSize])
{
    unsigned long len = kNextFileIdSize;
    return g_callbackFunction.SCardReadBin(hDev, kNextFileIdFile, 0, buf, &len);
}

/// The name in a name area, cut at its field when it has no terminator.
std::string nameOf(const uint8_t* area)
{
    const char* text = reinterpret_cast<const char*>(area);
    return std::string(text, strnlen(text, kNameFieldSize));
}

// Folds ASCII letters alone and leaves other bytes as they are, so the comparison does not depend
// on the process locale.
std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

/// What a name-file handle holds.
struct NameFileHandle {
    _FILE_ATTRIBUTE_ attr;
    uint16_t slotPlusOne;
};

} // namespace

// The number of containers in use, never above kMaxContainers whatever the configuration says.
// Loops over 2 * n keys and 3 * n objects depend on this limit to stay inside the fixed tables.
unsigned long containerCount()
{
    const unsigned long n = g_pConfig != nullptr ? g_pConfig->dwContainerCount : kMaxContainers;
    return n < kMaxContainers ? n : kMaxContainers;
}

// Reads the tables whose pointers are given, in the order attributes, keys, objects, and stops at
// the first failure. Tables read before that remain filled. A failed attribute read gives a module
// code, while a failed key or object read gives the card's raw status word, so callers pass the
// result through TransSCardSW.
unsigned long ReadV3DirFile(long hDev, _FILE_ATTRIBUTE_* attrs, unsigned long attrCount,
                            tag_csp_key_container* keys, unsigned long keyCount,
                            tag_csp_pkcs_object_file* objects, unsigned long objectCount)
{
    if ((attrs != nullptr && attrCount > kAttributeCount)
        || (keys != nullptr && keyCount > kKeyRecordCount)
        || (objects != nullptr && objectCount > kObjectRecordCount))
        return KC_RV_ARGUMENTS_BAD;
    if (!callbacksReady())
        return KC_RV_FUNCTION_FAILED;
    bool authUsed = false;
    if (attrs != nullptr) {
        const unsigned long bytes = attrCount * sizeof(_FILE_ATTRIBUTE_);
        // The table is filled with 0xFF first, so bytes that a read does not deliver are not left
        // over from the caller's earlier contents.
        std::memset(attrs, 0xFF, bytes);
        if (tableIo(hDev, {kAttributeTableFile, attrs, bytes}, 0, false, authUsed)
            != KC_SW_OK)
            return KC_RV_FILE_READ_FAILED;
    }
    if (keys != nullptr) {
        const unsigned long bytes = keyCount * sizeof(tag_csp_key_container);
        std::memset(keys, 0xFF, bytes);
        const unsigned long sw =
            tableIo(hDev, {kKeyTableFile, keys, bytes}, 0, false, authUsed);
        if (sw != KC_SW_OK)
            return sw;
        // Checked here, once, because getFID and the container code use these indices to address
        // the attribute table.
        if (!keysWellFormed(keys, keyCount))
            return KC_RV_FILE_READ_FAILED;
    }
    if (objects != nullptr) {
        const unsigned long bytes = objectCount * sizeof(tag_csp_pkcs_object_file);
        std::memset(objects, 0xFF, bytes);
        const unsigned long sw =
            tableIo(hDev, {kObjectTableFile, objects, bytes}, 0, false, authUsed);
        if (sw != KC_SW_OK)
            return sw;
        if (!objectsWellFormed(objects, objectCount))
            return KC_RV_FILE_READ_FAILED;
    }
    return KC_SW_OK;
}

// Writes a run of records to each table given. Each pointer addresses the first record to write,
// not the start of the table: with attrFirst 3 and attrCount 1, attrs[0] goes to the fourth record
// on the card. The tables are written one after another, so when a later one fails the earlier
// ones have already changed.
unsigned long UpdateV3DirFile(long hDev, const _FILE_ATTRIBUTE_* attrs, unsigned long attrCount,
                              unsigned long attrFirst, const tag_csp_key_container* keys,
                              unsigned long keyCount, unsigned long keyFirst,
                              const tag_csp_pkcs_object_file* objects,
                              unsigned long objectCount, unsigned long objectFirst)
{
    // Start and count are compared by subtraction, so a huge count cannot wrap around and pass the
    // test.
    if ((attrs != nullptr && (attrFirst > kAttributeCount || attrCount > kAttributeCount - attrFirst))
        || (keys != nullptr && (keyFirst > kKeyRecordCount || keyCount > kKeyRecordCount - keyFirst))
        || (objects != nullptr
            && (objectFirst > kObjectRecordCount || objectCount > kObjectRecordCount - objectFirst)))
        return KC_RV_ARGUMENTS_BAD;
    if (!callbacksReady())
        return KC_RV_FUNCTION_FAILED;
    bool authUsed = false;
    // The callback takes a non-const buffer; it only reads it.
    if (attrs != nullptr) {
        const unsigned long sw = tableIo(
            hDev,
            {kAttributeTableFile, const_cast<_FILE_ATTRIBUTE_*>(attrs),
             attrCount * sizeof(_FILE_ATTRIBUTE_)},
            attrFirst * sizeof(_FILE_ATTRIBUTE_), true, authUsed);
        if (sw != KC_SW_OK)
            return KC_RV_FILE_READ_FAILED;
    }
    if (keys != nullptr) {
        const unsigned long sw = tableIo(
            hDev,
            {kKeyTableFile, const_cast<tag_csp_key_container*>(keys),
             keyCount * sizeof(tag_csp_key_container)},
            keyFirst * sizeof(tag_csp_key_container), true, authUsed);
        if (sw != KC_SW_OK)
            return TransSCardSW(sw);
    }
    if (objects != nullptr) {
        const unsigned long sw = tableIo(
            hDev,
            {kObjectTableFile, const_cast<tag_csp_pkcs_object_file*>(objects),
             objectCount * sizeof(tag_csp_pkcs_object_file)},
            objectFirst * sizeof(tag_csp_pkcs_object_file), true, authUsed);
        if (sw != KC_SW_OK)
            return TransSCardSW(sw);
    }
    return KC_RV_OK;
}

// Hands out the next file number in two steps: this call marks it as pending, and SetNextFileID
// must confirm it once it is taken. Without the confirmation the next call erases the file of that
// number and gives the same number again. The result is a number, and the file id is that number
// times kFileIdStep.
unsigned long GetFreeFileID(long hDev, unsigned short* id)
{
    if (id == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    if (!callbacksReady() || g_callbackFunction.SCardEraseFile == nullptr)
        return KC_RV_FUNCTION_FAILED;
    uint8_t buf[kNextFileIdSize];
    unsigned long sw = readNextIdFile(hDev, buf);
    if (sw != KC_SW_OK)
        return sw;
    // Low byte first: the bytes 05 01 give 261.
    unsigned long next = buf[1] | (buf[2] << 8);
    if (next * kFileIdStep == kMasterFile)
        ++next; // the master file is never handed out, never erased
    // Beyond the limit the product would no longer fit a two-byte file id. Zero would be file id
    // 0, which getFID uses for no file.
    if (next == 0 || next > kMaxAllocatableId)
        return KC_RV_FILE_READ_FAILED;
    if ((buf[0] & kNextIdStored) == 0) {
        // Handed out before without being committed: wipe what the
        // interrupted allocation may have left.
        g_callbackFunction.SCardEraseFile(hDev, next * kFileIdStep);
    }
    // The pending mark reaches the card before the caller learns the number, so an interruption at
    // any later point is noticed. One byte is written, and the stored number stays unchanged.
    buf[0] = static_cast<uint8_t>(buf[0] & ~kNextIdStored);
    sw = g_callbackFunction.SCardUpdateBin(hDev, kNextFileIdFile, 0, buf, 1);
    if (sw != KC_SW_OK)
        return sw;
    *id = static_cast<unsigned short>(next);
    return KC_SW_OK;
}

// Confirms an allocation. The id to pass is the next free number, not the one just used: after 20
// was handed out, getFID passes 21.
unsigned long SetNextFileID(long hDev, unsigned short id)
{
    if (!callbacksReady())
        return KC_RV_FUNCTION_FAILED;
    uint8_t buf[kNextFileIdSize];
    // Read first so that the other bits of the flag byte survive the update.
    const unsigned long sw = readNextIdFile(hDev, buf);
    if (sw != KC_SW_OK)
        return sw;
    buf[0] = static_cast<uint8_t>(buf[0] | kNextIdStored);
    buf[1] = static_cast<uint8_t>(id);
    buf[2] = static_cast<uint8_t>(id >> 8);
    // Flag and number go out in one write, so the flag is not set in a separate step from the
    // number it confirms.
    return g_callbackFunction.SCardUpdateBin(hDev, kNextFileIdFile, 0, buf, kNextFileIdSize);
}

// Finds the file id, or for key types the key id, that a file type has in a container; 0 means
// none or a failure. It first finds the container's key record of the right usage. Keys and
// certificates follow from that record, while objects are looked up in the cache, then among
// reusable files, and are allocated last. The card's next-id file changes in that last step, but
// the tables in memory are not updated here.
unsigned long getFID(long hDev, unsigned long type, unsigned long containerIndex,
                     tag_csp_key_container* keys, _FILE_ATTRIBUTE_* attrs,
                     tag_csp_pkcs_object_file* objects, short allocate)
{
    if (containerIndex >= kAttributeCount || keys == nullptr)
        return 0;
    _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr)
        return 0;
    const unsigned long n = containerCount();
    const uint8_t usage =
        (type < 8 || type == FileType_SignPriKey || type == FileType_SignPubKey)
            ? kUsageSignature
            : kUsageExchange;
    unsigned long k = 0;
    // Both usage and container must match, as a container can hold a signature and an exchange
    // pair in separate records.
    while (k < 2 * n && !(keys[k].bUsage == usage && keys[k].wContainerIndex == containerIndex))
        ++k;
    // Without a key pair of this usage the container has no place for its certificate or objects
    // either.
    if (k == 2 * n)
        return 0;
    const tag_csp_key_container& key = keys[k];

    uint64_t objectClass = 0;
    switch (type) {
    case FileType_SignPriKey:
    case FileType_ExchPriKey:
        return key.bPriKeyID;
    case FileType_SignPubKey:
    case FileType_ExchPubKey:
        // The public key has the id after its private key: private 5 goes with public 6. This is
        // why the private ids are all odd.
        return key.bPriKeyID + 1UL;
    case FileType_SignCert:
    case FileType_ExchCert:
        // A recorded attribute index decides where the certificate is.
        if (key.wCertAttrIndex != 0 && key.wCertAttrIndex != kFree16) {
            if (attrs == nullptr || !attrIndexInTable(key.wCertAttrIndex))
                return 0;
            return attrs[key.wCertAttrIndex - 1].wFileID;
        }
        // Otherwise the file follows from the position of the key record: for k = 3 it is the base
        // plus three steps. The base depends on the key file layout of the card.
        return (slot->sKeyFileLayout == 1 ? kCertFileBaseSixSlots : kCertFileBase)
               + kFileIdStep * k;
    case FileType_SignPriKeyObj:
    case FileType_ExchPriKeyObj:
        objectClass = 3;
        break;
    case FileType_SignPubKeyObj:
    case FileType_ExchPubKeyObj:
        objectClass = 2;
        break;
    case FileType_SignCertObj:
    case FileType_ExchCertObj:
        objectClass = 1;
        break;
    default:
        break;
    }

    if (attrs == nullptr || objects == nullptr)
        return 0;
    _v3_p11ObjectsInfo cached;
    // The entries borrow the cache's buffers, so nothing is freed here. If loading fails, the
    // search goes on with the free records.
    if (translateV3P11Obj(hDev, containerIndex, keys, objects, attrs, &cached) == KC_RV_OK) {
        for (const _v3_p11ObjectEntry& e : cached.entries)
            if (e.dwUsage == usage && e.ullClass == objectClass)
                return e.wFileID;
    }
    // A free object record whose file still exists gives its file again.
    for (unsigned long o = 0; o < 3 * n; ++o) {
        const tag_csp_pkcs_object_file& r = objects[o];
        if (r.bState == kFree8 && attrIndexInTable(r.wAttrIndex)
            && attrs[r.wAttrIndex - 1].bState == kAttrInUse)
            return attrs[r.wAttrIndex - 1].wFileID;
    }
    // With allocate zero the call is a lookup: it does not take a new number.
    if (allocate == 0)
        return 0;
    unsigned short id = 0;
    if (GetFreeFileID(hDev, &id) != KC_SW_OK)
        return 0;
    // Uncommitted, the id would be erased and handed out again by the next
    // allocation: nothing may be written to it.
    if (SetNextFileID(hDev, static_cast<unsigned short>(id + 1)) != KC_SW_OK)
        return 0;
    // The allocator deals in numbers, the callers in file ids.
    return id * kFileIdStep;
}

// Reads the directory and, when records is given, builds the list of containers from it. With
// records null it merely fills the tables passed. The objects buffer needs room for 3 * n records,
// the other two for their full tables.
unsigned long GetAllDIRInfo(long hDev, _v3_ContainerInfo* records, unsigned long* count,
                            _FILE_ATTRIBUTE_* attrs, tag_csp_key_container* keys,
                            tag_csp_pkcs_object_file* objects)
{
    const unsigned long n = containerCount();
    if (records == nullptr) {
        const unsigned long sw =
            ReadV3DirFile(hDev, attrs, kAttributeCount, keys, kKeyRecordCount, objects, 3 * n);
        return TransSCardSW(sw);
    }
    // All kMaxContainers records are reset, not just those found later, so the rest read as free
    // and GetContainerIndexByName skips them.
    std::memset(records, 0xFF, kMaxContainers * sizeof(_v3_ContainerInfo));
    // The tables are read into local copies, so the caller's attrs, keys and objects stay
    // unchanged if a read or a table check fails.
    _FILE_ATTRIBUTE_ workAttrs[kAttributeCount] = {};
    tag_csp_key_container workKeys[kKeyRecordCount] = {};
    tag_csp_pkcs_object_file workObjects[kObjectRecordCount] = {};
    const unsigned long sw = ReadV3DirFile(hDev, workAttrs, kAttributeCount, workKeys,
                                           kKeyRecordCount, workObjects, 3 * n);
    if (sw != KC_SW_OK)
        return TransSCardSW(sw);
    if (attrs != nullptr)
        std::memcpy(attrs, workAttrs, sizeof workAttrs);
    if (keys != nullptr)
        std::memcpy(keys, workKeys, sizeof workKeys);
    if (objects != nullptr)
        std::memcpy(objects, workObjects, 3 * n * sizeof(tag_csp_pkcs_object_file));

    unsigned long found = 0;
    // A container exists when an attribute record in use describes a name file. The list follows
    // the order of the attribute table, so a position in it is not a container index.
    for (unsigned long a = 0; a < kAttributeCount && found < kMaxContainers; ++a) {
        const _FILE_ATTRIBUTE_& attr = workAttrs[a];
        if (attr.bState != kAttrInUse || attr.bKind != kKindNameFile)
            continue;
        // A longer name file does not fit the form this directory uses, and the whole listing is
        // refused.
        if (attr.wLength > kNameFileSize)
            return KC_RV_FILE_READ_FAILED;
        _v3_ContainerInfo& rec = records[found++];
        // This index, counted from 1, is the container index that the key and object records refer
        // to: the attribute record at a = 3 is container 4.
        rec.wNameFileIndex = static_cast<uint16_t>(a + 1);
        unsigned long len = kNameFileSize;
        g_callbackFunction.SCardReadBin(hDev, attr.wFileID, 0, rec.bName, &len);
    }
    for (unsigned long c = 0; c < found; ++c) {
        // Joins each container with its key pairs. Unassigned key records hold 0 or kFree16 as
        // their container and so match none. Any usage other than signature is taken as exchange,
        // and a later record of the same usage replaces an earlier one.
        for (const tag_csp_key_container& key : workKeys) {
            if (key.wContainerIndex != records[c].wNameFileIndex)
                continue;
            if (key.bUsage == kUsageSignature)
                records[c].signKey = key;
            else
                records[c].exchKey = key;
        }
    }
    if (count != nullptr)
        *count = found;
    return KC_RV_OK;
}

// Looks a container up by name, ignoring ASCII case. index receives the container index, not the
// position in records. The first match wins when two names are equal.
unsigned long GetContainerIndexByName(long /*hDev*/, const _v3_ContainerInfo* records,
                                      unsigned long count, const char* name,
                                      unsigned long* index)
{
    if (records == nullptr || name == nullptr || index == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    // Cut at the same field width as the stored names in nameOf, so both sides are compared under
    // the same limit.
    const std::string wanted = upper(std::string(name, strnlen(name, kNameFieldSize)));
    for (unsigned long c = 0; c < count && c < kMaxContainers; ++c) {
        if (records[c].wNameFileIndex == kFree16)
            continue;
        const std::string stored = nameOf(records[c].bName);
        // A stored name above this length is not compared at all, so such a container cannot be
        // found by name.
        if (stored.size() > kMaxComparedName)
            continue;
        if (upper(stored) == wanted) {
            *index = records[c].wNameFileIndex;
            return KC_RV_OK;
        }
    }
    return KC_RV_SW_6A82;
}

// Claims a name slot and returns a handle for writing its name. A slot counts as free when the key
// record at the same position is free. The attribute record is already on the card when the handle
// is returned, before any name is written. The handle is heap memory and must be given to
// KQSCardCloseFile.
unsigned long KQSCardGetRSAContainNameFile(long hDev, const tag_csp_key_container* keys,
                                           long* handle)
{
    _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr || keys == nullptr || handle == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    if (!callbacksReady())
        return KC_RV_FUNCTION_FAILED;
    // The number of slots depends on the card's key file layout, not on the configured container
    // count.
    const unsigned long slots = slot->sKeyFileLayout == 1 ? 6 : 5;
    unsigned long i = 0;
    while (i < slots && keys[i].bState != kFree8)
        ++i;
    if (i == slots) {
        LogA(kModuleLogTag, 0, 0,
             "Line %d KQSCardGetRSAContainNameFile return CKR_CSP_NO_FREE_RSA_INDEX 0x%x",
             __LINE__, static_cast<unsigned>(KC_RV_NO_FREE_NAME_SLOT));
        return KC_RV_NO_FREE_NAME_SLOT;
    }
    LogA(kModuleLogTag, 0, 0, "Line %d, get empty container index %d", __LINE__,
         static_cast<int>(i));
    // File id and record position both come from the slot: slot 2 uses the third name file and the
    // third attribute record.
    _FILE_ATTRIBUTE_ attr{kAttrInUse, 0x00, static_cast<uint16_t>(kNameFileBase + kFileIdStep * i),
                          static_cast<uint16_t>(kNameFileSize), kKindNameFile, 0x00};
    // This writes a single record at its own offset and leaves the others untouched. It does not
    // go through tableIo, so a 6982 is not retried after an authentication.
    if (g_callbackFunction.SCardUpdateBin(hDev, kAttributeTableFile, i * sizeof attr,
                                          reinterpret_cast<unsigned char*>(&attr), sizeof attr)
        != KC_SW_OK)
        return KC_RV_NAME_WRITE_FAILED;
    auto* h = static_cast<NameFileHandle*>(std::malloc(sizeof(NameFileHandle)));
    if (h == nullptr)
        return KC_RV_HOST_MEMORY;
    h->attr = attr;
    // Kept counted from 1, because this becomes the container index that SetContainerName returns.
    h->slotPlusOne = static_cast<uint16_t>(i + 1);
    *handle = reinterpret_cast<long>(h);
    return KC_SW_OK;
}

// Writes from the start of the name file. The length is checked against the size recorded in the
// handle, so nothing goes to the card when the data is too long.
unsigned long KQSCardWriteFile(long hDev, long handle, const unsigned char* data,
                               unsigned short len)
{
    const auto* h = reinterpret_cast<const NameFileHandle*>(handle);
    if (h == nullptr || data == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    if (len > h->attr.wLength)
        return KC_RV_DATA_TOO_LONG;
    if (g_callbackFunction.SCardUpdateBin == nullptr
        || g_callbackFunction.SCardUpdateBin(hDev, h->attr.wFileID, 0,
                                             const_cast<unsigned char*>(data), len)
               != KC_SW_OK)
        return KC_RV_NAME_WRITE_FAILED;
    return KC_SW_OK;
}

// Releases the memory of the handle and does nothing on the card. A zero handle is accepted.
void KQSCardCloseFile(long handle)
{
    std::free(reinterpret_cast<NameFileHandle*>(handle));
}

// Creates the name entry of a new container: claim a slot, write the name with its terminator,
// close the handle. index is set on success alone. The specific error of each step is replaced by
// one of two codes, one for no slot and one for a failed name write.
unsigned long SetContainerName(long hDev, const tag_csp_key_container* keys, const char* name,
                               unsigned long* index)
{
    if (keys == nullptr || name == nullptr || index == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    long handle = 0;
    if (KQSCardGetRSAContainNameFile(hDev, keys, &handle) != KC_SW_OK)
        return KC_RV_CONTAINER_CREATE_FAILED;
    // A name longer than the file never fits: measure no further than that.
    const size_t len = strnlen(name, kNameFileSize) + 1;
    // Copied out now, because the handle is freed before the result is known to be good.
    const unsigned long slotPlusOne = reinterpret_cast<NameFileHandle*>(handle)->slotPlusOne;
    // The length includes the terminator, so the longest name accepted is kNameFileSize - 1
    // characters. A name with no terminator inside that size measures kNameFileSize + 1 and is
    // refused before the cast to a short.
    const unsigned long sw =
        len > kNameFileSize
            ? KC_RV_DATA_TOO_LONG
            : KQSCardWriteFile(hDev, handle, reinterpret_cast<const unsigned char*>(name),
                               static_cast<unsigned short>(len));
    // Closed before the result is tested, so the failure path releases the handle too.
    KQSCardCloseFile(handle);
    if (sw != KC_SW_OK)
        return KC_RV_NAME_WRITE_FAILED;
    *index = slotPlusOne;
    return KC_RV_OK;
}

} // namespace kq::v34
