// Versions, vendor and device information, charset and language, through the
// exports of the library build whose directories the test fills: the
// token-manager double as the keys, the captured log, the variant's install
// root dirs/root/ for the info file, and a fake lsusb first on PATH. Each case
// runs in a child process, so every one starts from a library never loaded.
#include "tests/bankapi/BankLibrary.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace banktest;
using Journal = std::vector<std::string>;

namespace {

// Results the exports hand to their caller. The status behind a result is kept apart in g_nRet:
// 3001 (0xbb9) there, for example, is reported as -102.
constexpr int kLoadLibError = -101;
constexpr int kNoDevice = -102;
constexpr int kOperationKeyError = -103;
constexpr int kParamError = -401;
constexpr int kBufferTooSmall = -404;

/// The variant's install root (its second directory is root/files/lib/).
std::string installRoot()
{
    return std::string(BANKAPI_DIRS) + "root/";
}

/// A library freshly loaded in a child process, the double loaded before it
/// so that keys can be scripted first; initialised unless @p initialize is
/// false.
void withBank(const std::function<void(BankLibrary&, KeyCoreDouble&)>& body, bool initialize = true)
{
    // The links are laid before the fork, so the child finds them in place. The second directory
    // is left empty, so the libraries can come only from product/; creating it also creates root/,
    // where the info file is written.
    prepareDirs(KeyCore | OtherLibs | CaptureLog, 0);
    inChild([&] {
        KeyCoreDouble keys(productDir(), true);
        ASSERT_TRUE(keys.present());
        keys.reset();
        // Declared after keys and therefore closed before it, so the double stays mapped while the
        // library under test is unloaded.
        BankLibrary bank(variantLibrary());
        ASSERT_TRUE(bank.loaded());
        if (initialize) {
            ASSERT_EQ(bank.Initialize()(), 0);
            // Drops what Initialize itself called, so a test's journal holds only the calls of the
            // export it looks at.
            keys.clearJournal();
        }
        body(bank, keys);
    });
}

/// A control of the double that KeyCoreDouble has no method for.
template <typename Fn>
Fn doubleControl(const char* name)
{
    // RTLD_NOLOAD reaches the copy already running; it never loads a second one, so the double
    // must be loaded before a control is used.
    void* h = dlopen((productDir() + "libkeycore.so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
    Fn f = h ? reinterpret_cast<Fn>(dlsym(h, name)) : nullptr;
    if (h != nullptr)
        dlclose(h); // the library under test keeps it loaded
    if (f == nullptr)
        ADD_FAILURE() << "no control " << name;
    return f;
}

int keyLanguage(unsigned long slot)
{
    auto f = doubleControl<int (*)(unsigned long)>("kcd_language");
    // -1 matches none of the language numbers the tests expect, so a missing control cannot look
    // like a key left unchanged.
    return f ? f(slot) : -1;
}

// Scripts what the key in this slot answers to a transmitted command: the data bytes and, apart
// from them, the status word.
void setTransmitAnswer(unsigned long slot, const std::vector<unsigned char>& data, unsigned long sw)
{
    using Fn = void (*)(unsigned long, const unsigned char*, size_t, unsigned long);
    if (auto f = doubleControl<Fn>("kcd_set_transmit_answer"))
        f(slot, data.data(), data.size(), sw);
}

/// What a text getter answered: its result, the length it wrote and the text.
struct Answer
{
    int rv;
    // Keeps the room that was passed in when the getter does not write it; the tests tell an
    // untouched length by the default 512.
    int length;
    std::string text;
};

/// Calls @p getter with a buffer of @p room bytes (filled with 'x'), or with
/// no buffer for a negative @p room; the length going in is @p room.
Answer callGetter(const std::function<int(char*, int*)>& getter, int room = 512)
{
    // One byte more than the getter is told about, kept for the NUL set below. An untouched buffer
    // of room 13 therefore reads back as 13 times 'x', which shows that a refused call wrote
    // nothing. With no room or a negative one, the text is empty.
    std::vector<char> buffer(room > 0 ? room + 1 : 1, 'x');
    int length = room;
    const int rv = getter(room < 0 ? nullptr : buffer.data(), &length);
    buffer.back() = '\0';
    return {rv, length, buffer.data()};
}

bool logHas(const std::string& part)
{
    // Searches the lines captured so far in this process, so a match may come from an earlier call
    // of the same test.
    const auto lines = capturedLog(productDir());
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

} // namespace

// --- GetDllVersion -----------------------------------------------------------------

TEST(BankDeviceInfo, DllVersionHasAFixedSize)
{
    withBank([](BankLibrary& bank, KeyCoreDouble&) {
        struct Case {
            const char* name;
            int room;
            int rv;
            const char* text;
        };
        // The version has 13 characters, and the reported length counts the NUL as well, which
        // makes 14. With room for 13 the call is refused and the buffer keeps its 'x' bytes: no
        // shortened text is handed out.
        const Case cases[] = {
            {"no buffer: the size", -1, 0, nullptr},
            {"one byte short", 13, kBufferTooSmall, "xxxxxxxxxxxxx"},
            {"exact size", 14, 0, "1.2026.0325.1"},
            {"room to spare", 64, 0, "1.2026.0325.1"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Answer a = callGetter(bank.GetDllVersion(), c.room);
            EXPECT_EQ(a.rv, c.rv);
            // The length is 14 in each case, also when the buffer is too small, so a caller can
            // allocate and try again.
            EXPECT_EQ(a.length, 14);
            if (c.text != nullptr) {
                EXPECT_EQ(a.text, c.text);
            }
            // The success after the refused case must bring the stored code back to 0, so this
            // checks that it is replaced and not just set on failure.
            EXPECT_EQ(bank.lastError(), c.rv);
        }
        char text[16];
        EXPECT_EQ(bank.GetDllVersion()(text, nullptr), kParamError);
    });
}

// --- GetVendorInfo ----------------------------------------------------------------

TEST(BankDeviceInfo, VendorNameByIndex)
{
    withBank([](BankLibrary& bank, KeyCoreDouble&) {
        struct Case {
            int index;
            int rv;
            const char* name;
        };
        // Indexes 0 and 1 give the same name; the values just outside the range, -1 and 3, are
        // refused.
        const Case cases[] = {
            {0, 0, KQ_BANK_MANUFACTURER_ZH},
            {1, 0, KQ_BANK_MANUFACTURER_ZH},
            {2, 0, KQ_BANK_MANUFACTURER_EN},
            {-1, kParamError, ""},
            {3, kParamError, ""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.index);
            const Answer a = callGetter([&](char* b, int* l) { return bank.GetVendorInfo()(c.index, b, l); });
            EXPECT_EQ(a.rv, c.rv);
            if (c.rv == 0) {
                EXPECT_EQ(a.text, c.name);
                // size() counts bytes, not characters, so the length is right for a name with
                // multi-byte characters too. The 1 is for the NUL.
                EXPECT_EQ(a.length, static_cast<int>(std::string(c.name).size()) + 1);
            } else {
                EXPECT_EQ(a.length, 512) << "the length is left alone";
            }
        }
        const Answer sizeOnly =
            callGetter([&](char* b, int* l) { return bank.GetVendorInfo()(2, b, l); }, -1);
        EXPECT_EQ(sizeOnly.rv, 0);
        // sizeof a string literal includes its NUL, so nothing is added here.
        EXPECT_EQ(sizeOnly.length, static_cast<int>(sizeof KQ_BANK_MANUFACTURER_EN));
        EXPECT_EQ(bank.GetVendorInfo()(0, nullptr, nullptr), kParamError);
    });
}

// --- SetCharset -------------------------------------------------------------------

TEST(BankDeviceInfo, CharsetNamesAreCaseSensitive)
{
    withBank([](BankLibrary& bank, KeyCoreDouble& keys) {
        // A reference to the library's own variable, so the checks in the loop see its current
        // value.
        auto& charset = bank.data<int32_t>("g_iCharset");
        EXPECT_EQ(charset, 1);
        struct Case {
            const char* text;
            int rv;
            int charset;
        };
        // The cases build on each other: the last column is the charset left by the calls so far,
        // which a refused name must not change. "charset=GBK;" shows that the name may stand
        // inside a longer text.
        const Case cases[] = {
            {"GBK", 0, 2},
            {"utf-8", kParamError, 2}, // unchanged
            {"UTF-8", 0, 1},
            {"charset=GBK;", 0, 2},
            {"", kParamError, 2},
            {nullptr, kParamError, 2},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text ? c.text : "NULL");
            // The serial number is not looked at, not even for NULL.
            EXPECT_EQ(bank.SetCharset()(nullptr, const_cast<char*>(c.text)), c.rv);
            EXPECT_EQ(charset, c.charset);
            EXPECT_EQ(bank.lastError(), c.rv);
        }
        // Setting the charset must not reach the keys: the token manager is not called once in the
        // whole loop.
        EXPECT_EQ(keys.journal(), Journal{});
    });
}

// --- SetLanguage ------------------------------------------------------------------

TEST(BankDeviceInfo, LanguageReachesTheKeyAndTheProcess)
{
    withBank([](BankLibrary& bank, KeyCoreDouble& keys) {
        keys.addKey(1, "SN-A");
        keys.addKey(2, "SN-B", 0x30); // its authentication would fail: none is made
        auto& language = bank.data<uint32_t>("g_uLanguage");
        struct Case {
            const char* serial;
            const char* text;
            int rv;
            unsigned process;  // g_uLanguage after the call
            int keyA, keyB;    // the keys' languages after the call
        };
        // The order matters, because each row also lists what earlier rows left behind. The first
        // call changes only SN-B, so SN-A still reads 0; after the third, the keys hold 1 and 2.
        // The refused calls that follow must keep these values, and the process value stays 2 from
        // the fourth row on.
        const Case cases[] = {
            {"SN-B", "en_US", 0, 2, 0, 2},
            {"SN-A", "zh_TW", 0, 3, 3, 2},
            {"SN-A", "lang=zh_CN", 0, 1, 1, 2},
            // An absent key: the process-wide language has changed all the same.
            {"SN-C", "en_US", kNoDevice, 2, 1, 2},
            {"SN-A", "fr_FR", kParamError, 2, 1, 2},
            {"SN-A", "EN_US", kParamError, 2, 1, 2},
            {nullptr, "zh_TW", kParamError, 2, 1, 2},
            {"SN-A", nullptr, kParamError, 2, 1, 2},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.serial ? c.serial : "NULL") + " " + (c.text ? c.text : "NULL"));
            // Cleared for each case, so a call found below belongs to this one.
            keys.clearJournal();
            EXPECT_EQ(bank.SetLanguage()(const_cast<char*>(c.serial), const_cast<char*>(c.text)), c.rv);
            EXPECT_EQ(language, c.process);
            EXPECT_EQ(keyLanguage(1), c.keyA);
            EXPECT_EQ(keyLanguage(2), c.keyB);
            EXPECT_EQ(bank.lastError(), c.rv);
            EXPECT_EQ(keys.openHandles(), 0);
            // rfind with position 0 matches only at the start of the entry, so this fails for any
            // authentication call whatever its arguments.
            for (const std::string& call : keys.journal())
                EXPECT_EQ(call.rfind("KQExternAuth", 0), std::string::npos) << call;
        }
        // The key's own answer is the result.
        keys.forceResult("KQSetUIAndDevLanguage", 0x30);
        EXPECT_NE(bank.SetLanguage()(const_cast<char*>("SN-A"), const_cast<char*>("zh_CN")), 0);
        // The export's result is only required to differ from 0; the key's own code is kept
        // unchanged in g_nRet.
        EXPECT_EQ(bank.data<int32_t>("g_nRet"), 0x30);
    });
}

// --- GetPrintNumber ----------------------------------------------------------------

TEST(BankDeviceInfo, PrintNumbersOfAllKeysInSlotOrder)
{
    withBank([](BankLibrary& bank, KeyCoreDouble& keys) {
        // The slots are added out of numeric order on purpose. The expected text follows the order
        // in which the keys were added, 3, 1, 2, so an export that sorted by slot number would
        // fail.
        keys.addKey(3, "K-THREE");
        keys.addKey(1, "K-ONE", 0x30); // no authentication is made
        keys.addKey(2, "K-TWO");
        keys.clearJournal();
        const Answer a = callGetter(bank.GetPrintNumber());
        EXPECT_EQ(a.rv, 0);
        EXPECT_EQ(a.text, "K-THREE|K-ONE|K-TWO");
        // "K-THREE|K-ONE|K-TWO" has 19 characters, so the length is 20 with the NUL, and the call
        // below with room for 19 must be refused.
        EXPECT_EQ(a.length, static_cast<int>(a.text.size()) + 1);
        // Each key is closed after its serial number was read, before the next opens.
        EXPECT_EQ(keys.journal(), (Journal{"NDGetSlotList", "NDOpen 3", "KQReadSN 3", "NDClose 3",
                                           "NDOpen 1", "KQReadSN 1", "NDClose 1", "NDOpen 2",
                                           "KQReadSN 2", "NDClose 2"}));
        EXPECT_EQ(keys.openHandles(), 0);

        const Answer size = callGetter(bank.GetPrintNumber(), -1);
        EXPECT_EQ(size.rv, 0);
        EXPECT_EQ(size.length, a.length);
        const Answer shortBuffer = callGetter(bank.GetPrintNumber(), a.length - 1);
        EXPECT_EQ(shortBuffer.rv, kBufferTooSmall);
        EXPECT_EQ(shortBuffer.length, a.length);
        EXPECT_EQ(bank.GetPrintNumber()(nullptr, nullptr), kParamError);
    });
}

TEST(BankDeviceInfo, PrintNumbersFailures)
{
    withBank([](BankLibrary& bank, KeyCoreDouble& keys) {
        // No key has been added yet, and that is an error of its own, not an empty list.
        EXPECT_EQ(callGetter(bank.GetPrintNumber()).rv, kNoDevice);
        EXPECT_EQ(bank.lastError(), kNoDevice);

        // Serial numbers of the token manager's largest size, 32 keys of them.
        std::string expected;
        for (unsigned long slot = 1; slot <= 32; ++slot) {
            // 61 + 1 + 1 = 63 characters. With 32 keys and 31 separators the list is 32 * 63 + 31
            // = 2047 characters long, far above the helper's default room of 512, hence the 4096
            // below.
            const std::string serial = std::string(61, 'S') + std::to_string(slot % 10) + "Z";
            keys.addKey(slot, serial.c_str());
            expected += (slot == 1 ? "" : "|") + serial;
        }
        EXPECT_EQ(callGetter(bank.GetPrintNumber(), 4096).text, expected);

        // A failing read ends the export with its code; the key is closed.
        keys.forceResult("KQReadSN", 0x30);
        EXPECT_NE(callGetter(bank.GetPrintNumber()).rv, 0);
        EXPECT_EQ(bank.data<int32_t>("g_nRet"), 0x30);
        EXPECT_EQ(keys.openHandles(), 0);
        EXPECT_TRUE(logHas("NPAPI|KQReadSN return 0x30"));
        // Takes back the forced read error, so the next failure can come only from NDOpen.
        keys.forceResult("KQReadSN", 0);
        keys.forceResult("NDOpen", 0x30);
        keys.clearJournal();
        EXPECT_NE(callGetter(bank.GetPrintNumber()).rv, 0);
        // The first slot that does not open ends the search: slot 2 is not tried, and there is no
        // NDClose because no handle was obtained.
        EXPECT_EQ(keys.journal(), (Journal{"NDGetSlotList", "NDOpen 1"}));
        EXPECT_TRUE(logHas("NPAPI|NDOpen return 0x30"));
    });
}

// --- GetFirewareData ----------------------------------------------------------------

/// An answer of @p size bytes whose sixth byte is @p algorithms.
std::vector<unsigned char> algorithmAnswer(unsigned char algorithms, size_t size = 6)
{
    std::vector<unsigned char> data(size, 0);
    // An answer too short to have a sixth byte stays all zero, so @p algorithms has no effect on
    // it.
    if (size > 5)
        data[5] = algorithms;
    return data;
}

TEST(BankDeviceInfo, FirmwareAlgorithmsFromTheCardsAnswer)
{
    struct Case {
        const char* name;
        std::vector<unsigned char> data;
        unsigned long sw;
        int rv;
        const char* text;
    };
    // Bit 0x04 of the sixth byte stands for SM2 and bit 0x02 for RSA2048. 0xF9 has every bit but
    // these two, and gives an empty text with result 0. The fixed text for status 0x6D00 names the
    // two in the opposite order from the one built from the bits, so they must not be merged. An
    // answer of five bytes has no sixth byte to read and is an error even with 0x9000.
    const Case cases[] = {
        {"instruction not supported", {}, 0x6D00, 0, "RSA2048||SM2"},
        {"both bits", algorithmAnswer(0x06), 0x9000, 0, "SM2||RSA2048"},
        {"SM2 only", algorithmAnswer(0x04), 0x9000, 0, "SM2"},
        {"RSA2048 only", algorithmAnswer(0x02), 0x9000, 0, "RSA2048"},
        {"no bit", algorithmAnswer(0x00), 0x9000, 0, ""},
        {"only other bits", algorithmAnswer(0xF9), 0x9000, 0, ""},
        {"the largest answer", algorithmAnswer(0x06, 8190), 0x9000, 0, "SM2||RSA2048"},
        {"five bytes", algorithmAnswer(0x06, 5), 0x9000, kOperationKeyError, nullptr},
        {"no data", {}, 0x9000, kOperationKeyError, nullptr},
        {"other status word", algorithmAnswer(0x06), 0x6A82, kOperationKeyError, nullptr},
    };
    withBank([&](BankLibrary& bank, KeyCoreDouble& keys) {
        // A key that does not match comes first, so the search has to pass over it before it finds
        // FW-1.
        keys.addKey(4, "OTHER");
        keys.addKey(7, "FW-1");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            setTransmitAnswer(7, c.data, c.sw);
            keys.clearJournal();
            const Answer a = callGetter(
                [&](char* b, int* l) { return bank.GetFirewareData()(const_cast<char*>("FW-1"), 0, b, l); });
            EXPECT_EQ(a.rv, c.rv);
            // A case without a text is a failing one; neither its buffer nor its length is
            // checked.
            if (c.text != nullptr) {
                EXPECT_EQ(a.text, c.text);
                EXPECT_EQ(a.length, static_cast<int>(std::string(c.text).size()) + 1);
            }
            // The journal is the same for each case, failing ones included: the other key is
            // opened, read and closed, while the matching one stays open through authentication
            // and the command. Only the key that matched is authenticated, and it is closed
            // whatever it answered.
            EXPECT_EQ(keys.journal(),
                      (Journal{"NDGetSlotList", "NDOpen 4", "KQReadSN 4", "NDClose 4", "NDOpen 7",
                               "KQReadSN 7", "KQExternAuth 7 0x3F12", "NDTransmit 7 80760000 00",
                               "NDClose 7"}));
            EXPECT_EQ(keys.openHandles(), 0);
            EXPECT_EQ(bank.lastError(), c.rv);
        }
    });
}

