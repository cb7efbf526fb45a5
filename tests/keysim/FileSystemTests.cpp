// Select rules, create/delete/erase and transparent file contents.
#include "keysim/FileSystem.h"
#include "keysim/StatusWords.h"
#include "tests/keysim/KeyTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using keysim::CardFile;
using keysim::FileSystem;
using keytest::Answer;
using keytest::KeySimCardTest;
using keytest::extended;
using kqtest::fromHex;

// The five template bytes are the file type, a two-byte size and two further bytes. A DF holds no
// contents of its own, so its size stays 0.
std::unique_ptr<CardFile> df(uint16_t fid)
{
    return CardFile::fromTemplate(fid, {CardFile::kDedicatedFile, 0, 0, 0xF1, 0xF1});
}

// The size is a single byte here and fills only the low half of the template's two-byte size, so
// files built this way cannot exceed 255 bytes.
std::unique_ptr<CardFile> ef(uint16_t fid, uint8_t size = 4)
{
    return CardFile::fromTemplate(fid, {CardFile::kTransparentEf, 0, size, 0xF1, 0xF1});
}

// MF ─┬ 3F12 ─┬ 0020
//     │       ├ 0010          (same id as the MF's own child)
//     │       └ 3F13 ── 0030
//     ├ 3F14 ── 0040
//     └ 0010
class KeySimSelectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CardFile& mf = m_fs.masterFile();
        // addChild takes over the unique_ptr and hands back a plain pointer to the child now in
        // the tree, which is what lets the deeper levels be attached through it.
        CardFile* app = mf.addChild(df(0x3F12));
        app->addChild(ef(0x0020));
        app->addChild(ef(0x0010));
        app->addChild(df(0x3F13))->addChild(ef(0x0030));
        mf.addChild(df(0x3F14))->addChild(ef(0x0040));
        mf.addChild(ef(0x0010));
    }

    FileSystem m_fs;
};

struct SelectRow
{
    const char* name;
    std::vector<uint16_t> path;   // selected first, from the MF
    uint16_t fid;
    uint16_t sw;
    uint16_t currentDf;           // afterwards
    uint16_t currentFile;         // afterwards; 0 = none
    uint16_t parentOfFile;        // tells apart two files with one id; 0 = skip
};

// Rows differ in which level the search succeeds at. For the sibling row, 3F13 is current and has
// no child 0020, so the search moves on to the children of its parent 3F12; finding the EF there
// also moves the current DF up to 3F12. In the two 6A82 rows the selection must stay exactly where
// the path left it.
const SelectRow kSelectRows[] = {
    {"DF from the MF", {}, 0x3F12, 0x9000, 0x3F12, 0x3F12, 0},
    {"EF child keeps its DF current", {0x3F12}, 0x0020, 0x9000, 0x3F12, 0x0020, 0},
    {"the current DF itself", {0x3F12}, 0x3F12, 0x9000, 0x3F12, 0x3F12, 0},
    {"child of the parent (sibling)", {0x3F12, 0x3F13}, 0x0020, 0x9000, 0x3F12, 0x0020, 0},
    {"sibling DF", {0x3F12, 0x3F13}, 0x3F13, 0x9000, 0x3F13, 0x3F13, 0},
    {"child of the MF from deep down", {0x3F12, 0x3F13}, 0x3F14, 0x9000, 0x3F14, 0x3F14, 0},
    {"MF from anywhere", {0x3F12, 0x3F13}, 0x3F00, 0x9000, 0x3F00, 0x3F00, 0},
    {"current DF's child wins over the MF's", {0x3F12}, 0x0010, 0x9000, 0x3F12, 0x0010, 0x3F12},
    {"MF's child from the MF", {}, 0x0010, 0x9000, 0x3F00, 0x0010, 0x3F00},
    {"grandchild is not found", {0x3F12}, 0x0030, 0x6A82, 0x3F12, 0x3F12, 0},
    {"child of another DF is not found", {0x3F12, 0x3F13}, 0x0040, 0x6A82, 0x3F13, 0x3F13, 0},
};

TEST_F(KeySimSelectTest, SearchOrderAndResultingSelection)
{
    for (const auto& row : kSelectRows) {
        SCOPED_TRACE(row.name);
        // Rows share one file system, so each must start from the MF or it would inherit the
        // selection of the row before.
        m_fs.resetSelection();
        for (uint16_t step : row.path)
            ASSERT_EQ(m_fs.select(step), 0x9000);
        EXPECT_EQ(m_fs.select(row.fid), row.sw);
        EXPECT_EQ(m_fs.currentDf().fid(), row.currentDf);
        // Guards the dereferences below. The refused rows pass too, because their paths have
        // already made a DF the current file.
        ASSERT_NE(m_fs.currentFile(), nullptr);
        EXPECT_EQ(m_fs.currentFile()->fid(), row.currentFile);
        if (row.parentOfFile != 0) {
            EXPECT_EQ(m_fs.currentFile()->parent()->fid(), row.parentOfFile);
        }
    }
}

