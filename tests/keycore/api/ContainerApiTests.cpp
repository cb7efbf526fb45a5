// The token API's container family on simulated keys, with the module's
// container table replaced by a recording one: what each function hands
// the module, the change marker written before certificates and containers
// go, and the key's device objects read with a command of their own.
#include "tests/keycore/DeviceLayerFixture.h"

#include "common/algfun.h"
#include "keycore/ResultCodes.h"
#include "keycore/keycore.h"

#include <cstring>
#include <functional>

namespace kctest {
namespace {

// --- A container table that records its calls -----------------------------------

struct SeenCall {
    std::string slot;
    std::vector<unsigned long> values;  ///< the numbers, in argument order
    std::vector<const void*> pointers;  ///< the pointers, in argument order
    size_t sentBefore = 0;              ///< APDUs the key had received by then

    // Leaves sentBefore out: expected records are written with three members, so theirs is 0, and
    // the marker test checks the real count separately. Pointers compare by address, so a function
    // that passed a copy of the caller's buffer would not match.
    bool operator==(const SeenCall& o) const
    {
        return slot == o.slot && values == o.values && pointers == o.pointers;
    }
};

// googletest prints a record through this operator when a comparison fails. It finds it by
// argument-dependent lookup, so it has to stay in the namespace of SeenCall.
std::ostream& operator<<(std::ostream& os, const SeenCall& c)
{
    os << c.slot << "(";
    for (unsigned long v : c.values)
        os << std::hex << "0x" << v << ",";
    for (const void* p : c.pointers)
        os << p << ",";
    return os << ")";
}

// Global because the table holds plain function pointers, which cannot carry a test's state. Calls
// pile up until somebody clears them: SetUp does so for each test, and tests that loop over rows
// and compare the whole list clear it per row.
std::vector<SeenCall> g_seen;
// What the recording slots return, whatever their arguments. SetUp puts it back to 0, so a test
// that needs no particular answer sees its calls succeed.
unsigned long g_answer = 0;

unsigned long Seen(const char* slot, std::vector<unsigned long> values,
                   std::vector<const void*> pointers)
{
    g_seen.push_back({slot, std::move(values), std::move(pointers), SimService::current->sent.size()});
    return g_answer;
}

// Handles are signed, the recorded numbers unsigned. The explicit cast is needed because the
// values are given in braces, where C++ refuses a narrowing conversion from long to unsigned long.
unsigned long U(long hDev)
{
    return static_cast<unsigned long>(hDev);
}

unsigned long NewC(long h, const char* name, unsigned long silent, unsigned long* index)
{
    return Seen("NewContainer", {U(h), silent}, {name, index});
}
unsigned long OpenC(long h, const char* name, unsigned long* index)
{
    return Seen("OpenContainer", {U(h)}, {name, index});
}
// The third number comes from the API's caller, the fourth is supplied by the API function itself:
// the expected record for KQEnumContainer(h, 0xF8, 1, ...) ends in 1, 0.
unsigned long EnumC(long h, unsigned long type, unsigned long first, unsigned long reserved,
                    unsigned long* index, char* name)
{
    return Seen("EnumContainer", {U(h), type, first, reserved}, {index, name});
}
unsigned long DelC(long h, unsigned long index)
{
    return Seen("DelContainer", {U(h), index}, {});
}
unsigned long DelFile(long h, unsigned long index, unsigned long type)
{
    return Seen("DeleteFileInContainer", {U(h), index, type}, {});
}
unsigned long Info(long h, unsigned long index, _KQContainerInfo* info)
{
    return Seen("GetContainerInfo", {U(h), index}, {info});
}
// The numbers are recorded in the slot's order: handle, index, file id, usage, type. A call with
// 2, 0x305, 1, 10 must show up exactly so; usage and type swapped would give 10, 1 and fail.
unsigned long Bind(long h, unsigned long index, unsigned long fid, UsageOfKeyPair usage,
                   KQA_AsymAID type)
{
    return Seen("BindPriKeyToContainer", {U(h), index, fid, usage, static_cast<unsigned long>(type)},
                {});
}
// The API caller passes neither of the two middle numbers. KQGetContainersCount adds a 0 and the
// container count from the handle's configuration, which is why the test sets that count to a
// recognisable 12.
unsigned long Count(long h, unsigned long reserved, unsigned long configured, unsigned long* count)
{
    return Seen("GetContainersCount", {U(h), reserved, configured}, {count});
}
unsigned long FreeKey(long h, KQA_AsymAID type, UsageOfKeyPair usage, unsigned char* id)
{
    return Seen("GetFreePriKeyFID", {U(h), static_cast<unsigned long>(type), usage}, {id});
}
// The length travels by value and is recorded last among the numbers, after the type. The data is
// recorded by address, so its content plays no part in the comparison.
unsigned long WriteFile(long h, unsigned long index, unsigned long type, unsigned char* data,
                        unsigned long len)
{
    return Seen("WriteFileToContainer", {U(h), index, type, len}, {data});
}
// Here the length is a pointer, in and out, so its address is recorded and not the number behind
// it. A changed length value would go unnoticed; a different length variable would not.
unsigned long ReadFile(long h, unsigned long index, unsigned long type, unsigned char* data,
                       unsigned long* len)
{
    return Seen("ReadFileFromContainer", {U(h), index, type}, {data, len});
}
unsigned long Name(long h, unsigned long index, char* name)
{
    return Seen("GetContainerName", {U(h), index}, {name});
}
unsigned long DelIncomplete(long h, KQA_AsymAID type)
{
    return Seen("DelIncompleteContainers", {U(h), static_cast<unsigned long>(type)}, {});
}
// Takes the type before the index, the reverse of the file slots above. The test uses 3 and 2, two
// different numbers, so that an exchange of the two shows.
unsigned long Destination(long h, unsigned long type, unsigned long index, unsigned long* fid)
{
    return Seen("GetDestinationFIDInContainer", {U(h), type, index}, {fid});
}
unsigned long Relative(long h, unsigned long type, unsigned long fid, unsigned long destType,
                       unsigned long* destFid, unsigned long* index)
{
    return Seen("GetRelativeFIDInContainer", {U(h), type, fid, destType}, {destFid, index});
}

// Overwrites the container slots in place and leaves the other members of the row as they were,
// SCardSelectFile among them. A signature that differs from the slot's pointer type fails to
// compile here.
void RecordingRow(ContainerFunctionTable& row)
{
    row.NewContainer = NewC;
    row.OpenContainer = OpenC;
    row.EnumContainer = EnumC;
    row.DelContainer = DelC;
    row.DeleteFileInContainer = DelFile;
    row.GetContainerInfo = Info;
    row.BindPriKeyToContainer = Bind;
    row.GetContainersCount = Count;
    row.GetFreePriKeyFID = FreeKey;
    row.WriteFileToContainer = WriteFile;
    row.ReadFileFromContainer = ReadFile;
    row.GetContainerName = Name;
    row.DelIncompleteContainers = DelIncomplete;
    row.GetDestinationFIDInContainer = Destination;
    row.GetRelativeFIDInContainer = Relative;
}

/// The change marker's random word, the same every time.
int FixedRandom(unsigned char* buf, unsigned long len)
{
    // With four bytes asked for, this gives the 5A5A5A5A that ends the expected marker command
    // 00D60000045A5A5A5A. The 1 returned counts as success for the caller; the marker test would
    // otherwise not get KC_RV_OK.
    std::memset(buf, 0x5A, len);
    return 1;
}

// --- Trace lines ------------------------------------------------------------------

/// The entry and exit lines of @p function, without the tag.
std::vector<std::string> LinesOf(const std::string& function)
{
    // Matches at the start of a line and includes the space after the name, so that one function's
    // lines are not taken for those of another whose name merely begins the same way. "Exit" is
    // followed by two spaces, which keeps the names in line with those after "Enter".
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

// Lower-case digits without leading zeros, the form the trace lines use: 0x150 stays 0x150 and 0
// becomes 0x0. A 64-bit value needs 19 characters with prefix and terminator, so 32 are enough.
std::string Hex(unsigned long value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", value);
    return buf;
}

// The length test has to come first. With a tail longer than the string, the unsigned subtraction
// would wrap to a huge position and compare would throw std::out_of_range.
bool EndsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// --- Fixture ----------------------------------------------------------------------

class ContainerApiTest : public DeviceLayerTest
{
protected:
    // The base class goes first, so that the recording slots end up on top of the row it prepares.
    // The random source is set here too: without one, the change marker of a "V5" key fails and
    // the module is not reached.
    void SetUp() override
    {
        DeviceLayerTest::SetUp();
        g_seen.clear();
        g_answer = 0;
        RecordingRow(g_ExternContainerFunction[0]);
        KQA_Random = FixedRandom;
    }

    // The intercept goes first because a test's lambda may refer to loop variables that no longer
    // exist, and closing a key could still run it. The keys are closed while the base fixture is
    // still up.
    void TearDown() override
    {
        service.intercept = nullptr;
        KQA_Random = nullptr;
        for (long hDev : opened)
            NDClose(hDev);
        DeviceLayerTest::TearDown();
    }

    /// A key with the given files; "V5" keys mark the token as changed.
    long Open(const std::string& files = "", bool v5 = false)
    {
        const long hDev = OpenKey("KQKMPV3 V3.4 USB Key", files);
        opened.push_back(hDev);
        // The handle is the address of the slot record, so the version can be overwritten after
        // opening. The tests thereby get both kinds of key from the same simulated one, and the
        // change marker depends on this string alone.
        if (v5)
            std::strcpy(reinterpret_cast<_SlotInfo*>(hDev)->szCOSVersion, "V5");
        // Opening a key may log lines and send commands of its own. Dropping both here lets the
        // tests compare complete lists, or expect empty ones, from their first call on.
        LoggedLines().clear();
        TakeSent();
        return hDev;
    }

    std::vector<long> opened;
};

using Call = std::function<unsigned long()>;

// Each function hands its arguments to its own slot and maps the answer:
// status words become result codes, codes pass unchanged, and the three
// functions whose module already answers result codes return it as it is.
TEST_F(ContainerApiTest, EachFunctionCallsItsSlotWithItsArguments)
{
    const long h = Open();
    // Differs from the other numbers in the rows, so the 12 expected in the KQGetContainersCount
    // row can come from nowhere but this configuration field.
    reinterpret_cast<_SlotInfo*>(h)->config.dwContainerCount = 12;
    const char kName[] = "Personal";
    char name[130] = {};
    unsigned long index = 0, len = 64, count = 0, fid = 0;
    unsigned char data[64] = {};
    unsigned char keyId = 0;
    _KQContainerInfo info{};
    // In each row, answer is what the module returns and result what the API must make of it.
    // 0x9000 becomes 0, 0x6A84 becomes KC_RV_DEVICE_MEMORY, while 0x150 and 0x80000304 are no
    // status words and pass. The last three rows show the unmapped functions: there 0x9000 stays
    // 0x9000 and 0x6A82 stays 0x6A82.
    const struct {
        const char* function;
        Call call;
        SeenCall expected;
        unsigned long answer, result;
    } rows[] = {
        {"KQEnumContainer", [&] { return KQEnumContainer(h, 0xF8, 1, &index, name); },
         {"EnumContainer", {U(h), 0xF8, 1, 0}, {&index, name}}, 0x80000304, 0x80000304},
        {"KQOpenContainer", [&] { return KQOpenContainer(h, nullptr, &index); },
         {"OpenContainer", {U(h)}, {nullptr, &index}}, 0x6A82, KC_RV_SW_6A82},
        {"KQNewContainer", [&] { return KQNewContainer(h, kName, 1, &index); },
         {"NewContainer", {U(h), 1}, {kName, &index}}, 0, 0},
        {"KQDelContainer", [&] { return KQDelContainer(h, 3); },
         {"DelContainer", {U(h), 3}, {}}, 0x9000, 0},
        {"KQDelIncompleteContainers", [&] { return KQDelIncompleteContainers(h, 10); },
         {"DelIncompleteContainers", {U(h), 10}, {}}, 0, 0},
        {"KQReadFileFromContainer", [&] { return KQReadFileFromContainer(h, 2, 3, data, &len); },
         {"ReadFileFromContainer", {U(h), 2, 3}, {data, &len}}, 0x150, 0x150},
        {"KQWriteFileToContainer", [&] { return KQWriteFileToContainer(h, 2, 5, data, 16); },
         {"WriteFileToContainer", {U(h), 2, 5, 16}, {data}}, 0x6A84, KC_RV_DEVICE_MEMORY},
        {"KQDeleteFileInContainer", [&] { return KQDeleteFileInContainer(h, 2, 21); },
         {"DeleteFileInContainer", {U(h), 2, 21}, {}}, 0, 0},
        {"KQBindPriKeyToContainer", [&] { return KQBindPriKeyToContainer(h, 2, 0x305, 1, 10); },
         {"BindPriKeyToContainer", {U(h), 2, 0x305, 1, 10}, {}}, 0, 0},
        {"KQGetContainerName", [&] { return KQGetContainerName(h, 2, name); },
         {"GetContainerName", {U(h), 2}, {name}}, 0x9000, 0},
        {"KQGetContainerInfo", [&] { return KQGetContainerInfo(h, 2, &info); },
         {"GetContainerInfo", {U(h), 2}, {&info}}, 0, 0},
        // The configuration's container count goes to the module.
        {"KQGetContainersCount", [&] { return KQGetContainersCount(h, &count); },
         {"GetContainersCount", {U(h), 0, 12}, {&count}}, 0, 0},
        {"KQGetDestinationFIDInContainer",
         [&] { return KQGetDestinationFIDInContainer(h, 3, 2, &fid); },
         {"GetDestinationFIDInContainer", {U(h), 3, 2}, {&fid}}, 0x6A82, 0x6A82},
        {"KQGetRelativeFIDInContainer",
         [&] { return KQGetRelativeFIDInContainer(h, 3, 0x1234, 4, &fid, &index); },
         {"GetRelativeFIDInContainer", {U(h), 3, 0x1234, 4}, {&fid, &index}}, 0x9000, 0x9000},
        {"KQGetFreePriKeyFID", [&] { return KQGetFreePriKeyFID(h, 10, 1, &keyId); },
         {"GetFreePriKeyFID", {U(h), 10, 1}, {&keyId}}, 0x6A82, 0x6A82},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.function);
        g_seen.clear();
        LoggedLines().clear();
        g_answer = row.answer;
        EXPECT_EQ(row.call(), row.result);
        // Compares the whole list, so a second call of the module, or one to another slot besides
        // the right one, fails as well as a wrong argument.
        EXPECT_EQ(g_seen, std::vector<SeenCall>{row.expected});
        const std::vector<std::string> lines = LinesOf(row.function);
        ASSERT_EQ(lines.size(), 2u) << "an entry and an exit line naming the function";
        // The exit line carries the mapped result, not the module's answer: KQOpenContainer
        // answered with 0x6A82 has to log the code KC_RV_SW_6A82. The assertion before it
        // guarantees that lines[1] exists.
        EXPECT_TRUE(EndsWith(lines[1], "dwRet=" + Hex(row.result))) << lines[1];
        // The module is the only one to talk to the (not "V5") key.
        EXPECT_TRUE(TakeSent().empty());
    }
}

TEST_F(ContainerApiTest, MissingRequiredArgumentsAreRefusedBeforeTheModule)
{
    const long h = Open();
    unsigned char data[16] = {};
    unsigned long index = 0;
    // One argument is missing or zero per row, the others are usable, so the refusal can only be
    // due to that one. The last row concerns type 25, a device object, which needs the length
    // pointer although no module is involved.
    const struct {
        const char* what;
        const char* function;
        Call call;
    } rows[] = {
        {"no name", "KQNewContainer", [&] { return KQNewContainer(h, nullptr, 0, &index); }},
        {"no data", "KQWriteFileToContainer",
         [&] { return KQWriteFileToContainer(h, 1, 3, nullptr, 16); }},
        {"length 0", "KQWriteFileToContainer", [&] { return KQWriteFileToContainer(h, 1, 3, data, 0); }},
        {"no name buffer", "KQGetContainerName", [&] { return KQGetContainerName(h, 1, nullptr); }},
        {"no record", "KQGetContainerInfo", [&] { return KQGetContainerInfo(h, 1, nullptr); }},
        {"no count", "KQGetContainersCount", [&] { return KQGetContainersCount(h, nullptr); }},
        {"no key id", "KQGetFreePriKeyFID", [&] { return KQGetFreePriKeyFID(h, 10, 1, nullptr); }},
        {"device object without length", "KQReadFileFromContainer",
         [&] { return KQReadFileFromContainer(h, 0, 25, data, nullptr); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.function) + ": " + row.what);
        g_seen.clear();
        LoggedLines().clear();
        EXPECT_EQ(row.call(), KC_RV_ARGUMENTS_BAD);
        EXPECT_TRUE(g_seen.empty());
        // The single line is the entry line. A refused argument thus differs in the log from a
        // failed call, which has both lines.
        EXPECT_EQ(LinesOf(row.function).size(), 1u) << "no exit line";
        EXPECT_TRUE(TakeSent().empty());
    }
}

// A slot the module lacks answers 0x54 before anything reaches the key, the
// change marker included.
TEST_F(ContainerApiTest, MissingSlotAnswersNotSupportedWithoutMarking)
{
    // Two forms of an absent slot are tried, a null pointer here and an all-ones pointer for
    // WriteFileToContainer below. A check for null alone would jump to the all-ones address.
    g_ExternContainerFunction[0].DelContainer = nullptr;
    g_ExternContainerFunction[0].WriteFileToContainer =
        reinterpret_cast<PFN_CON_WriteFileToContainer>(~uintptr_t{0});
    g_ExternContainerFunction[0].GetContainersCount = nullptr;
    g_ExternContainerFunction[0].GetRelativeFIDInContainer = nullptr;
    // A "V5" key with a file 3 that could take the marker. Deleting a container or writing object
    // 4 would normally write it, so an empty command list proves that the slot is checked before
    // the marker.
    const long h = Open("ef = 3F00/0003 size=4\n", true);
    unsigned char data[4] = {};
    unsigned long count = 0, fid = 0, index = 0;
    const struct {
        const char* function;
        Call call;
    } rows[] = {
        {"KQDelContainer", [&] { return KQDelContainer(h, 1); }},
        {"KQWriteFileToContainer", [&] { return KQWriteFileToContainer(h, 1, 4, data, 4); }},
        {"KQGetContainersCount", [&] { return KQGetContainersCount(h, &count); }},
        {"KQGetRelativeFIDInContainer",
         [&] { return KQGetRelativeFIDInContainer(h, 3, 0x1234, 4, &fid, &index); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.function);
        EXPECT_EQ(row.call(), KC_RV_NOT_SUPPORTED);
        EXPECT_TRUE(TakeSent().empty());
    }
    EXPECT_TRUE(g_seen.empty());
}

// On a "V5" key a certificate written or deleted, and a container deleted,
// first get the change marker: 4 random bytes in file 3.
TEST_F(ContainerApiTest, ChangeMarkerPrecedesCertificatesAndContainerDeletion)
{
    const long h = Open("ef = 3F00/0003 size=4\n", true);
    unsigned char data[8] = {};
    // Two commands: the selection of file 3, then an UPDATE BINARY at offset 0 with length 04 and
    // the four bytes of FixedRandom.
    const std::vector<std::string> kMarker = {"00A40000020003", "00D60000045A5A5A5A"};
    // The types marked are 3, 4, 10 and 11, on writing or deleting; the key-pair object 5 and key
    // 21 are not. The unmarked rows matter as much as the marked ones, since a marker on every
    // write would pass without them.
    const struct {
        const char* what;
        Call call;
        bool marks;
    } rows[] = {
        {"write certificate object 4", [&] { return KQWriteFileToContainer(h, 1, 4, data, 8); }, true},
        {"write key-pair object 5", [&] { return KQWriteFileToContainer(h, 1, 5, data, 8); }, false},
        {"write certificate 10", [&] { return KQWriteFileToContainer(h, 1, 10, data, 8); }, true},
        {"delete certificate 3", [&] { return KQDeleteFileInContainer(h, 1, 3); }, true},
        {"delete certificate object 11", [&] { return KQDeleteFileInContainer(h, 1, 11); }, true},
        {"delete key 21", [&] { return KQDeleteFileInContainer(h, 1, 21); }, false},
        {"delete container", [&] { return KQDelContainer(h, 1); }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        g_seen.clear();
        EXPECT_EQ(row.call(), KC_RV_OK);
        ASSERT_EQ(g_seen.size(), 1u);
        const std::vector<std::string> sent = TakeSent();
        if (row.marks) {
            EXPECT_EQ(sent, kMarker);
            // Both marker commands had been sent when the module was called, so sentBefore is 2.
            // Checking the sent list alone would not tell a marker written afterwards from one
            // written first.
            EXPECT_EQ(g_seen[0].sentBefore, kMarker.size()) << "marked before the module ran";
        } else {
            EXPECT_TRUE(sent.empty());
        }
    }
}

// A marker that cannot be written is the result, mapped; nothing is deleted
// or written.
TEST_F(ContainerApiTest, ChangeMarkerFailureStopsTheCall)
{
    const long h = Open("", true); // no file 3: its selection answers 6A82
    unsigned char data[8] = {};
    const struct {
        const char* function;
        Call call;
    } rows[] = {
        {"KQDelContainer", [&] { return KQDelContainer(h, 1); }},
        {"KQWriteFileToContainer", [&] { return KQWriteFileToContainer(h, 1, 3, data, 8); }},
        {"KQDeleteFileInContainer", [&] { return KQDeleteFileInContainer(h, 1, 11); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.function);
        LoggedLines().clear();
        // The selection's 6A82 comes back as the mapped code 0x90006a82, the value the exit line
        // below shows. The list of module calls is not cleared between rows, because it has to
        // stay empty throughout.
        EXPECT_EQ(row.call(), KC_RV_SW_6A82);
        EXPECT_TRUE(g_seen.empty());
        const std::vector<std::string> lines = LinesOf(row.function);
        ASSERT_EQ(lines.size(), 2u);
        // The early exit has a tag of its own in the line, the failed condition in brackets, where
        // a normal exit has just a second space. Both the tag and the mapped result are part of
        // the expected text.
        EXPECT_EQ(lines[1], std::string("Exit  ") + row.function +
                                " (dwRet != SW_SUCCESS) hDev=" + Hex(U(h)) + ",dwRet=0x90006a82");
    }
    // Without a random source the marker cannot be drawn either.
    KQA_Random = nullptr;
    // File 3 is still missing, yet the result is KC_RV_FUNCTION_FAILED and not the selection's
    // code. The random word is therefore drawn before the file is selected.
    EXPECT_EQ(KQDelContainer(h, 1), KC_RV_FUNCTION_FAILED);
    EXPECT_TRUE(g_seen.empty());
}

// Device objects: read from the key itself with 80 9D P1 P2 00, whatever
// the container index; no module call and no exit line.
TEST_F(ContainerApiTest, DeviceObjectsAreReadWithTheirOwnCommand)
{
    const long h = Open();
    const Bytes object68(68, 0x04);
    // The type picks P1 and P2: 25 gives 0A 01, 26 gives 06 00, 27 gives 09 01 and 28 gives 02 00.
    // The first row passes index 7 and still expects the plain command. Room 68 is an exact fit
    // and 67 one byte short, which yields 0x150 with the needed 68 in the length; a refusal by the
    // key leaves the length at the caller's value.
    const struct {
        const char* what;
        unsigned long type, index;
        Bytes answer;       ///< the key's answer data (empty: it answers 6A82)
        long room;          ///< -1: no buffer, the length only
        unsigned long result, len;
        bool copied;
        std::string sent;
    } rows[] = {
        {"25: SM2 public key", 25, 7, object68, 100, 0, 68, true, "809D0A0100"},
        {"26", 26, 0, object68, 68, 0, 68, true, "809D060000"},
        {"27", 27, 0, object68, 100, 0, 68, true, "809D090100"},
        {"28", 28, 0, object68, 100, 0, 68, true, "809D020000"},
        {"length only", 25, 0, object68, -1, 0, 68, false, "809D0A0100"},
        {"room too small", 25, 0, object68, 67, 0x150, 68, false, "809D0A0100"},
        {"an object the key refuses", 27, 0, {}, 100, KC_RV_SW_6A82, 100, false, "809D090100"},
        {"a 2056-byte answer", 26, 0, Bytes(2056, 1), 4096, KC_RV_SW_6A82, 4096, false,
         "809D060000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        LoggedLines().clear();
        // Returning false leaves a command to the simulated key, returning true makes the answer
        // final. The size is tested before the first two bytes are looked at. The row is captured
        // by reference, so the lambda must not run after the loop.
        service.intercept = [&row](const Bytes& cmd, Bytes& answer) {
            if (cmd.size() < 2 || cmd[0] != 0x80 || cmd[1] != 0x9D)
                return false;
            // The answer is the data followed by the status word 90 00. An empty row stands for a
            // refusal and is replaced by 6A 82 alone.
            answer = row.answer;
            if (row.answer.empty())
                answer = {0x6A, 0x82};
            else
                answer.insert(answer.end(), {0x90, 0x00});
            return true;
        };
        // 0xEE occurs in none of the answers, which consist of 04 or 01 bytes, so a first byte
        // still at 0xEE means the buffer was not written from its start.
        Bytes buffer(4096, 0xEE);
        unsigned long len = row.room < 0 ? 0 : static_cast<unsigned long>(row.room);
        EXPECT_EQ(KQReadFileFromContainer(h, row.index, row.type,
                                          row.room < 0 ? nullptr : buffer.data(), &len),
                  row.result);
        EXPECT_EQ(len, row.len);
        if (row.copied)
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 68), object68);
        else
            EXPECT_EQ(buffer[0], 0xEE) << "nothing copied";
        // Even a call that wants just the length sends the full command once, because the length
        // is known from the answer.
        EXPECT_EQ(TakeSent(), std::vector<std::string>{row.sent});
        EXPECT_TRUE(g_seen.empty());
        EXPECT_EQ(LinesOf("KQReadFileFromContainer").size(), 1u) << "no exit line";
    }
}

} // namespace
} // namespace kctest