TEST(BankDeviceInfo, FirmwareDataArgumentsAndSearch)
{
    withBank([](BankLibrary& bank, KeyCoreDouble& keys) {
        keys.addKey(1, "FW-1");
        keys.addKey(2, "NO-AUTH", 0x30);
        setTransmitAnswer(1, algorithmAnswer(0x04), 0x9000);
        char text[64] = {};
        int length = sizeof text;
        EXPECT_EQ(bank.GetFirewareData()(nullptr, 0, text, &length), kParamError);
        EXPECT_EQ(bank.GetFirewareData()(const_cast<char*>("FW-1"), 0, text, nullptr), kParamError);
        EXPECT_EQ(bank.GetFirewareData()(const_cast<char*>("ABSENT"), 0, text, &length), kNoDevice);
        EXPECT_EQ(bank.GetFirewareData()(const_cast<char*>("NO-AUTH"), 0, text, &length), kNoDevice);
        // The key was found but its authentication failed; the caller gets the same result as for
        // an absent key, and g_nRet holds 3001.
        EXPECT_EQ(bank.data<int32_t>("g_nRet"), 3001);
        EXPECT_EQ(keys.openHandles(), 0);

        // The second argument is 9 here, 5 further down and 0 in the test above; the answer for
        // the same key does not depend on it.
        const Answer size = callGetter(
            [&](char* b, int* l) { return bank.GetFirewareData()(const_cast<char*>("FW-1"), 9, b, l); }, -1);
        EXPECT_EQ(size.rv, 0);
        // "SM2" and its NUL take 4 bytes, so the room of 3 below is one short and the buffer must
        // keep its "xxx".
        EXPECT_EQ(size.length, 4);
        const Answer shortBuffer = callGetter(
            [&](char* b, int* l) { return bank.GetFirewareData()(const_cast<char*>("FW-1"), 9, b, l); }, 3);
        EXPECT_EQ(shortBuffer.rv, kBufferTooSmall);
        EXPECT_EQ(shortBuffer.length, 4);
        EXPECT_EQ(shortBuffer.text, "xxx");

        // The calls above were given this variable, so the full room is set again before the call
        // that has to succeed.
        length = sizeof text;
        ASSERT_EQ(bank.GetFirewareData()(const_cast<char*>("FW-1"), 5, text, &length), 0);
        // The expected parts stop where a pointer value begins, since addresses change from run to
        // run. The lines with NULL and 0xbb9 come from the refused calls at the start of this
        // test; 0xbb9 is 3001.
        EXPECT_TRUE(logHas("Enter GetFirewareData, szPrintNumber=FW-1, nFlag=5, pszData=0x"));
        EXPECT_TRUE(logHas("Enter GetFirewareData, szPrintNumber=NULL, nFlag=0"));
        EXPECT_TRUE(logHas("Exit GetFirewareData, pszData=SM2, *pnDataLen(0x"));
        EXPECT_TRUE(logHas(")=0x4, return Err_KQ2JT(0x0)=0"));
        EXPECT_TRUE(logHas("return Err_KQ2JT(0xbb9)=-102"));
    });
}

