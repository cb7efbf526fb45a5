// The object records of the v3 directory and the per-handle cache of the
// objects each container holds.
#include "regkeycore_v34/container/V3Directory.h"

#include "regkeycore_v34/DeviceHandle.h"
#include "regkeycore_v34/ModuleState.h"
#include "regkeycore_v34/StatusWords.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace kq::v34 {

namespace {

// Assembles a little-endian value, so the bytes 01 02 00 00 give 513. The top byte is cast before
// its shift because a value of 0x80 or more would otherwise move into the sign bit of an int.
uint32_t u32At(const unsigned char* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The inverse of u32At: the low byte goes first whatever the host's byte order, so 513 is stored
// as 01 02 00 00.
void putU32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

/// Walks items over @p len bytes: true when they end exactly there.
bool walkItems(const unsigned char* items, unsigned long len, unsigned long* count)
{
    unsigned long pos = 0;
    unsigned long n = 0;
    while (pos < len) {
        // The test subtracts from len rather than adding to pos, so it cannot wrap. pos never
        // passes len, because each step is checked before it is taken.
        if (len - pos < kItemHeaderSize)
            return false;
        // The value length sits in bytes 2 and 3 of the item header, low byte first.
        const unsigned long valueLen = items[pos + 2] | (items[pos + 3] << 8);
        if (len - pos - kItemHeaderSize < valueLen)
            return false;
        pos += kItemHeaderSize + valueLen;
        ++n;
    }
    *count = n;
    return true;
}

// Maps a file type to the object class kept in the header. The numbers are those of PKCS#11: 1
// certificate, 2 public key, 3 private key. 0 marks a type that is no object, which SetV3ObjBuf
// refuses.
uint64_t classOfType(unsigned long type)
{
    switch (type) {
    case FileType_SignPriKeyObj:
    case FileType_ExchPriKeyObj:
        return 3;
    case FileType_SignPubKeyObj:
    case FileType_ExchPubKeyObj:
        return 2;
    case FileType_SignCertObj:
    case FileType_ExchCertObj:
        return 1;
    default:
        return 0;
    }
}

// Frees the item buffer and resets the whole entry, so no stale pointer, usage or file id remains.
// An entry that was never filled can be passed too, since its null pointer is ignored by free.
void releaseEntry(_v3_p11ObjectEntry& e)
{
    std::free(e.pItems);
    e = _v3_p11ObjectEntry{};
}

_v3_p11ObjectsInfo* cacheOf(_SlotInfo& slot)
{
    return static_cast<_v3_p11ObjectsInfo*>(slot.pObjectCache);
}

/// The handle's cache, made at first use: kMaxContainers records (the
/// configured count is clamped to the tables), all free.
_v3_p11ObjectsInfo* ensureCache(_SlotInfo& slot)
{
    // calloc leaves the item pointers of every entry null, which the later frees rely on. The
    // index and load state need their own marks, because zero is not the free value of either.
    if (slot.pObjectCache == nullptr) {
        auto* cache = static_cast<_v3_p11ObjectsInfo*>(
            std::calloc(kMaxContainers, sizeof(_v3_p11ObjectsInfo)));
        if (cache == nullptr)
            return nullptr;
        for (unsigned long r = 0; r < kMaxContainers; ++r) {
            cache[r].wContainerIndex = kFree16;
            cache[r].sLoaded = -1;
        }
        slot.pObjectCache = cache;
    }
    return cacheOf(slot);
}

// Finds the record of a container. Passing kFree16 finds the first unused record instead, which is
// how translateV3P11Obj claims one.
_v3_p11ObjectsInfo* recordOf(_v3_p11ObjectsInfo* cache, unsigned long containerIndex)
{
    for (unsigned long r = 0; r < kMaxContainers; ++r)
        if (cache[r].wContainerIndex == containerIndex)
            return &cache[r];
    return nullptr;
}

} // namespace

// Builds the card form of an object: a fixed header followed by the items. With out null it
// reports the needed size in outLen and writes nothing, so a caller can size its buffer first. The
// capacity of out is not passed in, so the caller must provide at least that many bytes.
unsigned long SetV3ObjBuf(unsigned long type, unsigned short attrIndex, unsigned char keyId,
                          unsigned char keyRecordNumber, const unsigned char* items,
                          unsigned long itemsLen, unsigned char* out, unsigned long* outLen)
{
    if (outLen == nullptr || (items == nullptr && itemsLen != 0))
        return KC_RV_ARGUMENTS_BAD;
    unsigned long count = 0;
    const uint64_t objectClass = classOfType(type);
    if (objectClass == 0 || !walkItems(items, itemsLen, &count))
        return KC_RV_ARGUMENTS_BAD;
    *outLen = kObjectHeaderSize + itemsLen;
    if (out == nullptr)
        return KC_RV_OK;
    // Header bytes that no field below covers go to the card as zero.
    std::memset(out, 0, kObjectHeaderSize);
    putU32(out + kObjectClassOffset, static_cast<uint32_t>(objectClass));
    putU32(out + kObjectCountOffset, count);
    putU32(out + kObjectAttrIndexOffset, attrIndex);
    out[kObjectKeyIdOffset] = keyId;
    out[kObjectKeyRecordOffset] = keyRecordNumber;
    if (itemsLen != 0)
        std::memcpy(out + kObjectHeaderSize, items, itemsLen);
    return KC_RV_OK;
}

// Measures the items by the count in the header, not by the file length. Unlike walkItems it
// accepts bytes after the last item, since a card file may be longer than the object it holds. Any
// item that would run past recordLen fails the record.
unsigned long GetObjTemplateBufLen(const unsigned char* record, unsigned long recordLen,
                                   unsigned long* itemsLen)
{
    if (record == nullptr || itemsLen == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    if (recordLen < kObjectHeaderSize)
        return KC_RV_FILE_READ_FAILED;
    const uint32_t count = u32At(record + kObjectCountOffset);
    const unsigned char* items = record + kObjectHeaderSize;
    const unsigned long room = recordLen - kObjectHeaderSize;
    unsigned long pos = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (room - pos < kItemHeaderSize)
            return KC_RV_FILE_READ_FAILED;
        const unsigned long valueLen = items[pos + 2] | (items[pos + 3] << 8);
        if (room - pos - kItemHeaderSize < valueLen)
            return KC_RV_FILE_READ_FAILED;
        pos += kItemHeaderSize + valueLen;
    }
    *itemsLen = pos;
    return KC_RV_OK;
}

const unsigned char* GetObjTemplateBuf(const unsigned char* record)
{
    return record + kObjectHeaderSize;
}

// Returns the object class and, on request, the key id. It checks no length, so the record must
// already be known to hold a full header, as it is after GetObjTemplateBufLen succeeds.
unsigned long GetPriKeyIDFromObj(const unsigned char* record, unsigned char* keyId)
{
    if (keyId != nullptr)
        *keyId = record[kObjectKeyIdOffset];
    return u32At(record + kObjectClassOffset);
}

// Gives the objects of one container, reading their files from the card unless the cache record is
// already loaded. The copy in out shares its pItems pointers with the cache: the caller must not
// free them, and they become invalid at the next reload or release.
unsigned long translateV3P11Obj(long hDev, unsigned long containerIndex,
                                const tag_csp_key_container* keys,
                                const tag_csp_pkcs_object_file* objects,
                                const _FILE_ATTRIBUTE_* attrs, _v3_p11ObjectsInfo* out)
{
    _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr || keys == nullptr || objects == nullptr || attrs == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    _v3_p11ObjectsInfo* cache = ensureCache(*slot);
    if (cache == nullptr)
        return KC_RV_HOST_MEMORY;
    _v3_p11ObjectsInfo* rec = recordOf(cache, containerIndex);
    if (rec == nullptr) {
        // First use of this container: an unused record is claimed for it. With none left the call
        // fails and no other container is displaced.
        rec = recordOf(cache, kFree16);
        if (rec == nullptr)
            return KC_RV_GENERAL_ERROR;
        rec->wContainerIndex = static_cast<uint16_t>(containerIndex);
    }

    const unsigned long n = containerCount();
    // sLoaded is -1 for a record never read, 0 after changeP11ObjUsageFlag and 1 once loaded. The
    // first two cause a read.
    if (rec->sLoaded < 1 && g_callbackFunction.SCardReadBin != nullptr) {
        // A reload starts over: entries of objects gone since do not stay.
        for (_v3_p11ObjectEntry& e : rec->entries)
            releaseEntry(e);
        unsigned long next = 0;
        for (unsigned long o = 0; o < 3 * n && next < kObjectsPerContainer; ++o) {
            const tag_csp_pkcs_object_file& obj = objects[o];
            if (obj.bState != kObjectInUse || obj.wContainerIndex != containerIndex
                || obj.wAttrIndex < 1 || obj.wAttrIndex > kAttributeCount)
                continue;
            const _FILE_ATTRIBUTE_& attr = attrs[obj.wAttrIndex - 1];
            // A file shorter than the header cannot be an object. This also lets the header fields
            // be read from the buffer below without further checks.
            if (attr.wLength < kObjectHeaderSize || attr.wLength == kFree16)
                continue;
            std::vector<unsigned char> file(attr.wLength);
            unsigned long len = file.size();
            // len goes in as the buffer size and comes back as the length read. An unreadable file
            // skips that object and the others are still loaded.
            if (g_callbackFunction.SCardReadBin(hDev, attr.wFileID, 0, file.data(), &len)
                    != KC_SW_OK
                || len > file.size())
                continue;
            unsigned long itemsLen = 0;
            if (GetObjTemplateBufLen(file.data(), len, &itemsLen) != KC_RV_OK)
                continue; // a malformed object is left out like an unreadable one
            _v3_p11ObjectEntry& e = rec->entries[next];
            if (itemsLen != 0) {
                e.pItems = static_cast<uint8_t*>(std::malloc(itemsLen));
                if (e.pItems == nullptr)
                    return KC_RV_HOST_MEMORY;
                std::memcpy(e.pItems, GetObjTemplateBuf(file.data()), itemsLen);
            }
            e.ullItemsLen = itemsLen;
            unsigned char keyId = 0;
            e.ullClass = GetPriKeyIDFromObj(file.data(), &keyId);
            e.wFileID = attr.wFileID;
            // Both indices are kept counted from 1, like those in the tables: the object record at
            // position 0 is stored as 1.
            e.wObjectIndex = static_cast<uint16_t>(o + 1);
            e.wAttrIndex = obj.wAttrIndex;
            // The usage comes from the live key record with the same key id. Free and foreign
            // records are passed over, because their ids do not describe a pair of this module.
            for (unsigned long k = 0; k < 2 * n; ++k)
                if (keys[k].bState != kFree8 && keys[k].bState != kKeyStateForeign
                    && keys[k].bPriKeyID == keyId)
                    e.dwUsage = keys[k].bUsage;
            // Once its key is erased (key id 0xFF) an object still names its
            // key pair's record in its header: the usage comes from there.
            const unsigned long keyRecord = file[kObjectKeyRecordOffset];
            // The record must still belong to this container, otherwise a key record since given
            // to another container would lend its usage to this object.
            if (e.dwUsage == 0 && keyRecord >= 1 && keyRecord <= 2 * n
                && keys[keyRecord - 1].wContainerIndex == containerIndex)
                e.dwUsage = keys[keyRecord - 1].bUsage;
            ++next;
            // Set when an entry has been stored, so a container that yielded no object is scanned
            // again at the next call.
            rec->sLoaded = 1;
        }
    }
    if (out != nullptr)
        *out = *rec;
    return KC_RV_OK;
}

// Drops the cached entries whose file id no longer appears in the attribute table, without reading
// the card. To be called with the table as it stands after a deletion.
void updateV3P11ObjCache(long hDev, unsigned long containerIndex, const _FILE_ATTRIBUTE_* attrs)
{
    _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr || slot->pObjectCache == nullptr || attrs == nullptr)
        return;
    _v3_p11ObjectsInfo* rec = recordOf(cacheOf(*slot), containerIndex);
    if (rec == nullptr)
        return;
    for (_v3_p11ObjectEntry& e : rec->entries) {
        bool exists = false;
        for (unsigned long a = 0; a < kAttributeCount && !exists; ++a)
            exists = attrs[a].wFileID == e.wFileID;
        if (!exists)
            releaseEntry(e);
    }
}

// Marks the container's record as stale. The entries stay in place until the next
// translateV3P11Obj reads the card again.
void changeP11ObjUsageFlag(long hDev, unsigned long containerIndex)
{
    _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr || slot->pObjectCache == nullptr)
        return;
    if (_v3_p11ObjectsInfo* rec = recordOf(cacheOf(*slot), containerIndex))
        rec->sLoaded = 0;
}

// Frees the item buffers before the table that points to them, then clears the handle's pointer so
// that a later use builds a new cache.
void releaseObjectCache(long hDev)
{
    _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr || slot->pObjectCache == nullptr)
        return;
    _v3_p11ObjectsInfo* cache = cacheOf(*slot);
    for (unsigned long r = 0; r < kMaxContainers; ++r)
        for (_v3_p11ObjectEntry& e : cache[r].entries)
            std::free(e.pItems);
    std::free(cache);
    slot->pObjectCache = nullptr;
}

} // namespace kq::v34
