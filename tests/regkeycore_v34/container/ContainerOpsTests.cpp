// Container operations against an in-memory key: create, open, enumerate,
// bind, delete, free key ids, names and the container information record.
// Expected card bytes are written out from the record layouts.
#include "common/auxlibfun.h"
#include "common/kquktooleventlibfun.h"
#include "regkeycore_v34/container/Containers.h"
#include "tests/regkeycore_v34/container/MemoryCard.h"
#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace kq::v34;
using kqtest::fromHex;
using v34test::Bytes;

/// Algorithm ids as the token API passes them (also ids the enumeration lacks).
KQA_AsymAID alg(int id)
{
    return static_cast<KQA_AsymAID>(id);
}

// Copies the half-open range [from, from + len). Nothing checks the bounds, so the caller must
// keep from + len within b.size().
Bytes slice(const Bytes& b, size_t from, size_t len)
{
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(from + len));
}

// Containers reach the card in two ways here. nameContainer() writes the bytes by hand, which
// allows gaps and chosen types, while create() goes through newContainer() and so takes whichever
// slot that picks.
class ContainerOps : public v34test::MemoryCardTest
{
protected:
    /// Container @p index (1..6) by hand: its name file (slot index - 1) and
    /// attribute record index - 1, with @p type in bytes 128 and 129.
    void nameContainer(unsigned long index, const std::string& name, uint16_t type = 0)
    {
        // Indexes start at 1 but slots at 0: container 1 gets the base file id itself, which the
        // tests see as 0x0C80. An index of 0 would wrap around in the unsigned subtraction.
        const unsigned long fid = kNameFileBase + kFileIdStep * (index - 1);
        Bytes content(kNameFileSize, 0x00);
        // The zero fill above supplies the terminator of a shorter name. A name that fills the
        // whole field gets none, and the type bytes then follow it directly.
        std::memcpy(content.data(), name.data(), std::min<size_t>(name.size(), kNameFieldSize));
        content[128] = static_cast<uint8_t>(type);
        content[129] = static_cast<uint8_t>(type >> 8);
        // The attribute record has to agree with this file: bytes 2-3 hold the file id and bytes
        // 4-5 the length, both low byte first. 0x82 is 130, the size of the name field plus the
        // two type bytes, and 0x81 in byte 6 marks a name file.
        file(fid) = content;
        put(kAttributeTableFile, 8 * (index - 1),
            {0x00, 0x00, static_cast<uint8_t>(fid), static_cast<uint8_t>(fid >> 8), 0x82, 0x00,
             0x81, 0x00});
    }

    unsigned long create(const std::string& name)
    {
        unsigned long index = 0;
        // A failed expectation does not stop the test, so after an error the caller gets whatever
        // index holds, which is 0 if the call left it alone.
        EXPECT_EQ(newContainer(h(), name.c_str(), 0, &index), 0u) << name;
        return index;
    }

    unsigned long open(const char* name)
    {
        unsigned long index = 0;
        const unsigned long rv = openContainer(h(), name, &index);
        // Index and error code share one return value, so a single EXPECT_EQ checks either
        // outcome. Expected codes such as 0x90006A82 lie far outside the range of container
        // indexes.
        return rv == 0 ? index : rv;
    }

    _KQContainerInfo info(unsigned long index)
    {
        _KQContainerInfo out;
        // The 0xEE fill makes a field that getContainerInfo() leaves unwritten stand out, where a
        // zeroed record would hide it.
        std::memset(&out, 0xEE, sizeof out);
        EXPECT_EQ(getContainerInfo(h(), index, &out), 0u);
        return out;
    }
};

// --- Create and open -------------------------------------------------------------

TEST_F(ContainerOps, NamesAreComparedWithoutCaseOnAtMost44Characters)
{
    const unsigned long a = create("MyKey");
    EXPECT_EQ(a, 1u);
    // The name is stored as given, here "MyKey" with its terminator. Case is ignored in the
    // comparison only.
    EXPECT_EQ(slice(file(0x0C80), 0, 6), fromHex("4D 79 4B 65 79 00"));
    EXPECT_EQ(record(kAttributeTableFile, 0), fromHex("00 00 80 0C 82 00 81 00"));
    ASSERT_EQ(bindPriKeyToContainer(h(), a, 1, 2, alg(3)), 0u);  // keeps slot 0 taken

    unsigned long index = 0;
    EXPECT_EQ(newContainer(h(), "MYKEY", 0, &index), 0x90006A86u);
    // The refusal for a name already present still reports the index of the container that has it.
    EXPECT_EQ(index, a);
    EXPECT_EQ(open("mykey"), a);

    // A stored name over 44 characters is never found, so it can be made twice.
    const std::string fifty(50, 'L');
    const unsigned long b = create(fifty);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(open(fifty.c_str()), 0x90006A82u);
    // With a key bound, container 2 is no longer empty, so the next create cannot take over its
    // slot.
    ASSERT_EQ(bindPriKeyToContainer(h(), b, 5, 2, alg(3)), 0u);

    // A longer request is cut to 44 characters and finds a 44-character name.
    const unsigned long c = create(std::string(44, 'x'));
    // The request has 44 + 6 = 50 characters. Its first 44 equal the stored name but for case, so
    // the container counts as already present.
    EXPECT_EQ(newContainer(h(), (std::string(44, 'X') + "-tail!").c_str(), 0, &index),
              0x90006A86u);
    EXPECT_EQ(index, c);
}

