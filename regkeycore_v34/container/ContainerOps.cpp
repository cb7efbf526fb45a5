// Container operations: create, open, enumerate, delete, bind a private key,
// free private key ids, names and the container information record.
#include "regkeycore_v34/container/Containers.h"

#include "common/auxlibfun.h"
#include "common/kquktooleventlibfun.h"
#include "common/loglibfun.h"
#include "regkeycore_v34/DeviceHandle.h"
#include "regkeycore_v34/ModuleState.h"
#include "regkeycore_v34/StatusWords.h"

#include <cstring>
#include <string>
#include <vector>

namespace kq::v34 {

namespace {

/// Offset of the container type (u16) in a name file.
constexpr unsigned long kNameTypeOffset = kNameFieldSize;
/// A bind finds no key record of the container and none free.
constexpr unsigned long kNoFreeKeyRecord = 0x80000208;

/// Attribute indexes (and so container indexes) name one of the 30 records.
bool attrIndexValid(unsigned long index)
{
    // Callers use index - 1 as the array position, so 1 maps to entry 0 and 30 to entry 29. Zero
    // has to be refused here, because unsigned 0 - 1 would wrap far outside the table.
    return index >= 1 && index <= kAttributeCount;
}

/// A key record's certificate index when it names an attribute record; 0
/// for none (0xFFFF, 0, or anything outside the table).
unsigned long certIndexOf(const tag_csp_key_container& key)
{
    return attrIndexValid(key.wCertAttrIndex) ? key.wCertAttrIndex : 0;
}

// The type sits directly behind the 128-byte name, low byte first: bytes 0x90 0x00 give 0x0090.
// bindPriKeyToContainer writes the two bytes in the same order, so both places must change
// together.
uint16_t containerTypeOf(const _v3_ContainerInfo& record)
{
    return static_cast<uint16_t>(record.bName[kNameTypeOffset]
                                 | (record.bName[kNameTypeOffset + 1] << 8));
}

/// The container's name: its characters up to the first zero, at most the
/// 128-byte name field.
std::string nameOf(const uint8_t* area)
{
    const char* text = reinterpret_cast<const char*>(area);
    // The bounded length matters for a name that fills the whole field, since such a name has no
    // zero byte to stop at.
    return std::string(text, strnlen(text, kNameFieldSize));
}

// Changes the record in memory alone. The directory on the device keeps the old record until the
// caller passes the table to UpdateV3DirFile.
void freeAttr(_FILE_ATTRIBUTE_& attr)
{
    // The reserved bytes 1 and 7 stay as they are.
    attr.bState = kFree8;
    attr.wFileID = kFree16;
    attr.wLength = kFree16;
    attr.bKind = kFree8;
}

void freeKeyRecord(tag_csp_key_container& key)
{
    // Every field free but the reserved bytes 5 and 9.
    const uint8_t keep5 = key.bReserved5;
    // The memset below covers the whole record, so the two reserved bytes are saved first and put
    // back afterwards.
    const uint8_t keep9 = key.bReserved9;
    std::memset(&key, 0xFF, sizeof key);
    key.bReserved5 = keep5;
    key.bReserved9 = keep9;
}

// Does nothing when the erase callback is not set. The callback's result is not passed on, so a
// deletion goes on to the container's remaining files whatever this one returned.
void eraseFile(long hDev, unsigned long fid)
{
    if (g_callbackFunction.SCardEraseFile != nullptr)
        g_callbackFunction.SCardEraseFile(hDev, fid);
}

/// Erases the key pair of one key record (a record without a key is left).
void eraseKeyPair(long hDev, const tag_csp_key_container& key)
{
    // Both 0 and 0xFF as a private key id mean that there is no key file, so neither is passed on
    // for erasing.
    if (key.bState == kFree8 || key.bPriKeyID == 0 || key.bPriKeyID == kFree8)
        return;
    // The public key file is the private key's id plus one: private 0x10 goes with public 0x11.
    // The wider type keeps the addition from being cut to 8 bits.
    const unsigned long k = key.bPriKeyID;
    LogA(kModuleLogTag, 0, 0, "DelAllInContainer: erase Prikey 0x%x, Pubkey 0x%x",
         static_cast<unsigned>(k), static_cast<unsigned>(k + 1));
    eraseFile(hDev, k);
    eraseFile(hDev, k + 1);
}

/// Takes the certificate of one key record out of the system store, erases
/// its file and frees its attribute record.
void eraseCertificate(long hDev, const tag_csp_key_container& key, _FILE_ATTRIBUTE_* attrs)
{
    const unsigned long certIndex = certIndexOf(key);
    if (certIndex == 0)
        return;
    // A reference into the caller's table, so the freeAttr at the end marks the caller's own
    // record as free.
    _FILE_ATTRIBUTE_& attr = attrs[certIndex - 1];
    const unsigned long fid = attr.wFileID;
    // A free attribute record (file id 0xFFFF) names no file to erase.
    if (fid != 0 && fid != kFree16) {
        // The length asked for is capped at the buffer size, whatever the attribute record claims.
        unsigned long len = attr.wLength < kMaxCertificateLen ? attr.wLength : kMaxCertificateLen;
        if (len != 0 && g_callbackFunction.SCardReadBin != nullptr) {
            // The certificate has to be read before its file is erased, because the system store
            // entry is looked up by the certificate's bytes.
            std::vector<unsigned char> cert(kMaxCertificateLen);
            // len goes in as the size wanted and may come back changed, so it is compared with the
            // buffer size again before the bytes are used.
            if (g_callbackFunction.SCardReadBin(hDev, fid, 0, cert.data(), &len) == KC_SW_OK
                && len <= kMaxCertificateLen) {
                if (::AuxUnRegUserCert != nullptr)
                    ::AuxUnRegUserCert(cert.data(), len);
                else
                    LogA(kModuleLogTag, 0, 0,
                         "DelAllInContainer: AuxUnRegUserCert not bound, cert 0x%x stays registered",
                         static_cast<unsigned>(fid));
            }
        }
        LogA(kModuleLogTag, 0, 0, "DelAllInContainer: Enter erase Cert 0x%x",
             static_cast<unsigned>(fid));
        // The file is erased even if the certificate could not be read or unregistered above.
        eraseFile(hDev, fid);
        LogA(kModuleLogTag, 0, 0, "DelAllInContainer: Exit  erase Cert 0x%x",
             static_cast<unsigned>(fid));
    }
    freeAttr(attr);
}

/// Fills one key pair's half of the information record from key record
/// @p key (signature: sign true).
void fillPair(_KQContainerInfo& info, bool sign, unsigned long position,
              const tag_csp_key_container& key, const _FILE_ATTRIBUTE_* attrs,
              const _v3_p11ObjectsInfo* cached)
{
    const uint8_t usage = sign ? kUsageSignature : kUsageExchange;
    // A private key id of 0xFF marks the key as absent. Both id fields then become 0 instead of
    // 0xFF and 0x100.
    const uint16_t keyPresent = key.bPriKeyID != kFree8 ? 1 : 0;
    const unsigned long certIndex = certIndexOf(key);
    // The certificate's file id is reached in two steps: a wCertAttrIndex of 5 selects attrs[4],
    // and that record's wFileID is the result.
    const uint64_t certFid = certIndex != 0 ? attrs[certIndex - 1].wFileID : 0;
    const uint64_t priKeyId = keyPresent != 0 ? key.bPriKeyID : 0;
    const uint64_t pubKeyId = keyPresent != 0 ? key.bPriKeyID + 1ULL : 0;

    uint64_t priObj = 0;
    uint64_t pubObj = 0;
    uint64_t certObj = 0;
    if (cached != nullptr) {
        // Only entries of this pair's usage count. Class 3 sets the private key object, class 2
        // the public key object, and any other class the certificate object. If several entries
        // share a class, the last one wins.
        for (const _v3_p11ObjectEntry& e : cached->entries) {
            if (e.dwUsage != usage)
                continue;
            if (e.ullClass == 3)
                priObj = e.wFileID;
            else if (e.ullClass == 2)
                pubObj = e.wFileID;
            else
                certObj = e.wFileID;
        }
    }
    // Without a cached certificate object the certificate file itself is reported, so the object
    // field stays 0 only if the key names no certificate or that file id is 0.
    if (certObj == 0 && certIndex != 0)
        certObj = certFid;

    // Both branches store the same values. They differ only in which half of the record they fill,
    // so a field added to one half needs its counterpart in the other.
    if (sign) {
        LogA(kModuleLogTag, 0, 0,
             "Line %d TransKeyContainerInfo: pcspContainer[cntSignIndex %d].wCertificateFIndex=0x%x",
             __LINE__, static_cast<int>(position), static_cast<unsigned>(key.wCertAttrIndex));
        info.dwSignKeyAlgID = AlgIdOfKeyBits(key.wKeyBits);
        info.wSignKeyExists = keyPresent;
        info.wSignKeyExists2 = keyPresent;
        // The certificate counts as present when the key record names a valid attribute record.
        // The file id found there is not checked.
        info.wSignCertExists = certIndex != 0 ? 1 : 0;
        info.ullSignPriKeyID = priKeyId;
        info.ullSignPubKeyID = pubKeyId;
        info.ullSignCertFID = certFid;
        info.ullSignPriKeyObjFID = priObj;
        info.ullSignPubKeyObjFID = pubObj;
        info.ullSignCertObjFID = certObj;
    } else {
        LogA(kModuleLogTag, 0, 0,
             "Line %d TransKeyContainerInfo: pcspContainer[cntExchIndex %d].wCertificateFIndex=0x%x",
             __LINE__, static_cast<int>(position), static_cast<unsigned>(key.wCertAttrIndex));
        info.dwExchKeyAlgID = AlgIdOfKeyBits(key.wKeyBits);
        info.wExchKeyExists = keyPresent;
        info.wExchKeyExists2 = keyPresent;
        info.wExchCertExists = certIndex != 0 ? 1 : 0;
        info.ullExchPriKeyID = priKeyId;
        info.ullExchPubKeyID = pubKeyId;
        info.ullExchCertFID = certFid;
        info.ullExchPriKeyObjFID = priObj;
        info.ullExchPubKeyObjFID = pubObj;
        info.ullExchCertObjFID = certObj;
    }
}

/// Key size recorded by a bind of @p type; 0 for a type without one.
uint16_t keyBitsOfType(KQA_AsymAID type)
{
    // The reverse of AlgIdOfKeyBits for these four sizes: type 3 gives 2048, and
    // AlgIdOfKeyBits(2048) gives 3. The 0 for other types makes the bind refuse them.
    switch (static_cast<unsigned long>(type)) {
    case 2:
        return 1024;
    case 3:
        return 2048;
    case 4:
        return 4096;
    case 10:
        return 256;
    default:
        return 0;
    }
}

/// The directory with container records, in the sizes the tables have.
struct Directory {
    _v3_ContainerInfo records[kMaxContainers];
    // Stays 0 until read() succeeds in setting it, so a search of an unread directory finds
    // nothing.
    unsigned long count = 0;
    _FILE_ATTRIBUTE_ attrs[kAttributeCount];
    tag_csp_key_container keys[kKeyRecordCount];
    // Records beyond the 3N read stay zero: written back as zero bytes.
    tag_csp_pkcs_object_file objects[kObjectRecordCount];

