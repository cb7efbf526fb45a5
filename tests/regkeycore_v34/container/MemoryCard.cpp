/*
 * Answers the module's card callbacks from a map of byte vectors, so the tests need no real key.
 * SetUp points g_mem at the fixture's card, installs the callbacks and lays out an empty key; from
 * then on the module's reads, updates, erasures and APDUs act on that map and leave a line in the
 * trail. The certificate hooks log to the same object. The callbacks use g_mem unchecked, so they
 * must run between SetUp and TearDown.
 */
#include "tests/regkeycore_v34/container/MemoryCard.h"

#include "common/auxlibfun.h"
#include "common/kquktooleventlibfun.h"
#include "regkeycore_v34/ModuleState.h"
#include "regkeycore_v34/container/V3Directory.h"
#include "tests/support/Hex.h"

#include <cstdio>
#include <cstring>

namespace v34test {

namespace {

using namespace kq::v34;

// Borrowed pointer to the fixture's own card; plain function callbacks have no other way to reach
// it.
MemoryCard* g_mem = nullptr;

std::string fidText(const char* op, unsigned long fid)
{
    char text[48];
    std::snprintf(text, sizeof text, "%s %04lX", op, fid);
    return text;
}

// Turns file id 0 into the current selection. A nonzero id becomes the selection itself, even if
// no such file exists, so a later call with 0 follows it.
unsigned long resolve(unsigned long fid)
{
    if (fid != 0)
        g_mem->selected = fid;
    return g_mem->selected;
}

// Logs the attempt first, so refused reads show in the trail too, then applies a queued failure
// before looking at the file.
unsigned long cardRead(long, unsigned long fid, unsigned long offset, unsigned char* data,
                       unsigned long* len)
{
    fid = resolve(fid);
    g_mem->trail.push_back(fidText("read", fid));
    auto& fails = g_mem->readFailures[fid];
    if (!fails.empty()) {
        const unsigned long sw = fails.front();
        fails.erase(fails.begin());
        // A queued 0x9000 lets this read go on as usual: {0x9000, 0x6581} passes the first read
        // and fails the second.
        if (sw != 0x9000)
            return sw;
    }
    auto it = g_mem->files.find(fid);
    if (it == g_mem->files.end())
        return 0x6A82;
    // A range past the end is refused whole; *len is never shortened.
    if (offset + *len > it->second.size())
        return 0x6B00;
    std::memcpy(data, it->second.data() + offset, *len);
    return 0x9000;
}

// Unlike read failures, a write failure stays in force once reached. An update cannot grow a file.
unsigned long cardUpdate(long, unsigned long fid, unsigned long offset, unsigned char* data,
                         unsigned long len)
{
    fid = resolve(fid);
    g_mem->trail.push_back(fidText("write", fid));
    auto f = g_mem->writeFailure.find(fid);
    if (f != g_mem->writeFailure.end()) {
        // A file without a count starts at 0 here and fails at once; with 2, two writes get past
        // this point and the third is refused.
        int& before = g_mem->writesBeforeFailure[fid];
        if (before <= 0)
            return f->second;
        --before;
    }
    auto it = g_mem->files.find(fid);
    if (it == g_mem->files.end())
        return 0x6A82;
    if (offset + len > it->second.size())
        return 0x6B00;
    std::memcpy(it->second.data() + offset, data, len);
    // Completed writes alone get here; refused ones appear just in the trail.
    g_mem->writes.emplace_back(fid, offset);
    return 0x9000;
}

// Takes the id as given, without resolve(), and logs it in erased even when the file does not
// exist and the answer is 0x6A82.
unsigned long cardErase(long, unsigned long fid)
{
    g_mem->trail.push_back(fidText("erase", fid));
    g_mem->erased.push_back(fid);
    return g_mem->files.erase(fid) != 0 ? 0x9000 : 0x6A82;
}

unsigned long cardAuth(long, unsigned long fid)
{
    g_mem->trail.push_back(fidText("auth", fid));
    return 0x9000;
}

unsigned long cardTransmit(long, unsigned char* comm, unsigned long len, unsigned char*,
                           unsigned long* respLen)
{
    *respLen = 0;
    // SELECT by id, high byte first: 00 A4 .. .. .. 0D 40 selects 0x0D40. A failed SELECT keeps
    // the old selection.
    if (len == 7 && comm[0] == 0x00 && comm[1] == 0xA4) {
        const unsigned long fid = comm[5] * 256UL + comm[6];
        g_mem->trail.push_back(fidText("select", fid));
        if (g_mem->files.count(fid) == 0)
            return 0x6A82;
        g_mem->selected = fid;
        return 0x9000;
    }
    // CREATE carries the id in the two parameter bytes and the size at bytes 6 and 7; the minimum
    // length of 8 keeps both readable, and the length byte must match the rest of the command.
    if (len >= 8 && comm[0] == 0x80 && comm[1] == 0xE0 && comm[4] == len - 5) {
        const unsigned long fid = comm[2] * 256UL + comm[3];
        const unsigned long size = comm[6] * 256UL + comm[7];
        char text[48];
        std::snprintf(text, sizeof text, "create %04lX %04lX", fid, size);
        g_mem->trail.push_back(text);
        // A forced answer comes before the duplicate check and leaves the files as they were.
        if (g_mem->createAnswer != 0x9000)
            return g_mem->createAnswer;
        if (g_mem->files.count(fid) != 0)
            return 0x6A89;
        g_mem->files[fid] = Bytes(size, 0x00);
        g_mem->selected = fid;
        return 0x9000;
    }
    g_mem->trail.push_back("transmit ?");
    return 0x6D00;
}

std::string hex2(unsigned long v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%lX", v);
    return text;
}

unsigned long certUpdated(unsigned long slot, unsigned char key, unsigned long container,
                          unsigned long type, unsigned char*, unsigned long len)
{
    g_mem->events.push_back("Cert_Updated slot=" + std::to_string(slot) + " key="
                            + std::to_string(key) + " container=" + std::to_string(container)
                            + " type=" + hex2(type) + " len=" + std::to_string(len));
    return 0;
}

unsigned long certRemoved(unsigned long slot, unsigned long container, unsigned long type)
{
    g_mem->events.push_back("Cert_Removed slot=" + std::to_string(slot) + " container="
                            + std::to_string(container) + " type=" + hex2(type));
    return 0;
}

unsigned long certRemovedByKey(unsigned long slot, unsigned char key)
{
    g_mem->events.push_back("Cert_Removed_By_PriKeyID slot=" + std::to_string(slot)
                            + " key=" + std::to_string(key));
    return 0;
}

// Copies the certificate, so a test can compare it after the caller's buffer is gone. Answers 1,
// where the other hooks answer 0.
int unregister(const unsigned char* cert, unsigned long len)
{
    g_mem->events.push_back("AuxUnRegUserCert len=" + std::to_string(len));
    g_mem->unregistered.emplace_back(cert, cert + len);
    return 1;
}

} // namespace

bool MemoryCard::wasWritten(unsigned long fid) const
{
    for (const auto& w : writes)
        if (w.first == fid)
            return true;
    return false;
}

MemoryCard& card()
{
    return *g_mem;
}

void MemoryCardTest::SetUp()
{
    g_mem = &mem;
    // Callbacks not assigned below stay null.
    KeyCoreCallbackTable table{};
    table.SCardReadBin = cardRead;
    table.SCardUpdateBin = cardUpdate;
    table.SCardEraseFile = cardErase;
    table.SCardExternAuth = cardAuth;
    table.NDTransmit = cardTransmit;
    g_callbackFunction = table;
    savedConfig = g_pConfig;
    config.dwContainerCount = 6;
    g_pConfig = &config;
    slot.info.dwSlotID = 1;
    // A fresh key: every table free, next id 0x0100 committed.
    mem.files[kNextFileIdFile] = kqtest::fromHex("01 00 01");
    // 240 bytes are 30 attribute records of 8 bytes, 144 are 12 key records of 12; 0xFF throughout
    // marks them free.
    mem.files[kAttributeTableFile] = Bytes(240, 0xFF);
    mem.files[kKeyTableFile] = Bytes(144, 0xFF);
    mem.files[kObjectTableFile] = Bytes(216, 0xFF);
    for (unsigned long i = 0; i < 6; ++i)
        mem.files[kNameFileBase + kFileIdStep * i] = Bytes(kNameFileSize, 0x00);
    ::KQUKTOOL_Cert_Updated = certUpdated;
    ::KQUKTOOL_Cert_Removed = certRemoved;
    ::KQUKTOOL_Cert_Removed_By_PriKeyID = certRemovedByKey;
    ::AuxUnRegUserCert = unregister;
}

void MemoryCardTest::TearDown()
{
    // Comes first, while the slot, the callbacks and g_mem are still in place.
    releaseObjectCache(slot.handle());
    g_callbackFunction = KeyCoreCallbackTable{};
    g_pConfig = savedConfig;
    ::KQUKTOOL_Cert_Updated = nullptr;
    ::KQUKTOOL_Cert_Removed = nullptr;
    ::KQUKTOOL_Cert_Removed_By_PriKeyID = nullptr;
    ::AuxUnRegUserCert = nullptr;
    g_mem = nullptr;
}

// Writes straight into the map, so it leaves no trail and meets no planned failure. A missing file
// is created, and a gap before the offset is filled with zeros.
void MemoryCardTest::put(unsigned long fid, size_t offset, const Bytes& bytes)
{
    Bytes& f = mem.files[fid];
    if (f.size() < offset + bytes.size())
        f.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Any id other than the attribute or key table is cut as object records. The table must exist and
// hold the index: attribute record 2 is bytes 16 to 23.
Bytes MemoryCardTest::record(unsigned long tableFid, size_t index) const
{
    const size_t size = tableFid == kAttributeTableFile ? sizeof(_FILE_ATTRIBUTE_)
                        : tableFid == kKeyTableFile     ? sizeof(tag_csp_key_container)
                                                        : sizeof(tag_csp_pkcs_object_file);
    const Bytes& f = mem.files.at(tableFid);
    return Bytes(f.begin() + static_cast<std::ptrdiff_t>(index * size),
                 f.begin() + static_cast<std::ptrdiff_t>((index + 1) * size));
}

// Goes through cardRead, so it adds to the trail and uses up queued read failures.
unsigned long MemoryCardTest::readAll(unsigned long* count)
{
    return GetAllDIRInfo(h(), containers, count, attrs, keys, objects);
}

} // namespace v34test