TEST_F(ContainerOps, ANewContainerTakesOverTheSlotOfAnEmptyOne)
{
    EXPECT_EQ(create("A"), 1u);
    EXPECT_EQ(create("B"), 1u);  // A had no key: its slot is reused
    EXPECT_EQ(open("A"), 0x90006A82u);
    EXPECT_EQ(open("B"), 1u);

    // The key turns container 1 from a reusable slot into an occupied one, so "C" moves on to slot
    // 2 and "B" survives.
    ASSERT_EQ(bindPriKeyToContainer(h(), 1, 1, 2, alg(3)), 0u);
    EXPECT_EQ(create("C"), 2u);
    EXPECT_EQ(open("B"), 1u);
}

TEST_F(ContainerOps, OpenWithoutANameFindsTheDefaultContainer)
{
    EXPECT_EQ(open(nullptr), 0x90006A82u);
    nameContainer(1, "other");
    nameContainer(3, "KQDefaultContainer-for-smartcardlogon");
    // Slot 2 is left free on purpose: the result is the slot number, 3, and not the count of
    // containers passed on the way.
    EXPECT_EQ(open(nullptr), 3u);
    EXPECT_EQ(openContainer(h(), nullptr, nullptr), 7u);
    EXPECT_EQ(newContainer(h(), nullptr, 0, nullptr), 7u);

    // The card status 0x6581 is not handed through. A failed directory read comes back as
    // 0x80000215, which callers can tell from the "not found" code 0x90006A82.
    mem.readFailures[kAttributeTableFile] = {0x6581};
    EXPECT_EQ(open(nullptr), 0x80000215u);
}

// --- Enumeration -------------------------------------------------------------------

TEST_F(ContainerOps, EnumerationFollowsTheTypeMaskAndTheStoredPosition)
{
    // One bit shared with the mask is enough for a match: 0x90 & 0x10 is 0x10, so mask 0x10 finds
    // "rsa-sig", while 0x90 & 0x48 is 0. A mask of 0 filters nothing. Slot 3 stays free so that
    // index and position differ.
    nameContainer(1, "rsa-sig", 0x90);
    nameContainer(2, "sm2", 0x48);
    nameContainer(4, "rsa-exch", 0x10);
    struct Case {
        unsigned long mask;
        std::vector<std::string> names;
        std::vector<unsigned long> indexes;
        uint8_t storedAtEnd;
    } cases[] = {
        {0xF8, {"rsa-sig", "sm2", "rsa-exch"}, {1, 2, 4}, 3},
        {0x10, {"rsa-sig", "rsa-exch"}, {1, 4}, 3},
        {0x48, {"sm2"}, {2}, 2},
        {0x00, {"rsa-sig", "sm2", "rsa-exch"}, {1, 2, 4}, 3},
        {0x02, {}, {}, 0},  // bits outside 0xF8 never match
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        slot.info.bEnumContainerIndex = 0x77;  // the first call ignores it
        std::vector<std::string> names;
        std::vector<unsigned long> indexes;
        unsigned long rv = 0;
        // Three containers need four calls, the last one answering that there are no more. The
        // limit of five ends the loop even if the enumeration never does, and the check of rv
        // below then fails.
        for (int call = 0; call < 5 && rv == 0; ++call) {
            char name[130] = {};
            unsigned long index = 0;
            // The low 16 bits decide: 0x10001 starts afresh and 0x10000 goes on from the stored
            // position.
            rv = enumContainer(h(), c.mask, call == 0 ? 0x10000 | 1 : 0x10000, 0, &index, name);
            if (rv == 0) {
                names.push_back(name);
                indexes.push_back(index);
            }
        }
        EXPECT_EQ(rv, 0x80000304u);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(indexes, c.indexes);
        // The stored position counts existing containers, including those the mask skips, and is
        // not a container index. After "rsa-exch" in slot 4 it is 3, and after "sm2" alone it is
        // 2. The final call that finds nothing leaves it unchanged, so mask 0x02 ends at the 0 set
        // by the first call.
        EXPECT_EQ(slot.info.bEnumContainerIndex, c.storedAtEnd);
    }

    // bFirstFlag is taken as 16 bits: 0x10000 continues.
    char name[130] = {};
    // The index pointer may be null, unlike the name buffer, whose absence is refused with 0x150.
    ASSERT_EQ(enumContainer(h(), 0xF8, 1, 0, nullptr, name), 0u);
    EXPECT_EQ(slot.info.bEnumContainerIndex, 1);
    ASSERT_EQ(enumContainer(h(), 0xF8, 0x10000, 0, nullptr, name), 0u);
    EXPECT_STREQ(name, "sm2");
    EXPECT_EQ(slot.info.bEnumContainerIndex, 2);
}

