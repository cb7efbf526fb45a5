// The v3 directory against an in-memory key: the card records byte by byte,
// file-id allocation, the one re-authentication, malformed directories, the
// write-back of the records asked for, name slots and the object cache.
#include "regkeycore_v34/ModuleCalls.h"
#include "regkeycore_v34/ModuleState.h"
#include "regkeycore_v34/container/V3Directory.h"
#include "tests/regkeycore_v34/FakeKeyCore.h"
#include "tests/regkeycore_v34/container/MemoryCard.h"
#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace kq::v34;
using v34test::Bytes;
using v34test::FakeSlot;
using v34test::bytesOf;
using kqtest::fromHex;

// Takes the left side by value, so neither operand changes.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes rep(size_t n, uint8_t b)
{
    return Bytes(n, b);
}

// Fixture for the directory tests. It starts from the fresh key that MemoryCardTest sets up.
class V3Dir : public v34test::MemoryCardTest
{
protected:
    // The same object the callbacks serve, so changes made here are what the module reads next.
    v34test::MemoryCard& card{mem};
};

// --- Records ---------------------------------------------------------------------

TEST(V3Records, CardRecordsMatchTheirStoredBytes)
{
    tag_csp_key_container key{};
    key.bState = kKeyStateBound;
    key.bUsage = kUsageSignature;
    key.wContainerIndex = 3;
    key.bPriKeyID = 5;
    key.wCertAttrIndex = 7;
    key.bReserved8 = 0xFF;
    key.wKeyBits = 2048;
    // The structs go to the card as raw memory, low byte first: 2048 is 0x0800 and is stored as 00
    // 08. Padding or a reordered field would break this comparison.
    EXPECT_EQ(bytesOf(key), fromHex("BB 02 03 00 05 00 07 00 FF 00 00 08"));

    const _FILE_ATTRIBUTE_ cert{0x00, 0x00, 0x0D60, 0x04B0, kKindCertFile, 0x00};
    // File id 0x0D60 becomes 60 0D and length 0x04B0 becomes B0 04.
    EXPECT_EQ(bytesOf(cert), fromHex("00 00 60 0D B0 04 82 00"));

    const tag_csp_pkcs_object_file object{0x00, 0x00, 2, 9};
    EXPECT_EQ(bytesOf(object), fromHex("00 00 02 00 09 00"));
}

TEST(V3Records, ObjectRecordHeaderAndItems)
{
    // An item is a two-byte type, a two-byte length and the value: 6 bytes with the value AB CD,
    // then 4 bytes for an item of length 0.
    const Bytes items = fromHex("00 01 02 00 AB CD 11 00 00 00");  // two items
    // A null output buffer asks for the length alone, here 22 header bytes + 10 item bytes = 32;
    // the second call fills the buffer.
    unsigned long len = 0;
    ASSERT_EQ(SetV3ObjBuf(FileType_ExchCertObj, 7, 5, 2, items.data(), items.size(), nullptr,
                          &len),
              0u);
    EXPECT_EQ(len, 32u);
    Bytes out(len);
    ASSERT_EQ(SetV3ObjBuf(FileType_ExchCertObj, 7, 5, 2, items.data(), items.size(), out.data(),
                          &len),
              0u);
    // Class 1 comes first, then the item count 2 at offset 4, attribute index 7 at offset 16, key
    // id 5 at offset 20 and the fourth argument, 2, last.
    EXPECT_EQ(out, fromHex("01 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 07 00 00 00 05 02")
                       + items);
    unsigned long itemsLen = 0;
    EXPECT_EQ(GetObjTemplateBufLen(out.data(), out.size(), &itemsLen), 0u);
    EXPECT_EQ(itemsLen, items.size());
    unsigned char keyId = 0;
    // Success is 1 here, while the neighbouring calls answer 0.
    EXPECT_EQ(GetPriKeyIDFromObj(out.data(), &keyId), 1u);
    EXPECT_EQ(keyId, 5);

    // No items: a bare 22-byte header with count 0.
    ASSERT_EQ(SetV3ObjBuf(FileType_SignPriKeyObj, 1, 3, 1, nullptr, 0, out.data(), &len), 0u);
    // The buffer still has 32 bytes; the call reports that 22 of them count.
    EXPECT_EQ(len, 22u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), fromHex("03 00 00 00 00 00 00 00"));

    // Items that run past their length are refused, in both directions.
    const Bytes cut = fromHex("00 01 05 00 AB");
    // The item announces 5 value bytes and has one. Building answers 7, a bad argument, whereas
    // reading a bad record answers 0x80000215.
    EXPECT_EQ(SetV3ObjBuf(FileType_SignCertObj, 1, 1, 1, cut.data(), cut.size(), nullptr, &len),
              7u);
    // The header claims three items but a single one follows, so walking them runs off the end.
    Bytes lying = fromHex("01 00 00 00 03 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 01 01")
                  + fromHex("00 01 02 00 AB CD");
    EXPECT_EQ(GetObjTemplateBufLen(lying.data(), lying.size(), &itemsLen), 0x80000215u);
}

