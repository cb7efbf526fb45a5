// Certificates, objects and keys inside a container: writing (with the
// replacement of older containers of the same kind), reading, deleting, and
// the file id of a destination.
//
// A write first checks everything it can (type, items, lengths, a key record
// of the usage, free records), then writes the data files, and only then the
// directory records: a data write that fails leaves the directory as it was.
#include "regkeycore_v34/container/Containers.h"

#include "common/kquktooleventlibfun.h"
#include "common/loglibfun.h"
#include "regkeycore_v34/DeviceHandle.h"
#include "regkeycore_v34/ModuleCalls.h"
#include "regkeycore_v34/ModuleState.h"
#include "regkeycore_v34/StatusWords.h"

#include <cstring>
#include <vector>

namespace kq::v34 {

namespace {

/// PKCS#11 attribute type of a certificate's value (CKA_VALUE).
constexpr uint16_t kItemTypeValue = 0x0011;

/// A certificate file holds a DER SEQUENCE with a two-byte length.
constexpr unsigned long kDerHeaderSize = 4;
constexpr uint8_t kDerSequence = 0x30;
constexpr uint8_t kDerTwoByteLength = 0x82;

constexpr uint64_t kClassPrivateKey = 3;
constexpr uint64_t kClassPublicKey = 2;
constexpr uint64_t kClassCertificate = 1;

/// Algorithm ids of the replacement rule.
constexpr uint32_t kAlgRsa1024 = 2;
constexpr uint32_t kAlgRsa2048 = 3;
constexpr uint32_t kAlgSm2 = 10;

/// Card records a length can be recorded in: u16 fields.
constexpr unsigned long kMaxRecordedLength = 0xFFFE;

/// The three directory tables of one call. The object records beyond the 3N
/// that are read stay zero: the full write-back stores them so.
struct Directory {
    _FILE_ATTRIBUTE_ attrs[kAttributeCount] = {};
    tag_csp_key_container keys[kKeyRecordCount] = {};
    tag_csp_pkcs_object_file objects[kObjectRecordCount] = {};