TEST_F(ContainerOps, EnumerationRefusesBadHandlesAndNoBufferBeforeAnyCardAccess)
{
    nameContainer(1, "a");
    char name[130] = {};
    // A handle is the address of a slot record. This one is readable but all zero, so it gets past
    // the checks for 0 and -1 and has to be refused by its magic value.
    _SlotInfo wrongMagic{};
    for (long bad : {0L, -1L, reinterpret_cast<long>(&wrongMagic)})
        EXPECT_EQ(enumContainer(bad, 0xF8, 1, 0, nullptr, name), 7u);
    EXPECT_EQ(enumContainer(h(), 0xF8, 1, 0, nullptr, nullptr), 0x150u);
    // nameContainer() fills the file directly and leaves no trail, so an empty trail proves that
    // the refusals came before any card command.
    EXPECT_TRUE(mem.trail.empty());
}

// --- Bind ----------------------------------------------------------------------------

TEST_F(ContainerOps, BindWritesTheKeyRecordAndTheContainerType)
{
    struct Case {
        // The layout decides what byte 1 of the key record says. With layout 0 the bound rows all
        // store 02; with layout 1, usage 1 stores 01, usage 3 stores 02, and usage 2 with RSA
        // stores 01.
        int16_t layout;
        UsageOfKeyPair usage;
        int type;
        const char* keyRecord;  // record 0 after the bind; null: refused with 7
        // In these rows the type combines a usage bit and an algorithm bit: 0x80 for usage 2 or
        // 0x40 for usage 3, with 0x10 for RSA types 2 and 3 or 0x08 for type 10. Usage 3 with type
        // 2 thus gives 0x50.
        const char* typeBytes;  // name file bytes 128-129 afterwards
    } cases[] = {
        {0, 2, 3, "BB 02 01 00 05 FF FF FF FF FF 00 08", "90 00"},
        {0, 1, 10, "BB 02 01 00 05 FF FF FF FF FF 00 01", "00 00"},  // usage 1: no type write
        {0, 3, 2, "BB 02 01 00 05 FF FF FF FF FF 00 04", "50 00"},
        {1, 3, 10, "BB 02 01 00 05 FF FF FF FF FF 00 01", "48 00"},
        {1, 1, 10, "BB 01 01 00 05 FF FF FF FF FF 00 01", "00 00"},
        {1, 2, 3, "BB 01 01 00 05 FF FF FF FF FF 00 08", "90 00"},  // RSA: exchange record
        {0, 2, 4, nullptr, "00 00"},   // RSA 4096 has no container type
        {0, 2, 1, nullptr, "00 00"},
        {0, 4, 3, nullptr, "00 00"},
        {1, 4, 10, nullptr, "00 00"},  // usage outside the table with the layout flag
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.layout << " usage " << c.usage << " type " << c.type);
        // Each row starts with 12 free records of 12 bytes. Naming the container again also sets
        // its type back to 0, so "00 00" afterwards means that the bind left the type alone.
        file(kKeyTableFile) = Bytes(144, 0xFF);
        nameContainer(1, "K");
        mem.writes.clear();
        slot.info.sKeyFileLayout = c.layout;
        // Only the low byte of the key id is stored: 0x105 becomes 05 in byte 4, and byte 5 keeps
        // the FF of the free record.
        const unsigned long rv = bindPriKeyToContainer(h(), 1, 0x105, c.usage, alg(c.type));
        if (c.keyRecord == nullptr) {
            EXPECT_EQ(rv, 7u);
            EXPECT_TRUE(mem.writes.empty());
        } else {
            EXPECT_EQ(rv, 0u);
            EXPECT_EQ(record(kKeyTableFile, 0), fromHex(c.keyRecord));
            // A bind fills one record, the first free one, and leaves its neighbour free.
            EXPECT_EQ(record(kKeyTableFile, 1), Bytes(12, 0xFF));
        }
        EXPECT_EQ(slice(file(0x0C80), 128, 2), fromHex(c.typeBytes));
    }
}