TEST_F(KeySimSelectTest, RemovingTheSelectionFallsBackToTheParent)
{
    ASSERT_EQ(m_fs.select(0x3F12), 0x9000);
    ASSERT_EQ(m_fs.select(0x3F13), 0x9000);
    // With 0030 current inside 3F13, the erase has to clear both parts of the selection: the DF
    // moves up to 3F12, and no file is current because the selected EF went with its parent.
    ASSERT_EQ(m_fs.select(0x0030), 0x9000);
    // ERASE FILE finds 3F13 as the current DF itself
    ASSERT_EQ(m_fs.erase(0x3F13), 0x9000);
    EXPECT_EQ(m_fs.currentDf().fid(), 0x3F12);
    EXPECT_EQ(m_fs.currentFile(), nullptr);
    EXPECT_EQ(m_fs.select(0x3F13), 0x6A82);
}

// ---- file commands through APDUs on a default key ----

class KeySimFileTest : public KeySimCardTest
{
protected:
    // Selects 3F12 and creates an EF of @p size there.
    void makeEf(const std::string& fid, uint16_t size)
    {
        // CREATE FILE puts the new file into the current DF, so this SELECT decides where it
        // lands. A failed assertion here leaves only this helper; the calling test carries on.
        ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
        char tmpl[64];
        // The file id travels in P1 P2 and the size as four hex digits: "0020" with size 16 gives
        // 80E0 0020 07 28 0010 F1F1 FFFF.
        std::snprintf(tmpl, sizeof tmpl, "80E0%s0728%04XF1F1FFFF", fid.c_str(), size);
        ASSERT_EQ(send(tmpl).sw, 0x9000);
    }

    long long freeSpace()
    {
        // The answer is a four-byte big-endian count, so 65536 arrives as 00 01 00 00.
        const Answer a = send("800E000004");
        EXPECT_EQ(a.sw, 0x9000);
        return static_cast<int32_t>(a.data[0] << 24 | a.data[1] << 16 | a.data[2] << 8 | a.data[3]);
    }
};

TEST_F(KeySimFileTest, CreatedEfIsCurrentZeroFilledAndKeepsItsTemplate)
{
    ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
    // the host's 10-byte template form; byte 6 (DF) means nothing to the key
    EXPECT_EQ(send("80E000200A280010F1F1FFDFFFFFFF").sw, 0x9000);
    // Le 00 asks for up to 256 bytes, and the key answers with the 16 the file has. No SELECT
    // comes first, which shows that creating the EF made it current.
    const Answer a = send("00B0000000");
    EXPECT_EQ(a.sw, 0x9000);
    EXPECT_EQ(a.data, std::vector<uint8_t>(16, 0));
    EXPECT_NE(m_card.stateText().find("ef = 3F00/3F12/0020 template=280010F1F1FFDFFFFFFF"),
              std::string::npos);
    // Only the EF's contents count against the space: neither its template nor the DF around it is
    // charged.
    EXPECT_EQ(freeSpace(), 65536 - 16);
}

TEST_F(KeySimFileTest, CreateErrors)
{
    makeEf("0020", 0x10);
    ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
    // 0020 already takes 16 of 65536 bytes, leaving 65520. The last row asks for FFF1, which is
    // 65521, and so misses by a single byte.
    const struct
    {
        const char* name;
        const char* cmd;
        uint16_t sw;
    } rows[] = {
        {"id in use in this DF", "80E0002007280010F1F1FFFF", 0x6A89},
        {"the DF's own id", "80E03F1207280010F1F1FFFF", 0x6A89},
        {"MF id", "80E03F0007280010F1F1FFFF", 0x6A80},
        {"FFFF", "80E0FFFF07280010F1F1FFFF", 0x6A80},
        {"template of 4 bytes", "80E0002104280010F1", 0x6700},
        {"no template", "80E00021", 0x6700},
        {"unknown file type", "80E0002107110010F1F1FFFF", 0x6A80},
        {"larger than the free space", "80E000210728FFF1F1F1FFFF", 0x6A84},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(send(row.cmd).sw, row.sw);
    }
    // what fits exactly is still accepted
    char fits[64];
    // The size is FFF0 here. The four-digit field works only because some space is already used:
    // an untouched 65536 would print as five digits and break the command.
    std::snprintf(fits, sizeof fits, "80E000220728%04XF1F1FFFF", static_cast<unsigned>(freeSpace()));
    EXPECT_EQ(send(fits).sw, 0x9000);
    EXPECT_EQ(freeSpace(), 0);
}

