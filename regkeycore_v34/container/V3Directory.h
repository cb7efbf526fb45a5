// The v3 card directory of the module: the in-memory forms of its card
// records, the directory files that list every other file (next file id
// 0x0020, file attributes 0x0060, key containers 0x0080, objects 0x00A0),
// the allocation of file ids, the container name slots and the per-handle
// cache of object records. Container, certificate and object operations are
// built on these functions. Every multi-byte field on the card is
// little-endian; the card records below are laid out exactly as stored and
// are read and written as they are.
//
// Everything read from the card is bounded before it is used as an index or
// a length: a directory that names a record outside its tables answers
// KC_RV_FILE_READ_FAILED (0x80000215).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kq::v34 {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the card records are read and written in host order");

// --- Card files and table sizes -----------------------------------------------

constexpr unsigned long kNextFileIdFile = 0x0020;
constexpr unsigned long kAttributeTableFile = 0x0060;
constexpr unsigned long kKeyTableFile = 0x0080;
constexpr unsigned long kObjectTableFile = 0x00A0;
constexpr unsigned long kNameFileBase = 0x0C80;
constexpr unsigned long kCertFileBase = 0x0D20;
constexpr unsigned long kCertFileBaseSixSlots = 0x0D40;
/// Name files, certificate files and object files are 32 ids apart.
constexpr unsigned long kFileIdStep = 32;

/// The tables are laid out for six containers; a configured count other
/// than 6 never takes a scan beyond these sizes.
constexpr unsigned long kMaxContainers = 6;
constexpr unsigned long kAttributeCount = 30;
constexpr unsigned long kKeyRecordCount = 2 * kMaxContainers;     // 12
constexpr unsigned long kObjectRecordCount = 6 * kMaxContainers;  // 36
constexpr unsigned long kObjectsPerContainer = 6;

constexpr unsigned long kNameFileSize = 130;
/// The name itself: bytes 0 to 127 of the name file (then the type, u16).
constexpr unsigned long kNameFieldSize = 128;
/// Names are told apart on at most this many characters.
constexpr unsigned long kMaxComparedName = 44;

constexpr uint16_t kFree16 = 0xFFFF;
constexpr uint8_t kFree8 = 0xFF;

// Record states and kinds.
constexpr uint8_t kAttrInUse = 0x00;
constexpr uint8_t kKindNameFile = 0x81;
constexpr uint8_t kKindCertFile = 0x82;
constexpr uint8_t kKindPublicObject = 0x01;
constexpr uint8_t kKindPrivateObject = 0x02;
constexpr uint8_t kKeyStateBound = 0xBB;
constexpr uint8_t kKeyStateCertified = 0x00;
constexpr uint8_t kKeyStateErased = 0xAA;
constexpr uint8_t kKeyStateForeign = 0xCC;
constexpr uint8_t kObjectInUse = 0x00;
constexpr uint8_t kUsageSignature = 2;
constexpr uint8_t kUsageExchange = 1;

// Result codes of the directory beside the token manager's.
constexpr unsigned long KC_RV_HOST_MEMORY = 0x80000001;
constexpr unsigned long KC_RV_CONTAINER_CREATE_FAILED = 0x80000107;
constexpr unsigned long KC_RV_NAME_WRITE_FAILED = 0x80000108;
constexpr unsigned long KC_RV_NO_FREE_NAME_SLOT = 0x80000208;
constexpr unsigned long KC_RV_DATA_TOO_LONG = 0x80000305;

// --- Card records --------------------------------------------------------------

/// One record of the file-attribute table (0x0060). Its attribute index is
/// its position + 1.
struct _FILE_ATTRIBUTE_ {
    uint8_t bState;     ///< 0x00 in use, 0xFF free
    uint8_t bReserved1;
    uint16_t wFileID;   ///< 0xFFFF when free
    uint16_t wLength;   ///< content length; 0xFFFF when free
    uint8_t bKind;      ///< kKind*; 0xFF when free
    uint8_t bReserved2;
};
static_assert(sizeof(_FILE_ATTRIBUTE_) == 8, "file-attribute record is 8 bytes");
static_assert(offsetof(_FILE_ATTRIBUTE_, wFileID) == 2 && offsetof(_FILE_ATTRIBUTE_, wLength) == 4
                  && offsetof(_FILE_ATTRIBUTE_, bKind) == 6
                  && offsetof(_FILE_ATTRIBUTE_, bReserved2) == 7,
              "file-attribute record layout");