TEST_F(ContainerOps, BindReusesTheContainersRecordOfItsUsage)
{
    nameContainer(1, "K");
    nameContainer(2, "L");
    // Container 2 holds record 0; container 1 gets the first free ones.
    put(kKeyTableFile, 0, fromHex("BB 02 02 00 09 00 FF FF FF 00 00 08"));
    ASSERT_EQ(bindPriKeyToContainer(h(), 1, 1, 2, alg(3)), 0u);
    ASSERT_EQ(bindPriKeyToContainer(h(), 1, 5, 2, alg(2)), 0u);  // replaces key 1
    slot.info.sKeyFileLayout = 1;
    // Layout 1 stores usage 1 as 01, which does not match the 02 in record 1, so the key gets
    // record 2. Under layout 0 the same usage is stored as 02 and would replace record 1.
    ASSERT_EQ(bindPriKeyToContainer(h(), 1, 3, 1, alg(10)), 0u);
    EXPECT_EQ(record(kKeyTableFile, 0), fromHex("BB 02 02 00 09 00 FF FF FF 00 00 08"));
    EXPECT_EQ(record(kKeyTableFile, 1), fromHex("BB 02 01 00 05 FF FF FF FF FF 00 04"));
    EXPECT_EQ(record(kKeyTableFile, 2), fromHex("BB 01 01 00 03 FF FF FF FF FF 00 01"));

    // A certified record keeps its certificate index when the key is bound again.
    put(kKeyTableFile, 12, fromHex("00 02 01 00 05 00 07 00 FF 00 00 04"));
    slot.info.sKeyFileLayout = 0;
    ASSERT_EQ(bindPriKeyToContainer(h(), 1, 1, 2, alg(3)), 0u);
    // The bind changes the state byte from 00 to BB, the key id from 5 to 1 and the algorithm byte
    // from 04 to 08. Bytes 6-7 still hold certificate index 7.
    EXPECT_EQ(record(kKeyTableFile, 1), fromHex("BB 02 01 00 01 00 07 00 FF 00 00 08"));

    // No record of the container and none free: refused, nothing written.
    Bytes full;
    // 12 records of 12 bytes fill the 144-byte table, all of them belonging to container 2.
    for (int k = 0; k < 12; ++k) {
        const Bytes r = fromHex("BB 02 02 00 09 00 FF FF FF 00 00 08");
        full.insert(full.end(), r.begin(), r.end());
    }
    file(kKeyTableFile) = full;
    mem.writes.clear();
    EXPECT_EQ(bindPriKeyToContainer(h(), 1, 1, 2, alg(3)), 0x80000208u);
    EXPECT_TRUE(mem.writes.empty());

    // A container index naming no attribute record is refused.
    EXPECT_EQ(bindPriKeyToContainer(h(), 31, 1, 2, alg(3)), 7u);
    EXPECT_EQ(bindPriKeyToContainer(h(), 0, 1, 2, alg(3)), 7u);

    // The key table write is the result.
    file(kKeyTableFile) = Bytes(144, 0xFF);
    mem.writeFailure[kKeyTableFile] = 0x6581;
    EXPECT_NE(bindPriKeyToContainer(h(), 1, 1, 2, alg(3)), 0u);
}

// --- Delete ---------------------------------------------------------------------------

class ContainerDelete : public ContainerOps
{
protected:
    void SetUp() override
    {
        ContainerOps::SetUp();
        // Container 1: signature key 1 with certificate (attribute 3, file
        // 0x0D20) and exchange key 3 with certificate (attribute 4, 0x0D40);
        // objects in attributes 5 and 6. Container 2: key 5, object 7.
        nameContainer(1, "A");
        nameContainer(2, "B");
        // Attribute indexes in key and object records start at 1, so offset 16 is attribute 3.
        // Bytes 4-5 give the file lengths 16, 18, 22, 22 and 22, which the files below must match.
        put(kAttributeTableFile, 16,
            fromHex("00 00 20 0D 10 00 82 00  00 00 40 0D 12 00 82 00"
                    "00 00 00 20 16 00 02 00  00 00 20 20 16 00 01 00"
                    "00 00 40 20 16 00 01 00"));
        put(kKeyTableFile, 0,
            fromHex("00 02 01 00 01 00 03 00 FF 00 00 08  00 01 01 00 03 00 04 00 FF 00 00 08"
                    "BB 02 02 00 05 00 FF FF FF 00 00 08"));
        // An object record has 6 bytes: the container index in bytes 2-3 and the attribute index
        // in bytes 4-5. The first two belong to container 1 and the third to container 2.
        put(kObjectTableFile, 0,
            fromHex("00 00 01 00 05 00  00 00 01 00 06 00  00 00 02 00 07 00"));
        // The two certificates differ in length and fill, so the checks can tell which one was
        // unregistered and in which order.
        file(0x0D20) = Bytes(16, 0x31);
        file(0x0D40) = Bytes(18, 0x32);
        for (unsigned long fid : {0x2000UL, 0x2020UL, 0x2040UL})
            file(fid) = Bytes(22, 0x00);
    }
};