TEST_F(KeySimFileTest, CreatedDfBecomesCurrentAndHoldsNewFiles)
{
    // Nothing was selected beforehand, so 4F01 is created under the MF. The next command relies on
    // 4F01 having become current, as the path 3F00/4F01/0030 confirms.
    EXPECT_EQ(send("80E04F0107380000F1F1FFFF").sw, 0x9000);
    EXPECT_EQ(send("80E0003007280004F1F1FFFF").sw, 0x9000);
    EXPECT_NE(m_card.stateText().find("ef = 3F00/4F01/0030"), std::string::npos);
    // Selecting the DF again replaces 0030 as the current file, so the read below meets a DF
    // (6981) and not an empty selection (6986).
    EXPECT_EQ(send("00A40000024F01").sw, 0x9000);
    EXPECT_EQ(send("00B0000000").sw, 0x6981);   // a DF is current
}

TEST_F(KeySimFileTest, DeleteEraseFileAndEraseMf)
{
    makeEf("0020", 0x100);
    makeEf("0021", 0x100);
    EXPECT_EQ(freeSpace(), 65536 - 0x200);

    ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
    EXPECT_EQ(send("00E40000020020").sw, 0x9000);
    EXPECT_EQ(send("00A40000020020").sw, 0x6A82);
    EXPECT_EQ(send("00E40000020020").sw, 0x6A82);
    EXPECT_EQ(send("00E40000023F00").sw, 0x6A86);
    // Only the 0x100 bytes of 0020 come back; the refused deletes change nothing.
    EXPECT_EQ(freeSpace(), 65536 - 0x100);

    // ERASE FILE looks where SELECT looks: from DF 4F01 under the MF, 0021
    // (a child of 3F12) is out of reach
    ASSERT_EQ(send("00A40000023F00").sw, 0x9000);
    // Creating 4F01 also makes it the current DF, which the following erase depends on.
    ASSERT_EQ(send("80E04F0107380000F1F1FFFF").sw, 0x9000);
    EXPECT_EQ(send("807A002100").sw, 0x6A82);
    ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
    ASSERT_EQ(send("00A40000020021").sw, 0x9000);
    EXPECT_EQ(send("807A002100").sw, 0x9000);
    EXPECT_EQ(send("00B0000000").sw, 0x6986);   // the current EF is gone
    EXPECT_EQ(send("807A3F0000").sw, 0x6A86);

    // a half-made file's id can be used again once erased
    makeEf("0022", 0x10);
    EXPECT_EQ(send("807A002200").sw, 0x9000);
    // This would be refused with 6A89 if the erase had left the id in use.
    makeEf("0022", 0x20);

    // deleting a DF takes its subtree
    ASSERT_EQ(send("00A40000023F00").sw, 0x9000);
    EXPECT_EQ(send("00E40000023F12").sw, 0x9000);
    // 4F01 still exists at this point, so the full 65536 also shows that an empty DF takes no
    // space.
    EXPECT_EQ(freeSpace(), 65536);
    EXPECT_EQ(send("00A40000023F12").sw, 0x6A82);
}

TEST_F(KeySimFileTest, EraseMfLeavesOnlyTheMf)
{
    makeEf("0020", 0x100);
    // This differs from the freeSpace() command only in its last byte: 04 asks for the count, 00
    // wipes the file system. Even the 3F12 that the key starts with is gone afterwards.
    EXPECT_EQ(send("800E000000").sw, 0x9000);
    EXPECT_EQ(freeSpace(), 65536);
    EXPECT_EQ(send("00A40000023F12").sw, 0x6A82);
    EXPECT_EQ(send("00A40000023F00").sw, 0x9000);
}