// --- GetDriverVersion ------------------------------------------------------------------

TEST(BankDeviceInfo, DriverVersionFromTheInfoFile)
{
    struct Case {
        const char* name;
        std::string info;
        int rv;
        const char* version;
    };
    // 1022 characters and their line feed are still skipped correctly. One character more makes
    // the export fail, although a good version line follows.
    const std::string line1022(1022, '#');
    // The version is the text between the first two quotes after the colon, and both must be on
    // the same line. In the third case "7.7 beta" is taken and "d" ignored. The first line that
    // contains the lower-case word decides alone: when it has no quoted text, a later good line
    // does not help.
    const Case cases[] = {
        {"installed file", "{\n    \"version\": \"5.1.3\",\n    \"name\": \"KMPV\"\n}\n", 0, "5.1.3"},
        {"no line feed at the end", "version: \"2.0\"", 0, "2.0"},
        {"text around the quotes", "x version = a:b \"7.7 beta\" c \"d\"\n", 0, "7.7 beta"},
        {"empty version", "version:\"\"\n", 0, ""},
        {"a line of 1022 characters first", line1022 + "\nversion: \"1.1\"\n", 0, "1.1"},
        {"a line of 1023 characters first", line1022 + "#\nversion: \"1.1\"\n", kLoadLibError, nullptr},
        {"a version line of 2000 characters",
         "version: \"" + std::string(1980, '9') + "\"" + std::string(9, ' ') + "\n", kLoadLibError,
         nullptr},
        {"no version line", "{\n    \"name\": \"KMPV\"\n}\n", kLoadLibError, nullptr},
        {"Version in capitals", "\"Version\": \"5.1.3\"\n", kLoadLibError, nullptr},
        {"no colon", "\"version\" \"5.1.3\"\n", kLoadLibError, nullptr},
        {"quotes only before the colon", "\"version\" \"5.1.3\":\n", kLoadLibError, nullptr},
        {"one quote", "\"version\": \"5.1.3\n\"next line\"\n", kLoadLibError, nullptr},
        {"the first version line counts", "version: 5\nversion: \"6\"\n", kLoadLibError, nullptr},
        {"empty file", "", kLoadLibError, nullptr},
    };
    const std::string info = installRoot() + "info";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        withBank([&](BankLibrary& bank, KeyCoreDouble&) {
            // Written after withBank has laid the directories. The temporary stream is closed at
            // the end of this statement, so the whole text is on disk before the export reads it.
            std::ofstream(info, std::ios::binary | std::ios::trunc) << c.info;
            const Answer a = callGetter(bank.GetDriverVersion());
            EXPECT_EQ(a.rv, c.rv);
            if (c.version != nullptr) {
                EXPECT_EQ(a.text, c.version);
                EXPECT_EQ(a.length, static_cast<int>(std::string(c.version).size()) + 1);
            } else {
                // The length still holds the room that was passed in, so a caller must not take it
                // for a text size after a failure.
                EXPECT_EQ(a.length, 512) << "no text is handed out";
            }
            EXPECT_EQ(bank.lastError(), c.rv);
        });
    }
    // The child wrote the file to the shared disk, so it outlives the child and would be found by
    // later tests.
    std::remove(info.c_str());
}