// --- File-id allocation -------------------------------------------------------------

TEST_F(V3Dir, AllocationHandsOutTheStoredIdAndWipesAnUncommittedOne)
{
    // The stored bytes are a committed flag (01) and the next id, low byte first. The file id is
    // that id times 0x20: 0x0100 gives 0x2000. 0x01F8 would give 0x3F00, so 0x01F9 is used
    // instead, giving 0x3F20, and 0x01FA is stored as next.
    struct Case {
        const char* stored;
        unsigned long fileId;
        std::vector<unsigned long> erased;
        const char* after;
    } cases[] = {
        {"01 00 01", 0x2000, {}, "01 01 01"},
        {"00 00 01", 0x2000, {0x2000}, "01 01 01"},
        {"01 F8 01", 0x3F20, {}, "01 FA 01"},  // 0x3F00 is skipped
        {"00 F8 01", 0x3F20, {0x3F20}, "01 FA 01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        card.files[kNextFileIdFile] = fromHex(c.stored);
        // The erase log adds up over the rounds, so it is emptied before each case.
        card.erased.clear();
        // A signature key record for container 1, no objects anywhere.
        readAll();
        keys[0] = {kKeyStateBound, kUsageSignature, 1, 1, 0, kFree16, 0xFF, 0, 2048};
        // The last argument, 1, allows a new id to be allocated; with 0 the lookup may just find
        // existing files.
        EXPECT_EQ(getFID(h(), FileType_SignCertObj, 1, keys, attrs, objects, 1), c.fileId);
        // The card logs the erase request even though no file 0x2000 exists, which is how the wipe
        // becomes visible here.
        EXPECT_EQ(card.erased, c.erased);
        EXPECT_EQ(card.files[kNextFileIdFile], fromHex(c.after));
    }
}

TEST_F(V3Dir, AFailedCommitMakesTheAllocationFailBeforeAnyWrite)
{
    readAll();
    keys[0] = {kKeyStateBound, kUsageSignature, 1, 1, 0, kFree16, 0xFF, 0, 2048};
    // The flag write of the first phase goes through, the commit does not.
    unsigned short id = 0;
    // Runs the first phase on its own: it hands out 0x0100 and leaves the flag to be committed
    // later. The file is then put back for the full run.
    ASSERT_EQ(GetFreeFileID(h(), &id), 0x9000u);
    ASSERT_EQ(id, 0x0100);
    card.files[kNextFileIdFile] = fromHex("01 00 01");
    card.trail.clear();
    // Allocation reads this file twice, once to take the id and once to commit; the leading 0x9000
    // lets the first read through.
    card.readFailures[kNextFileIdFile] = {0x9000, 0x6581};  // the commit's read fails
    EXPECT_EQ(getFID(h(), FileType_SignCertObj, 1, keys, attrs, objects, 1), 0u);
    // No trail line may name file 2000: the failed commit has to stop the call before the new file
    // is touched.
    for (const std::string& t : card.trail)
        EXPECT_EQ(t.find("2000"), std::string::npos) << t;
    EXPECT_EQ(card.files[kNextFileIdFile], fromHex("00 00 01"));  // left uncommitted

    // The next allocation wipes the id (nothing was written to it) before
    // handing it out, and commits past it: no id is ever live twice.
    EXPECT_EQ(getFID(h(), FileType_SignCertObj, 1, keys, attrs, objects, 1), 0x2000u);
    EXPECT_EQ(card.erased, std::vector<unsigned long>{0x2000});
    EXPECT_EQ(card.files[kNextFileIdFile], fromHex("01 01 01"));
    // 0x0101 times 0x20; the id handed out just before is not given again.
    EXPECT_EQ(getFID(h(), FileType_SignCertObj, 1, keys, attrs, objects, 1), 0x2020u);

    // A first phase that cannot write its flag hands nothing out.
    card.writeFailure[kNextFileIdFile] = 0x6581;
    EXPECT_EQ(getFID(h(), FileType_SignCertObj, 1, keys, attrs, objects, 1), 0u);
}

TEST_F(V3Dir, FileIdsOfKeysCertificatesAndReusedObjects)
{
    readAll();
    // Container 2 gets a signature key with id 5 and no certificate record, and an exchange key
    // with id 7 whose certificate is at attribute index 4.
    keys[3] = {kKeyStateBound, kUsageSignature, 2, 5, 0, kFree16, 0xFF, 0, 2048};
    keys[4] = {kKeyStateBound, kUsageExchange, 2, 7, 0, 4, 0xFF, 0, 2048};
    // Attribute indexes count from 1, so index 4 is attrs[3].
    attrs[3] = {0x00, 0x00, 0x1234, 900, kKindCertFile, 0x00};
    // With no certificate recorded, the id is worked out from the layout; the layout flag moves it
    // on by 0x20, from 0x0D80 to 0x0DA0.
    EXPECT_EQ(getFID(h(), FileType_SignCert, 2, keys, attrs, objects, 0), 0x0D80u);
    slot.info.sKeyFileLayout = 1;
    EXPECT_EQ(getFID(h(), FileType_SignCert, 2, keys, attrs, objects, 0), 0x0DA0u);
    // Here the key record names an attribute record, so its file id is used and the layout plays
    // no part.
    EXPECT_EQ(getFID(h(), FileType_ExchCert, 2, keys, attrs, objects, 0), 0x1234u);
    // A private key's file id is its key id, and the public key is the next one: 5 and 6 for
    // signature, 8 for the exchange key with id 7.
    EXPECT_EQ(getFID(h(), FileType_SignPriKey, 2, keys, attrs, objects, 0), 5u);
    EXPECT_EQ(getFID(h(), FileType_SignPubKey, 2, keys, attrs, objects, 0), 6u);
    EXPECT_EQ(getFID(h(), FileType_ExchPubKey, 2, keys, attrs, objects, 0), 8u);
    EXPECT_EQ(getFID(h(), FileType_SignPubKey, 30, keys, attrs, objects, 0), 0u);
    EXPECT_EQ(getFID(h(), FileType_SignPubKey, 3, keys, attrs, objects, 0), 0u);  // no key record
    // Nothing cached, nothing to reuse, no allocation asked: none.
    EXPECT_EQ(getFID(h(), FileType_SignCertObj, 2, keys, attrs, objects, 0), 0u);
    // A freed object record whose file still exists gives that file again.
    attrs[9] = {0x00, 0x00, 0x2040, 60, kKindPublicObject, 0x00};
    // The record is free but still names attribute index 10, which is attrs[9] with file 0x2040.
    // Reuse works even though allocation is not allowed here.
    objects[4] = {0xFF, 0xFF, kFree16, 10};
    EXPECT_EQ(getFID(h(), FileType_SignCertObj, 2, keys, attrs, objects, 0), 0x2040u);
}

// --- Reading and writing the tables ------------------------------------------------------

TEST_F(V3Dir, OneExternalAuthenticationPerCall)
{
    // 0x6982 means the security status is not satisfied. It is queued once, so the read repeated
    // after authentication succeeds.
    card.readFailures[kAttributeTableFile] = {0x6982};
    // This call reports success as the card's 0x9000, while readAll and UpdateV3DirFile use 0.
    EXPECT_EQ(ReadV3DirFile(h(), attrs, 30, keys, 12, objects, 18), 0x9000u);
    // The tables are read in a fixed order: attributes (0060), keys (0080), objects (00A0). One
    // authentication and one repeat come in after the refused read.
    EXPECT_EQ(card.trail, (std::vector<std::string>{"read 0060", "auth 0000", "read 0060",
                                                    "read 0080", "read 00A0"}));

    // Used up on the first table: a 6982 on the next one fails the call.
    card.trail.clear();
    card.readFailures[kAttributeTableFile] = {0x6982};
    // The key table is refused after the attribute table has already used the one authentication,
    // so there is no second one and the object table is never read.
    card.readFailures[kKeyTableFile] = {0x6982};
    EXPECT_EQ(ReadV3DirFile(h(), attrs, 30, keys, 12, objects, 18), 0x6982u);
    EXPECT_EQ(card.trail,
              (std::vector<std::string>{"read 0060", "auth 0000", "read 0060", "read 0080"}));

    // A key table that cannot be read fails the read even with objects readable;
    // an attribute table that cannot be read answers 0x80000215.
    card.readFailures[kKeyTableFile] = {0x6A82};
    // The key table's card status comes back unchanged, unlike a failed attribute table, which is
    // turned into 0x80000215.
    EXPECT_EQ(ReadV3DirFile(h(), attrs, 30, keys, 12, objects, 18), 0x6A82u);
    card.readFailures[kAttributeTableFile] = {0x6A82};
    EXPECT_EQ(ReadV3DirFile(h(), attrs, 30, keys, 12, objects, 18), 0x80000215u);
    // 31 records are more than the attribute table's 30, so the call is refused as a bad argument.
    EXPECT_EQ(ReadV3DirFile(h(), attrs, 31, nullptr, 0, nullptr, 0), 7u);
}

TEST_F(V3Dir, WriteBackWritesTheRecordsAskedForAndNothingElse)
{
    readAll();
    // Record 4 of the key table starts at 4 * 12 = 48, and record 7 of the object table at 7 * 6 =
    // 42.
    keys[4] = {kKeyStateBound, kUsageExchange, 2, 7, 0, kFree16, 0xFF, 0, 256};
    objects[7] = {0x00, 0xFF, 2, 11};
    // A copy of the whole table, so the comparison below also shows that the neighbouring records
    // kept their bytes.
    const Bytes keysBefore = card.files[kKeyTableFile];
    // The arguments come in threes: records, how many, and the index of the first one in the
    // table. A null pointer with count 0 leaves that table alone.
    ASSERT_EQ(UpdateV3DirFile(h(), nullptr, 0, 0, &keys[4], 1, 4, &objects[7], 1, 7), 0u);
    EXPECT_EQ(card.writes, (std::vector<std::pair<unsigned long, unsigned long>>{
                               {kKeyTableFile, 48}, {kObjectTableFile, 42}}));
    Bytes expected = keysBefore;
    // 256 key bits are 0x0100 and end the record as 00 01; the free certificate index is FF FF.
    const Bytes record = fromHex("BB 01 02 00 07 00 FF FF FF 00 00 01");
    std::copy(record.begin(), record.end(), expected.begin() + 48);
    EXPECT_EQ(card.files[kKeyTableFile], expected);
    EXPECT_EQ(Bytes(card.files[kObjectTableFile].begin() + 42,
                    card.files[kObjectTableFile].begin() + 48),
              fromHex("00 FF 02 00 0B 00"));

    card.writeFailure[kAttributeTableFile] = 0x6A82;
    // A failed attribute write answers the general 0x80000215 and hides the card's 0x6A82.
    EXPECT_EQ(UpdateV3DirFile(h(), attrs, 1, 0, nullptr, 0, 0, nullptr, 0, 0), 0x80000215u);
    card.writeFailure[kKeyTableFile] = 0x6982;  // twice: after the one authentication too
    // Here the card's status is kept in the low half, under 0x9000 in the high half.
    EXPECT_EQ(UpdateV3DirFile(h(), nullptr, 0, 0, keys, 1, 0, nullptr, 0, 0), 0x90006982u);
    // Two records from index 11 would end at 13, past the 12 key records.
    EXPECT_EQ(UpdateV3DirFile(h(), nullptr, 0, 0, keys, 2, 11, nullptr, 0, 0), 7u);
}

TEST_F(V3Dir, MalformedDirectoriesAnswerFileReadFailed)
{
    // Each case overwrites one record of an otherwise free table. Attribute indexes and container
    // numbers run from 1 to 30, so 0 and 0x1F (31) are out of range; the last case gives a name
    // file length of 0x83, which is 131.
    struct Case {
        const char* what;
        unsigned long fid;
        size_t offset;
        const char* bytes;
    } cases[] = {
        {"object in use naming attribute index 0", kObjectTableFile, 0, "00 00 01 00 00 00"},
        {"object naming attribute index 31", kObjectTableFile, 6, "00 00 01 00 1F 00"},
        {"certificate at attribute index 31", kKeyTableFile, 0,
         "BB 02 01 00 01 00 1F 00 FF 00 00 08"},
        {"key of a container past the 30 records", kKeyTableFile, 12,
         "BB 02 1F 00 01 00 FF FF FF 00 00 08"},
        {"name file longer than 130 bytes", kAttributeTableFile, 0, "00 00 80 0C 83 00 81 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        put(c.fid, c.offset, fromHex(c.bytes));
        EXPECT_EQ(readAll(), 0x80000215u);
    }
}

// --- Containers by name and name slots ------------------------------------------------------

TEST_F(V3Dir, LookupIgnoresCaseAndNeverReadsPastTheNameField)
{
    card.files[0x0C80] = rep(130, 0);
    put(0x0C80, 0, Bytes{'M', 'y', 'K', 'e', 'y'});
    // A comparison that trusts the card to end the name would run on past these 130 bytes.
    card.files[0x0CA0] = rep(130, 'Q');  // no terminator anywhere
    card.files[0x0CC0] = rep(130, 0);
    put(0x0CC0, 0, rep(50, 'L'));
    // Three attribute records of 8 bytes, for files 0x0C80, 0x0CA0 and 0x0CC0, each with length
    // 0x82 (130) and kind 0x81. They are what makes readAll report three containers.
    put(kAttributeTableFile, 0,
        fromHex("00 00 80 0C 82 00 81 00  00 00 A0 0C 82 00 81 00  00 00 C0 0C 82 00 81 00"));
    // A signature key for container 1 and nothing else, so its exchange key must read as free
    // (0xFF).
    put(kKeyTableFile, 0, fromHex("BB 02 01 00 01 00 FF FF FF 00 00 08"));
    unsigned long count = 0;
    ASSERT_EQ(readAll(&count), 0u);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(containers[0].signKey.bPriKeyID, 1);
    EXPECT_EQ(containers[0].exchKey.bState, 0xFF);

    unsigned long index = 0;
    // MYKEY finds the stored MyKey. The index returned counts from 1, so 1 is containers[0].
    EXPECT_EQ(GetContainerIndexByName(h(), containers, count, "MYKEY", &index), 0u);
    EXPECT_EQ(index, 1u);
    // The stored 50-letter name is not matched even by the same 50 letters, and the file without a
    // terminator matches no run of Q. Both give the card's 0x6A82, not found, under 0x9000.
    EXPECT_EQ(GetContainerIndexByName(h(), containers, count, std::string(50, 'L').c_str(),
                                      &index),
              0x90006A82u);
    EXPECT_EQ(GetContainerIndexByName(h(), containers, count, std::string(128, 'Q').c_str(),
                                      &index),
              0x90006A82u);
}

TEST_F(V3Dir, NameSlotsFollowTheFreeKeyRecords)
{
    // Filled with 0xFF instead of zeros, so the check for 41 00 FF below shows that a write ends
    // right after the terminator.
    for (unsigned long slotIndex = 0; slotIndex < 6; ++slotIndex)
        card.files[kNameFileBase + 32 * slotIndex] = rep(130, 0xFF);
    unsigned long index = 0;
    ASSERT_EQ(readAll(), 0u);
    // The slot is chosen from the keys array passed in, not from the names on the card, so readAll
    // must refresh that array after the key table changes.
    ASSERT_EQ(SetContainerName(h(), keys, "A", &index), 0u);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(Bytes(card.files[kAttributeTableFile].begin(),
                    card.files[kAttributeTableFile].begin() + 8),
              fromHex("00 00 80 0C 82 00 81 00"));
    EXPECT_EQ(Bytes(card.files[0x0C80].begin(), card.files[0x0C80].begin() + 3),
              fromHex("41 00 FF"));

    // No key bound to A yet: B takes its slot over.
    ASSERT_EQ(readAll(), 0u);
    ASSERT_EQ(SetContainerName(h(), keys, "B", &index), 0u);
    EXPECT_EQ(index, 1u);

    // Key records 0 and 1 in use: the next free one is record 2, file 0x0CC0.
    put(kKeyTableFile, 0,
        fromHex("BB 02 01 00 01 00 FF FF FF 00 00 08  BB 01 01 00 03 00 FF FF FF 00 00 08"));
    ASSERT_EQ(readAll(), 0u);
    ASSERT_EQ(SetContainerName(h(), keys, "C", &index), 0u);
    // Free key record 2 (from 0) gives container 3, name file 0x0C80 + 2 * 0x20 = 0x0CC0 and the
    // attribute record at byte 2 * 8 = 16.
    EXPECT_EQ(index, 3u);
    EXPECT_EQ(Bytes(card.files[kAttributeTableFile].begin() + 16,
                    card.files[kAttributeTableFile].begin() + 24),
              fromHex("00 00 C0 0C 82 00 81 00"));

    // 129 characters and the terminator fill the name file; 130 do not fit.
    EXPECT_EQ(SetContainerName(h(), keys, std::string(129, 'n').c_str(), &index), 0u);
    EXPECT_EQ(SetContainerName(h(), keys, std::string(130, 'n').c_str(), &index), 0x80000108u);

    // Five slots without the six-slot layout, six with it.
    for (int k = 2; k < 5; ++k)
        keys[k].bState = kKeyStateBound;
    EXPECT_EQ(SetContainerName(h(), keys, "D", &index), 0x80000107u);
    slot.info.sKeyFileLayout = 1;
    ASSERT_EQ(SetContainerName(h(), keys, "D", &index), 0u);
    // Record 5 can be used once the layout flag is set, and becomes container 6.
    EXPECT_EQ(index, 6u);
    EXPECT_EQ(SetContainerName(h(), nullptr, "D", &index), 7u);
    // The slot cannot be entered in the attribute table, so no name file handle may be given out.
    card.writeFailure[kAttributeTableFile] = 0x6581;
    long handle = 0;
    EXPECT_EQ(KQSCardGetRSAContainNameFile(h(), keys, &handle), 0x80000108u);
}

// --- Object cache -----------------------------------------------------------------------

class V3ObjectCache : public V3Dir
{
protected:
    // Lays the records over the fresh tables and reads them last, so the arrays in memory match
    // the card when a test starts.
    void SetUp() override
    {
        V3Dir::SetUp();
        // Container 1: signature key id 1, exchange key id 3; objects: the
        // signature certificate object (file 0x2000) and the exchange public
        // key object (file 0x2020).
        put(kKeyTableFile, 0,
            fromHex("00 02 01 00 01 00 FF FF FF 00 00 08  BB 01 01 00 03 00 FF FF FF 00 00 08"));
        // Records 4 and 5 are attribute indexes 5 and 6, as the object records below name them.
        // Lengths 0x1C and 0x1A are the 22-byte header plus 6 and 4 bytes of items.
        put(kAttributeTableFile, 8 * 4,
            fromHex("00 FF 00 20 1C 00 01 FF  00 FF 20 20 1A 00 01 FF"));
        put(kObjectTableFile, 0, fromHex("00 00 01 00 05 00  00 00 01 00 06 00"));
        card.files[0x2000] = object(1, 5, 1, fromHex("00 01 02 00 AB CD"));
        card.files[0x2020] = object(2, 6, 3, fromHex("11 00 00 00"));
        ASSERT_EQ(readAll(), 0u);
    }
    // Builds an object file with the module's own writer, sizing it first and then filling it. The
    // fourth argument is fixed at 1, so the stored byte differs from the usage of the signature
    // key.
    static Bytes object(unsigned long objectClass, uint16_t attrIndex, uint8_t keyId,
                        const Bytes& items)
    {
        const unsigned long type = objectClass == 1 ? 4 : objectClass == 2 ? 2 : 1;
        unsigned long len = 0;
        SetV3ObjBuf(type, attrIndex, keyId, 1, items.data(), items.size(), nullptr, &len);
        Bytes out(len);
        SetV3ObjBuf(type, attrIndex, keyId, 1, items.data(), items.size(), out.data(), &len);
        return out;
    }
    // Counts attempts on the two object files over the whole trail, so the number keeps growing
    // through a test.
    int objectReads() const
    {
        int n = 0;
        for (const std::string& t : card.trail)
            n += t == "read 2000" || t == "read 2020";
        return n;
    }
};

TEST_F(V3ObjectCache, LoadsOnceTakesTheUsageOfItsKeyAndReloadsWhenMarked)
{
    _v3_p11ObjectsInfo rec;
    ASSERT_EQ(translateV3P11Obj(h(), 1, keys, objects, attrs, &rec), 0u);
    EXPECT_EQ(rec.wContainerIndex, 1);
    EXPECT_EQ(rec.sLoaded, 1);
    // The file itself stores 1 in its last header byte; the 2 comes from the key record with id 1.
    EXPECT_EQ(rec.entries[0].dwUsage, 2u);
    EXPECT_EQ(rec.entries[0].ullClass, 1u);
    EXPECT_EQ(rec.entries[0].wFileID, 0x2000);
    // Object and attribute indexes count from 1: objects[0] is 1, and its file is attrs[4].
    EXPECT_EQ(rec.entries[0].wObjectIndex, 1);
    EXPECT_EQ(rec.entries[0].wAttrIndex, 5);
    EXPECT_EQ(Bytes(rec.entries[0].pItems, rec.entries[0].pItems + rec.entries[0].ullItemsLen),
              fromHex("00 01 02 00 AB CD"));
    // The exchange key's record is unbound (0xBB) yet counts: usage 1.
    EXPECT_EQ(rec.entries[1].dwUsage, 1u);
    EXPECT_EQ(rec.entries[1].ullClass, 2u);
    // Unused entries have file id 0.
    EXPECT_EQ(rec.entries[2].wFileID, 0);

    // The cache answers getFID without reading the files again.
    EXPECT_EQ(getFID(h(), FileType_SignCertObj, 1, keys, attrs, objects, 0), 0x2000u);
    EXPECT_EQ(getFID(h(), FileType_ExchPubKeyObj, 1, keys, attrs, objects, 0), 0x2020u);
    EXPECT_EQ(objectReads(), 2);

    // Marks the container's cached objects as out of date; the next translate reads both files
    // again, which takes the count from 2 to 4.
    changeP11ObjUsageFlag(h(), 1);
    // A null record refreshes the cache without copying anything out.
    ASSERT_EQ(translateV3P11Obj(h(), 1, keys, objects, attrs, nullptr), 0u);
    EXPECT_EQ(objectReads(), 4);

    // A file gone from the attribute table takes its entry with it.
    attrs[5] = {0xFF, 0xFF, kFree16, kFree16, 0xFF, 0xFF};
    updateV3P11ObjCache(h(), 1, attrs);
    ASSERT_EQ(translateV3P11Obj(h(), 1, keys, objects, attrs, &rec), 0u);
    EXPECT_EQ(rec.entries[1].wFileID, 0);
    EXPECT_EQ(rec.entries[1].pItems, nullptr);
}

TEST_F(V3ObjectCache, UnreadableOrMalformedObjectsAreLeftOut)
{
    // Fails one read, so the second translate finds this file readable again.
    card.readFailures[0x2000] = {0x6A82};
    Bytes lying = card.files[0x2020];
    // Offset 4 is the low byte of the item count.
    lying[4] = 9;  // nine items claimed in a file holding one
    card.files[0x2020] = lying;
    _v3_p11ObjectsInfo rec;
    // Objects that cannot be loaded do not fail the call; they show up as empty entries.
    ASSERT_EQ(translateV3P11Obj(h(), 1, keys, objects, attrs, &rec), 0u);
    EXPECT_LT(rec.sLoaded, 1);  // nothing read: tried again next time
    EXPECT_EQ(rec.entries[0].wFileID, 0);
    ASSERT_EQ(translateV3P11Obj(h(), 1, keys, objects, attrs, &rec), 0u);
    EXPECT_EQ(rec.entries[0].wFileID, 0x2000);
    // This file is still malformed on the second try, so it stays out while its neighbour loads.
    EXPECT_EQ(rec.entries[1].wFileID, 0);
}

TEST_F(V3ObjectCache, LineReleaseFreesTheCache)
{
    ASSERT_EQ(translateV3P11Obj(h(), 1, keys, objects, attrs, nullptr), 0u);
    // Makes sure there is a cache to free; otherwise the check after the release would prove
    // nothing.
    ASSERT_NE(slot.info.pObjectCache, nullptr);
    EXPECT_EQ(lineProtectRelease(h()), 0u);
    EXPECT_EQ(slot.info.pObjectCache, nullptr);  // the sanitizer run checks the items too
}

TEST_F(V3ObjectCache, ALargerConfiguredCountStaysInsideTheTables)
{
    // 64 is more than the directory can describe, with its 30 attribute and 12 key records, so
    // loops over containers must stop at the table sizes, not at this count.
    config.dwContainerCount = 64;
    ASSERT_EQ(readAll(), 0u);
    EXPECT_EQ(getFID(h(), FileType_SignCertObj, 1, keys, attrs, objects, 0), 0x2000u);
    // Container 2 has no key or object records and no allocation is asked for, so there is no file
    // to name.
    EXPECT_EQ(getFID(h(), FileType_SignPriKeyObj, 2, keys, attrs, objects, 0), 0u);
}

} // namespace