    unsigned long read(long hDev)
    {
        return GetAllDIRInfo(hDev, nullptr, nullptr, attrs, keys, objects);
    }
};

bool isCertFileType(unsigned long type)
{
    return type == FileType_SignCert || type == FileType_ExchCert;
}

bool isCertObjectType(unsigned long type)
{
    return type == FileType_SignCertObj || type == FileType_ExchCertObj;
}

bool isKeyObjectType(unsigned long type)
{
    return type == FileType_SignPriKeyObj || type == FileType_SignPubKeyObj
           || type == FileType_ExchPriKeyObj || type == FileType_ExchPubKeyObj;
}

/// Object types 1 to 4 and 8 to 11: the ones written and read.
bool isContainerFileType(unsigned long type)
{
    return isCertFileType(type) || isCertObjectType(type) || isKeyObjectType(type);
}

/// Key-pair usage of types 1 to 4 and 21, 22: signature; the others exchange.
uint8_t usageOfType(unsigned long type)
{
    return (type <= FileType_SignCertObj || type == FileType_SignPriKey
            || type == FileType_SignPubKey)
               ? kUsageSignature
               : kUsageExchange;
}

uint64_t classOfObjectType(unsigned long type)
{
    switch (type) {
    case FileType_SignPriKeyObj:
    case FileType_ExchPriKeyObj:
        return kClassPrivateKey;
    case FileType_SignPubKeyObj:
    case FileType_ExchPubKeyObj:
        return kClassPublicKey;
    default:
        return kClassCertificate;
    }
}

/// Containers are name slots 0 to 5: only their indexes get a cache record.
bool containerIndexInRange(unsigned long index)
{
    return index >= 1 && index <= kMaxContainers;
}

bool attrIndexValid(unsigned long index)
{
    return index >= 1 && index <= kAttributeCount;
}

/// The first key record of the container with @p usage, or -1.
long findKeyRecord(const tag_csp_key_container* keys, unsigned long index, uint8_t usage)
{
    const unsigned long n = containerCount();
    for (unsigned long k = 0; k < 2 * n; ++k)
        if (keys[k].bUsage == usage && keys[k].wContainerIndex == index)
            return static_cast<long>(k);
    return -1;
}

/// The certificate file of the container's key record of @p usage, as the
/// certificate read finds it: a record in use (not foreign) whose certificate
/// index names a file-attribute record in use. Its attribute position or -1.
long findCertAttr(const Directory& dir, unsigned long index, uint8_t usage)
{
    const unsigned long n = containerCount();
    for (unsigned long k = 0; k < 2 * n; ++k) {
        const tag_csp_key_container& key = dir.keys[k];
        if (key.bState == kFree8 || key.bState == kKeyStateForeign || key.bUsage != usage
            || key.wContainerIndex != index || !attrIndexValid(key.wCertAttrIndex))
            continue;
        const long a = key.wCertAttrIndex - 1;
        return dir.attrs[a].bState == kAttrInUse ? a : -1;
    }
    return -1;
}

long findFreeAttr(const _FILE_ATTRIBUTE_* attrs, long skip = -1)
{
    for (unsigned long a = 0; a < kAttributeCount; ++a)
        if (attrs[a].bState == kFree8 && static_cast<long>(a) != skip)
            return static_cast<long>(a);
    return -1;
}

long findAttrOfFile(const _FILE_ATTRIBUTE_* attrs, unsigned long fid)
{
    for (unsigned long a = 0; a < kAttributeCount; ++a)
        if (attrs[a].bState == kAttrInUse && attrs[a].wFileID == fid)
            return static_cast<long>(a);
    return -1;
}

long findFreeObject(const tag_csp_pkcs_object_file* objects)
{
    const unsigned long n = containerCount();
    for (unsigned long o = 0; o < 3 * n; ++o)
        if (objects[o].bState == kFree8)
            return static_cast<long>(o);
    return -1;
}

/// Frees a file-attribute record; its reserved bytes stay as they are.
void freeAttr(_FILE_ATTRIBUTE_& attr)
{
    attr.bState = kFree8;
    attr.wFileID = kFree16;
    attr.wLength = kFree16;
    attr.bKind = kFree8;
}

void freeObject(tag_csp_pkcs_object_file& object)
{
    object.bState = kFree8;
    object.wContainerIndex = kFree16;
    object.wAttrIndex = kFree16;
}

void setAttr(_FILE_ATTRIBUTE_& attr, unsigned long fid, unsigned long len, uint8_t kind)
{
    attr.bState = kAttrInUse;
    attr.wFileID = static_cast<uint16_t>(fid);
    attr.wLength = static_cast<uint16_t>(len);
    attr.bKind = kind;
}

/// The first cached object of the container with @p usage whose class
/// satisfies @p match; null when none.
template <typename Match>
const _v3_p11ObjectEntry* findObject(const _v3_p11ObjectsInfo& cached, uint8_t usage, Match match)
{
    for (const _v3_p11ObjectEntry& e : cached.entries)
        if (e.wFileID != 0 && match(e.ullClass) && e.dwUsage == usage)
            return &e;
    return nullptr;
}

unsigned long loadObjects(long hDev, unsigned long index, const Directory& dir,
                          _v3_p11ObjectsInfo* out)
{
    std::memset(out, 0, sizeof *out);
    if (!containerIndexInRange(index))
        return KC_RV_OK; // no container there: no objects
    return translateV3P11Obj(hDev, index, dir.keys, dir.objects, dir.attrs, out);
}

unsigned long slotIdOf(long hDev)
{
    const _SlotInfo* slot = slotOf(hDev);
    return slot != nullptr ? slot->dwSlotID : 0;
}

bool keyFileLayout(long hDev)
{
    const _SlotInfo* slot = slotOf(hDev);
    return slot != nullptr && slot->sKeyFileLayout == 1;
}

/// The container type as the container information tells it now (0 when it
/// cannot be read), logged with the usage.
unsigned long freshContainerType(long hDev, unsigned long index, uint8_t usage)
{
    _KQContainerInfo info{};
    const unsigned long rv = getContainerInfo(hDev, index, &info);
    if (rv != KC_RV_OK)
        info.wContaienrType = 0;
    LogA(kModuleLogTag, 0, 0, "Line %d ContainerInfo.wContaienrType=0x%x, bKeyType=0x%x",
         __LINE__, static_cast<unsigned>(info.wContaienrType), static_cast<unsigned>(usage));
    return info.wContaienrType;
}

void sendCertUpdated(long hDev, unsigned long index, uint8_t usage, uint8_t keyId,
                     const unsigned char* cert, unsigned long certLen)
{
    const unsigned long type = freshContainerType(hDev, index, usage) | usage;
    const unsigned long slotId = slotIdOf(hDev);
    LogA(kModuleLogTag, 0, 0,
         "Enter KQUKTOOL_Cert_Updated(dwSlotID 0x%x, bPriKeyID 0x%x, dwContainerNameFIndex 0x%x, "
         "bUsage 0x%x, %B)",
         static_cast<unsigned>(slotId), static_cast<unsigned>(keyId),
         static_cast<unsigned>(index), static_cast<unsigned>(type), cert,
         static_cast<int>(certLen));
    if (::KQUKTOOL_Cert_Updated == nullptr) {
        LogA(kModuleLogTag, 0, 0, "Line %d KQUKTOOL_Cert_Updated not bound, no event", __LINE__);
        return;
    }
    const unsigned long rv = ::KQUKTOOL_Cert_Updated(
        slotId, keyId, index, type, const_cast<unsigned char*>(cert), certLen);
    LogA(kModuleLogTag, 0, 0, "Exit  KQUKTOOL_Cert_Updated, dwRet=%d", static_cast<int>(rv));
}

void sendCertRemoved(long hDev, unsigned long index, uint8_t usage)
{
    const unsigned long type = freshContainerType(hDev, index, usage) | usage;
    const unsigned long slotId = slotIdOf(hDev);
    LogA(kModuleLogTag, 0, 0,
         "Enter KQUKTOOL_Cert_Removed(dwSlotID 0x%x, dwContainerNameFIndex 0x%x, bUsage 0x%x)",
         static_cast<unsigned>(slotId), static_cast<unsigned>(index),
         static_cast<unsigned>(type));
    if (::KQUKTOOL_Cert_Removed == nullptr) {
        LogA(kModuleLogTag, 0, 0, "Line %d KQUKTOOL_Cert_Removed not bound, no event", __LINE__);
        return;
    }
    const unsigned long rv = ::KQUKTOOL_Cert_Removed(slotId, index, type);
    LogA(kModuleLogTag, 0, 0, "Exit  KQUKTOOL_Cert_Removed, dwRet=%d", static_cast<int>(rv));
}

/// The event for one key of a replaced container; @p exchange picks the
/// log text.
void sendRemovedByKey(long hDev, uint8_t keyId, bool exchange, unsigned long fileType)
{
    if (keyId == kFree8)
        return;
    const unsigned long slotId = slotIdOf(hDev);
    LogA(kModuleLogTag, 0, 0,
         exchange ? "Enter KQUKTOOL_Cert_Removed_By_PriKeyID(0x%x, bExchPriKeyID=0x%x), FileType=0x%x"
                  : "Enter KQUKTOOL_Cert_Removed_By_PriKeyID(0x%x, bSignPriKeyID=0x%x), FileType=0x%x",
         static_cast<unsigned>(slotId), static_cast<unsigned>(keyId),
         static_cast<unsigned>(fileType));
    if (::KQUKTOOL_Cert_Removed_By_PriKeyID == nullptr) {
        LogA(kModuleLogTag, 0, 0, "Line %d KQUKTOOL_Cert_Removed_By_PriKeyID not bound, no event",
             __LINE__);
        return;
    }
    const unsigned long rv = ::KQUKTOOL_Cert_Removed_By_PriKeyID(slotId, keyId);
    LogA(kModuleLogTag, 0, 0, "Exit  KQUKTOOL_Cert_Removed_By_PriKeyID, dwErrCode=%d",
         static_cast<int>(rv));
}

/// Applies the caller's room rule: null data asks the length only; too
/// little room gives 0x150 with the length needed.
unsigned long answer(const unsigned char* bytes, unsigned long len, unsigned char* data,
                     unsigned long* dataLen)
{
    if (data == nullptr) {
        *dataLen = len;
        return KC_RV_OK;
    }
    if (*dataLen < len) {
        *dataLen = len;
        return KC_RV_BUFFER_TOO_SMALL;
    }
    if (len != 0)
        std::memcpy(data, bytes, len);
    *dataLen = len;
    return KC_RV_OK;
}

/// A read of a certificate file: 6A82 means nothing to read, anything else
/// but 0x9000 an unreadable file.
unsigned long certReadResult(unsigned long sw)
{
    if (sw == KC_SW_OK)
        return KC_RV_OK;
    return sw == KC_SW_FILE_NOT_FOUND ? KC_RV_SW_6A82 : KC_RV_FILE_READ_FAILED;
}

/// Reads @p len bytes (at most kMaxCertificateLen) of a certificate file
/// whose first four bytes must open a DER SEQUENCE with a two-byte length.
/// With @p fromHeader the length is the one the SEQUENCE states instead.
unsigned long readCertificateFile(long hDev, unsigned long fid, unsigned long len,
                                  bool fromHeader, std::vector<unsigned char>& cert)
{
    unsigned char header[kDerHeaderSize] = {};
    unsigned long headerLen = kDerHeaderSize;
    unsigned long rv =
        certReadResult(g_callbackFunction.SCardReadBin(hDev, fid, 0, header, &headerLen));
    if (rv != KC_RV_OK)
        return rv;
    if (header[0] != kDerSequence || header[1] != kDerTwoByteLength)
        return KC_RV_FILE_READ_FAILED;
    if (fromHeader)
        len = header[2] * 256UL + header[3] + kDerHeaderSize;
    // No certificate this key keeps is longer: a longer one is a damaged
    // file, and so is a file shorter than its certificate.
    if (len < kDerHeaderSize || len > kMaxCertificateLen)
        return KC_RV_FILE_READ_FAILED;
    cert.assign(len, 0);
    unsigned long readLen = len;
    rv = certReadResult(g_callbackFunction.SCardReadBin(hDev, fid, 0, cert.data(), &readLen));
    if (rv != KC_RV_OK)
        return rv;
    return readLen == len ? KC_RV_OK : KC_RV_FILE_READ_FAILED;
}

/// Walks {u16 type, u16 length, value} items over exactly @p len bytes; the
/// first item's value and length when asked. False for malformed items.
bool walkItems(const unsigned char* items, unsigned long len, const unsigned char** firstValue,
               unsigned long* firstLen)
{
    unsigned long pos = 0;
    bool first = true;
    while (pos < len) {
        if (len - pos < kItemHeaderSize)
            return false;
        const unsigned long valueLen = items[pos + 2] | (items[pos + 3] << 8);
        if (len - pos - kItemHeaderSize < valueLen)
            return false;
        if (first) {
            if (firstValue != nullptr)
                *firstValue = items + pos + kItemHeaderSize;
            if (firstLen != nullptr)
                *firstLen = valueLen;
            first = false;
        }
        pos += kItemHeaderSize + valueLen;
    }
    return !first || firstValue == nullptr;
}

/// Prepares file @p fid for @p len bytes and writes @p data from offset 0
/// of it: 0, the preparation's code, or 0x80000216.
unsigned long writeDataFile(long hDev, unsigned long fid, const unsigned char* data,
                            unsigned long len)
{
    const unsigned long rv = prepareBinFile(hDev, fid, len);
    if (rv != KC_RV_OK)
        return rv;
    // The preparation selected the file: file id 0 writes into it.
    if (g_callbackFunction.SCardUpdateBin(hDev, 0, 0, const_cast<unsigned char*>(data), len)
        != KC_SW_OK)
        return KC_RV_FILE_WRITE_FAILED;
    return KC_RV_OK;
}

/// Writes file-attribute record @p a, key record @p k and object record @p o
/// in one directory write; a position of -1 is left out.
unsigned long writeRecords(long hDev, const Directory& dir, long a, long k, long o)
{
    return UpdateV3DirFile(hDev, a >= 0 ? &dir.attrs[a] : nullptr, 1, a >= 0 ? a : 0,
                           k >= 0 ? &dir.keys[k] : nullptr, 1, k >= 0 ? k : 0,
                           o >= 0 ? &dir.objects[o] : nullptr, 1, o >= 0 ? o : 0);
}

uint64_t& certFileIdOf(_KQContainerInfo& info, uint8_t usage)
{
    return usage == kUsageSignature ? info.ullSignCertFID : info.ullExchCertFID;
}

uint16_t& certPresentOf(_KQContainerInfo& info, uint8_t usage)
{
    return usage == kUsageSignature ? info.wSignCertExists : info.wExchCertExists;
}

uint64_t& certObjectIdOf(_KQContainerInfo& info, uint8_t usage)
{
    return usage == kUsageSignature ? info.ullSignCertObjFID : info.ullExchCertObjFID;
}

/// The file-attribute record a certificate file @p fid of key record @p k
/// goes to: the one its certificate index names when that holds the file,
/// else the record the file id's place gives when it is free or holds the
/// file, else the first free one; -1 when none.
long certAttrFor(const Directory& dir, long k, unsigned long fid, long skip = -1)
{
    const unsigned long ci = dir.keys[k].wCertAttrIndex;
    if (attrIndexValid(ci) && dir.attrs[ci - 1].bState == kAttrInUse
        && dir.attrs[ci - 1].wFileID == fid)
        return static_cast<long>(ci - 1);
    if (fid >= kNameFileBase) {
        const unsigned long place = (fid - kNameFileBase) / kFileIdStep;
        if (place < kAttributeCount && static_cast<long>(place) != skip
            && (dir.attrs[place].bState == kFree8
                || (dir.attrs[place].wFileID == fid && dir.attrs[place].bKind == kKindCertFile)))
            return static_cast<long>(place);
    }
    return findFreeAttr(dir.attrs, skip);
}

/// Certificate files (types 3 and 10).
unsigned long writeCertFile(long hDev, unsigned long index, unsigned long type,
                            const unsigned char* data, unsigned long len, Directory& dir,
                            _KQContainerInfo& info)
{
    const uint8_t usage = usageOfType(type);
    if (data == nullptr || len < kDerHeaderSize || len > kMaxCertificateLen)
        return KC_RV_ARGUMENTS_BAD;
    const long k = findKeyRecord(dir.keys, index, usage);
    if (k < 0)
        return KC_RV_OBJECT_NOT_DELETED;
    unsigned long fid = certFileIdOf(info, usage);
    if (fid == 0)
        fid = getFID(hDev, type, index, dir.keys, dir.attrs, dir.objects, 1);
    if (fid == 0)
        return KC_RV_OBJECT_NOT_DELETED;
    const long a = certAttrFor(dir, k, fid);
    if (a < 0)
        return KC_RV_NO_SUCH_CONTAINER;

    unsigned long rv = writeDataFile(hDev, fid, data, len);
    if (rv != KC_RV_OK)
        return rv;

    tag_csp_key_container& key = dir.keys[k];
    key.wCertAttrIndex = static_cast<uint16_t>(a + 1);
    key.bState = kKeyStateCertified;
    setAttr(dir.attrs[a], fid, len, kKindCertFile);
    certPresentOf(info, usage) = 1;
    certFileIdOf(info, usage) = fid;
    rv = writeRecords(hDev, dir, a, k, -1);
    if (rv != KC_RV_OK)
        return rv;

    WriteCertToContainer_PostClear(hDev, index, info, type, data, len);
    sendCertUpdated(hDev, index, usage, key.bPriKeyID, data, len);
    return KC_RV_OK;
}

/// Where an object goes: its file, file-attribute record and object record
/// (-1 for an object that already has one).
struct ObjectPlace {
    unsigned long fid = 0;
    long attr = -1;
    long object = -1;
};

/// Finds the container's object of @p type, or a place for a new one. 0,
/// 0x80000304 (no free record) or 5 (no file id).
unsigned long placeObject(long hDev, unsigned long index, unsigned long type, Directory& dir,
                          bool needCertAttr, ObjectPlace& place)
{
    const uint8_t usage = usageOfType(type);
    const uint64_t cls = classOfObjectType(type);
    _v3_p11ObjectsInfo cached;
    unsigned long rv = loadObjects(hDev, index, dir, &cached);
    if (rv != KC_RV_OK)
        return rv;
    // A certificate object is any object of the usage that is no key object.
    const _v3_p11ObjectEntry* existing =
        findObject(cached, usage, [cls](uint64_t c) {
            return cls == kClassCertificate ? (c != kClassPrivateKey && c != kClassPublicKey)
                                            : c == cls;
        });
    if (existing != nullptr && attrIndexValid(existing->wAttrIndex)) {
        place.fid = existing->wFileID;
        place.attr = existing->wAttrIndex - 1;
        if (needCertAttr && findFreeAttr(dir.attrs) < 0)
            return KC_RV_NO_SUCH_CONTAINER;
        return KC_RV_OK;
    }
    // Free records first, so that no file id is used up for nothing.
    place.object = findFreeObject(dir.objects);
    const long firstFree = findFreeAttr(dir.attrs);
    if (place.object < 0 || firstFree < 0
        || (needCertAttr && findFreeAttr(dir.attrs, firstFree) < 0))
        return KC_RV_NO_SUCH_CONTAINER;
    place.fid = getFID(hDev, type, index, dir.keys, dir.attrs, dir.objects, 1);
    if (place.fid == 0)
        return KC_RV_GENERAL_ERROR;
    // A reused file keeps its record; a new one takes the first free.
    place.attr = findAttrOfFile(dir.attrs, place.fid);
    if (place.attr < 0)
        place.attr = findFreeAttr(dir.attrs);
    if (needCertAttr && findFreeAttr(dir.attrs, place.attr) < 0)
        return KC_RV_NO_SUCH_CONTAINER;
    return KC_RV_OK;
}

/// Object files (types 1, 2, 8, 9, and 4, 11 with their certificate file).
unsigned long writeObjectFile(long hDev, unsigned long index, unsigned long type,
                              const unsigned char* data, unsigned long len, Directory& dir,
                              _KQContainerInfo& info)
{
    const uint8_t usage = usageOfType(type);
    const bool certObject = isCertObjectType(type);
    if (data == nullptr && len != 0)
        return KC_RV_ARGUMENTS_BAD;
    const unsigned char* cert = nullptr;
    unsigned long certLen = 0;
    if (!walkItems(data, len, certObject ? &cert : nullptr, &certLen))
        return KC_RV_ARGUMENTS_BAD;
    if (certObject && (certLen < kDerHeaderSize || certLen > kMaxCertificateLen))
        return KC_RV_ARGUMENTS_BAD;
    unsigned long recordLen = 0;
    if (SetV3ObjBuf(type, 0, 0, 0, data, len, nullptr, &recordLen) != KC_RV_OK
        || recordLen > kMaxRecordedLength)
        return KC_RV_ARGUMENTS_BAD;

    const long k = findKeyRecord(dir.keys, index, usage);
    if (k < 0)
        return KC_RV_OBJECT_NOT_DELETED;
    const unsigned long certFid = certObject ? certFileIdOf(info, usage) : 0;
    ObjectPlace place;
    unsigned long rv = placeObject(hDev, index, type, dir, certObject && certFid == 0, place);
    if (rv != KC_RV_OK)
        return rv;

    // The certificate file of a certificate object: the one recorded, or a
    // new one at the place of the key record.
    unsigned long certFileId = certFid;
    long certAttr = -1;
    if (certObject) {
        if (certFileId == 0)
            certFileId = getFID(hDev, usageOfType(type) == kUsageSignature ? FileType_SignCert
                                                                           : FileType_ExchCert,
                                index, dir.keys, dir.attrs, dir.objects, 1);
        if (certFileId == 0)
            return KC_RV_OBJECT_NOT_DELETED;
        certAttr = certAttrFor(dir, k, certFileId, place.attr);
        if (certAttr < 0)
            return KC_RV_NO_SUCH_CONTAINER;
    }

    std::vector<unsigned char> record(recordLen);
    SetV3ObjBuf(type, static_cast<unsigned short>(place.attr + 1), dir.keys[k].bPriKeyID,
                static_cast<unsigned char>(k + 1), data, len, record.data(), &recordLen);
    rv = writeDataFile(hDev, place.fid, record.data(), recordLen);
    if (rv == KC_RV_OK && certObject)
        rv = writeDataFile(hDev, certFileId, cert, certLen);
    if (rv != KC_RV_OK)
        return rv;

    setAttr(dir.attrs[place.attr], place.fid, recordLen,
            classOfObjectType(type) == kClassPrivateKey ? kKindPrivateObject : kKindPublicObject);
    if (place.object >= 0) {
        tag_csp_pkcs_object_file& object = dir.objects[place.object];
        object.bState = kObjectInUse;
        object.wContainerIndex = static_cast<uint16_t>(index);
        object.wAttrIndex = static_cast<uint16_t>(place.attr + 1);
    }
    rv = writeRecords(hDev, dir, place.attr, -1, place.object);
    if (rv != KC_RV_OK)
        return rv;

    if (certObject) {
        certObjectIdOf(info, usage) = place.fid;
        setAttr(dir.attrs[certAttr], certFileId, certLen, kKindCertFile);
        tag_csp_key_container& key = dir.keys[k];
        key.wCertAttrIndex = static_cast<uint16_t>(certAttr + 1);
        key.bState = kKeyStateCertified;
        // The object is in place: the certificate's records are written
        // without their answer being reported.
        const unsigned long recRv = writeRecords(hDev, dir, certAttr, k, -1);
        if (recRv != KC_RV_OK)
            LogA(kModuleLogTag, 0, 0, "Line %d certificate file records not written, 0x%x",
                 __LINE__, static_cast<unsigned>(recRv));
        certPresentOf(info, usage) = 1;
        certFileIdOf(info, usage) = certFileId;
        WriteCertToContainer_PostClear(hDev, index, info, type, cert, certLen);
        changeP11ObjUsageFlag(hDev, index);
        sendCertUpdated(hDev, index, usage, key.bPriKeyID, cert, certLen);
        return KC_RV_OK;
    }
    changeP11ObjUsageFlag(hDev, index);
    return KC_RV_OK;
}

/// Deletes the certificate file and the certificate objects of @p usage (in
/// the tables and on the card). 0 or 0x80000213.
unsigned long deleteCertificate(long hDev, unsigned long index, uint8_t usage, Directory& dir,
                                const _v3_p11ObjectsInfo& cached)
{
    const long k = findKeyRecord(dir.keys, index, usage);
    if (k < 0)
        return KC_RV_OBJECT_NOT_DELETED;
    tag_csp_key_container& key = dir.keys[k];
    if (!attrIndexValid(key.wCertAttrIndex)
        || dir.attrs[key.wCertAttrIndex - 1].bState != kAttrInUse)
        return KC_RV_OBJECT_NOT_DELETED;
    _FILE_ATTRIBUTE_& certAttr = dir.attrs[key.wCertAttrIndex - 1];
    g_callbackFunction.SCardEraseFile(hDev, certAttr.wFileID);
    freeAttr(certAttr);
    key.bState = kKeyStateBound;
    key.wCertAttrIndex = kFree16;

    for (const _v3_p11ObjectEntry& e : cached.entries) {
        if (e.wFileID == 0 || e.ullClass != kClassCertificate
            || e.dwUsage != usage)
            continue;
        if (e.wFileID == kFree16 || !attrIndexValid(e.wAttrIndex) || e.wObjectIndex < 1
            || e.wObjectIndex > kObjectRecordCount)
            return KC_RV_OBJECT_NOT_DELETED;
        g_callbackFunction.SCardEraseFile(hDev, e.wFileID);
        freeAttr(dir.attrs[e.wAttrIndex - 1]);
        freeObject(dir.objects[e.wObjectIndex - 1]);
    }
    sendCertRemoved(hDev, index, usage);
    return KC_RV_OK;
}

/// Deletes a key (or, for class 2, its public half) and the key object of
/// @p cls. 0 or 0x80000213.
unsigned long deleteKey(long hDev, unsigned long index, uint8_t usage, uint64_t cls,
                        Directory& dir, const _v3_p11ObjectsInfo& cached)
{
    const long k = findKeyRecord(dir.keys, index, usage);
    if (k < 0)
        return KC_RV_OBJECT_NOT_DELETED;
    tag_csp_key_container& key = dir.keys[k];
    const uint8_t keyId =
        cls == kClassPrivateKey ? key.bPriKeyID : static_cast<uint8_t>(key.bPriKeyID + 1);
    if (keyId == kFree8)
        return KC_RV_OBJECT_NOT_DELETED;
    LogA(kModuleLogTag, 0, 0,
         "__DeleteFileInContainer: cspContainer[%d].bPriKeyFID=0x%x, bKeyID(to be erased)=0x%x, "
         "bDeleteKeyPair=%s",
         static_cast<int>(k), static_cast<unsigned>(key.bPriKeyID), static_cast<unsigned>(keyId),
         "false");
    g_callbackFunction.SCardEraseFile(hDev, keyId);
    key.bState = kKeyStateErased;
    key.bPriKeyID = kFree8;
    key.wKeyBits = kFree16;

    const _v3_p11ObjectEntry* e =
        findObject(cached, usage, [cls](uint64_t c) { return c == cls; });
    if (e != nullptr) {
        if (e->wFileID == kFree16 || !attrIndexValid(e->wAttrIndex) || e->wObjectIndex < 1
            || e->wObjectIndex > kObjectRecordCount)
            return KC_RV_OBJECT_NOT_DELETED;
        g_callbackFunction.SCardEraseFile(hDev, e->wFileID);
        freeAttr(dir.attrs[e->wAttrIndex - 1]);
        freeObject(dir.objects[e->wObjectIndex - 1]);
    }
    return KC_RV_OK;
}

bool callbacksReady()
{
    return g_callbackFunction.SCardReadBin != nullptr
           && g_callbackFunction.SCardUpdateBin != nullptr
           && g_callbackFunction.SCardEraseFile != nullptr;
}

} // namespace

unsigned long writeFileToContainer(long hDev, unsigned long index, unsigned long fileType,
                                   unsigned char* data, unsigned long len)
{
    if (slotOf(hDev) == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    if (!callbacksReady())
        return KC_RV_FUNCTION_FAILED;
    // One directory read gives both the tables and the container's
    // information record (its type comes from its name file).
    Directory dir;
    _v3_ContainerInfo records[kMaxContainers];
    unsigned long count = 0;
    unsigned long rv = GetAllDIRInfo(hDev, records, &count, dir.attrs, dir.keys, dir.objects);
    if (rv != KC_RV_OK)
        return rv;
    _KQContainerInfo info{};
    rv = TransKeyContainerInfo(&info, hDev, index, records, dir.attrs, dir.keys, dir.objects);
    if (rv != KC_RV_OK)
        return rv;
    if (isCertFileType(fileType))
        return writeCertFile(hDev, index, fileType, data, len, dir, info);
    if (isCertObjectType(fileType) || isKeyObjectType(fileType))
        return writeObjectFile(hDev, index, fileType, data, len, dir, info);
    return KC_RV_ARGUMENTS_BAD;
}

unsigned long readFileFromContainer(long hDev, unsigned long index, unsigned long fileType,
                                    unsigned char* data, unsigned long* len)
{
    if (!isContainerFileType(fileType) || len == nullptr || slotOf(hDev) == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    if (!callbacksReady())
        return KC_RV_FUNCTION_FAILED;
    const uint8_t usage = usageOfType(fileType);
    Directory dir;
    unsigned long rv = dir.read(hDev);
    if (rv != KC_RV_OK)
        return rv;

    std::vector<unsigned char> cert;
    if (isCertFileType(fileType)) {
        const long a = findCertAttr(dir, index, usage);
        if (a < 0)
            return KC_RV_SW_6A82;
        rv = readCertificateFile(hDev, dir.attrs[a].wFileID, 0, true, cert);
        if (rv != KC_RV_OK)
            return rv;
        return answer(cert.data(), cert.size(), data, len);
    }

    _v3_p11ObjectsInfo cached;
    rv = loadObjects(hDev, index, dir, &cached);
    if (rv != KC_RV_OK)
        return rv;
    const uint64_t cls = classOfObjectType(fileType);
    const _v3_p11ObjectEntry* e =
        findObject(cached, usage, [cls](uint64_t c) { return c == cls; });
    if (e != nullptr)
        return answer(e->pItems, e->ullItemsLen, data, len);
    if (!isCertObjectType(fileType))
        return KC_RV_SW_6A82;

    // No certificate object: the certificate file answers as one CKA_VALUE item.
    const long a = findCertAttr(dir, index, usage);
    if (a < 0)
        return KC_RV_SW_6A82;
    rv = readCertificateFile(hDev, dir.attrs[a].wFileID, dir.attrs[a].wLength, false, cert);
    if (rv != KC_RV_OK)
        return rv;
    std::vector<unsigned char> item(kItemHeaderSize);
    item[0] = static_cast<unsigned char>(kItemTypeValue);
    item[1] = static_cast<unsigned char>(kItemTypeValue >> 8);
    item[2] = static_cast<unsigned char>(cert.size());
    item[3] = static_cast<unsigned char>(cert.size() >> 8);
    item.insert(item.end(), cert.begin(), cert.end());
    return answer(item.data(), item.size(), data, len);
}

unsigned long deleteFileInContainer(long hDev, unsigned long index, unsigned long fileType)
{
    if (slotOf(hDev) == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    if (!callbacksReady())
        return KC_RV_FUNCTION_FAILED;
    Directory dir;
    unsigned long rv = dir.read(hDev);
    if (rv != KC_RV_OK)
        return rv;
    _v3_p11ObjectsInfo cached;
    rv = loadObjects(hDev, index, dir, &cached);
    if (rv != KC_RV_OK)
        return rv;

    uint8_t usage = 0;
    uint64_t cls = 0;
    switch (fileType) {
    case FileType_SignPriKeyObj:
    case FileType_SignPriKey:
        usage = kUsageSignature, cls = kClassPrivateKey;
        break;
    case FileType_SignPubKeyObj:
    case FileType_SignPubKey:
        usage = kUsageSignature, cls = kClassPublicKey;
        break;
    case FileType_SignCert:
    case FileType_SignCertObj:
        usage = kUsageSignature, cls = kClassCertificate;
        break;
    case FileType_ExchPriKeyObj:
    case FileType_ExchPriKey:
        usage = kUsageExchange, cls = kClassPrivateKey;
        break;
    case FileType_ExchPubKeyObj:
    case FileType_ExchPubKey:
        usage = kUsageExchange, cls = kClassPublicKey;
        break;
    case FileType_ExchCert:
    case FileType_ExchCertObj:
        usage = kUsageExchange, cls = kClassCertificate;
        break;
    default:
        return KC_RV_ARGUMENTS_BAD;
    }

    rv = cls == kClassCertificate ? deleteCertificate(hDev, index, usage, dir, cached)
                                  : deleteKey(hDev, index, usage, cls, dir, cached);
    if (rv != KC_RV_OK)
        return rv;

    const unsigned long n = containerCount();
    rv = UpdateV3DirFile(hDev, dir.attrs, kAttributeCount, 0, dir.keys, 2 * n, 0, dir.objects,
                         6 * n, 0);
    updateV3P11ObjCache(hDev, index, dir.attrs);
    changeP11ObjUsageFlag(hDev, index);
    return rv;
}

unsigned long getDestinationFIDInContainer(long hDev, unsigned long destinationType,
                                           unsigned long index, unsigned long* fid)
{
    if (slotOf(hDev) == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    Directory dir;
    const unsigned long rv = dir.read(hDev);
    if (rv != KC_RV_OK)
        return rv;
    const unsigned long found =
        getFID(hDev, destinationType, index, dir.keys, dir.attrs, dir.objects, 1);
    if (found == 0)
        return KC_RV_GENERAL_ERROR;
    if (fid != nullptr)
        *fid = found;
    return KC_RV_OK;
}

unsigned long WriteCertToContainer_PostClear(long hDev, unsigned long index,
                                             _KQContainerInfo info, unsigned long fileType,
                                             const unsigned char* /*data*/,
                                             unsigned long /*len*/)
{
    const bool layout = keyFileLayout(hDev);
    // An SM2 container replaces others only once both its certificates are in.
    if (layout && info.dwSignKeyAlgID == kAlgSm2
        && !(info.wSignCertExists != 0 && info.wExchCertExists != 0))
        return KC_RV_OK;

    _v3_ContainerInfo records[kMaxContainers];
    unsigned long count = 0;
    if (GetAllDIRInfo(hDev, records, &count, nullptr, nullptr, nullptr) != KC_RV_OK)
        return KC_RV_OK;
    auto typeOf = [](const _v3_ContainerInfo& r) {
        return static_cast<uint16_t>(r.bName[kNameFileSize - 2]
                                     | (r.bName[kNameFileSize - 1] << 8));
    };
    const _v3_ContainerInfo* written = nullptr;
    for (unsigned long c = 0; c < count && c < kMaxContainers; ++c)
        if (records[c].wNameFileIndex == index)
            written = &records[c];
    if (written == nullptr)
        return KC_RV_OK;
    const uint16_t type = typeOf(*written);

    auto bitsMatch = [](uint32_t alg, uint16_t bits) {
        return (alg == kAlgRsa2048 && bits == 2048) || (alg == kAlgRsa1024 && bits == 1024)
               || (alg == kAlgSm2 && bits == 256);
    };
    for (unsigned long c = 0; c < count && c < kMaxContainers; ++c) {
        const _v3_ContainerInfo other = records[c];
        if (other.wNameFileIndex == index || other.wNameFileIndex == kFree16
            || typeOf(other) != type)
            continue;
        if (!layout) {
            if (!bitsMatch(info.dwSignKeyAlgID, other.signKey.wKeyBits))
                continue;
            const unsigned long rv = delContainer(hDev, other.wNameFileIndex);
            LogA(kModuleLogTag, 0, 0, "Line %d replaced container %d deleted, 0x%x", __LINE__,
                 static_cast<int>(other.wNameFileIndex), static_cast<unsigned>(rv));
            sendRemovedByKey(hDev, other.signKey.bPriKeyID, false, fileType);
            continue;
        }
        const bool rsa = info.dwExchKeyAlgID != kAlgSm2
                         && bitsMatch(info.dwExchKeyAlgID, other.exchKey.wKeyBits);
        const bool sm2 = info.dwSignKeyAlgID == kAlgSm2 && info.dwExchKeyAlgID == kAlgSm2
                         && (other.signKey.wKeyBits == 256 || other.exchKey.wKeyBits == 256);
        if (!rsa && !sm2)
            continue;
        const unsigned long rv = delContainer(hDev, other.wNameFileIndex);
        LogA(kModuleLogTag, 0, 0, "Line %d replaced container %d deleted, 0x%x", __LINE__,
             static_cast<int>(other.wNameFileIndex), static_cast<unsigned>(rv));
        sendRemovedByKey(hDev, other.exchKey.bPriKeyID, true, fileType);
        if (!rsa)
            sendRemovedByKey(hDev, other.signKey.bPriKeyID, false, fileType);
    }
    return KC_RV_OK;
}

} // namespace kq::v34