TEST_F(ContainerDelete, ErasesKeysCertificatesAndObjectsAndFreesTheirRecords)
{
    // Kept to show that container 2's records, its name in record 1 and its object in record 6,
    // come through the deletion unchanged.
    const Bytes attrsBefore = file(kAttributeTableFile);
    ASSERT_EQ(delContainer(h(), 1), 0u);

    // Each key record stands for a pair, the private key under its id and the public key under id
    // + 1, so keys 1 and 3 erase 1 to 4. Container 2's key 5 must not appear.
    EXPECT_EQ(mem.erased,
              (std::vector<unsigned long>{1, 2, 3, 4, 0x0D20, 0x0D40, 0x2000, 0x2020}));
    EXPECT_EQ(mem.unregistered, (std::vector<Bytes>{Bytes(16, 0x31), Bytes(18, 0x32)}));
    // Both certificates are unregistered before the first key notice goes out, and each event name
    // carries the slot and the private key id.
    EXPECT_EQ(mem.events, (std::vector<std::string>{
                              "AuxUnRegUserCert len=16", "AuxUnRegUserCert len=18",
                              "Cert_Removed_By_PriKeyID slot=1 key=1",
                              "Cert_Removed_By_PriKeyID slot=1 key=3"}));

    // Freed attribute records keep their reserved bytes 1 and 7.
    const Bytes freeAttr = fromHex("FF 00 FF FF FF FF FF 00");
    // These positions start at 0: record 0 is the name, 2 and 3 are the certificates, 4 and 5 the
    // objects.
    for (size_t a : {0, 2, 3, 4, 5})
        EXPECT_EQ(record(kAttributeTableFile, a), freeAttr) << a;
    EXPECT_EQ(record(kAttributeTableFile, 1), slice(attrsBefore, 8, 8));
    EXPECT_EQ(record(kAttributeTableFile, 6), slice(attrsBefore, 48, 8));
    // Key records free but for bytes 5 and 9.
    const Bytes freeKey = fromHex("FF FF FF FF FF 00 FF FF FF 00 FF FF");
    EXPECT_EQ(record(kKeyTableFile, 0), freeKey);
    EXPECT_EQ(record(kKeyTableFile, 1), freeKey);
    EXPECT_EQ(record(kKeyTableFile, 2), fromHex("BB 02 02 00 05 00 FF FF FF 00 00 08"));
    EXPECT_EQ(record(kObjectTableFile, 0), fromHex("FF 00 FF FF FF FF"));
    EXPECT_EQ(record(kObjectTableFile, 1), fromHex("FF 00 FF FF FF FF"));
    EXPECT_EQ(record(kObjectTableFile, 2), fromHex("00 00 02 00 07 00"));
    // The unread half of the object table is written back as zero bytes.
    EXPECT_EQ(record(kObjectTableFile, 18), Bytes(6, 0x00));
    EXPECT_EQ(record(kObjectTableFile, 35), Bytes(6, 0x00));
    // The name file keeps its content.
    EXPECT_EQ(slice(file(0x0C80), 0, 2), fromHex("41 00"));

    // "A" is still in the name file, but its attribute record is free. The lookup goes through the
    // attribute table, so the name is no longer found.
    EXPECT_EQ(open("A"), 0x90006A82u);
    EXPECT_EQ(open("B"), 2u);
    EXPECT_EQ(delContainer(h(), 1), 0x90006A82u);
}

TEST_F(ContainerDelete, SideEffectsNeverChangeTheResultButTheFinalWriteDoes)
{
    struct Case {
        const char* what;
        bool unbound;
        unsigned long certReadFailure;
        unsigned long attrWriteFailure;
        unsigned long rv;
        // A full deletion gives four events, two unregistered certificates and two key notices.
        // One unreadable certificate costs its unregistering only, which leaves three.
        size_t events;
    } cases[] = {
        {"libraries not bound", true, 0, 0, 0, 0},
        {"certificate unreadable", false, 0x6581, 0, 0, 3},  // one certificate unregistered
        {"final write fails", false, 0, 0x6581, 0x80000215, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every deletion uses up the directory, so each row rebuilds it on a new card. Calling
        // TearDown() first keeps the fixture's calls paired: it closes the SetUp() of the
        // framework or of the previous row, and the framework closes the last one.
        TearDown();
        mem = v34test::MemoryCard{};
        SetUp();
        // This has to follow SetUp(), which binds the functions again for each row; the later rows
        // rely on that for their events.
        if (c.unbound) {
            ::KQUKTOOL_Cert_Removed_By_PriKeyID = nullptr;
            ::AuxUnRegUserCert = nullptr;
        }
        if (c.certReadFailure != 0)
            mem.readFailures[0x0D20] = {c.certReadFailure};
        if (c.attrWriteFailure != 0)
            mem.writeFailure[kAttributeTableFile] = c.attrWriteFailure;
        // A failing final write is reported as 0x80000215, yet by then the erasures and notices
        // have taken place, as the two counts below show.
        EXPECT_EQ(delContainer(h(), 1), c.rv);
        EXPECT_EQ(mem.events.size(), c.events);
        EXPECT_EQ(mem.erased.size(), 8u);  // erasures happen in every case
    }
}

TEST_F(ContainerDelete, AnOversizedCertificateIsReadOnlyUpToTheLimit)
{
    put(kAttributeTableFile, 16, fromHex("00 00 20 0D 00 30 82 00"));  // 0x3000 bytes
    // The file really has the 0x3000 bytes its record declares, so the shorter result comes from
    // the limit and not from the end of the file.
    file(0x0D20) = Bytes(0x3000, 0x30);
    ASSERT_EQ(delContainer(h(), 1), 0u);
    ASSERT_EQ(mem.unregistered.size(), 2u);
    EXPECT_EQ(mem.unregistered[0].size(), kMaxCertificateLen);
}

// --- Free private key ids ---------------------------------------------------------------

TEST_F(ContainerOps, FreePrivateKeyIdsSkipThoseOfExistingContainers)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> signKeys;  // key ids of containers 1, 2, ... (usage 2)
        UsageOfKeyPair usage;
        unsigned long rv;
        // Signature ids run 1, 5, 9 up to 21 and exchange ids start 3, 7, which leaves id + 1 for
        // the public key. A used id blocks whatever the usage of its record: 3 held by a signature
        // key moves the exchange search on to 7.
        uint8_t id;
    } cases[] = {
        {"fresh signature", {}, 2, 0, 1},
        {"fresh exchange", {}, 1, 0, 3},
        {"1 and 5 used", {1, 5}, 2, 0, 9},
        {"3 used as a signature key", {3}, 1, 0, 7},
        {"all six signature ids", {1, 5, 9, 13, 17, 21}, 2, 0x90006A82, 0},
        {"exchange ids still free", {1, 5, 9, 13, 17, 21}, 1, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        file(kAttributeTableFile) = Bytes(240, 0xFF);
        file(kKeyTableFile) = Bytes(144, 0xFF);
        for (size_t i = 0; i < c.signKeys.size(); ++i) {
            // The name is needed as well as the key record, because ids count as used only when
            // their container exists.
            nameContainer(i + 1, "c" + std::to_string(i));
            put(kKeyTableFile, 12 * i,
                {0xBB, 0x02, static_cast<uint8_t>(i + 1), 0x00, c.signKeys[i], 0x00, 0xFF, 0xFF,
                 0xFF, 0x00, 0x00, 0x08});
        }
        // Starting from 0 shows that a search without a free id leaves the output untouched.
        unsigned char id = 0;
        EXPECT_EQ(getFreePriKeyFID(h(), alg(3), c.usage, &id), c.rv);
        EXPECT_EQ(id, c.id);
    }
    // A key record of no container found does not hold its id.
    file(kAttributeTableFile) = Bytes(240, 0xFF);
    unsigned char id = 0;
    // The key table still holds ids 1 to 21 from the last row, but with no container left to own
    // them, id 1 is free again.
    EXPECT_EQ(getFreePriKeyFID(h(), alg(3), 2, &id), 0u);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(getFreePriKeyFID(h(), alg(3), 2, nullptr), 0u);

    mem.readFailures[kKeyTableFile] = {0x6581};
    // A failed read gives the same code as having no free id, so callers cannot tell the two
    // apart.
    EXPECT_EQ(getFreePriKeyFID(h(), alg(3), 2, &id), 0x90006A82u);
}