TEST_F(KeySimFileTest, ReadAndUpdateAtTheEdgesOfTheFile)
{
    makeEf("0020", 16);
    EXPECT_EQ(send("00D6000A03AABBCC").sw, 0x9000);
    // The file holds 16 bytes with AABBCC at offsets 10 to 12. Reading from 10 therefore gives 6
    // bytes, and reading from 4 leaves 12, which the key reports as 0C in 6C0C. The update at 14
    // needs 17 bytes; it is refused whole, so bytes 14 and 15 stay zero in the final read.
    const struct
    {
        const char* name;
        std::vector<uint8_t> cmd;
        uint16_t sw;
        std::vector<uint8_t> data;
    } rows[] = {
        {"short read at the end gives what is left", fromHex("00B0000A00"), 0x9000,
         fromHex("AABBCC000000")},
        {"exact read", fromHex("00B0000A03"), 0x9000, fromHex("AABBCC")},
        {"offset at the size", fromHex("00B0001000"), 0x6B00, {}},
        {"offset beyond", fromHex("00B0FFFF01"), 0x6B00, {}},
        {"extended Le above the cap, few bytes left", extended("00B00004", {}, 0x1000), 0x6C0C, {}},
        {"read without Le", fromHex("00B00000"), 0x6700, {}},
        {"update running past the end", fromHex("00D6000E03010203"), 0x6700, {}},
        {"update at the size", fromHex("00D600100101"), 0x6B00, {}},
        {"update without data", fromHex("00D60000"), 0x6700, {}},
        {"update of more than 2048 bytes", extended("00D60000", std::vector<uint8_t>(2049, 1)), 0x6700,
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Answer a = send(row.cmd);
        EXPECT_EQ(a.sw, row.sw) << std::hex << a.sw;
        EXPECT_EQ(a.data, row.data);
    }
    // nothing of the refused updates was written
    EXPECT_EQ(send("00B0000000").data, fromHex("00000000000000000000AABBCC000000"));
}

TEST_F(KeySimFileTest, NoCurrentEfOrADfIsRefused)
{
    // The two status words separate the cases: 6986 when no file is current, 6981 when the current
    // file is a DF and has no contents to read or write.
    EXPECT_EQ(send("00B0000001").sw, 0x6986);   // after power-on
    EXPECT_EQ(send("00D600000101").sw, 0x6986);
    ASSERT_EQ(send("00A40000023F12").sw, 0x9000);
    EXPECT_EQ(send("00B0000001").sw, 0x6981);
    EXPECT_EQ(send("00D600000101").sw, 0x6981);
    m_card.reset();   // selection is volatile
    EXPECT_EQ(send("00B0000001").sw, 0x6986);
}

TEST_F(KeySimFileTest, LargeFileRoundTripInChunks)
{
    // The size must not be a multiple of 2048. The reading loop ends on a short answer, and with a
    // multiple it would go on to read at the file's end, which the key refuses with 6B00.
    const size_t size = 5000;
    makeEf("0020", size);
    std::vector<uint8_t> content(size);
    // i * 7 alone repeats every 256 bytes; adding i / 256 shifts each such stretch by one, so
    // swapped or misplaced chunks show up in the comparison.
    for (size_t i = 0; i < size; ++i)
        content[i] = static_cast<uint8_t>(i * 7 + i / 256);

    for (size_t off = 0; off < size; off += 2048) {
        const size_t n = std::min<size_t>(2048, size - off);
        // P1 P2 carry the offset with the high byte first, so the three updates go to 0000, 0800
        // and 1000, the last with 904 bytes.
        std::vector<uint8_t> hdr = {0x00, 0xD6, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off)};
        std::vector<uint8_t> cmd = extended(kqtest::toHex(hdr),
                                            std::vector<uint8_t>(content.begin() + off, content.begin() + off + n));
        ASSERT_EQ(send(cmd).sw, 0x9000) << off;
    }

    // Read back with extended Le 2048 until the key gives fewer bytes.
    std::vector<uint8_t> back;
    // The bytes collected so far double as the next offset: two full answers of 2048, then 904
    // from offset 4096, which ends the loop.
    for (;;) {
        std::vector<uint8_t> hdr = {0x00, 0xB0, static_cast<uint8_t>(back.size() >> 8),
                                    static_cast<uint8_t>(back.size())};
        const Answer a = send(extended(kqtest::toHex(hdr), {}, 2048));
        ASSERT_EQ(a.sw, 0x9000);
        back.insert(back.end(), a.data.begin(), a.data.end());
        if (a.data.size() < 2048)
            break;
    }
    EXPECT_EQ(back, content);

    // and the short form reads 256 at a time
    EXPECT_EQ(send("00B0010000").data,
              std::vector<uint8_t>(content.begin() + 256, content.begin() + 512));
    // an extended Le above the cap with more than 255 bytes left is plainly wrong
    EXPECT_EQ(send(extended("00B00000", {}, 0)).sw, 0x6700);
}

} // namespace
