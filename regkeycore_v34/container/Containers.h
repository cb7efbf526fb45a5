// Containers of a v3.4 key, built on the v3 directory (V3Directory.h): the
// bodies of the module's container slots and the steps they share. A
// container is a name slot of the directory with up to two key pairs (a
// signature pair and an exchange pair), each with an optional certificate
// file and PKCS#11-style objects.
//
// ContainerOps.cpp: create, open, enumerate, delete, bind, free key ids,
// names and the container information record.
// ContainerFiles.cpp: writing, reading and deleting certificates, objects
// and keys inside a container, and the replacement of older containers when
// a certificate is written.
//
// Every function runs inside the token manager's API lock and card
// transaction; none takes a lock of its own.
#pragma once

#include "keycore/KeyCoreTypes.h"
#include "keycore/reg/ModuleInterface.h"
#include "regkeycore_v34/container/V3Directory.h"

#include <cstdint>

namespace kq::v34 {

// --- Result codes of the container slots ---------------------------------------

/// A container object cannot be deleted (nothing recorded to delete), or a
/// certificate or object for a usage the container holds no key of.
constexpr unsigned long KC_RV_OBJECT_NOT_DELETED = 0x80000213;
/// No further container, no free object or attribute record.
constexpr unsigned long KC_RV_NO_SUCH_CONTAINER = 0x80000304;

/// The name of the container opened without a name.
constexpr char kDefaultContainerName[] = "KQDefaultContainer-for-smartcardlogon";

/// Longest certificate a container's certificate file holds.
constexpr unsigned long kMaxCertificateLen = 8192;

/// Private key ids of v3.4 keys: six pairs, signature first.
constexpr uint8_t g_PriIdList[12] = {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23};

// --- Container slots (bodies of the __ exports) ---------------------------------

unsigned long newContainer(long hDev, const char* name, unsigned long bSilent,
                           unsigned long* index);
unsigned long openContainer(long hDev, const char* name, unsigned long* index);
unsigned long enumContainer(long hDev, unsigned long type, unsigned long bFirstFlag,
                            unsigned long reserved, unsigned long* index, char* name);
unsigned long delContainer(long hDev, unsigned long index);
unsigned long getContainerInfo(long hDev, unsigned long index, _KQContainerInfo* info);
unsigned long bindPriKeyToContainer(long hDev, unsigned long index, unsigned long priKeyId,
                                    UsageOfKeyPair usage, KQA_AsymAID type);
unsigned long getFreePriKeyFID(long hDev, KQA_AsymAID type, UsageOfKeyPair usage,
                               unsigned char* keyId);
unsigned long getContainerName(long hDev, unsigned long index, char* name);
unsigned long delIncompleteContainers(long hDev, KQA_AsymAID type);

unsigned long deleteFileInContainer(long hDev, unsigned long index, unsigned long fileType);
unsigned long writeFileToContainer(long hDev, unsigned long index, unsigned long fileType,
                                   unsigned char* data, unsigned long len);
unsigned long readFileFromContainer(long hDev, unsigned long index, unsigned long fileType,
                                    unsigned char* data, unsigned long* len);
unsigned long getDestinationFIDInContainer(long hDev, unsigned long destinationType,
                                           unsigned long index, unsigned long* fid);

// --- Shared steps ------------------------------------------------------------------

/// Lookup of @p name cut to 44 characters: 0 with *index, or 0x90006A82.
unsigned long OpenContainerByName(long hDev, const _v3_ContainerInfo* records,
                                  unsigned long count, const char* name, unsigned long* index);
/// The same for the default container's name.
unsigned long OpenDefaultContainer(long hDev, const _v3_ContainerInfo* records,
                                   unsigned long count, unsigned long* index);

/// Erases the keys, certificates and objects of @p record on the card and
/// frees their records in the tables given (in memory only). 0.
unsigned long DelAllInContainer(long hDev, const _v3_ContainerInfo& record,
                                _FILE_ATTRIBUTE_* attrs, tag_csp_pkcs_object_file* objects);

/// A private key id of @p usage (1 exchange, else signature) that no
/// container uses: 0 with *keyId (when given), or 0x90006A82.
unsigned long GetFreePriKeyFID(long hDev, const _v3_ContainerInfo* records, unsigned long count,
                               const _FILE_ATTRIBUTE_* attrs, KQA_AsymAID type,
                               UsageOfKeyPair usage, unsigned char* keyId);

/// Fills @p out for container @p index from the tables given. 0.
unsigned long TransKeyContainerInfo(_KQContainerInfo* out, long hDev, unsigned long index,
                                    const _v3_ContainerInfo* records,
                                    const _FILE_ATTRIBUTE_* attrs,
                                    const tag_csp_key_container* keys,
                                    const tag_csp_pkcs_object_file* objects);

/// The container type of a bind: 1 with *type, 0 refused.
int ToContainerType(UsageOfKeyPair usage, KQA_AsymAID type, uint16_t* containerType);
/// The key record usage of a bind on this handle: 1 with *usage, 0 refused.
int ToV3KeyUsage(long hDev, UsageOfKeyPair usage, KQA_AsymAID type, uint8_t* keyUsage);

/// The algorithm id of a recorded key size (1024: 2, 2048: 3, 4096: 4,
/// 256: 10, any other: 11).
uint32_t AlgIdOfKeyBits(uint16_t bits);

/// Deletes the other containers a written certificate replaces. Always 0.
unsigned long WriteCertToContainer_PostClear(long hDev, unsigned long index,
                                             _KQContainerInfo info, unsigned long fileType,
                                             const unsigned char* data, unsigned long len);

} // namespace kq::v34