// --- Container information ---------------------------------------------------------------

TEST(ContainerAlgorithms, AlgorithmIdsOfKeySizes)
{
    EXPECT_EQ(AlgIdOfKeyBits(1024), 2u);
    EXPECT_EQ(AlgIdOfKeyBits(2048), 3u);
    EXPECT_EQ(AlgIdOfKeyBits(4096), 4u);
    EXPECT_EQ(AlgIdOfKeyBits(256), 10u);
    EXPECT_EQ(AlgIdOfKeyBits(512), 11u);
    // A size other than the four with ids of their own gets the same answer as 512.
    EXPECT_EQ(AlgIdOfKeyBits(0xFFFF), 11u);
}

TEST_F(ContainerOps, InformationStateFollowsTheKeyRecords)
{
    nameContainer(1, "K");
    struct Case {
        int sign;  // state byte of the signature record; -1: none
        int exch;
        // The state bytes are joined by OR before they are judged. BB or AA gives state 1, another
        // result gives 2, and no record at all gives 0. So 00 | BB = BB is 1, while AA | 55 = FF
        // is 2 although AA alone would be 1.
        uint32_t state;
    } cases[] = {
        {-1, -1, 0},       {0xBB, -1, 1},    {0x00, -1, 2},   {-1, 0x00, 2},
        {-1, 0xAA, 1},     {0x00, 0xBB, 1},  {0x00, 0x00, 2}, {0xAA, 0x55, 2},  // OR gives 0xFF
        {0xAA, 0x00, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sign << "/" << c.exch);
        file(kKeyTableFile) = Bytes(144, 0xFF);
        // Records of another container around them never count.
        put(kKeyTableFile, 0, fromHex("00 02 02 00 09 00 FF FF FF 00 00 08"));
        if (c.sign >= 0)
            put(kKeyTableFile, 12,
                {static_cast<uint8_t>(c.sign), 0x02, 0x01, 0x00, 0x05, 0x00, 0xFF, 0xFF, 0xFF,
                 0x00, 0x00, 0x08});
        if (c.exch >= 0)
            put(kKeyTableFile, 24,
                {static_cast<uint8_t>(c.exch), 0x01, 0x01, 0x00, 0x07, 0x00, 0xFF, 0xFF, 0xFF,
                 0x00, 0x00, 0x01});
        EXPECT_EQ(info(1).dwState, c.state);
    }
}

