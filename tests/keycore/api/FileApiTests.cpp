// The token API's file family on simulated keys: files read, written,
// created, deleted and sized, and the data-object registry of file 6. Most
// tests run the fixture's module row; those that need the v3.4 module's file
// creation and preparation load the built module from the staged tree.
#include "tests/keycore/DeviceLayerFixture.h"

#include "common/algfun.h"
#include "keycore/ResultCodes.h"
#include "keycore/api/FileApi.h"
#include "keycore/card/KeyDerivationAccess.h"
#include "keycore/keycore.h"
#include "keysim/AlgorithmStandIn.h"
#include "tests/support/StagedTree.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace kctest {
namespace {

/// The lines of the tag "KeyCore" written by @p function (its entry and exit
/// lines), without the tag.
std::vector<std::string> LinesOf(const std::string& function)
{
    // The space after the name is part of the match. Without it, asking for KQReadFile would also
    // return lines of KQReadFileFromContainer. The match starts at the first character, so lines
    // of LKQRegisterDataObject do not count as KQRegisterDataObject's.
    std::vector<std::string> out;
    for (const std::string& line : LoggedLines()) {
        if (line.rfind("KeyCore|", 0) != 0)
            continue;
        const std::string text = line.substr(std::strlen("KeyCore|"));
        if (text.rfind("Enter " + function + " ", 0) == 0 || text.rfind("Exit  " + function + " ", 0) == 0)
            out.push_back(text);
    }
    return out;
}

// Tells a call that ran to a result from one refused at the door, which leaves an entry line
// alone. The last matching call is not singled out, so tests clear the log before the call they
// ask about.
bool HasExitLine(const std::string& function)
{
    for (const std::string& line : LinesOf(function))
        if (line.rfind("Exit  ", 0) == 0)
            return true;
    return false;
}

// Same form as the numbers in the trace lines, lower case and unpadded: 300 gives 0x12c. Expected
// lines are put together from it.
std::string Hex(unsigned long value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", value);
    return buf;
}

// The handle is the address of the slot record. This is for open handles alone; the values 0 and
// -1 and the closed handle used below must not go through it.
_SlotInfo& Record(long hDev)
{
    return *reinterpret_cast<_SlotInfo*>(hDev);
}

// --- Fixture-module tests ----------------------------------------------------

/// The size the fixture's selection reports (the fixture row's own
/// selection reports none).
unsigned long g_reportedSize = 0;

// Takes the place of the row's SCardSelectFile for the size test. It sends the same selection to
// the key, so the commands on the wire stay as they are, and adds the size on success.
unsigned long SizedSelect(long hDev, unsigned long fid, unsigned long* pdwFileSize)
{
    // The file id goes out high byte first: 0x0A01 becomes 0A 01, which gives the 00A40000020A01
    // the tests expect.
    unsigned char cmd[7] = {0x00, 0xA4, 0x00, 0x00, 0x02, static_cast<unsigned char>(fid >> 8),
                            static_cast<unsigned char>(fid)};
    unsigned char answer[256];
    unsigned long len = 0;
    const unsigned long sw = NDTransmit(hDev, cmd, sizeof cmd, answer, &len);
    // Written on 9000 and for a caller who wants it. A missing file must leave the size untouched,
    // which the "no such file" row checks with its ~0.
    if (sw == 0x9000 && pdwFileSize != nullptr)
        *pdwFileSize = g_reportedSize;
    return sw;
}

class FileApiTest : public DeviceLayerTest
{
protected:
    // The keys are closed before the base fixture goes down. A handle a test has closed itself
    // must not be in the list, or it would be closed twice.
    void TearDown() override
    {
        for (long hDev : opened)
            NDClose(hDev);
        DeviceLayerTest::TearDown();
    }

    /// A key with the given files (settings "ef" lines) below the MF.
    long Open(const std::string& files)
    {
        const long hDev = OpenKey("KQKMPV3 V3.4 USB Key", files);
        opened.push_back(hDev);
        // Lines logged while opening are dropped, so that LinesOf and back() see the lines of the
        // call under test. Tests that open a new key per case rely on it to start with an empty
        // log.
        LoggedLines().clear();
        return hDev;
    }

    /// A key whose file 6 holds @p containers container words (filled with
    /// 01 bytes, which would read as valid entries) and then the registry
    /// @p registryHex, padded with @p padding zero bytes; the handle's
    /// configuration says @p containers and @p count.
    long OpenWithRegistry(const std::string& registryHex, unsigned long count,
                          unsigned long containers = 6, size_t padding = 0)
    {
        // Eight hex digits make one container word of four bytes. Setting every second digit to 1
        // turns them into 01010101. With 6 containers the registry starts at byte 24, and code
        // that started too early would find these bytes and report entries as taken.
        std::string data(containers * 8, '0');
        for (size_t i = 1; i < data.size(); i += 2)
            data[i] = '1';
        data += registryHex + std::string(padding * 2, '0');
        // The string has two digits per byte, hence the half. Six containers and eight entries
        // give 24 + 8 = 32 bytes.
        const long hDev = Open("ef = 3F00/0006 size=" + std::to_string(data.size() / 2) +
                               " data=" + data + "\n");
        // The API computes the registry's offset from this count, so it must agree with the words
        // put in above. The number of entries comes from the other field and is not derived from
        // the file's size.
        Record(hDev).config.dwContainerCount = static_cast<uint32_t>(containers);
        Record(hDev).config.dwDataObjectCount = static_cast<uint32_t>(count);
        return hDev;
    }