    // Filling with 0xFF makes entries that are not read look free: states are 0xFF and indexes
    // 0xFFFF. TransKeyContainerInfo depends on this, because it scans all kMaxContainers records
    // without a count, and 0xFFFF matches no index from 1 to 30.
    Directory()
    {
        std::memset(records, 0xFF, sizeof records);
        std::memset(attrs, 0xFF, sizeof attrs);
        std::memset(keys, 0xFF, sizeof keys);
        std::memset(objects, 0x00, sizeof objects);
    }

    // With tables false only the container records and their count are requested, which is enough
    // to look up names. attrs and keys then keep their 0xFF filling, so code that needs them must
    // pass true.
    unsigned long read(long hDev, bool tables)
    {
        return tables ? GetAllDIRInfo(hDev, records, &count, attrs, keys, objects)
                      : GetAllDIRInfo(hDev, records, &count, nullptr, nullptr, nullptr);
    }

    // Returns a pointer into this object's own array, valid only as long as the Directory exists,
    // or null if no record has the index.
    const _v3_ContainerInfo* find(unsigned long index) const
    {
        for (unsigned long c = 0; c < count && c < kMaxContainers; ++c)
            if (records[c].wNameFileIndex == index)
                return &records[c];
        return nullptr;
    }
};

} // namespace

// --- Shared steps ---------------------------------------------------------------

uint32_t AlgIdOfKeyBits(uint16_t bits)
{
    // Any other size gives 11, including the 0xFFFF held by a free key record.
    switch (bits) {
    case 1024:
        return 2;
    case 2048:
        return 3;
    case 4096:
        return 4;
    case 256:
        return 10;
    default:
        return 11;
    }
}

// Combines an algorithm bit with a use bit and returns 1, or returns 0 and leaves the output
// untouched for an unsupported type or usage. Type 3 with usage 2 gives 0x10 | 0x80 = 0x90, and
// type 10 with usage 3 gives 0x08 | 0x40 = 0x48. enumContainer filters on these bits. A null
// output pointer only checks the arguments.
int ToContainerType(UsageOfKeyPair usage, KQA_AsymAID type, uint16_t* containerType)
{
    uint16_t algorithm = 0;
    switch (static_cast<unsigned long>(type)) {
    case 2:
    case 3:
        algorithm = 0x10;
        break;
    case 10:
        algorithm = 0x08;
        break;
    default:
        return 0;
    }
    uint16_t use = 0;
    switch (usage) {
    case 1:
        use = 0x00;
        break;
    case 2:
        use = 0x80;
        break;
    case 3:
        use = 0x40;
        break;
    default:
        return 0;
    }
    if (containerType != nullptr)
        *containerType = static_cast<uint16_t>(algorithm | use);
    return 1;
}

// Chooses which of a container's two key records a key belongs to. Unless the slot's layout is 1,
// every key is a signature key. With layout 1, types 1 to 3 are exchange keys whatever the usage,
// and other types follow the usage: type 3 with usage 2 gives exchange, type 10 with usage 2 gives
// signature. Returns 0 if there is no slot or no rule fits.
int ToV3KeyUsage(long hDev, UsageOfKeyPair usage, KQA_AsymAID type, uint8_t* keyUsage)
{
    const _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr)
        return 0;
    uint8_t result = 0;
    const unsigned long t = static_cast<unsigned long>(type);
    if (slot->sKeyFileLayout != 1)
        result = kUsageSignature;
    else if (t == 1 || t == 2 || t == 3)
        result = kUsageExchange;
    else if (usage == 2 || usage == 3)
        result = kUsageSignature;
    else if (usage == 1)
        result = kUsageExchange;
    else
        return 0;
    if (keyUsage != nullptr)
        *keyUsage = result;
    return 1;
}

