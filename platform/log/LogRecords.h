// Layouts of the token records that "%r", "%q" and "%p" print. They mirror
// the token API's KQFileInfo, KQObjectIndex and _KQContainerInfo; the
// asserts pin the offsets the printing relies on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kq::log {

struct FileInfoRecord {
    unsigned long dwFID;
    uint32_t dwFileType;
    unsigned long dwFileSize;
    unsigned long dwReadRight;
    unsigned long dwWriteRight;
};

struct ObjectIndexRecord {
    unsigned long dwFID;
    uint8_t bType;
};
static_assert(sizeof(ObjectIndexRecord) == 16, "object index elements are 16 bytes apart");

struct ContainerInfoRecord {
    uint64_t index;
    uint32_t state;
    uint32_t signAlg;
    uint32_t exchangeAlg;
    uint16_t signKey;
    uint16_t signKeyCopy;
    uint16_t signCert;
    uint16_t exchangeKey;
    uint16_t exchangeKeyCopy;
    uint16_t exchangeCert;
    // private key, public key, certificate file, then the object files of
    // the private key, the public key and the certificate
    uint64_t sign[6];
    uint64_t exchange[6];
    uint16_t wContaienrType;
};
static_assert(offsetof(ContainerInfoRecord, sign) == 32, "signature ids at 32");
static_assert(offsetof(ContainerInfoRecord, exchange) == 80, "exchange ids at 80");
static_assert(offsetof(ContainerInfoRecord, wContaienrType) == 128, "container type at 128");
static_assert(sizeof(ContainerInfoRecord) == 136, "container information is 136 bytes");

} // namespace kq::log