TEST_F(ContainerOps, InformationOfABoundSignatureKey)
{
    nameContainer(2, "K", 0x90);
    put(kKeyTableFile, 12, fromHex("BB 02 02 00 05 00 FF FF FF 00 00 08"));
    _KQContainerInfo expected;
    // The memcmp below covers padding too. Since info() prefills with 0xEE, the records are equal
    // only if getContainerInfo() clears the whole structure before it sets fields.
    std::memset(&expected, 0, sizeof expected);
    expected.ullContainerIndex = 2;
    expected.dwState = 1;
    // Derived from byte 11 of the key record, where 08 stands for RSA 2048, algorithm id 3.
    expected.dwSignKeyAlgID = 3;
    expected.wSignKeyExists = 1;
    expected.wSignKeyExists2 = 1;
    expected.ullSignPriKeyID = 5;
    // The public key id is not stored in the record; it is the private key id plus 1.
    expected.ullSignPubKeyID = 6;
    expected.wContaienrType = 0x90;
    const _KQContainerInfo got = info(2);
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0);

    // An index without records: only the index.
    std::memset(&expected, 0, sizeof expected);
    expected.ullContainerIndex = 4;
    const _KQContainerInfo none = info(4);
    EXPECT_EQ(std::memcmp(&none, &expected, sizeof none), 0);
    EXPECT_EQ(getContainerInfo(h(), 2, nullptr), 7u);
}

TEST_F(ContainerOps, InformationOfCertifiedPairsWithObjects)
{
    nameContainer(1, "K", 0x11);
    // Signature key 1 with certificate (attribute 2, file 0x0D20) and no
    // objects; exchange key 3 with certificate (attribute 3, file 0x0D40),
    // a private-key object (attribute 4, 0x2000) and a public-key object
    // (attribute 5, 0x2020), but no certificate object.
    put(kKeyTableFile, 0,
        fromHex("00 02 01 00 01 00 02 00 FF 00 00 01  00 01 01 00 03 00 03 00 FF 00 00 10"));
    put(kAttributeTableFile, 8,
        fromHex("00 00 20 0D 10 00 82 00  00 00 40 0D 12 00 82 00"
                "00 00 00 20 16 00 02 00  00 00 20 20 16 00 01 00"));
    put(kObjectTableFile, 0, fromHex("00 00 01 00 04 00  00 00 01 00 05 00"));
    // Byte 0 gives the kind of object: 3 for a private key, 2 for a public key and 1 for a
    // certificate. Byte 16 repeats the attribute index, 4 here and 5 in the next file.
    file(0x2000) = fromHex("03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 04 00 00 00 03 02");
    file(0x2020) = fromHex("02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 05 00 00 00 03 02");

    const _KQContainerInfo got = info(1);
    EXPECT_EQ(got.dwState, 2u);
    EXPECT_EQ(got.dwSignKeyAlgID, 10u);  // 256 bits
    EXPECT_EQ(got.dwExchKeyAlgID, 4u);   // 4096 bits
    EXPECT_EQ(got.wSignCertExists, 1);
    EXPECT_EQ(got.wExchKeyExists, 1);
    EXPECT_EQ(got.wExchKeyExists2, 1);
    EXPECT_EQ(got.wExchCertExists, 1);
    EXPECT_EQ(got.ullSignPriKeyID, 1u);
    EXPECT_EQ(got.ullSignPubKeyID, 2u);
    EXPECT_EQ(got.ullSignCertFID, 0x0D20u);
    // Key objects have no fallback: without an object record their file ids stay 0, unlike the
    // certificate object below.
    EXPECT_EQ(got.ullSignPriKeyObjFID, 0u);
    EXPECT_EQ(got.ullSignPubKeyObjFID, 0u);
    EXPECT_EQ(got.ullSignCertObjFID, 0x0D20u);  // falls back to the certificate file
    EXPECT_EQ(got.ullExchPriKeyID, 3u);
    EXPECT_EQ(got.ullExchPubKeyID, 4u);
    EXPECT_EQ(got.ullExchCertFID, 0x0D40u);
    EXPECT_EQ(got.ullExchPriKeyObjFID, 0x2000u);
    EXPECT_EQ(got.ullExchPubKeyObjFID, 0x2020u);
    EXPECT_EQ(got.ullExchCertObjFID, 0x0D40u);
    EXPECT_EQ(got.wContaienrType, 0x11);

    // A certificate object of its own wins over the certificate file.
    put(kAttributeTableFile, 40, fromHex("00 00 40 20 16 00 01 00"));
    // Offset 12 is the third object record. It names attribute 6, whose record was just put at
    // offset 5 * 8 = 40.
    put(kObjectTableFile, 12, fromHex("00 00 01 00 06 00"));
    file(0x2040) = fromHex("01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 06 00 00 00 03 02");
    // Objects are cached once looked at, and the new one was placed on the card directly. The
    // usage flag is changed so that the next look reads the objects again.
    changeP11ObjUsageFlag(h(), 1);
    EXPECT_EQ(info(1).ullExchCertObjFID, 0x2040u);
}

