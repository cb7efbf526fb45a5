// An in-memory v3.4 key behind the module's callback table, for the tests of
// the v3 directory and the containers: transparent files by id (file id 0 is
// the file selected last), SELECT and CREATE through NDTransmit, erasures,
// failures by file and operation, and the tool events and certificate-store
// calls the module makes. One at a time (the callbacks are plain functions).
#pragma once

#include "regkeycore_v34/container/V3Directory.h"
#include "tests/regkeycore_v34/FakeKeyCore.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "keycore/device/SlotInfo.h"

namespace v34test {

/// One tool event or certificate-store call, as text:
/// "Cert_Updated slot=1 key=5 container=3 type=0x92 len=812",
/// "Cert_Removed slot=1 container=3 type=0x92",
/// "Cert_Removed_By_PriKeyID slot=1 key=5", "AuxUnRegUserCert len=812".
using Event = std::string;

struct MemoryCard {
    std::map<unsigned long, Bytes> files;
    /// Answers of the next reads of a file, in turn (0x9000 reads).
    std::map<unsigned long, std::vector<unsigned long>> readFailures;
    /// Every write to a file answers this.
    std::map<unsigned long, unsigned long> writeFailure;
    /// Writes to a file that succeed before writeFailure applies.
    std::map<unsigned long, int> writesBeforeFailure;
    /// Answer of every CREATE (0x9000 creates the file).
    unsigned long createAnswer = 0x9000;
    /// "read 0060", "write 0080", "erase 0D40", "auth 0000", "select 0D40",
    /// "create 0D40 0600" (size), in order.
    std::vector<std::string> trail;
    std::vector<unsigned long> erased;
    std::vector<std::pair<unsigned long, unsigned long>> writes; // fid, offset
    std::vector<Event> events;
    /// Certificates handed to AuxUnRegUserCert.
    std::vector<Bytes> unregistered;
    unsigned long selected = 0;

    /// Files whose write or erase was seen, to check nothing else changed.
    bool wasWritten(unsigned long fid) const;
};

/// The card the callbacks serve; set by MemoryCardTest.
MemoryCard& card();

/// A fresh initialised key behind the module: next id 0x0100 committed,
/// every table free, the six name files (130 zero bytes), container count 6,
/// slot id 1, and the key-file layout flag as the test sets it
/// (slot.info.sKeyFileLayout, 0 by default). Tool events and the
/// certificate store are recorded in card().events.
class MemoryCardTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    long h() { return slot.handle(); }
    /// Overwrites bytes of a file from @p offset (the file grows as needed).
    void put(unsigned long fid, size_t offset, const Bytes& bytes);
    Bytes& file(unsigned long fid) { return mem.files[fid]; }
    /// Record @p index (from 0) of a table file, as stored.
    Bytes record(unsigned long tableFid, size_t index) const;

    /// Reads the whole directory into the members below.
    unsigned long readAll(unsigned long* count = nullptr);

    MemoryCard mem;
    FakeSlot slot{"reader", "model"};
    KQConfig config{};
    KQConfig* savedConfig = nullptr;
    kq::v34::_v3_ContainerInfo containers[kq::v34::kMaxContainers];
    kq::v34::_FILE_ATTRIBUTE_ attrs[kq::v34::kAttributeCount];
    kq::v34::tag_csp_key_container keys[kq::v34::kKeyRecordCount];
    kq::v34::tag_csp_pkcs_object_file objects[kq::v34::kObjectRecordCount];
};

template <typename T>
Bytes bytesOf(const T& record)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return Bytes(p, p + sizeof record);
}

} // namespace v34test