    std::vector<long> opened;
};

// Every function on a handle value that can never be one, or on a closed
// handle, and on arguments the frame refuses: refused before any command,
// without an exit line.
TEST_F(FileApiTest, RefusalsSendNothingAndWriteNoExitLine)
{
    const long live = Open("ef = 3F00/0A01 size=16\n");
    // Opened directly and not through Open, so TearDown does not try to close it again. The
    // commands of opening and closing are thrown away before the checks for an empty list.
    const long closed = OpenKey();
    ASSERT_EQ(NDClose(closed), 0UL);
    TakeSent();

    unsigned char data[16] = {};
    unsigned long len = sizeof data;
    unsigned long zero = 0;
    unsigned long out = 0;
    KQFileInfo info{0x0A02, 0x28, 16, 0xF1, 0xF1};
    KQObjectIndex list[8];
    using Call = std::function<unsigned long(long)>;
    // The arguments here are all acceptable, so the handle is the only ground for refusal. File
    // 0A01 exists on the live key but is not reached through these handles.
    const struct {
        const char* function;
        Call call;
    } calls[] = {
        {"KQCreateFile", [&](long h) { return KQCreateFile(h, &info); }},
        {"KQDeleteFile", [&](long h) { return KQDeleteFile(h, 0x0A01, 1, 1); }},
        {"KQReadFile", [&](long h) { return KQReadFile(h, 0x0A01, 0, data, &len); }},
        {"KQWriteFile", [&](long h) { return KQWriteFile(h, 0x0A01, 0, data, sizeof data); }},
        {"KQGetFileSize", [&](long h) { return KQGetFileSize(h, 0x0A01, &out, &out); }},
        {"KQPrepareBinFile", [&](long h) { return KQPrepareBinFile(h, 0x0A01, 16); }},
        {"KQGetFreeDataObjectFID", [&](long h) { return KQGetFreeDataObjectFID(h, &out); }},
        {"KQRegisterDataObject", [&](long h) { return KQRegisterDataObject(h, 1, 0x2001, 1); }},
        {"KQGetDataObjectsList", [&](long h) { return KQGetDataObjectsList(h, list, &out); }},
    };
    for (const auto& c : calls) {
        // Two values that are recognised without a look at the list of open keys. They give
        // KC_RV_ARGUMENTS_BAD, where a closed handle gives KC_RV_DEVICE_REMOVED.
        for (const long hDev : {0L, -1L}) {
            SCOPED_TRACE(std::string(c.function) + " on " + std::to_string(hDev));
            LoggedLines().clear();
            EXPECT_EQ(c.call(hDev), KC_RV_ARGUMENTS_BAD);
            EXPECT_FALSE(HasExitLine(c.function));
            EXPECT_TRUE(TakeSent().empty());
        }
        SCOPED_TRACE(std::string(c.function) + " on a closed handle");
        LoggedLines().clear();
        EXPECT_EQ(c.call(closed), KC_RV_DEVICE_REMOVED);
        // KQDeleteFile leaves the handle check to its card commands, whose
        // answer it reports like any status.
        EXPECT_EQ(HasExitLine(c.function), std::string(c.function) == "KQDeleteFile");
        EXPECT_TRUE(TakeSent().empty());
    }

    // The counterpart with the live handle: now one argument is unusable per row. Both zero
    // lengths are covered, by pointer for reading and by value for writing.
    const struct {
        const char* what;
        const char* function;
        Call call;
    } arguments[] = {
        {"no file information", "KQCreateFile", [&](long h) { return KQCreateFile(h, nullptr); }},
        {"no buffer", "KQReadFile", [&](long h) { return KQReadFile(h, 0x0A01, 0, nullptr, &len); }},
        {"no length", "KQReadFile", [&](long h) { return KQReadFile(h, 0x0A01, 0, data, nullptr); }},
        {"length 0", "KQReadFile", [&](long h) { return KQReadFile(h, 0x0A01, 0, data, &zero); }},
        {"no data", "KQWriteFile", [&](long h) { return KQWriteFile(h, 0x0A01, 0, nullptr, 4); }},
        {"length 0", "KQWriteFile", [&](long h) { return KQWriteFile(h, 0x0A01, 0, data, 0); }},
        {"file id 0", "KQPrepareBinFile", [&](long h) { return KQPrepareBinFile(h, 0, 16); }},
        {"size 0", "KQPrepareBinFile", [&](long h) { return KQPrepareBinFile(h, 0x0A01, 0); }},
        {"no output", "KQGetFreeDataObjectFID",
         [&](long h) { return KQGetFreeDataObjectFID(h, nullptr); }},
        {"no count", "KQGetDataObjectsList",
         [&](long h) { return KQGetDataObjectsList(h, list, nullptr); }},
    };
    for (const auto& c : arguments) {
        SCOPED_TRACE(std::string(c.function) + ": " + c.what);
        LoggedLines().clear();
        // KQReadFile takes the length in and out. Restoring it per row makes sure that the "no
        // buffer" row is refused for its buffer and not for a length of 0 left by an earlier call.
        len = sizeof data;
        EXPECT_EQ(c.call(live), KC_RV_ARGUMENTS_BAD);
        EXPECT_FALSE(HasExitLine(c.function));
        EXPECT_TRUE(TakeSent().empty());
    }
}

TEST_F(FileApiTest, WriteAndReadBackInChunks)
{
    // A pattern no other logged text carries, so that a leak shows.
    Bytes pattern(300);
    // The remainder of i by 4 picks the byte, so the buffer repeats C0 D1 E2 F3. The first four
    // bytes in hex are then enough to look for in the log.
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<uint8_t>(0xC0 + (i % 4) * 0x11);
    const std::string patternHex = toHex(Bytes(pattern.begin(), pattern.begin() + 4));
    const long hDev = Open("ef = 3F00/0A01 size=400\n");

    // 300 bytes at offset 10 are split into 224 (E0) at 000A and 76 (4C) at 10 + 224 = 234, which
    // is 00EA. The file is selected once, not per chunk.
    ASSERT_EQ(KQWriteFile(hDev, 0x0A01, 10, pattern.data(), pattern.size()), KC_RV_OK);
    std::vector<std::string> sent = TakeSent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], "00A40000020A01");
    EXPECT_EQ(sent[1].substr(0, 10), "00D6000AE0") << "224-byte chunks from offset 10";
    EXPECT_EQ(sent[2].substr(0, 10), "00D600EA4C");

    // Filled with a byte the pattern lacks, so a chunk that was not stored, or stored at the wrong
    // place, makes the comparison fail.
    Bytes back(300, 0xEE);
    unsigned long len = back.size();
    ASSERT_EQ(KQReadFile(hDev, 0x0A01, 10, back.data(), &len), KC_RV_OK);
    EXPECT_EQ(len, 300UL);
    EXPECT_EQ(back, pattern);
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"00A40000020A01", "00B0000AE0", "00B000EA4C"}));

    const std::string handle = Hex(static_cast<unsigned long>(hDev));
    // The length appears in both lines, as asked for on entry and as read on exit. They agree here
    // because the file holds the 300 bytes.
    EXPECT_EQ(LinesOf("KQReadFile"),
              (std::vector<std::string>{
                  "Enter KQReadFile hDev=" + handle + ",dwFileID=0xa01,dwFileOffset=0xa,*pdwDataLen=0x12c",
                  "Exit  KQReadFile  hDev=" + handle + ",*pdwDataLen=0x12c,dwRet=0x0"}));
    EXPECT_EQ(LinesOf("KQWriteFile"),
              (std::vector<std::string>{
                  "Enter KQWriteFile hDev=" + handle + ",dwFileID=0xa01,dwFileOffset=0xa,dwDataLen=0x12c",
                  "Exit  KQWriteFile  hDev=" + handle + ",dwRet=0x0"}));
    // Neither the trace lines nor the exchanges' log carry the file's data.
    ASSERT_FALSE(LoggedLines().empty());
    for (const std::string& line : LoggedLines())
        EXPECT_EQ(line.find(patternHex), std::string::npos) << line;

    // Asking past the end of the file gives what the file holds.
    len = back.size();
    // The file has 400 bytes, so 100 remain from offset 300 although 300 are asked for; this is a
    // success with a shorter length. The pattern covers bytes 10 to 309, which makes the first ten
    // of these its last ten.
    ASSERT_EQ(KQReadFile(hDev, 0x0A01, 300, back.data(), &len), KC_RV_OK);
    EXPECT_EQ(len, 100UL);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 10), Bytes(pattern.end() - 10, pattern.end()));

    len = back.size();
    EXPECT_EQ(KQReadFile(hDev, 0x0B0B, 0, back.data(), &len), KC_RV_SW_6A82);
    // A failed read sets the length to 0, so a caller does not take old buffer content for data.
    EXPECT_EQ(len, 0UL);
    EXPECT_EQ(KQWriteFile(hDev, 0x0B0B, 0, pattern.data(), 4), KC_RV_SW_6A82);
}