TEST(BankDeviceInfo, DriverVersionBufferRuleAndMissingFile)
{
    const std::string info = installRoot() + "info";
    withBank([&](BankLibrary& bank, KeyCoreDouble&) {
        std::ofstream(info, std::ios::trunc) << "\"version\": \"5.1.3\"\n";
        const Answer size = callGetter(bank.GetDriverVersion(), -1);
        EXPECT_EQ(size.rv, 0);
        // "5.1.3" has 5 characters, 6 with the NUL; room for 5 is therefore refused below.
        EXPECT_EQ(size.length, 6);
        const Answer shortBuffer = callGetter(bank.GetDriverVersion(), 5);
        EXPECT_EQ(shortBuffer.rv, kBufferTooSmall);
        EXPECT_EQ(shortBuffer.length, 6);
        EXPECT_EQ(shortBuffer.text, "xxxxx");
        EXPECT_EQ(bank.GetDriverVersion()(nullptr, nullptr), kParamError);
    });

    // Without the file the export ends before it initialises the library.
    std::remove(info.c_str());
    withBank(
        [](BankLibrary& bank, KeyCoreDouble& keys) {
            const Answer a = callGetter(bank.GetDriverVersion());
            EXPECT_EQ(a.rv, kLoadLibError);
            EXPECT_EQ(a.length, 512);
            // This must be checked before lastError() is called, because that call initialises the
            // library. The empty journal likewise shows that no key was touched on the way to the
            // failure.
            EXPECT_EQ(bank.data<uint8_t>("initialized"), 0);
            EXPECT_EQ(keys.journal(), Journal{});
            EXPECT_EQ(bank.data<int32_t>("g_nRet"), 105);
            // Asking for the status initialises the library, which must not
            // wipe the status it is asked for.
            EXPECT_EQ(bank.lastError(), kLoadLibError);
            EXPECT_EQ(bank.data<uint8_t>("initialized"), 1);
        },
        false);
    // The same missing file with a library that is already initialised: the result and the stored
    // code must not depend on that.
    withBank([](BankLibrary& bank, KeyCoreDouble&) {
        EXPECT_EQ(callGetter(bank.GetDriverVersion()).rv, kLoadLibError);
        EXPECT_EQ(bank.lastError(), kLoadLibError);
    });
}