TEST_F(ContainerDelete, ASlotReusedAfterADeletionShowsNoStaleObjects)
{
    // The exchange pair's public-key object is cached by the first look.
    file(0x2020) = fromHex("02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 06 00 00 00 03 02");
    ASSERT_EQ(info(1).ullExchPubKeyObjFID, 0x2020u);
    ASSERT_EQ(delContainer(h(), 1), 0u);
    const unsigned long index = create("New");
    ASSERT_EQ(index, 1u);
    slot.info.sKeyFileLayout = 1;
    // The new key has the same container index, usage and key id 3 as the deleted exchange pair.
    // An object left in the cache would therefore match it, which makes the 0 below a real test.
    ASSERT_EQ(bindPriKeyToContainer(h(), index, 3, 1, alg(10)), 0u);
    EXPECT_EQ(info(index).ullExchPubKeyObjFID, 0u);
}

// --- Names and malformed directories ---------------------------------------------------

TEST_F(ContainerOps, ContainerNameCopiesOnlyTheNameField)
{
    nameContainer(1, "Alpha", 0x90);
    // 0x48 is the letter H, so copying past the field would add visible characters to the name.
    nameContainer(2, std::string(128, 'N'), 0x4848);  // no terminator before the type
    put(kAttributeTableFile, 16, fromHex("00 00 20 0D 10 00 82 00"));  // a certificate
    put(kAttributeTableFile, 24, fromHex("00 00 C0 0C 00 02 81 00"));  // 512-byte name

    char name[130];
    std::memset(name, 0x5A, sizeof name);
    // Success is 0x9000 here, not 0 as with the other container calls.
    EXPECT_EQ(getContainerName(h(), 1, name), 0x9000u);
    // 0x5A is Z: the sixth character still shows the fill, so a caller has to zero the buffer
    // beforehand to get a terminated string.
    EXPECT_EQ(std::string(name, 6), "AlphaZ");  // no terminating zero written

    std::memset(name, 0x5A, sizeof name);
    EXPECT_EQ(getContainerName(h(), 2, name), 0x9000u);
    EXPECT_EQ(std::string(name, 128), std::string(128, 'N'));
    EXPECT_EQ(name[128], 0x5A);
    EXPECT_EQ(name[129], 0x5A);

    EXPECT_EQ(getContainerName(h(), 3, name), 0x80000304u);   // not a name file
    EXPECT_EQ(getContainerName(h(), 5, name), 0x80000304u);   // free
    EXPECT_EQ(getContainerName(h(), 4, name), 0x80000215u);   // length beyond the file
    mem.trail.clear();
    // 0 and 32 are refused by their value alone, as the empty trail shows.
    EXPECT_EQ(getContainerName(h(), 0, name), 0x80000215u);
    EXPECT_EQ(getContainerName(h(), 32, name), 0x80000215u);
    EXPECT_TRUE(mem.trail.empty());
}

TEST_F(ContainerOps, MalformedDirectoriesAnswerFileReadFailed)
{
    // Each row breaks one limit by the smallest step: 0x83 is 131 bytes for a 130-byte name file,
    // and 0x1F is 31 where the attribute table has 30 records.
    struct Case {
        const char* what;
        unsigned long fid;
        size_t offset;
        const char* bytes;
        bool bindReadsIt;  // a bind reads the attribute and key tables only, no names
    } cases[] = {
        {"name file longer than its record", kAttributeTableFile, 0, "00 00 80 0C 83 00 81 00",
         false},
        {"key record of container 31", kKeyTableFile, 0, "BB 02 1F 00 01 00 FF FF FF 00 00 08",
         true},
        {"certificate index 31", kKeyTableFile, 0, "00 02 01 00 01 00 1F 00 FF 00 00 08", true},
        {"object of attribute 31", kObjectTableFile, 0, "00 00 01 00 1F 00", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        mem = v34test::MemoryCard{};
        SetUp();
        nameContainer(1, "K");
        put(c.fid, c.offset, fromHex(c.bytes));
        unsigned long index = 0;
        char name[130] = {};
        _KQContainerInfo out;
        EXPECT_EQ(newContainer(h(), "L", 0, &index), 0x80000215u);
        EXPECT_EQ(openContainer(h(), "K", &index), 0x80000215u);
        EXPECT_EQ(enumContainer(h(), 0xF8, 1, 0, &index, name), 0x80000215u);
        EXPECT_EQ(delContainer(h(), 1), 0x80000215u);
        EXPECT_EQ(getContainerInfo(h(), 1, &out), 0x80000215u);
        // This call reports the malformed directory as 0x90006A82, the code it also uses when no
        // id is free.
        EXPECT_EQ(getFreePriKeyFID(h(), alg(3), 2, nullptr), 0x90006A82u);
        if (c.bindReadsIt) {
            // In the other rows a bind would not notice the damage and would go on to write, which
            // would upset the check for no writes below.
            EXPECT_EQ(bindPriKeyToContainer(h(), 1, 1, 2, alg(3)), 0x80000215u);
        }
        // The directory is checked in full before anything is changed, so even the deletion has
        // erased nothing.
        EXPECT_TRUE(mem.writes.empty());
        EXPECT_TRUE(mem.erased.empty());
    }
}

} // namespace