TEST_F(FileApiTest, DeleteFileErasesThenDeletesAndStopsAtTheFirstFailure)
{
    // Both commands carry the id 0A01, the erase in P1 and P2, the delete as two data bytes. The
    // expected lists below are built from these two.
    const std::string erase = "807A0A0100";
    const std::string remove = "00E40000020A01";
    // The two flags choose the steps, erase first. A failed erase ends the call, so the delete
    // command is missing from that row's list. The exit tag names the step that failed, or has two
    // spaces after success; with both flags 0 the call is refused but still has an exit line.
    const struct {
        const char* what;
        short bErase, bDelete;
        bool fileExists;
        bool keyKeepsErasedFile;  ///< the erase answers 9000 and leaves the file
        std::vector<std::string> sent;
        unsigned long result;
        const char* exitTag;
    } cases[] = {
        {"neither", 0, 0, true, false, {}, KC_RV_ARGUMENTS_BAD, " (!bErase && !bDelete) "},
        {"erase", 1, 0, true, false, {erase}, KC_RV_OK, "  "},
        {"delete", 0, 1, true, false, {remove}, KC_RV_OK, "  "},
        {"both", 1, 1, true, true, {erase, remove}, KC_RV_OK, "  "},
        {"both, erase fails", 1, 1, false, false, {erase}, KC_RV_SW_6A82, " (bErase) "},
        // This key's erase removes the file: the delete finds none.
        {"both, delete fails", 1, 1, true, false, {erase, remove}, KC_RV_SW_6A82, " (bDelete) "},
        {"delete fails", 0, 1, false, false, {remove}, KC_RV_SW_6A82, " (bDelete) "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A key per case, because a successful row removes the file and the next one would find
        // none.
        const long hDev = Open(c.fileExists ? "ef = 3F00/0A01 size=16\n" : "");
        service.intercept = [&](const Bytes& command, Bytes& answer) {
            // Answers the erase, INS 7A, with success while the file stays, so that the delete
            // that follows has something to delete. The simulated key's own erase takes the file
            // away, which is what the "both, delete fails" row needs.
            if (!c.keyKeepsErasedFile || command[1] != 0x7A)
                return false;
            answer = {0x90, 0x00};
            return true;
        };
        EXPECT_EQ(KQDeleteFile(hDev, 0x0A01, c.bErase, c.bDelete), c.result);
        // The lambda refers to the case of this round, so it is taken out before the round ends.
        service.intercept = nullptr;
        EXPECT_EQ(TakeSent(), c.sent);
        const std::vector<std::string> lines = LinesOf("KQDeleteFile");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Exit  KQDeleteFile" + std::string(c.exitTag) + "hDev=" +
                                    Hex(static_cast<unsigned long>(hDev)) +
                                    ",dwRet=" + Hex(c.result));
    }
}