// --- GetVidAndPid ----------------------------------------------------------------------

/// Runs @p body with the fake lsusb first on PATH, printing @p output.
void withFakeLsusb(const std::string& output,
                   const std::function<void(BankLibrary&, const std::string& args)>& body)
{
    withBank([&](BankLibrary& bank, KeyCoreDouble&) {
        const std::string dir = BANKAPI_DIRS;
        const std::string outputFile = dir + "lsusb-output.txt";
        const std::string argsFile = dir + "lsusb-args.txt";
        std::ofstream(outputFile, std::ios::trunc) << output;
        // The fake's arguments file from an earlier run must go, or a test could read old
        // arguments although lsusb was not started.
        std::remove(argsFile.c_str());
        // The directory goes in front of the existing PATH, so the fake is found before a real
        // lsusb while other programs stay reachable.
        const std::string path = std::string(BANKAPI_FAKE_LSUSB_DIR) + ":" + std::getenv("PATH");
        // This runs in the child, so the changed environment ends with it and does not reach other
        // tests.
        setenv("PATH", path.c_str(), 1);
        setenv("FAKE_LSUSB_OUTPUT", outputFile.c_str(), 1);
        setenv("FAKE_LSUSB_ARGS", argsFile.c_str(), 1);
        // The body gets the path of the arguments file, not its content, because lsusb has not run
        // yet.
        body(bank, argsFile);
    });
}

