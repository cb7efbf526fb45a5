// Certificates, objects and keys inside containers against an in-memory key:
// the records each write leaves, reads with the caller's room, deletions,
// destination file ids, the replacement of older containers and the tool
// events. Expected card bytes are written out from the record layouts.
#include "common/kquktooleventlibfun.h"
#include "keycore/card/StatusWordTable.h"
#include "regkeycore_v34/container/Containers.h"
#include "tests/regkeycore_v34/container/MemoryCard.h"
#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace kq::v34;
using kqtest::fromHex;
using v34test::Bytes;

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes le16(unsigned long v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

/// A DER SEQUENCE of @p total bytes (two-byte length) with a running pattern.
Bytes derBlob(size_t total, uint8_t seed = 1)
{
    Bytes b(total);
    b[0] = 0x30;
    b[1] = 0x82;
    b[2] = static_cast<uint8_t>((total - 4) >> 8);
    b[3] = static_cast<uint8_t>(total - 4);
    for (size_t i = 4; i < total; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

/// A real self-signed certificate, made once by the openssl tool.
const Bytes& realCertificate()
{
    static const Bytes cert = [] {
        Bytes out;
        FILE* p = popen("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                        "-nodes -subj /CN=t -days 1 -outform DER -keyout /dev/null 2>/dev/null",
                        "r");
        if (p == nullptr)
            return out;
        unsigned char buf[4096];
        size_t n = 0;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.insert(out.end(), buf, buf + n);
        pclose(p);
        return out;
    }();
    return cert;
}

/// Items {u16 type, u16 length, value}.
Bytes item(uint16_t type, const Bytes& value)
{
    return le16(type) + le16(value.size()) + value;
}

/// A key-container record as stored (reserved bytes 5, 8, 9: 00 FF 00).
Bytes keyRecord(uint8_t state, uint8_t usage, uint16_t index, uint8_t keyId, uint16_t cert,
                uint16_t bits)
{
    return Bytes{state, usage} + le16(index) + Bytes{keyId, 0x00} + le16(cert)
           + Bytes{0xFF, 0x00} + le16(bits);
}

Bytes attrRecord(uint8_t state, unsigned long fid, unsigned long len, uint8_t kind)
{
    return Bytes{state, 0xFF} + le16(fid) + le16(len) + Bytes{kind, 0xFF};
}

const Bytes kFreeAttr = Bytes(8, 0xFF);
const Bytes kFreeObject = Bytes(6, 0xFF);

class ContainerFiles : public v34test::MemoryCardTest
{
protected:
    void SetUp() override
    {
        MemoryCardTest::SetUp();
        // Without the six-slot layout a key has five name files: 0x0D20 is
        // the certificate place of key record 0, not a sixth name file.
        mem.files.erase(kNameFileBase + kFileIdStep * 5);
    }

    /// The six-slot layout: six name files, certificates from 0x0D40.
    void sixSlots()
    {
        slot.info.sKeyFileLayout = 1;
        file(kNameFileBase + kFileIdStep * 5) = Bytes(kNameFileSize, 0x00);
    }

    /// Container @p index (1..6) by hand: its name file with @p type in bytes
    /// 128 and 129, and its attribute record index - 1.
    void container(unsigned long index, uint16_t type)
    {
        const unsigned long fid = kNameFileBase + kFileIdStep * (index - 1);
        Bytes content(kNameFileSize, 0x00);
        content[0] = static_cast<uint8_t>('A' + index - 1);
        content[128] = static_cast<uint8_t>(type);
        content[129] = static_cast<uint8_t>(type >> 8);
        file(fid) = content;
        put(kAttributeTableFile, 8 * (index - 1),
            Bytes{0x00, 0x00} + le16(fid) + le16(kNameFileSize) + Bytes{0x81, 0x00});
    }
    void keyAt(size_t pos, const Bytes& rec) { put(kKeyTableFile, 12 * pos, rec); }

    unsigned long write(unsigned long index, unsigned long type, Bytes data)
    {
        return writeFileToContainer(h(), index, type, data.empty() ? nullptr : data.data(),
                                    data.size());
    }

    /// Reads with room for 16 KiB; the bytes read (rv in *rv).
    Bytes read(unsigned long index, unsigned long type, unsigned long* rv)
    {
        Bytes out(16384);
        unsigned long len = out.size();
        *rv = readFileFromContainer(h(), index, type, out.data(), &len);
        out.resize(*rv == 0 ? len : 0);
        return out;
    }

    Bytes tables()
    {
        return file(kAttributeTableFile) + file(kKeyTableFile) + file(kObjectTableFile);
    }
};

// --- Certificate files ---------------------------------------------------------------

TEST_F(ContainerFiles, ACertificateGoesToItsKeyRecordsPlaceAndReadsBackByItsHeader)
{
    container(1, 0x90);
    keyAt(2, keyRecord(0xBB, 2, 1, 5, 0xFFFF, 2048));
    const Bytes cert = derBlob(1200);
    ASSERT_EQ(write(1, FileType_SignCert, cert), 0u);

    EXPECT_NE(std::find(mem.trail.begin(), mem.trail.end(), "create 0D60 0600"), mem.trail.end());
    EXPECT_EQ(record(kAttributeTableFile, 7), attrRecord(0x00, 0x0D60, 1200, 0x82));
    EXPECT_EQ(record(kKeyTableFile, 2), keyRecord(0x00, 2, 1, 5, 8, 2048));
    EXPECT_EQ(mem.events, std::vector<std::string>{
                              "Cert_Updated slot=1 key=5 container=1 type=0x92 len=1200"});
    ASSERT_EQ(file(0x0D60).size(), 1536u);
    EXPECT_TRUE(std::equal(cert.begin(), cert.end(), file(0x0D60).begin()));

    // The header gives the length, whatever the file's size; the caller's
    // room decides between the bytes and 0x150 with the length needed.
    struct Case {
        bool buffer;
        unsigned long room;
        unsigned long rv;
    } cases[] = {{true, 1200, 0}, {true, 4000, 0}, {true, 1199, 0x150}, {false, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        Bytes out(c.room, 0xEE);
        unsigned long len = c.room;
        EXPECT_EQ(readFileFromContainer(h(), 1, FileType_SignCert, c.buffer ? out.data() : nullptr,
                                        &len),
                  c.rv);
        EXPECT_EQ(len, 1200u);
        if (c.rv == 0 && c.buffer) {
            EXPECT_TRUE(std::equal(cert.begin(), cert.end(), out.begin()));
        }
    }

    // A second write reuses the file and its record.
    mem.events.clear();
    const Bytes other = derBlob(1300, 9);
    ASSERT_EQ(write(1, FileType_SignCert, other), 0u);
    EXPECT_EQ(record(kAttributeTableFile, 7), attrRecord(0x00, 0x0D60, 1300, 0x82));
    unsigned long rv = 0;
    EXPECT_EQ(read(1, FileType_SignCert, &rv), other);
}

TEST_F(ContainerFiles, ARealCertificateRoundTripsAsFileAndAsFallbackItem)
{
    const Bytes& cert = realCertificate();
    ASSERT_GT(cert.size(), 256u) << "openssl could not make a certificate";
    container(2, 0x50);
    keyAt(0, keyRecord(0xBB, 1, 2, 3, 0xFFFF, 2048));
    ASSERT_EQ(write(2, FileType_ExchCert, cert), 0u);
    EXPECT_EQ(mem.events.back(), "Cert_Updated slot=1 key=3 container=2 type=0x51 len="
                                     + std::to_string(cert.size()));
    unsigned long rv = 0;
    EXPECT_EQ(read(2, FileType_ExchCert, &rv), cert);

    // Without a certificate object, the file answers as one CKA_VALUE item;
    // a null buffer gets its length.
    EXPECT_EQ(read(2, FileType_ExchCertObj, &rv), item(0x0011, cert));
    unsigned long len = 0;
    EXPECT_EQ(readFileFromContainer(h(), 2, FileType_ExchCertObj, nullptr, &len), 0u);
    EXPECT_EQ(len, cert.size() + 4);
    // The other usage has nothing.
    EXPECT_EQ(readFileFromContainer(h(), 2, FileType_SignCertObj, nullptr, &len), 0x90006A82u);
    EXPECT_EQ(readFileFromContainer(h(), 2, FileType_SignCert, nullptr, &len), 0x90006A82u);
}

TEST_F(ContainerFiles, UnreadableCertificateFiles)
{
    container(1, 0x90);
    keyAt(0, keyRecord(0x00, 2, 1, 1, 6, 2048));
    put(kAttributeTableFile, 8 * 5, attrRecord(0x00, 0x0D20, 300, 0x82));
    struct Case {
        const char* what;
        Bytes content;           // empty: no file
        unsigned long readFail;  // 0: none
        unsigned long rv;        // type 3
        unsigned long rvItem;    // type 4, read with the recorded length
    } cases[] = {
        {"no file", {}, 0, 0x90006A82, 0x90006A82},
        {"not a SEQUENCE", fromHex("31 82 01 28") + Bytes(296, 0), 0, 0x80000215, 0x80000215},
        {"one-byte length", fromHex("30 81 80 00") + Bytes(296, 0), 0, 0x80000215, 0x80000215},
        {"header past the file", fromHex("30 82 05 00") + Bytes(296, 0), 0, 0x80000215, 0},
        {"read refused", derBlob(300), 0x6982, 0x80000215, 0x80000215},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mem.files.erase(0x0D20);
        if (!c.content.empty())
            file(0x0D20) = c.content;
        for (unsigned long type : {FileType_SignCert, FileType_SignCertObj}) {
            if (c.readFail != 0)
                mem.readFailures[0x0D20] = {c.readFail};
            unsigned long len = 0;
            EXPECT_EQ(readFileFromContainer(h(), 1, type, nullptr, &len),
                      type == FileType_SignCert ? c.rv : c.rvItem)
                << type;
        }
    }
}

TEST_F(ContainerFiles, AFailedDataWriteLeavesTheDirectoryAsItWas)
{
    container(1, 0x90);
    keyAt(0, keyRecord(0xBB, 2, 1, 1, 0xFFFF, 2048));
    const Bytes before = tables();
    const Bytes nextId = file(kNextFileIdFile);
    const Bytes cert = derBlob(600);

    mem.writeFailure[0x0D20] = 0x6581;
    EXPECT_EQ(write(1, FileType_SignCert, cert), 0x80000216u);
    EXPECT_EQ(tables(), before);

    // A certificate object: its object file is written, its certificate
    // file is not; neither record is.
    const Bytes items = item(0x0011, cert) + item(0x0003, fromHex("01"));
    EXPECT_EQ(write(1, FileType_SignCertObj, items), 0x80000216u);
    EXPECT_EQ(tables(), before);

    mem.writeFailure.clear();
    mem.writeFailure[0x2020] = 0x6581;  // the next object file id
    EXPECT_EQ(write(1, FileType_SignPriKeyObj, item(0x0100, fromHex("AA BB"))), 0x80000216u);
    EXPECT_EQ(tables(), before);
    EXPECT_TRUE(mem.events.empty());
    EXPECT_NE(file(kNextFileIdFile), nextId);  // ids were handed out, nothing recorded
}

TEST_F(ContainerFiles, RefusedWrites)
{
    container(1, 0x90);
    keyAt(0, keyRecord(0xBB, 2, 1, 1, 0xFFFF, 2048));
    const Bytes before = tables();
    struct Case {
        const char* what;
        unsigned long type;
        Bytes data;
        unsigned long rv;
    } cases[] = {
        {"type 7", 7, derBlob(300), 7},
        {"type 12", 12, derBlob(300), 7},
        {"type 21", FileType_SignPriKey, derBlob(300), 7},
        {"item past the end", FileType_SignPriKeyObj, fromHex("00 01 05 00 AA"), 7},
        {"half an item header", FileType_SignPubKeyObj, item(1, fromHex("AA")) + fromHex("00"), 7},
        {"certificate object without items", FileType_SignCertObj, {}, 7},
        {"certificate over 8192 bytes", FileType_SignCert, derBlob(8193), 7},
        {"no exchange key", FileType_ExchCert, derBlob(300), 0x80000213},
        {"no exchange key (object)", FileType_ExchPriKeyObj, item(1, fromHex("AA")), 0x80000213},
        {"no such container", FileType_SignCert, derBlob(300), 0x80000213},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned long index = std::string(c.what) == "no such container" ? 4 : 1;
        EXPECT_EQ(write(index, c.type, c.data), c.rv);
        EXPECT_EQ(tables(), before);
    }
    EXPECT_TRUE(mem.events.empty());

    // A read checks its type before any card access.
    mem.trail.clear();
    unsigned long len = 0;
    for (unsigned long type : {0UL, 5UL, 7UL, 12UL, 21UL})
        EXPECT_EQ(readFileFromContainer(h(), 1, type, nullptr, &len), 7u) << type;
    EXPECT_EQ(readFileFromContainer(h(), 1, FileType_SignCert, nullptr, nullptr), 7u);
    EXPECT_TRUE(mem.trail.empty());
}

// --- Objects ------------------------------------------------------------------------

TEST_F(ContainerFiles, KeyObjectsAreRecordedAndReadBackAsItems)
{
    container(1, 0x90);
    keyAt(1, keyRecord(0xBB, 2, 1, 5, 0xFFFF, 2048));
    const Bytes items = item(0x0000, fromHex("03 00 00 00")) + item(0x0100, Bytes(200, 0x5A));
    ASSERT_EQ(write(1, FileType_SignPriKeyObj, items), 0u);

    // New id 0x0100 (file 0x2000), the first free attribute and object records.
    EXPECT_EQ(file(kNextFileIdFile), fromHex("01 01 01"));
    EXPECT_EQ(record(kAttributeTableFile, 1), attrRecord(0x00, 0x2000, 22 + items.size(), 0x02));
    EXPECT_EQ(record(kObjectTableFile, 0), fromHex("00 FF 01 00 02 00"));
    EXPECT_EQ(Bytes(file(0x2000).begin(), file(0x2000).begin() + 22 + items.size()),
              fromHex("03000000 02000000 0000000000000000 02000000 05 02") + items);
    EXPECT_TRUE(mem.events.empty());

    unsigned long rv = 0;
    EXPECT_EQ(read(1, FileType_SignPriKeyObj, &rv), items);
    unsigned long len = 0;
    EXPECT_EQ(readFileFromContainer(h(), 1, FileType_SignPriKeyObj, nullptr, &len), 0u);
    EXPECT_EQ(len, items.size());
    len = 10;
    Bytes small(10);
    EXPECT_EQ(readFileFromContainer(h(), 1, FileType_SignPriKeyObj, small.data(), &len), 0x150u);
    EXPECT_EQ(len, items.size());
    EXPECT_EQ(readFileFromContainer(h(), 1, FileType_SignPubKeyObj, nullptr, &len), 0x90006A82u);

    // Rewritten in place: same file, same records, new length.
    const Bytes shorter = item(0x0100, fromHex("01 02 03"));
    ASSERT_EQ(write(1, FileType_SignPriKeyObj, shorter), 0u);
    EXPECT_EQ(file(kNextFileIdFile), fromHex("01 01 01"));
    EXPECT_EQ(record(kAttributeTableFile, 1), attrRecord(0x00, 0x2000, 22 + shorter.size(), 0x02));
    EXPECT_EQ(record(kObjectTableFile, 1), kFreeObject);
    EXPECT_EQ(read(1, FileType_SignPriKeyObj, &rv), shorter);

    // A public-key object without items is a bare header of kind 0x01.
    ASSERT_EQ(write(1, FileType_SignPubKeyObj, {}), 0u);
    EXPECT_EQ(record(kAttributeTableFile, 2), attrRecord(0x00, 0x2020, 22, 0x01));
    EXPECT_EQ(readFileFromContainer(h(), 1, FileType_SignPubKeyObj, nullptr, &len), 0u);
    EXPECT_EQ(len, 0u);
}

TEST_F(ContainerFiles, ACertificateObjectAlsoWritesTheCertificateFile)
{
    container(1, 0x50);
    keyAt(0, keyRecord(0xBB, 1, 1, 3, 0xFFFF, 2048));
    const Bytes cert = derBlob(700);
    const Bytes items = item(0x0011, cert) + item(0x0003, fromHex("41 42"));
    ASSERT_EQ(write(1, FileType_ExchCertObj, items), 0u);

    // Object file 0x2000 in the first free record, the certificate file at
    // the key record's place (0x0D20, record 5).
    EXPECT_EQ(record(kAttributeTableFile, 1), attrRecord(0x00, 0x2000, 22 + items.size(), 0x01));
    EXPECT_EQ(record(kAttributeTableFile, 5), attrRecord(0x00, 0x0D20, 700, 0x82));
    EXPECT_EQ(record(kKeyTableFile, 0), keyRecord(0x00, 1, 1, 3, 6, 2048));
    EXPECT_EQ(record(kObjectTableFile, 0), fromHex("00 FF 01 00 02 00"));
    EXPECT_EQ(mem.events,
              std::vector<std::string>{"Cert_Updated slot=1 key=3 container=1 type=0x51 len=700"});

    unsigned long rv = 0;
    EXPECT_EQ(read(1, FileType_ExchCertObj, &rv), items);
    EXPECT_EQ(read(1, FileType_ExchCert, &rv), cert);

    // A later bare certificate goes to the same file and record.
    const Bytes other = derBlob(900, 3);
    ASSERT_EQ(write(1, FileType_ExchCert, other), 0u);
    EXPECT_EQ(record(kAttributeTableFile, 5), attrRecord(0x00, 0x0D20, 900, 0x82));
    EXPECT_EQ(record(kKeyTableFile, 0), keyRecord(0x00, 1, 1, 3, 6, 2048));
    EXPECT_EQ(read(1, FileType_ExchCert, &rv), other);

    // A new certificate object rewrites both in place: no new record.
    const Bytes third = derBlob(800, 5);
    const Bytes items3 = item(0x0011, third);
    ASSERT_EQ(write(1, FileType_ExchCertObj, items3), 0u);
    EXPECT_EQ(record(kAttributeTableFile, 1), attrRecord(0x00, 0x2000, 22 + items3.size(), 0x01));
    EXPECT_EQ(record(kAttributeTableFile, 5), attrRecord(0x00, 0x0D20, 800, 0x82));
    EXPECT_EQ(record(kAttributeTableFile, 2), kFreeAttr);
    EXPECT_EQ(record(kObjectTableFile, 1), kFreeObject);
    EXPECT_EQ(read(1, FileType_ExchCertObj, &rv), items3);
    EXPECT_EQ(read(1, FileType_ExchCert, &rv), third);
    EXPECT_EQ(file(kNextFileIdFile), fromHex("01 01 01"));
}

TEST_F(ContainerFiles, NoFreeRecordForANewObject)
{
    container(1, 0x90);
    keyAt(0, keyRecord(0xBB, 2, 1, 1, 0xFFFF, 2048));
    // Every attribute record but the name file's in use.
    for (size_t a = 1; a < kAttributeCount; ++a)
        put(kAttributeTableFile, 8 * a, attrRecord(0x00, 0x4000 + 32 * a, 10, 0x01));
    const Bytes before = tables();
    const Bytes nextId = file(kNextFileIdFile);
    EXPECT_EQ(write(1, FileType_SignPubKeyObj, item(1, fromHex("01"))), 0x80000304u);
    EXPECT_EQ(write(1, FileType_SignCert, derBlob(300)), 0x80000304u);
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(file(kNextFileIdFile), nextId);  // no id used up
}

// --- Deleting -----------------------------------------------------------------------

TEST_F(ContainerFiles, DeletingACertificateKeepsTheKeyPair)
{
    container(1, 0x90);
    keyAt(0, keyRecord(0xBB, 2, 1, 1, 0xFFFF, 2048));
    const Bytes cert = derBlob(500);
    ASSERT_EQ(write(1, FileType_SignCertObj, item(0x0011, cert)), 0u);
    ASSERT_EQ(write(1, FileType_SignPubKeyObj, item(1, fromHex("01"))), 0u);
    mem.events.clear();

    ASSERT_EQ(deleteFileInContainer(h(), 1, FileType_SignCert), 0u);
    // The certificate file and the certificate object are erased; the
    // public-key object stays.
    EXPECT_EQ(mem.erased, (std::vector<unsigned long>{0x0D20, 0x2000}));
    EXPECT_EQ(mem.events, std::vector<std::string>{"Cert_Removed slot=1 container=1 type=0x92"});
    EXPECT_EQ(record(kKeyTableFile, 0), keyRecord(0xBB, 2, 1, 1, 0xFFFF, 2048));
    EXPECT_EQ(record(kAttributeTableFile, 1), kFreeAttr);
    EXPECT_EQ(record(kAttributeTableFile, 5), kFreeAttr);
    EXPECT_EQ(record(kObjectTableFile, 0), kFreeObject);
    EXPECT_EQ(record(kObjectTableFile, 1), fromHex("00 FF 01 00 03 00"));
    unsigned long len = 0;
    EXPECT_EQ(readFileFromContainer(h(), 1, FileType_SignCertObj, nullptr, &len), 0x90006A82u);
    EXPECT_EQ(readFileFromContainer(h(), 1, FileType_SignPubKeyObj, nullptr, &len), 0u);

    // Nothing left to delete: 0x80000213, nothing written or sent.
    mem.writes.clear();
    mem.events.clear();
    EXPECT_EQ(deleteFileInContainer(h(), 1, FileType_SignCertObj), 0x80000213u);
    EXPECT_EQ(deleteFileInContainer(h(), 1, FileType_ExchCert), 0x80000213u);
    EXPECT_TRUE(mem.writes.empty());
    EXPECT_TRUE(mem.events.empty());
}

TEST_F(ContainerFiles, DeletingThePrivateKeyThenThePublicKey)
{
    container(1, 0x50);
    keyAt(1, keyRecord(0x00, 1, 1, 3, 0xFFFF, 1024));
    ASSERT_EQ(write(1, FileType_ExchPriKeyObj, item(1, fromHex("0A"))), 0u);  // 0x2000
    ASSERT_EQ(write(1, FileType_ExchPubKeyObj, item(1, fromHex("0B"))), 0u);  // 0x2020

    ASSERT_EQ(deleteFileInContainer(h(), 1, FileType_ExchPriKey), 0u);
    EXPECT_EQ(mem.erased, (std::vector<unsigned long>{3, 0x2000}));
    EXPECT_EQ(record(kKeyTableFile, 1), keyRecord(0xAA, 1, 1, 0xFF, 0xFFFF, 0xFFFF));
    EXPECT_EQ(record(kObjectTableFile, 0), kFreeObject);
    EXPECT_EQ(record(kObjectTableFile, 1), fromHex("00 FF 01 00 03 00"));

    // The public key's id is now 0xFF + 1 = 0: its erasure is refused by
    // the card and ignored; the public-key object goes.
    mem.erased.clear();
    ASSERT_EQ(deleteFileInContainer(h(), 1, FileType_ExchPubKey), 0u);
    EXPECT_EQ(mem.erased, (std::vector<unsigned long>{0, 0x2020}));
    EXPECT_EQ(record(kObjectTableFile, 1), kFreeObject);
    EXPECT_EQ(record(kAttributeTableFile, 2), kFreeAttr);
    // A private key id of 0xFF has nothing to delete.
    EXPECT_EQ(deleteFileInContainer(h(), 1, FileType_ExchPriKey), 0x80000213u);
    EXPECT_TRUE(mem.events.empty());
}

TEST_F(ContainerFiles, DeletionResults)
{
    container(1, 0x90);
    keyAt(0, keyRecord(0x00, 2, 1, 1, 6, 2048));
    put(kAttributeTableFile, 8 * 5, attrRecord(0x00, 0x0D20, 300, 0x82));
    file(0x0D20) = derBlob(300);
    const Bytes before = tables();
    for (unsigned long type : {0UL, 5UL, 7UL, 12UL, 20UL, 25UL})
        EXPECT_EQ(deleteFileInContainer(h(), 1, type), 7u) << type;
    EXPECT_EQ(tables(), before);

    // The final write-back's failure is the result; the card's files are
    // erased and the event sent all the same.
    mem.writeFailure[kKeyTableFile] = 0x6581;
    EXPECT_EQ(deleteFileInContainer(h(), 1, FileType_SignCert), TransSCardSW(0x6581));
    EXPECT_EQ(mem.erased, std::vector<unsigned long>{0x0D20});
    EXPECT_EQ(mem.events.size(), 1u);
}

// --- Destination file ids --------------------------------------------------------------

TEST_F(ContainerFiles, DestinationFileIds)
{
    container(1, 0x90);
    keyAt(0, keyRecord(0xBB, 2, 1, 5, 0xFFFF, 2048));
    struct Case {
        unsigned long type;
        unsigned long rv;
        unsigned long fid;
    } cases[] = {
        {FileType_SignPriKey, 0, 5},
        {FileType_SignPubKey, 0, 6},
        {FileType_SignCert, 0, 0x0D20},
        {FileType_SignPriKeyObj, 0, 0x2000},  // allocated: the next id advances
        {FileType_SignPubKeyObj, 0, 0x2020},
        {FileType_ExchPriKey, 5, 0},          // no exchange key
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        unsigned long fid = 0;
        EXPECT_EQ(getDestinationFIDInContainer(h(), c.type, 1, &fid), c.rv);
        EXPECT_EQ(fid, c.fid);
    }
    EXPECT_EQ(file(kNextFileIdFile), fromHex("01 02 01"));
    EXPECT_EQ(getDestinationFIDInContainer(h(), FileType_SignPriKey, 1, nullptr), 0u);
}

// --- Replacing older containers -----------------------------------------------------------

TEST_F(ContainerFiles, ACertificateReplacesContainersOfTheSameTypeAndKeySize)
{
    container(1, 0x90);  // A
    container(2, 0x90);  // B: same type, same size
    container(3, 0x90);  // C: same type, 1024 bits
    container(4, 0x50);  // D: another type
    keyAt(0, keyRecord(0xBB, 2, 1, 1, 0xFFFF, 2048));
    keyAt(1, keyRecord(0x00, 2, 2, 5, 8, 2048));
    keyAt(2, keyRecord(0xBB, 2, 3, 9, 0xFFFF, 1024));
    keyAt(3, keyRecord(0xBB, 2, 4, 13, 0xFFFF, 2048));
    put(kAttributeTableFile, 8 * 7, attrRecord(0x00, 0x0D40, 400, 0x82));
    file(0x0D40) = derBlob(400);
    ASSERT_EQ(write(2, FileType_SignPubKeyObj, item(1, fromHex("01"))), 0u);  // B's object
    mem.erased.clear();

    ASSERT_EQ(write(1, FileType_SignCert, derBlob(500)), 0u);
    // B is gone with its key, certificate and object; C and D stay.
    for (unsigned long fid : {5UL, 6UL, 0x0D40UL, 0x2000UL})
        EXPECT_NE(std::find(mem.erased.begin(), mem.erased.end(), fid), mem.erased.end()) << fid;
    EXPECT_EQ(record(kKeyTableFile, 1)[0], 0xFF);
    EXPECT_EQ(record(kAttributeTableFile, 1), fromHex("FF 00 FF FF FF FF FF 00"));
    EXPECT_EQ(record(kKeyTableFile, 2), keyRecord(0xBB, 2, 3, 9, 0xFFFF, 1024));
    EXPECT_EQ(record(kKeyTableFile, 3), keyRecord(0xBB, 2, 4, 13, 0xFFFF, 2048));
    // The deletion's own event, the replacement's, then the new certificate.
    EXPECT_EQ(mem.events, (std::vector<std::string>{
                              "AuxUnRegUserCert len=400",
                              "Cert_Removed_By_PriKeyID slot=1 key=5",
                              "Cert_Removed_By_PriKeyID slot=1 key=5",
                              "Cert_Updated slot=1 key=1 container=1 type=0x92 len=500"}));
}

TEST_F(ContainerFiles, AnSm2ContainerReplacesOthersOnceBothCertificatesAreIn)
{
    sixSlots();
    container(1, 0x88);
    container(2, 0x88);
    keyAt(0, keyRecord(0xBB, 2, 1, 1, 0xFFFF, 256));
    keyAt(1, keyRecord(0xBB, 1, 1, 3, 0xFFFF, 256));
    keyAt(2, keyRecord(0xBB, 2, 2, 5, 0xFFFF, 256));
    keyAt(3, keyRecord(0xBB, 1, 2, 7, 0xFFFF, 256));

    ASSERT_EQ(write(1, FileType_SignCert, derBlob(400)), 0u);
    EXPECT_EQ(record(kAttributeTableFile, 6), attrRecord(0x00, 0x0D40, 400, 0x82));
    EXPECT_EQ(mem.events, std::vector<std::string>{
                              "Cert_Updated slot=1 key=1 container=1 type=0x8A len=400"});
    EXPECT_EQ(record(kKeyTableFile, 2)[0], 0xBB);

    mem.events.clear();
    ASSERT_EQ(write(1, FileType_ExchCert, derBlob(410)), 0u);
    EXPECT_EQ(record(kAttributeTableFile, 7), attrRecord(0x00, 0x0D60, 410, 0x82));
    EXPECT_EQ(record(kKeyTableFile, 2)[0], 0xFF);
    EXPECT_EQ(record(kKeyTableFile, 3)[0], 0xFF);
    EXPECT_EQ(mem.events, (std::vector<std::string>{
                              "Cert_Removed_By_PriKeyID slot=1 key=5",
                              "Cert_Removed_By_PriKeyID slot=1 key=7",
                              "Cert_Removed_By_PriKeyID slot=1 key=7",
                              "Cert_Removed_By_PriKeyID slot=1 key=5",
                              "Cert_Updated slot=1 key=3 container=1 type=0x89 len=410"}));
}

TEST_F(ContainerFiles, EventsAreSkippedWhenTheToolLibraryIsNotBound)
{
    container(1, 0x90);
    keyAt(0, keyRecord(0xBB, 2, 1, 1, 0xFFFF, 2048));
    ::KQUKTOOL_Cert_Updated = nullptr;
    ::KQUKTOOL_Cert_Removed = nullptr;
    EXPECT_EQ(write(1, FileType_SignCert, derBlob(300)), 0u);
    EXPECT_EQ(deleteFileInContainer(h(), 1, FileType_SignCert), 0u);
    EXPECT_TRUE(mem.events.empty());
}

} // namespace