TEST_F(FileApiTest, GetFileSizeReportsTheSizeAndTheLengthInTheFirstTwoBytes)
{
    // The first two bytes of a file are read as a length, high byte first: 01 2C is 300, and the
    // 05 after them is not fetched. Size and length are independent: the length costs one more
    // command, and the selection is sent even when neither is wanted.
    const struct {
        const char* what;
        unsigned long fid;
        bool wantSize, wantLength;
        unsigned long result;
        unsigned long size, length;  ///< ~0: left untouched
        std::vector<std::string> sent;
    } cases[] = {
        {"both", 0x0A01, true, true, KC_RV_OK, 400, 300, {"00A40000020A01", "00B0000002"}},
        {"size only", 0x0A01, true, false, KC_RV_OK, 400, ~0UL, {"00A40000020A01"}},
        {"length only", 0x0A01, false, true, KC_RV_OK, ~0UL, 300, {"00A40000020A01", "00B0000002"}},
        {"neither", 0x0A01, false, false, KC_RV_OK, ~0UL, ~0UL, {"00A40000020A01"}},
        {"a file shorter than its length field", 0x0A02, true, true, KC_RV_FILE_READ_FAILED, 400,
         ~0UL, {"00A40000020A02", "00B0000002"}},
        {"no such file", 0x0B0B, true, true, KC_RV_SW_6A82, ~0UL, ~0UL, {"00A40000020B0B"}},
    };
    // Reported for whichever file is selected, the one-byte file 0A02 included. Its row shows that
    // the size is already stored when reading the two length bytes fails, and that the length is
    // then left alone.
    g_reportedSize = 400;
    g_ExternContainerFunction[0].SCardSelectFile = SizedSelect;
    const long hDev = Open("ef = 3F00/0A01 size=400 data=012C05\n"
                           "ef = 3F00/0A02 size=1 data=01\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A starting value no case produces, so an output the function must not touch can be told
        // from one it set to 0.
        unsigned long size = ~0UL;
        unsigned long length = ~0UL;
        EXPECT_EQ(KQGetFileSize(hDev, c.fid, c.wantSize ? &size : nullptr,
                                c.wantLength ? &length : nullptr),
                  c.result);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(TakeSent(), c.sent);
    }
}

TEST_F(FileApiTest, PrepareBinFileWithoutTheModulesSlotIsNotSupported)
{
    // The fixture's row has no slot for this function. The result is given before anything is
    // sent, and the file is not created by some other route.
    const long hDev = Open("");
    EXPECT_EQ(KQPrepareBinFile(hDev, 0x0A01, 100), KC_RV_NOT_SUPPORTED);
    EXPECT_TRUE(TakeSent().empty());
    // Only a call of the module has an exit line.
    EXPECT_EQ(LinesOf("KQPrepareBinFile"),
              (std::vector<std::string>{"Enter KQPrepareBinFile hDev=" +
                                        Hex(static_cast<unsigned long>(hDev)) +
                                        ",dwFileID=0xa01,dwSize=0x64"}));
}

// --- The data-object registry ------------------------------------------------