/// One key pair of one container (table 0x0080).
struct tag_csp_key_container {
    uint8_t bState;            ///< kKeyState*, 0xFF free
    uint8_t bUsage;            ///< 2 signature, 1 exchange
    uint16_t wContainerIndex;  ///< 0xFFFF free
    uint8_t bPriKeyID;         ///< 0xFF none; the public key is this + 1
    uint8_t bReserved5;
    uint16_t wCertAttrIndex;   ///< 0xFFFF (or 0): none
    uint8_t bReserved8;
    uint8_t bReserved9;
    uint16_t wKeyBits;         ///< 0xFFFF none
};
static_assert(sizeof(tag_csp_key_container) == 12, "key-container record is 12 bytes");
static_assert(offsetof(tag_csp_key_container, wContainerIndex) == 2
                  && offsetof(tag_csp_key_container, bPriKeyID) == 4
                  && offsetof(tag_csp_key_container, wCertAttrIndex) == 6
                  && offsetof(tag_csp_key_container, bReserved8) == 8
                  && offsetof(tag_csp_key_container, wKeyBits) == 10,
              "key-container record layout");

/// One record of the object table (0x00A0).
struct tag_csp_pkcs_object_file {
    uint8_t bState;            ///< 0x00 in use, 0xFF free
    uint8_t bReserved;
    uint16_t wContainerIndex;
    uint16_t wAttrIndex;       ///< 0xFFFF none
};
static_assert(sizeof(tag_csp_pkcs_object_file) == 6, "object record is 6 bytes");
static_assert(offsetof(tag_csp_pkcs_object_file, wContainerIndex) == 2
                  && offsetof(tag_csp_pkcs_object_file, wAttrIndex) == 4,
              "object record layout");

/// Object file header: class, item count, reserved, own attribute index,
/// key id, key record position + 1; the items follow at kObjectHeaderSize.
constexpr size_t kObjectHeaderSize = 22;
constexpr size_t kObjectClassOffset = 0;
constexpr size_t kObjectCountOffset = 4;
constexpr size_t kObjectAttrIndexOffset = 16;
constexpr size_t kObjectKeyIdOffset = 20;
constexpr size_t kObjectKeyRecordOffset = 21;
/// An attribute item: u16 type, u16 value length, value.
constexpr size_t kItemHeaderSize = 4;

// --- In-memory records ------------------------------------------------------------

/// One container found in the directory (arrays of kMaxContainers, 0xFF
/// before use).
struct _v3_ContainerInfo {
    uint16_t wNameFileIndex;                 ///< the container index
    uint8_t bName[kNameFileSize];            ///< the name file: name, then the type (u16)
    tag_csp_key_container signKey;
    tag_csp_key_container exchKey;
};
static_assert(sizeof(_v3_ContainerInfo) == 156, "container record is 156 bytes");
static_assert(offsetof(_v3_ContainerInfo, bName) == 2
                  && offsetof(_v3_ContainerInfo, signKey) == 132
                  && offsetof(_v3_ContainerInfo, exchKey) == 144,
              "container record layout");

/// One cached object of a container.
struct _v3_p11ObjectEntry {
    uint32_t dwUsage;          ///< 2 or 1, from the key record of the object's key pair
    uint64_t ullClass;         ///< 3 private key, 2 public key, 1 certificate
    uint8_t* pItems;           ///< heap copy of the attribute items (malloc)
    uint64_t ullItemsLen;
    uint16_t wFileID;
    uint16_t wObjectIndex;     ///< object-table position + 1
    uint16_t wAttrIndex;
};
static_assert(sizeof(_v3_p11ObjectEntry) == 40, "object entry is 40 bytes");
static_assert(offsetof(_v3_p11ObjectEntry, ullClass) == 8
                  && offsetof(_v3_p11ObjectEntry, pItems) == 16
                  && offsetof(_v3_p11ObjectEntry, ullItemsLen) == 24
                  && offsetof(_v3_p11ObjectEntry, wFileID) == 32
                  && offsetof(_v3_p11ObjectEntry, wObjectIndex) == 34
                  && offsetof(_v3_p11ObjectEntry, wAttrIndex) == 36,
              "object entry layout");

/// The object-cache record of one container.
struct _v3_p11ObjectsInfo {
    uint16_t wContainerIndex;  ///< 0xFFFF free
    _v3_p11ObjectEntry entries[kObjectsPerContainer];
    int16_t sLoaded;           ///< 1 loaded; 0 or -1: load at the next use
};
static_assert(offsetof(_v3_p11ObjectsInfo, entries) == 8
                  && offsetof(_v3_p11ObjectsInfo, sLoaded) == 248
                  && sizeof(_v3_p11ObjectsInfo) == 256,
              "object-cache record layout");

/// TypeOfFile values the directory resolves.
enum TypeOfFile : unsigned long {
    FileType_SignPriKeyObj = 1,
    FileType_SignPubKeyObj = 2,
    FileType_SignCert = 3,
    FileType_SignCertObj = 4,
    FileType_ExchPriKeyObj = 8,
    FileType_ExchPubKeyObj = 9,
    FileType_ExchCert = 10,
    FileType_ExchCertObj = 11,
    FileType_SignPriKey = 21,
    FileType_SignPubKey = 22,
    FileType_ExchPriKey = 23,
    FileType_ExchPubKey = 24,
};