unsigned long OpenContainerByName(long hDev, const _v3_ContainerInfo* records,
                                  unsigned long count, const char* name, unsigned long* index)
{
    if (name == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    // The copy limits the comparison to kMaxComparedName characters and ends in a zero, even if
    // the given name is longer.
    const std::string cut(name, strnlen(name, kMaxComparedName));
    return GetContainerIndexByName(hDev, records, count, cut.c_str(), index);
}

unsigned long OpenDefaultContainer(long hDev, const _v3_ContainerInfo* records,
                                   unsigned long count, unsigned long* index)
{
    return OpenContainerByName(hDev, records, count, kDefaultContainerName, index);
}

// Erases the container's key, certificate and object files and frees the matching attribute and
// object records in the caller's tables. It neither frees key records nor writes the directory, so
// the caller must do both afterwards, as delContainer does.
unsigned long DelAllInContainer(long hDev, const _v3_ContainerInfo& record,
                                _FILE_ATTRIBUTE_* attrs, tag_csp_pkcs_object_file* objects)
{
    if (attrs == nullptr || objects == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    LogA(kModuleLogTag, 0, 0, "DelAllInContainer: bDeleteKeyPair=%s, bEraseFile=%s, bDeleteFile=%s",
         "false", "true", "false");
    eraseKeyPair(hDev, record.signKey);
    eraseKeyPair(hDev, record.exchKey);
    eraseCertificate(hDev, record.signKey, attrs);
    eraseCertificate(hDev, record.exchKey, attrs);

    // Only the first 3N object records are ever read or used.
    const unsigned long n = containerCount();
    for (unsigned long o = 0; o < 3 * n; ++o) {
        tag_csp_pkcs_object_file& obj = objects[o];
        if (obj.bState != kObjectInUse || obj.wContainerIndex != record.wNameFileIndex
            || !attrIndexValid(obj.wAttrIndex))
            continue;
        _FILE_ATTRIBUTE_& attr = attrs[obj.wAttrIndex - 1];
        if (attr.wFileID == 0)
            continue;
        LogA(kModuleLogTag, 0, 0, "DelAllInContainer: erase p11 object 0x%x",
             static_cast<unsigned>(attr.wFileID));
        // The erase comes before freeAttr, which overwrites the file id with 0xFFFF.
        eraseFile(hDev, attr.wFileID);
        freeAttr(attr);
        obj.bState = kFree8;
        obj.wContainerIndex = kFree16;
        obj.wAttrIndex = kFree16;
    }
    return KC_RV_OK;
}

unsigned long GetFreePriKeyFID(long /*hDev*/, const _v3_ContainerInfo* records,
                               unsigned long count, const _FILE_ATTRIBUTE_* /*attrs*/,
                               KQA_AsymAID /*type*/, UsageOfKeyPair usage, unsigned char* keyId)
{
    if (records == nullptr)
        return KC_RV_SW_6A82;
    // Keeps the scan inside the records array even if the caller's count is larger.
    const unsigned long found = count < kMaxContainers ? count : kMaxContainers;
    for (unsigned long p = 0; p < kMaxContainers; ++p) {
        // The list holds pairs of ids: usage 1 takes the odd positions, any other usage the even
        // ones. For p = 2 that is entry 5 or entry 4.
        const uint8_t candidate = g_PriIdList[2 * p + (usage == 1 ? 1 : 0)];
        bool taken = false;
        for (unsigned long c = 0; c < found && !taken; ++c) {
            // An id is taken if either key of any container holds it, whatever that key's usage.
            // Free key records are skipped, so an id left in one does not block the candidate.
            for (const tag_csp_key_container* key : {&records[c].signKey, &records[c].exchKey})
                if (key->bState != kFree8 && key->bPriKeyID == candidate)
                    taken = true;
        }
        // The first unused id in list order wins. It is not reserved, so the next call gives the
        // same id until a key record holds it. A null keyId only asks whether one is left.
        if (!taken) {
            if (keyId != nullptr)
                *keyId = candidate;
            return KC_RV_OK;
        }
    }
    return KC_RV_SW_6A82;
}

unsigned long TransKeyContainerInfo(_KQContainerInfo* out, long hDev, unsigned long index,
                                    const _v3_ContainerInfo* records,
                                    const _FILE_ATTRIBUTE_* attrs,
                                    const tag_csp_key_container* keys,
                                    const tag_csp_pkcs_object_file* objects)
{
    if (out == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    _KQContainerInfo info;
    std::memset(&info, 0, sizeof info);
    info.ullContainerIndex = index;
    // An index outside 1 to 30 or a missing table is not an error here: the caller gets success
    // and a record that is zero except for the index.
    if (!attrIndexValid(index) || attrs == nullptr || keys == nullptr) {
        std::memcpy(out, &info, sizeof info);  // padding included: all of it is overwritten
        return KC_RV_OK;
    }

    const unsigned long n = containerCount();
    // Positions in the key table, with -1 for not found, because 0 is a valid position.
    long s = -1;
    long e = -1;
    for (unsigned long k = 0; k < 2 * n; ++k) {
        // Free records need no separate check, since their container index 0xFFFF never equals an
        // index from 1 to 30. If two records share a usage, the later one is taken.
        if (keys[k].wContainerIndex != index)
            continue;
        if (keys[k].bUsage == kUsageSignature)
            s = static_cast<long>(k);
        else if (keys[k].bUsage == kUsageExchange)
            e = static_cast<long>(k);
    }

    // No count is passed in, so every one of the kMaxContainers entries must be initialised by the
    // caller. Without records the type stays 0.
    if (records != nullptr) {
        for (unsigned long c = 0; c < kMaxContainers; ++c) {
            if (records[c].wNameFileIndex == index) {
                info.wContaienrType = containerTypeOf(records[c]);
                break;
            }
        }
    }
    LogA(kModuleLogTag, 0, 0, "Line %d KQCI.wContaienrType=0x%x", __LINE__,
         static_cast<unsigned>(info.wContaienrType));

    // The state is 0 with no key record. A single key gives 2 when it is certified and 1
    // otherwise. A pair gives 2 when both are certified or when their states combine to 0xFF, for
    // instance if one of them is 0xFF, and 1 in the remaining cases.
    if (s < 0 && e < 0) {
        info.dwState = 0;
    } else if (s < 0 || e < 0) {
        info.dwState = keys[s < 0 ? e : s].bState == kKeyStateCertified ? 2 : 1;
    } else {
        const uint8_t a = keys[s].bState;
        const uint8_t b = keys[e].bState;
        info.dwState = ((a == kKeyStateCertified && b == kKeyStateCertified) || (a | b) == 0xFF)
                           ? 2
                           : 1;
    }

    // The pointer stays null when there are no object records or their translation fails. fillPair
    // then leaves the key object ids at 0 and falls back to the certificate file, and the call
    // still succeeds.
    _v3_p11ObjectsInfo cached;
    const _v3_p11ObjectsInfo* cachedPtr = nullptr;
    if (objects != nullptr
        && translateV3P11Obj(hDev, index, keys, objects, attrs, &cached) == KC_RV_OK)
        cachedPtr = &cached;
    if (e >= 0)
        fillPair(info, false, static_cast<unsigned long>(e), keys[e], attrs, cachedPtr);
    if (s >= 0)
        fillPair(info, true, static_cast<unsigned long>(s), keys[s], attrs, cachedPtr);
    std::memcpy(out, &info, sizeof info);
    return KC_RV_OK;
}

// --- Container slots ------------------------------------------------------------

unsigned long newContainer(long hDev, const char* name, unsigned long /*bSilent*/,
                           unsigned long* index)
{
    if (name == nullptr || index == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    Directory dir;
    unsigned long rv = dir.read(hDev, true);
    if (rv != KC_RV_OK)
        return rv;
    // A name that already exists is reported as an error, yet the index of the existing container
    // is handed back with it.
    unsigned long existing = 0;
    if (OpenContainerByName(hDev, dir.records, dir.count, name, &existing) == KC_RV_OK) {
        *index = existing;
        return KC_RV_SW_6A86;
    }
    unsigned long created = 0;
    // The new index goes to the caller only after this succeeds, so on failure *index keeps its
    // old value.
    rv = SetContainerName(hDev, dir.keys, name, &created);
    if (rv != KC_RV_OK)
        return rv;
    // The slot may have held a container whose objects are still cached.
    changeP11ObjUsageFlag(hDev, created);
    *index = created;
    return KC_RV_OK;
}

unsigned long openContainer(long hDev, const char* name, unsigned long* index)
{
    if (index == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    Directory dir;
    // Only names are compared, so the attribute, key and object tables are not requested. A null
    // name below selects the default container.
    const unsigned long rv = dir.read(hDev, false);
    if (rv != KC_RV_OK)
        return rv;
    return name != nullptr ? OpenContainerByName(hDev, dir.records, dir.count, name, index)
                           : OpenDefaultContainer(hDev, dir.records, dir.count, index);
}

unsigned long enumContainer(long hDev, unsigned long type, unsigned long bFirstFlag,
                            unsigned long /*reserved*/, unsigned long* index, char* name)
{
    _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    // The name buffer is required and must hold 129 bytes, because a name can have 128 characters
    // and a zero is added.
    if (name == nullptr)
        return KC_RV_BUFFER_TOO_SMALL;
    Directory dir;
    const unsigned long rv = dir.read(hDev, false);
    if (rv != KC_RV_OK)
        return rv;

    // The search position is kept in the slot between calls, while the directory is read anew each
    // time. Only the low 16 bits of the flag count, so 0x10000 continues the search instead of
    // restarting it.
    unsigned long start = static_cast<uint16_t>(bFirstFlag) != 0 ? 0 : slot->bEnumContainerIndex;
    LogA(kModuleLogTag, 0, 0, "Line %d __EnumContainer: bStartIndex=%d", __LINE__,
         static_cast<int>(start));
    const _v3_ContainerInfo* match = nullptr;
    for (unsigned long i = start; i < dir.count; ++i) {
        const _v3_ContainerInfo& rec = dir.records[i];
        LogA(kModuleLogTag, 0, 0,
             "Line %d __EnumContainer: v3CntInfo[%d].cntName.szContainerName=%s, "
             "wContainerNameFIndex=%d",
             __LINE__, static_cast<int>(i), nameOf(rec.bName).c_str(),
             static_cast<int>(rec.wNameFileIndex));
        // Type 0xF8 accepts every container; otherwise all requested bits must be present.
        // Container type 0x90 matches requests 0x10, 0x80 and 0x90 but not 0x40. A request of 0
        // also matches everything, and one with a bit outside 0xF8, such as 0x11, matches nothing.
        const unsigned long containerType = containerTypeOf(rec);
        if (type == 0xF8) {
            LogA(kModuleLogTag, 0, 0, "Line %d __EnumContainer: find Container[%d], break",
                 __LINE__, static_cast<int>(i));
        } else if ((containerType & type & 0xF8) == type) {
            LogA(kModuleLogTag, 0, 0,
                 "Line %d __EnumContainer: find Container[%d], wContaienrType=0x%x, match "
                 "request type 0x%x, break",
                 __LINE__, static_cast<int>(i), static_cast<unsigned>(containerType),
                 static_cast<unsigned>(type));
        } else {
            continue;
        }
        match = &rec;
        // The next call resumes behind this match. Without a match start is unchanged, so a
        // repeated call searches the same remaining records again.
        start = i + 1;
        break;
    }
    LogA(kModuleLogTag, 0, 0, "Line %d __EnumContainer: bStartIndex=%d, dwIndex=%d", __LINE__,
         static_cast<int>(start), match != nullptr ? static_cast<int>(match->wNameFileIndex) : 0);
    slot->bEnumContainerIndex = static_cast<uint8_t>(start);
    if (match == nullptr)
        return KC_RV_NO_SUCH_CONTAINER;
    const std::string text = nameOf(match->bName);
    // The extra byte copies the terminating zero. The write to the caller's buffer happens only on
    // a match.
    std::memcpy(name, text.c_str(), text.size() + 1);
    if (index != nullptr)
        *index = match->wNameFileIndex;
    return KC_RV_OK;
}

unsigned long delContainer(long hDev, unsigned long index)
{
    _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    Directory dir;
    const unsigned long rv = dir.read(hDev, true);
    if (rv != KC_RV_OK)
        return rv;
    // The pointer stays usable through the whole deletion because the steps below change the
    // attribute, key and object tables, not dir.records.
    const _v3_ContainerInfo* record = dir.find(index);
    if (record == nullptr)
        return KC_RV_SW_6A82;

    // The result needs no check: the only failure is a null table, and both tables are members of
    // dir.
    DelAllInContainer(hDev, *record, dir.attrs, dir.objects);
    // The container index is the name file's attribute index (1 to 30).
    freeAttr(dir.attrs[record->wNameFileIndex - 1]);

    const unsigned long n = containerCount();
    // The container record has its own copies of the keys, so the records in the flat key table,
    // which is what gets written back, have to be found and freed separately.
    for (unsigned long k = 0; k < 2 * n; ++k) {
        tag_csp_key_container& key = dir.keys[k];
        if (key.bState == kFree8 || key.wContainerIndex != index)
            continue;
        LogA(kModuleLogTag, 0, 0,
             "Line%d Enter KQUKTOOL_Cert_Removed_By_PriKeyID(0x%x, bSignPriKeyID=0x%x), "
             "FileType=0x%x",
             __LINE__, static_cast<unsigned>(slot->dwSlotID), static_cast<unsigned>(key.bPriKeyID),
             static_cast<unsigned>(key.bUsage));
        if (::KQUKTOOL_Cert_Removed_By_PriKeyID != nullptr) {
            // The event needs the private key id, so it is sent before freeKeyRecord overwrites
            // it. The answer is only logged and does not stop the deletion.
            const unsigned long answer =
                ::KQUKTOOL_Cert_Removed_By_PriKeyID(slot->dwSlotID, key.bPriKeyID);
            LogA(kModuleLogTag, 0, 0, "Exit  KQUKTOOL_Cert_Removed_By_PriKeyID, dwErrCode=%d",
                 static_cast<int>(answer));
        } else {
            LogA(kModuleLogTag, 0, 0,
                 "Line %d KQUKTOOL_Cert_Removed_By_PriKeyID not bound, event not sent", __LINE__);
        }
        freeKeyRecord(key);
        LogA(kModuleLogTag, 0, 0, "Line %d set cspContainer[%d] to null", __LINE__,
             static_cast<int>(k));
    }

    // Writes all three tables back from position 0 in one call. Its result becomes the return
    // value, but the cache updates below run even if it fails.
    const unsigned long written = UpdateV3DirFile(hDev, dir.attrs, kAttributeCount, 0, dir.keys,
                                                  2 * n, 0, dir.objects, 6 * n, 0);
    // Cached objects of the container are gone with their files.
    updateV3P11ObjCache(hDev, index, dir.attrs);
    changeP11ObjUsageFlag(hDev, index);
    return written;
}

unsigned long getContainerInfo(long hDev, unsigned long index, _KQContainerInfo* info)
{
    if (info == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    // The full read is needed because TransKeyContainerInfo returns an almost empty record when
    // the attribute or key table is missing. An index from 1 to 30 without key records still
    // succeeds, with state 0.
    Directory dir;
    const unsigned long rv = dir.read(hDev, true);
    if (rv != KC_RV_OK)
        return rv;
    return TransKeyContainerInfo(info, hDev, index, dir.records, dir.attrs, dir.keys, dir.objects);
}

unsigned long bindPriKeyToContainer(long hDev, unsigned long index, unsigned long priKeyId,
                                    UsageOfKeyPair usage, KQA_AsymAID type)
{
    uint8_t keyUsage = 0;
    if (ToV3KeyUsage(hDev, usage, type, &keyUsage) == 0)
        return KC_RV_ARGUMENTS_BAD;
    // A record naming no attribute record would make the directory unreadable.
    if (!attrIndexValid(index))
        return KC_RV_ARGUMENTS_BAD;
    _FILE_ATTRIBUTE_ attrs[kAttributeCount];
    tag_csp_key_container keys[kKeyRecordCount];
    const unsigned long rv = GetAllDIRInfo(hDev, nullptr, nullptr, attrs, keys, nullptr);
    if (rv != KC_RV_OK)
        return rv;

    const unsigned long n = containerCount();
    // The value 2 * n means that no record has been chosen yet, as valid positions end at 2 * n -
    // 1. Both loops below stop once j differs from it.
    unsigned long j = 2 * n;
    // A record the container already has for this usage, or one with no usage set, comes first.
    // Binding again therefore replaces the key in place instead of taking a second record.
    for (unsigned long k = 0; k < 2 * n && j == 2 * n; ++k)
        if (keys[k].wContainerIndex == index
            && (keys[k].bUsage == keyUsage || keys[k].bUsage == kFree8))
            j = k;
    // Runs only if the container had no suitable record, and takes the first free one.
    for (unsigned long k = 0; k < 2 * n && j == 2 * n; ++k)
        if (keys[k].bState == kFree8)
            j = k;
    if (j == 2 * n) {
        LogA(kModuleLogTag, 0, 0, "Line %d no free key record for container %d", __LINE__,
             static_cast<int>(index));
        return kNoFreeKeyRecord;
    }

    // The remaining argument checks come before the key record is touched, so a refused type or
    // usage leaves the device unchanged. Types 2, 3 and 10 pass this one.
    uint16_t containerType = 0;
    if (ToContainerType(usage, type, &containerType) == 0)
        return KC_RV_ARGUMENTS_BAD;
    const uint16_t bits = keyBitsOfType(type);
    if (bits == 0)
        return KC_RV_ARGUMENTS_BAD;

    // Fields not set below, such as wCertAttrIndex and the reserved bytes, keep the values read
    // from the directory.
    tag_csp_key_container& key = keys[j];
    key.bState = kKeyStateBound;
    key.bUsage = keyUsage;
    key.wContainerIndex = static_cast<uint16_t>(index);
    key.bPriKeyID = static_cast<uint8_t>(priKeyId);
    key.wKeyBits = bits;

    const _FILE_ATTRIBUTE_& nameAttr = attrs[index - 1];
    // The name file's type is written only for usages other than 1; a usage 1 bind leaves the
    // stored type as it is.
    if (usage != 1) {
        // The attribute record must be in use and of the name file kind before its file id is
        // trusted as the target, otherwise the type could land in some other file.
        if (nameAttr.bState == kAttrInUse && nameAttr.bKind == kKindNameFile
            && g_callbackFunction.SCardUpdateBin != nullptr) {
            // Low byte first, as containerTypeOf reads it: type 0x90 is stored as 0x90 0x00 right
            // behind the name.
            unsigned char typeBytes[2] = {static_cast<unsigned char>(containerType),
                                          static_cast<unsigned char>(containerType >> 8)};
            g_callbackFunction.SCardUpdateBin(hDev, nameAttr.wFileID, kNameTypeOffset, typeBytes,
                                              sizeof typeBytes);
        } else {
            LogA(kModuleLogTag, 0, 0, "Line %d container %d has no name file, type 0x%x not written",
                 __LINE__, static_cast<int>(index), static_cast<unsigned>(containerType));
        }
    }
    // Only the changed key record is written, at its position j. The attribute and object tables
    // are passed as null with a count of 0.
    const unsigned long written =
        UpdateV3DirFile(hDev, nullptr, 0, 0, &key, 1, j, nullptr, 0, 0);
    changeP11ObjUsageFlag(hDev, index);
    return written;
}

unsigned long getFreePriKeyFID(long hDev, KQA_AsymAID type, UsageOfKeyPair usage,
                               unsigned char* keyId)
{
    Directory dir;
    // Every read failure is reported with the same code as having no free id, so callers cannot
    // tell the two apart.
    if (dir.read(hDev, true) != KC_RV_OK)
        return KC_RV_SW_6A82;
    return GetFreePriKeyFID(hDev, dir.records, dir.count, dir.attrs, type, usage, keyId);
}

unsigned long getContainerName(long hDev, unsigned long index, char* name)
{
    // Index 0 wraps to the largest unsigned value and is refused by this same comparison.
    if (index - 1 >= 31)
        return KC_RV_FILE_READ_FAILED;
    if (name == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    if (g_callbackFunction.SCardReadBin == nullptr)
        return KC_RV_FUNCTION_FAILED;
    _FILE_ATTRIBUTE_ attr;
    unsigned long len = sizeof attr;
    // Reads just one record from the attribute table instead of the whole directory: index 3
    // starts at 2 * sizeof attr. A record of another kind means that no container has this index.
    if (g_callbackFunction.SCardReadBin(hDev, kAttributeTableFile, (index - 1) * sizeof attr,
                                        reinterpret_cast<unsigned char*>(&attr), &len)
            != KC_SW_OK
        || attr.bKind != kKindNameFile)
        return KC_RV_NO_SUCH_CONTAINER;
    // The length comes from the device and sets how much is read into buf, so anything larger than
    // the buffer is refused first.
    if (attr.wLength > kNameFileSize)
        return KC_RV_FILE_READ_FAILED;
    unsigned char buf[kNameFileSize] = {};
    len = attr.wLength;
    const unsigned long sw = g_callbackFunction.SCardReadBin(hDev, attr.wFileID, 0, buf, &len);
    if (sw == KC_SW_OK) {
        // Counting stops at the 128-byte name field, so the type bytes behind it never end up in
        // the name.
        const size_t chars = strnlen(reinterpret_cast<const char*>(buf), kNameFieldSize);
        std::memcpy(name, buf, chars);
    }
    // The status of the read is returned unchanged, and name is written only when the read
    // succeeded.
    return sw;
}

unsigned long delIncompleteContainers(long, KQA_AsymAID)
{
    return KC_RV_OK;
}

} // namespace kq::v34