TEST_F(FileApiTest, GetFreeDataObjectFIDTakesTheFirstEntryWithoutTheValidBit)
{
    // Bit 0 of an entry byte is the valid bit, the seven above it hold the type. The id is 0x2001
    // plus the entry's position: in 01030507090B0D00 the eighth byte, position 7, is the first
    // with bit 0 clear, hence 0x2008. The read starts at four bytes per container, so two
    // containers give offset 08 and none gives 00.
    const struct {
        const char* what;
        std::string registry;
        unsigned long count, containers;
        unsigned long result, fid;
        std::string read;  ///< the registry's READ BINARY
    } cases[] = {
        {"first taken", "0300000000000000", 8, 6, KC_RV_OK, 0x2002, "00B0001808"},
        {"all free", "0000000000000000", 8, 6, KC_RV_OK, 0x2001, "00B0001808"},
        {"type bits without the valid bit", "0200000000000000", 8, 6, KC_RV_OK, 0x2001,
         "00B0001808"},
        {"only the last free", "01030507090B0D00", 8, 6, KC_RV_OK, 0x2008, "00B0001808"},
        {"full", "01030507090B0DFF", 8, 6, KC_RV_DEVICE_MEMORY, 0, "00B0001808"},
        {"after two containers", "0100", 2, 2, KC_RV_OK, 0x2002, "00B0000802"},
        {"after no container", "0100", 2, 0, KC_RV_OK, 0x2002, "00B0000002"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both counts go into the configuration, so the command expected in the row has offset and
        // length that follow from them: 6 and 8 give 00B0001808, which is offset 24 and length 8.
        const long hDev = OpenWithRegistry(c.registry, c.count, c.containers);
        unsigned long fid = 0;
        EXPECT_EQ(KQGetFreeDataObjectFID(hDev, &fid), c.result);
        // A full registry leaves 0 here, which is no object id, and the exit line shows the same 0
        // next to the failure code.
        EXPECT_EQ(fid, c.fid);
        EXPECT_EQ(TakeSent(), (std::vector<std::string>{"00A40000020006", c.read}));
        EXPECT_EQ(LinesOf("KQGetFreeDataObjectFID").back(),
                  "Exit  KQGetFreeDataObjectFID  hDev=" + Hex(static_cast<unsigned long>(hDev)) +
                      ",*pdwFID=" + Hex(c.fid) + ",dwRet=" + Hex(c.result));
    }
}

TEST_F(FileApiTest, GetDataObjectsListCountsOrFillsTheValidEntries)
{
    // 0B: type 5; FF: type 7F; 04: type bits without the valid bit; 81: type 40.
    const long hDev = OpenWithRegistry("0B00FF0004000081", 8);
    // Deliberately not 0: with a null list the count is purely an output, and the 3 expected must
    // replace this value.
    unsigned long count = 99;
    ASSERT_EQ(KQGetDataObjectsList(hDev, nullptr, &count), KC_RV_OK);
    EXPECT_EQ(count, 3UL);

    KQObjectIndex list[8];
    // Marks the elements so that those beyond the valid entries can be checked for being
    // untouched.
    for (KQObjectIndex& element : list)
        element = KQObjectIndex{0xDEAD, 0xEE};
    // The function does not take this as the room in the list: it fills three elements although
    // the count says 0. A caller has to provide the room itself, eight elements being enough for
    // the eight entries configured here.
    count = 0;
    ASSERT_EQ(KQGetDataObjectsList(hDev, list, &count), KC_RV_OK);
    ASSERT_EQ(count, 3UL);
    // The ids follow the entries' positions and not their rank among the valid ones. Positions 0,
    // 2 and 7 give 0x2001, 0x2003 and 0x2008, and each type is the byte shifted right by one: FF
    // becomes 7F.
    const KQObjectIndex expected[] = {{0x2001, 5}, {0x2003, 0x7F}, {0x2008, 0x40}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].dwFID, expected[i].dwFID);
        EXPECT_EQ(list[i].bType, expected[i].bType);
    }
    EXPECT_EQ(list[3].dwFID, 0xDEADUL) << "nothing written past the valid entries";
    EXPECT_EQ(LinesOf("KQGetDataObjectsList").back(),
              "Exit  KQGetDataObjectsList  hDev=" + Hex(static_cast<unsigned long>(hDev)) +
                  ",*pdwCount=0x3,dwRet=0x0");
}