// --- Directory --------------------------------------------------------------------

/// The configured container count, clamped to the tables (0 to 6).
unsigned long containerCount();

/// Reads the tables given (attrCount <= 30, keyCount <= 12, objectCount <=
/// 36), with one external authentication per call on 6982. Status word
/// (0x9000), 0x80000215 for an unreadable attribute table or a table whose
/// records point outside the directory, 7 for counts beyond the tables.
unsigned long ReadV3DirFile(long hDev, _FILE_ATTRIBUTE_* attrs, unsigned long attrCount,
                            tag_csp_key_container* keys, unsigned long keyCount,
                            tag_csp_pkcs_object_file* objects, unsigned long objectCount);

/// Writes count records of each table given, from the caller's pointer (its
/// record `first`) to the table file at first x record size. Result code.
unsigned long UpdateV3DirFile(long hDev, const _FILE_ATTRIBUTE_* attrs, unsigned long attrCount,
                              unsigned long attrFirst, const tag_csp_key_container* keys,
                              unsigned long keyCount, unsigned long keyFirst,
                              const tag_csp_pkcs_object_file* objects,
                              unsigned long objectCount, unsigned long objectFirst);

/// First phase of an allocation: the id in 0x0020 (a half-made file of an
/// uncommitted earlier allocation is erased first). Status word.
unsigned long GetFreeFileID(long hDev, unsigned short* id);
/// Second phase: stores @p id as the next one, committed. Status word.
unsigned long SetNextFileID(long hDev, unsigned short id);

/// The file id of a container's key, certificate file or object; 0 when
/// there is none (or the allocation asked for fails).
unsigned long getFID(long hDev, unsigned long type, unsigned long containerIndex,
                     tag_csp_key_container* keys, _FILE_ATTRIBUTE_* attrs,
                     tag_csp_pkcs_object_file* objects, short allocate);

/// Reads the directory; with @p records (kMaxContainers) also the containers
/// with their names and key records. Result code.
unsigned long GetAllDIRInfo(long hDev, _v3_ContainerInfo* records, unsigned long* count,
                            _FILE_ATTRIBUTE_* attrs, tag_csp_key_container* keys,
                            tag_csp_pkcs_object_file* objects);

/// Lookup by name, ignoring ASCII case: 0 with *index, or 0x90006A82.
unsigned long GetContainerIndexByName(long hDev, const _v3_ContainerInfo* records,
                                      unsigned long count, const char* name,
                                      unsigned long* index);

// --- Object cache -------------------------------------------------------------------

/// The container's cache record, loaded from its object files when needed;
/// copied to @p out when given. 0, or 5 when the cache has no room.
unsigned long translateV3P11Obj(long hDev, unsigned long containerIndex,
                                const tag_csp_key_container* keys,
                                const tag_csp_pkcs_object_file* objects,
                                const _FILE_ATTRIBUTE_* attrs, _v3_p11ObjectsInfo* out);
/// Drops the container's entries whose files are gone from @p attrs.
void updateV3P11ObjCache(long hDev, unsigned long containerIndex, const _FILE_ATTRIBUTE_* attrs);
/// Makes the container's objects load again at the next use.
void changeP11ObjUsageFlag(long hDev, unsigned long containerIndex);
/// Frees the handle's object cache with its item copies (line release).
void releaseObjectCache(long hDev);

// --- Object records ------------------------------------------------------------------

/// Builds an object record; with @p out null only *outLen. 0, or 7 for
/// items that do not walk to itemsLen exactly or an unknown type.
unsigned long SetV3ObjBuf(unsigned long type, unsigned short attrIndex, unsigned char keyId,
                          unsigned char keyRecordNumber, const unsigned char* items,
                          unsigned long itemsLen, unsigned char* out, unsigned long* outLen);
/// The length of a record's attribute items, walked within recordLen:
/// 0, or 0x80000215 when the header or an item does not fit.
unsigned long GetObjTemplateBufLen(const unsigned char* record, unsigned long recordLen,
                                   unsigned long* itemsLen);
const unsigned char* GetObjTemplateBuf(const unsigned char* record);
/// The object class; *keyId := the record's key id.
unsigned long GetPriKeyIDFromObj(const unsigned char* record, unsigned char* keyId);

// --- Container name slots --------------------------------------------------------------

/// Takes the first name slot whose key record is free and records its name
/// file in the attribute table; *handle for KQSCardWriteFile.
unsigned long KQSCardGetRSAContainNameFile(long hDev, const tag_csp_key_container* keys,
                                           long* handle);
unsigned long KQSCardWriteFile(long hDev, long handle, const unsigned char* data,
                               unsigned short len);
void KQSCardCloseFile(long handle);
/// A new container named @p name: 0 with *index, 7, 0x80000107, 0x80000108.
unsigned long SetContainerName(long hDev, const tag_csp_key_container* keys, const char* name,
                               unsigned long* index);

} // namespace kq::v34