std::string firstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    // When the file is missing, the line stays empty and the comparison with the expected
    // arguments fails.
    std::getline(in, line);
    return line;
}

TEST(BankDeviceInfo, VidAndPidOfTheConnectedKeys)
{
    const std::string vid = KQ_BANK_USB_VID;
    struct Case {
        const char* name;
        std::string output;
        int rv;
        std::string text;
    };
    // Each item is vendor id, "&" and product id, with "|" between items, and a product seen twice
    // is listed once. In the case with 1234:5678, the second line's product id 1234 already occurs
    // in the list as a vendor id, so 9999&1234 is left out. The same case shows that the ids are
    // taken from the output as printed, not compared again with the vendor asked for.
    const Case cases[] = {
        {"two keys of one product, one of another",
         "Bus 001 Device 002: ID " + vid + ":0001 KQ USB Key\n"
         "Bus 001 Device 005: ID " + vid + ":0001 KQ USB Key\n"
         "Bus 003 Device 004: ID " + vid + ":00a2 KQ USB Key\n",
         0, vid + "&0001|" + vid + "&00a2"},
        {"one key, no line feed at the end", "Bus 002 Device 009: ID " + vid + ":c0de", 0,
         vid + "&c0de"},
        {"lines without ids are skipped",
         "no such line\nBus 001 Device 002: ID 12\nBus 001 Device 003: ID " + vid + ":0003 K\n", 0,
         vid + "&0003"},
        // The product id is looked for anywhere in the list built so far.
        {"product id inside an earlier item",
         "Bus 001 Device 002: ID 1234:5678 K\nBus 001 Device 003: ID 9999:1234 K\n", 0, "1234&5678"},
        {"a line longer than 4095 characters",
         "Bus 001 Device 002: ID " + vid + ":0007 " + std::string(5000, 'k') + "\n", 0, vid + "&0007"},
        {"no key connected", "", kNoDevice, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        withFakeLsusb(c.output, [&](BankLibrary& bank, const std::string& args) {
            const Answer a = callGetter(bank.GetVidAndPid());
            EXPECT_EQ(a.rv, c.rv);
            // With no key connected only the result is checked, not the buffer or the length.
            if (c.rv == 0) {
                EXPECT_EQ(a.text, c.text);
                EXPECT_EQ(a.length, static_cast<int>(c.text.size()) + 1);
            }
            EXPECT_EQ(bank.lastError(), c.rv);
            // With nothing after the colon, lsusb lists each product of that vendor, so the export
            // does not need to know product ids.
            EXPECT_EQ(firstLine(args), "-d " + vid + ":");
        });
    }
}

TEST(BankDeviceInfo, VidAndPidBufferRule)
{
    const std::string vid = KQ_BANK_USB_VID;
    withFakeLsusb("Bus 001 Device 002: ID " + vid + ":0001 K\n",
                  [&](BankLibrary& bank, const std::string& args) {
                      const Answer size = callGetter(bank.GetVidAndPid(), -1);
                      EXPECT_EQ(size.rv, 0);
                      // Four characters of vendor id, "&" and four of product id make 9, and the
                      // NUL makes 10; the buffer of 9 below is one byte short.
                      EXPECT_EQ(size.length, 10);
                      const Answer shortBuffer = callGetter(bank.GetVidAndPid(), 9);
                      EXPECT_EQ(shortBuffer.rv, kBufferTooSmall);
                      EXPECT_EQ(shortBuffer.length, 10);
                      EXPECT_EQ(shortBuffer.text, "xxxxxxxxx");

                      // A NULL length ends the export before lsusb runs.
                      std::remove(args.c_str());
                      char text[16];
                      EXPECT_EQ(bank.GetVidAndPid()(text, nullptr), kParamError);
                      // The earlier calls wrote this file and it was removed just before the last
                      // one, so its absence shows that lsusb was not started.
                      EXPECT_FALSE(std::ifstream(args).good());
                  });
}