TEST_F(FileApiTest, RegisterDataObjectWritesOneEntryByte)
{
    // The byte written is the type shifted left by one plus the valid bit, so type 5 gives 0B and
    // 7F gives FF. Its offset is 24 plus the distance from 0x2001: 0x2008 lands at 31, or 1F. A
    // type of 0x80 has no room in the seven bits and is refused before anything is sent.
    const struct {
        const char* what;
        short bValid;
        unsigned long fid;
        unsigned char type;
        unsigned long result;
        std::vector<std::string> sent;
    } cases[] = {
        {"first", 1, 0x2001, 5, KC_RV_OK, {"00A40000020006", "00D60018010B"}},
        {"last id: last entry byte", 1, 0x2008, 0x7F, KC_RV_OK, {"00A40000020006", "00D6001F01FF"}},
        {"any non-zero bValid", -1, 0x2002, 0, KC_RV_OK, {"00A40000020006", "00D600190101"}},
        {"bValid 0 frees whatever bType", 0, 0x2003, 0x55, KC_RV_OK,
         {"00A40000020006", "00D6001A0100"}},
        {"below the first id", 1, 0x2000, 1, KC_RV_ARGUMENTS_BAD, {}},
        {"past the last id", 1, 0x2009, 1, KC_RV_ARGUMENTS_BAD, {}},
        {"file id 0", 1, 0, 1, KC_RV_ARGUMENTS_BAD, {}},
        {"type of eight bits", 1, 0x2001, 0x80, KC_RV_ARGUMENTS_BAD, {}},
    };
    // One key serves all cases, since an entry is written without reading the registry first and
    // no case depends on what an earlier one left.
    const long hDev = OpenWithRegistry("0000000000000000", 8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoggedLines().clear();
        EXPECT_EQ(KQRegisterDataObject(hDev, c.bValid, c.fid, c.type), c.result);
        EXPECT_EQ(TakeSent(), c.sent);
        // The registry's own answers are results with an exit line.
        EXPECT_TRUE(HasExitLine("KQRegisterDataObject"));
    }
    // The inner function writes no line of its own.
    LoggedLines().clear();
    // 0x2004 is position 3, so the offset is 27 (1B), and type 2 with the valid bit gives 05.
    EXPECT_EQ(LKQRegisterDataObject(hDev, 1, 0x2004, 2), KC_RV_OK);
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"00A40000020006", "00D6001B0105"}));
    EXPECT_TRUE(LinesOf("LKQRegisterDataObject").empty());
    // The inner function checks the handle itself, so it can be called without the outer one's
    // checks.
    EXPECT_EQ(LKQRegisterDataObject(0, 1, 0x2004, 2), KC_RV_ARGUMENTS_BAD);
}

// A registry the key does not give or take, and configurations the buffer
// cannot hold.
TEST_F(FileApiTest, RegistryFailures)
{
    // The three results belong to the three functions in the order they are called below. An empty
    // registry is not an error for the list, which reports 0 entries, but the search for a free id
    // answers KC_RV_DEVICE_MEMORY. In the 28-byte file the first entry, at offset 24, can still be
    // written although the whole registry cannot be read.
    const struct {
        const char* what;
        std::string settings;  ///< file 6, or none
        unsigned long count;
        bool refuseUpdates;
        unsigned long getFree, list, reg;
        unsigned long freeFid;
    } cases[] = {
        {"no registry file", "", 8, false, KC_RV_FILE_READ_FAILED, KC_RV_FILE_READ_FAILED,
         KC_RV_FILE_WRITE_FAILED, 0},
        // Offset 24 of a 28-byte file: 4 of the 8 entries are there.
        {"a file ending inside the registry", "ef = 3F00/0006 size=28\n", 8, false,
         KC_RV_FILE_READ_FAILED, KC_RV_FILE_READ_FAILED, KC_RV_OK, 0},
        // 6A84 would map to 0x31: the registry answers its own code.
        {"updates refused", "ef = 3F00/0006 size=32\n", 8, true, KC_RV_OK, KC_RV_OK,
         KC_RV_FILE_WRITE_FAILED, 0x2001},
        {"more entries than the buffer", "ef = 3F00/0006 size=512\n", 257, false,
         KC_RV_ARGUMENTS_BAD, KC_RV_ARGUMENTS_BAD, KC_RV_ARGUMENTS_BAD, 0},
        {"no entries", "ef = 3F00/0006 size=32\n", 0, false, KC_RV_DEVICE_MEMORY, KC_RV_OK,
         KC_RV_ARGUMENTS_BAD, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const long hDev = Open(c.settings);
        // Six container words put the registry at offset 24, the position on which the file sizes
        // in the rows are based.
        Record(hDev).config.dwContainerCount = 6;
        Record(hDev).config.dwDataObjectCount = static_cast<uint32_t>(c.count);
        // Refuses updates, INS D6, and lets selection and reading through. The two reading
        // functions therefore succeed in that row, and the write alone fails.
        service.intercept = [&](const Bytes& command, Bytes& answer) {
            if (!c.refuseUpdates || command[1] != 0xD6)
                return false;
            answer = {0x6A, 0x84};
            return true;
        };
        unsigned long fid = 0;
        EXPECT_EQ(KQGetFreeDataObjectFID(hDev, &fid), c.getFree);
        EXPECT_EQ(fid, c.freeFid);
        unsigned long count = 77;
        EXPECT_EQ(KQGetDataObjectsList(hDev, nullptr, &count), c.list);
        // On failure the count keeps the caller's value. On success it is 0 here, as the files are
        // created without data and hold no valid entry.
        EXPECT_EQ(count, c.list == KC_RV_OK ? 0UL : 77UL);
        // Comes last because it may set the first entry, which would change what the two reading
        // calls find.
        EXPECT_EQ(KQRegisterDataObject(hDev, 1, 0x2001, 1), c.reg);
        service.intercept = nullptr;
        // Both limits are caught before the key is addressed: with 0 entries there is nothing to
        // read, and more than 256 do not fit the buffer. The list covers the three calls together.
        if (c.count == 0 || c.count > 256) {
            EXPECT_TRUE(TakeSent().empty()) << "nothing read or written";
        }
        TakeSent();
    }
}

TEST_F(FileApiTest, ARegistryOf256EntriesIsReadWhole)
{
    // 255 taken entries and a free one at the end, so the search succeeds only if the last byte
    // was read. Its position 255 gives 0x2001 + 255 = 0x2100.
    std::string registry;
    for (size_t i = 0; i < 255; ++i)
        registry += "01";
    const long hDev = OpenWithRegistry(registry + "00", 256);
    unsigned long fid = 0;
    ASSERT_EQ(KQGetFreeDataObjectFID(hDev, &fid), KC_RV_OK);
    EXPECT_EQ(fid, 0x2100UL);
    // The 256 bytes exceed one 224-byte chunk: E0 bytes come from offset 24, the remaining 32 (20)
    // from 24 + 224 = 248, which is F8.
    EXPECT_EQ(TakeSent(),
              (std::vector<std::string>{"00A40000020006", "00B00018E0", "00B000F820"}));
    // Type 0 still makes the byte 01, so the entry counts as taken and the next search finds the
    // registry full.
    EXPECT_EQ(KQRegisterDataObject(hDev, 1, 0x2100, 0), KC_RV_OK);
    EXPECT_EQ(KQGetFreeDataObjectFID(hDev, &fid), KC_RV_DEVICE_MEMORY);
}

// --- With the v3.4 module ----------------------------------------------------

std::string InitialisedKey()
{
    std::ifstream in(KC_V34_KEY_SETTINGS);
    std::stringstream text;
    text << in.rdbuf();
    // With a data-object registry in file 6 (eight free entries from offset
    // 24), which an initialised v3.4 key leaves to the key store.
    return text.str() + "serial = SIM0000000000007\n"
                        "atr_answer = 3B 9F 95 81 31 FE 9F 00 65 46 53 05 30 06 71 DF\n"
                        "ef = 3F00/3F12/0006 size=32 read=F1 write=F1\n";
}

class FileApiModuleTest : public ::testing::Test
{
protected:
    // The module stays loaded for the suite, as in the token manager.
    static void SetUpTestSuite()
    {
        KQA_Encrypt = keysim::standInEncrypt;
        KQA_Hash = keysim::standInHash;
        // Reg_Load is given a pointer to writable characters, hence a string of our own and not a
        // temporary or a literal. It has to live until the call returns.
        std::string dir = kqtest::StagedTree::libDir();
        ASSERT_EQ(Reg_Load(0, dir.data()), 0UL);
        ASSERT_EQ(g_nContainerRegCount, 1U) << "the v3.4 module alone";
    }
    static void TearDownTestSuite() { Reg_Unload(); }

    void SetUp() override
    {
        KQA_Encrypt = keysim::standInEncrypt;
        KQA_Hash = keysim::standInHash;
        // The order matters: the derivation is loaded before it is shared with the simulated card,
        // and the card has it before NDOpen meets the key.
        ASSERT_TRUE(LoadTokenKeyDerivation(KC_DERIVATION_FILE));
        ASSERT_EQ(NDEstablishContext(&hContext), 0UL);
        keyId = service.addKey("KQTokenServerV5 USB CD-ROM (SIM0007) 00 00", InitialisedKey());
        service.card(keyId).setDerivation(SharedDerivation());
        ASSERT_EQ(NDOpen(hContext, keyId, &hDev), 0UL);
        // The files used below, the registry 0006 among them, lie in 3F12 and are selected by
        // their id alone. Without this selection the id would be looked up elsewhere. The commands
        // sent so far are then dropped.
        ASSERT_EQ(SCardSelectFile(hDev, 0x3F12, nullptr), 0x9000UL);
        service.sent.clear();
    }
    void TearDown() override { NDClose(hDev); }

    // Hands out the commands since the last call and empties the list, so consecutive checks in a
    // test cover separate steps.
    std::vector<std::string> TakeSent()
    {
        std::vector<std::string> out;
        for (const SentApdu& apdu : service.sent)
            out.push_back(toHex(apdu.command));
        service.sent.clear();
        return out;
    }

    // Outlives TearDown, because members are destroyed after it; NDClose still finds the simulated
    // service.
    SimService service;
    unsigned long hContext = 0;
    unsigned long keyId = 0;
    long hDev = 0;
};

TEST_F(FileApiModuleTest, CreateFileSendsTheTemplate)
{
    // The command has the id in P1 and P2, then ten data bytes: type 28, size 012C for 300, the
    // two access bytes and FFDFFFFFFF. Wider values are cut: size 0x10040 goes out as 0040 and
    // access 0x3F1 as F1. The third row depends on the first, which created 1001 on the same key.
    const struct {
        const char* what;
        KQFileInfo info;
        std::string sent;
        unsigned long result;
    } cases[] = {
        {"as given", {0x1001, 0x28, 300, 0xF1, 0xF2}, "80E010010A28012CF1F2FFDFFFFFFF", KC_RV_OK},
        {"only the low byte and the low 16 bits",
         {0x1002, 0x128, 0x10040, 0x3F1, 0x100F1}, "80E010020A280040F1F1FFDFFFFFFF", KC_RV_OK},
        {"an id in use", {0x1001, 0x28, 16, 0xF1, 0xF1}, "80E010010A280010F1F1FFDFFFFFFF",
         KC_RV_CARD_STATUS_BASE + 0x6A89},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // KQCreateFile takes a pointer to a modifiable structure and the rows are const, so it is
        // given a copy.
        KQFileInfo info = c.info;
        EXPECT_EQ(KQCreateFile(hDev, &info), c.result);
        EXPECT_EQ(TakeSent(), std::vector<std::string>{c.sent});
    }

    unsigned long length = 0;
    // The two bytes read as a length, high byte first, so 00 05 must come back as 5. This also
    // shows that the file created from the cut values can be used.
    unsigned char data[] = {0x00, 0x05};
    ASSERT_EQ(KQWriteFile(hDev, 0x1002, 0, data, sizeof data), KC_RV_OK);
    ASSERT_EQ(KQGetFileSize(hDev, 0x1002, nullptr, &length), KC_RV_OK);
    EXPECT_EQ(length, 5UL);
}

TEST_F(FileApiModuleTest, PrepareBinFileCreatesAMissingFileAndKeepsAnExistingOne)
{
    // The selection fails, so the file is created. 100 bytes are asked for, but the command says
    // 0200, which is 512.
    EXPECT_EQ(KQPrepareBinFile(hDev, 0x1003, 100), KC_RV_OK);
    EXPECT_EQ(TakeSent(),
              (std::vector<std::string>{"00A40000021003", "80E0100307280200F1F1FFFF"}));
    // An existing file is found by the selection and left as it is. KC_RV_OK does not mean that
    // 4000 bytes fit: the file still has its 512.
    EXPECT_EQ(KQPrepareBinFile(hDev, 0x1003, 4000), KC_RV_OK);
    EXPECT_EQ(TakeSent(), std::vector<std::string>{"00A40000021003"});

    // Fills the file to its full 512 bytes, more than the 100 asked for, and reads them back,
    // which confirms the size given in the creation command.
    Bytes data(512, 0x5A);
    ASSERT_EQ(KQWriteFile(hDev, 0x1003, 0, data.data(), data.size()), KC_RV_OK);
    Bytes back(512);
    unsigned long len = back.size();
    ASSERT_EQ(KQReadFile(hDev, 0x1003, 0, back.data(), &len), KC_RV_OK);
    EXPECT_EQ(len, 512UL);
    EXPECT_EQ(back, data);
}

// The initialised key's registry, placed by the configuration the module
// gives the handle (6 containers, 8 data objects).
TEST_F(FileApiModuleTest, RegistryOfAnInitialisedKey)
{
    unsigned long fid = 0;
    ASSERT_EQ(KQGetFreeDataObjectFID(hDev, &fid), KC_RV_OK);
    EXPECT_EQ(fid, 0x2001UL);
    // Offset 18 is 24, six container words of four bytes, and length 08 the eight entries. The
    // test sets neither count itself.
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"00A40000020006", "00B0001808"}));

    // The first and the last entry are taken, and the id after the last is refused. The next free
    // one is then 0x2002, since the search goes by position and does not continue after the latest
    // registration.
    ASSERT_EQ(KQRegisterDataObject(hDev, 1, 0x2001, 3), KC_RV_OK);
    ASSERT_EQ(KQRegisterDataObject(hDev, 1, 0x2008, 9), KC_RV_OK);
    EXPECT_EQ(KQRegisterDataObject(hDev, 1, 0x2009, 9), KC_RV_ARGUMENTS_BAD);
    ASSERT_EQ(KQGetFreeDataObjectFID(hDev, &fid), KC_RV_OK);
    EXPECT_EQ(fid, 0x2002UL);

    KQObjectIndex list[8] = {};
    unsigned long count = 0;
    ASSERT_EQ(KQGetDataObjectsList(hDev, list, &count), KC_RV_OK);
    ASSERT_EQ(count, 2UL);
    // The six free entries between the two leave no gaps in the list: the valid ones stand next to
    // each other, in the order of their ids.
    EXPECT_EQ(list[0].dwFID, 0x2001UL);
    EXPECT_EQ(list[0].bType, 3);
    EXPECT_EQ(list[1].dwFID, 0x2008UL);
    EXPECT_EQ(list[1].bType, 9);

    // With bValid 0 the type 3 is ignored and the entry is cleared. The id is on offer again at
    // once, so callers can be given an id that another object had before.
    ASSERT_EQ(KQRegisterDataObject(hDev, 0, 0x2001, 3), KC_RV_OK);
    ASSERT_EQ(KQGetFreeDataObjectFID(hDev, &fid), KC_RV_OK);
    EXPECT_EQ(fid, 0x2001UL);
}

} // namespace
} // namespace kctest
