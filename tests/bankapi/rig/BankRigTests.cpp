// The staged bank interface library on the real stack: it loads the staged
// token manager and its neighbours, which reach simulated v3.4 keys on this
// program's rig through the token service (started on demand) and pcscd.
// The token manager's UI server is a double in the program's own network
// namespace, so that what the dialogs are told can be seen.
//
// Each case runs in a child process (banktest::inChild) and starts with
// nothing loaded: the RTLD_GLOBAL cases depend on what is loaded first, and
// the library's process-wide state (language, last status, context) never
// carries from one case into the next. The rig, the UI double and the keys'
// logs stay with the parent, which looks at them after the child.
#include "keycore/keycore.h"
#include "tests/bankapi/BankLibrary.h"
#include "tests/clientlibs/UiServerDouble.h"
#include "tests/rig/support/RigEnvironment.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonEnvironment.h"
#include "tests/support/StagedTree.h"
#include "tests/support/TextFile.h"

#include <dlfcn.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using banktest::BankLibrary;
using kqtest::ReadText;
using namespace std::chrono_literals;

const std::string kDaemon = kqtest::StagedTree::pcscDir() + "KQTokenServer_kmpv";
const std::string kTokenManager = kqtest::StagedTree::libDir() + "libkeycore.so";
/// The UI client names its server after the first entry of the tools
/// directory that holds "KQUIServer": in the staged tree, the real server.
const char kUiServerName[] = "KQUIServer_kmpv";

/// 63 characters, the most the token manager reads: a serial buffer of the
/// library shorter than 64 bytes would be overrun.
constexpr char kLongSerialText[] =
    "BANKRIG-LONG-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJKL";
static_assert(sizeof kLongSerialText == 64, "63 characters and the NUL");
const std::string kLongSerial = kLongSerialText;
const std::string kFirmwareSerial = "BANKRIG-FW-SM2-RSA";
const std::string kRsaOnlySerial = "BANKRIG-FW-RSA";
const std::string kAbsentSerial = "BANKRIG-NOT-PLUGGED";

/// Key 1 does not know the firmware command (6D00); key 2 reports SM2 and
/// RSA-2048 in the sixth byte of its answer; key 3, plugged only where a
/// case needs it, RSA-2048 alone.
enum Key { kPlainKey = 1, kFirmwareKey = 2, kRsaOnlyKey = 3 };

std::string KeySettings(const std::string& serial, const std::string& firmwareData = "")
{
    std::string settings = ReadText(BANKRIG_KEY_SETTINGS) + "serial = " + serial + "\n";
    if (!firmwareData.empty())
        settings += "firmware_data = " + firmwareData + "\n";
    return settings;
}

/// The token service's and the UI server's abstract socket names are this
/// program's alone. Registered first: the sockets made later are made in it.
class PrivateNetwork : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (::unshare(CLONE_NEWNET) != 0)
            std::fprintf(stderr, "note: no private network namespace, sharing the host's\n");
    }
};

auto* const privateNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);
auto* const rigEnvironment = ::testing::AddGlobalTestEnvironment(new kqtest::RigEnvironment({
    {kPlainKey, "", KeySettings(kLongSerial)},
    {kFirmwareKey, "", KeySettings(kFirmwareSerial, "01 02 03 04 00 06 00 00")},
}));
// Every token service started here is stopped when the program ends.
auto* const daemonEnvironment =
    ::testing::AddGlobalTestEnvironment(new kqtest::DaemonEnvironment(kDaemon));

// --- The installation as the staged tree has it ----------------------------------------

/// What CheckDriverIntegrity type 1 reports missing in the staged tree, in
/// the check's order.
std::vector<std::string> MissingFromStagedTree()
{
    const std::string root = BANKRIG_INSTALL_ROOT;
    return {
        // The reader-driver bundle is not shipped: the rig's driver is a
        // test tool, and an installation uses the machine's own.
        root + "/files/pcsc/drivers/ifd-vmk.bundle/Contents/Info.plist",
        root + "/files/pcsc/drivers/ifd-vmk.bundle/Contents/Linux/libvmk.so",
        // The key management tool's start script, resource file and
        // program come with the tool, which this tree does not build yet.
        root + "/files/tools/tool.sh",
        root + "/files/tools/bank.rcc",
        root + "/files/tools/KQUSBKeytool_kmpv",
    };
}

// --- Helpers ------------------------------------------------------------------------------

std::vector<std::string> Split(const std::string& text, char separator = '|')
{
    std::vector<std::string> items;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, separator);)
        items.push_back(item);
    return items;
}

std::string Join(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : "|") + item;
    return text;
}

/// What a text getter of the output-buffer rule answered: asked for the
/// size first, then given exactly that room.
struct TextAnswer {
    int rc = 0;
    int size = 0; ///< the needed size the size query gave
    std::string text;
};

template <typename Getter>
TextAnswer GetText(Getter get)
{
    TextAnswer answer;
    answer.rc = get(nullptr, &answer.size);
    if (answer.rc != 0 || answer.size <= 0)
        return answer;
    std::vector<char> buffer(static_cast<size_t>(answer.size), '\x5A');
    int len = answer.size;
    answer.rc = get(buffer.data(), &len);
    if (answer.rc == 0) {
        answer.text.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
        EXPECT_EQ(len, answer.size) << "the size of the text differs from the size query's";
    }
    return answer;
}

/// A writable copy of a serial number, as the exports take them.
std::vector<char> Arg(const std::string& text)
{
    return std::vector<char>(text.c_str(), text.c_str() + text.size() + 1);
}

/**
 * @brief The staged bank library, loaded for the rest of the child.
 *
 * Never unloaded: the child ends with _exit, and unloading the bank
 * library alone would leave its bound token manager behind anyway.
 */
const BankLibrary& LoadBank(int flags = RTLD_NOW | RTLD_LOCAL)
{
    return *new BankLibrary(banktest::stagedLibrary(), flags);
}

/// The staged token manager, bound by name as callers do.
struct TokenManager {
    decltype(&::NDEstablishContext) NDEstablishContext = nullptr;
    decltype(&::NDGetSlotList) NDGetSlotList = nullptr;
    decltype(&::NDOpen) NDOpen = nullptr;
    decltype(&::NDClose) NDClose = nullptr;
    decltype(&::KQReadSN) KQReadSN = nullptr;
    void* handle = nullptr;
    unsigned long context = 0;

    /// dlopen with @p flags (RTLD_NOLOAD: the copy already loaded).
    explicit TokenManager(int flags)
    {
        handle = dlopen(kTokenManager.c_str(), flags);
        if (handle == nullptr)
            return;
        const auto resolve = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
        };
        resolve(NDEstablishContext, "NDEstablishContext");
        resolve(NDGetSlotList, "NDGetSlotList");
        resolve(NDOpen, "NDOpen");
        resolve(NDClose, "NDClose");
        resolve(KQReadSN, "KQReadSN");
    }

    bool bound() const
    {
        return NDEstablishContext && NDGetSlotList && NDOpen && NDClose && KQReadSN;
    }

    /**
     * @brief The serial numbers of the keys present, in slot order, once
     *        @p count keys are listed (a key plugged in a moment ago may
     *        take a little while); empty when that does not happen.
     */
    std::vector<std::string> serials(size_t count)
    {
        if (context == 0 && NDEstablishContext(&context) != 0)
            return {};
        unsigned long ids[32] = {};
        unsigned long listed = 0;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (NDGetSlotList(context, 32, ids, &listed) == 0 && listed != count &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        if (listed != count)
            return {};
        std::vector<std::string> out;
        for (unsigned long i = 0; i < listed; ++i) {
            long hDev = 0;
            if (NDOpen(context, ids[i], &hDev) != 0)
                return {};
            char sn[64] = {};
            const unsigned long rv = KQReadSN(hDev, sn);
            NDClose(hDev);
            if (rv != 0)
                return {};
            out.emplace_back(sn);
        }
        return out;
    }
};

std::vector<std::string> Sorted(std::vector<std::string> items)
{
    std::sort(items.begin(), items.end());
    return items;
}

/// The language commands (80 2A 9E EE) key @p key's log holds.
size_t LanguageCommands(Key key)
{
    const std::string log = ReadText(kqtest::RigEnvironment::rig().keyFile(key, "log"));
    size_t n = 0;
    for (size_t at = log.find("apdu 802A9EEE"); at != std::string::npos;
         at = log.find("apdu 802A9EEE", at + 1))
        ++n;
    return n;
}

/// The names the library's token-manager binder takes.
const char* const kBinderNames[] = {
#define KQ_KEYCORE_NAME(name) #name,
#include "common/keycorefun.def"
#undef KQ_KEYCORE_NAME
};

// --- The fixture ----------------------------------------------------------------------------

/// The UI server double for the program; what each case made it show.
class BankRig : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_user = new kqtest::PinDialogUser;
        s_ui = new kqtest::UiServerDouble(kUiServerName, *s_user);
    }
    static void TearDownTestSuite()
    {
        delete s_ui;
        s_ui = nullptr;
        delete s_user;
        s_user = nullptr;
    }

    void SetUp() override
    {
        // Without the double the UI client would start the real server.
        ASSERT_TRUE(s_ui->listening());
        m_shownFrom = s_user->shown().size();
        m_violationsFrom = s_user->violations().size();
    }

    void TearDown() override
    {
        const std::vector<std::string> violations = s_user->violations();
        EXPECT_EQ(std::vector<std::string>(violations.begin() + static_cast<long>(m_violationsFrom),
                                           violations.end()),
                  std::vector<std::string>{})
            << "the UI double refused requests in their state";
    }

    static kqtest::Rig& rig() { return kqtest::RigEnvironment::rig(); }

    /// The dialogs' requests since the case began, "language N" and the like.
    std::vector<std::string> shownSince(const std::string& prefix) const
    {
        const std::vector<std::string> shown = s_user->shown();
        std::vector<std::string> out;
        for (size_t i = m_shownFrom; i < shown.size(); ++i)
            if (shown[i].rfind(prefix, 0) == 0)
                out.push_back(shown[i]);
        return out;
    }

    static kqtest::PinDialogUser* s_user;
    static kqtest::UiServerDouble* s_ui;
    size_t m_shownFrom = 0;
    size_t m_violationsFrom = 0;
};

kqtest::PinDialogUser* BankRig::s_user = nullptr;
kqtest::UiServerDouble* BankRig::s_ui = nullptr;

// --- Keys -------------------------------------------------------------------------------------

TEST_F(BankRig, GetPrintNumberJoinsTheSerialsOfBothKeysInSlotOrder)
{
    banktest::inChild([] {
        const BankLibrary& bank = LoadBank();
        ASSERT_TRUE(bank.loaded());
        ASSERT_EQ(bank.Initialize()(), 0);
        // The token manager the library loaded is the staged one.
        TokenManager keycore(RTLD_NOW | RTLD_NOLOAD);
        ASSERT_TRUE(keycore.bound()) << kTokenManager << " is not the library's token manager";
        const std::vector<std::string> serials = keycore.serials(2);
        ASSERT_EQ(Sorted(serials), Sorted({kLongSerial, kFirmwareSerial}));

        const TextAnswer answer = GetText(bank.GetPrintNumber());
        EXPECT_EQ(answer.rc, 0);
        EXPECT_EQ(answer.text, Join(serials));
        EXPECT_EQ(bank.lastError(), 0);
    });
}

TEST_F(BankRig, GetFirewareDataNamesTheAlgorithmsTheKeyReports)
{
    ASSERT_TRUE(
        rig().setKeySettings(kRsaOnlyKey, KeySettings(kRsaOnlySerial, "01 02 03 04 00 02 00 00")));
    ASSERT_TRUE(rig().plug(kRsaOnlyKey));
    banktest::inChild([] {
        const BankLibrary& bank = LoadBank();
        ASSERT_EQ(bank.Initialize()(), 0);
        TokenManager keycore(RTLD_NOW | RTLD_NOLOAD);
        ASSERT_EQ(keycore.serials(3).size(), 3U) << "the third key is not listed";

        const struct {
            std::string serial;
            int rc;
            const char* text;
        } rows[] = {
            // 6D00: a key that does not know the command has both.
            {kLongSerial, 0, "RSA2048||SM2"},
            // Bits 04 and 02 of the sixth byte, SM2 named first.
            {kFirmwareSerial, 0, "SM2||RSA2048"},
            {kRsaOnlySerial, 0, "RSA2048"},
            {kAbsentSerial, -102, ""},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.serial);
            std::vector<char> serial = Arg(row.serial);
            const TextAnswer answer = GetText([&](char* buffer, int* len) {
                return bank.GetFirewareData()(serial.data(), 0, buffer, len);
            });
            EXPECT_EQ(answer.rc, row.rc);
            EXPECT_EQ(answer.text, row.text);
        }
    });
    EXPECT_TRUE(rig().unplug(kRsaOnlyKey));
}

TEST_F(BankRig, SetLanguageReachesTheKeyAndItsDialogs)
{
    const size_t toldBefore = LanguageCommands(kFirmwareKey);
    const size_t otherBefore = LanguageCommands(kPlainKey);
    banktest::inChild([] {
        const BankLibrary& bank = LoadBank();
        std::vector<char> serial = Arg(kFirmwareSerial);
        std::vector<char> english = Arg("en_US");
        EXPECT_EQ(bank.SetLanguage()(serial.data(), english.data()), 0);
        EXPECT_EQ(bank.data<unsigned>("g_uLanguage"), 2U);

        // The process-wide language changes before the key is looked for.
        std::vector<char> absent = Arg(kAbsentSerial);
        std::vector<char> taiwan = Arg("zh_TW");
        EXPECT_EQ(bank.SetLanguage()(absent.data(), taiwan.data()), -102);
        EXPECT_EQ(bank.data<unsigned>("g_uLanguage"), 3U);
        EXPECT_EQ(bank.lastError(), -102);
    });
    // The token manager sent the key its language command and told the
    // dialogs; the key that was not named heard nothing.
    EXPECT_EQ(LanguageCommands(kFirmwareKey), toldBefore + 1);
    EXPECT_EQ(LanguageCommands(kPlainKey), otherBefore);
    EXPECT_EQ(shownSince("language "), std::vector<std::string>{"language 2"});
}

// --- Texts and the installation ------------------------------------------------------------

TEST_F(BankRig, GetErrorMsgGivesTheTextsOfTheLanguageSet)
{
    banktest::inChild([] {
        const BankLibrary& bank = LoadBank();
        const auto message = [&](int code) {
            return GetText([&](char* buffer, int* len) {
                return bank.GetErrorMsg()(code, buffer, len);
            });
        };
        const auto setLanguage = [&](const char* language) {
            // No key has this serial: the language is set all the same.
            std::vector<char> absent = Arg(kAbsentSerial);
            std::vector<char> text = Arg(language);
            EXPECT_EQ(bank.SetLanguage()(absent.data(), text.data()), -102) << language;
        };
        const struct {
            const char* language; ///< nullptr: the library's default
            int code;
            const char* text;
        } rows[] = {
            {nullptr, 0, "成功"},
            {nullptr, -102, "没有插入UKey，请插入UKey。"},
            {nullptr, -404, "存储空间不足"},
            {"en_US", 0, "Success"},
            {"en_US", -102, "No Device"},
            // The first of the -404 rows gives the message.
            {"en_US", -404, "Malloc Error"},
            {"en_US", -109, "Lib hasn't initialized, please call Initialize"},
            // zh_TW has no texts of its own.
            {"zh_TW", -102, "No Device"},
            {"zh_CN", -210, "密码认证失败。"},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(std::to_string(row.code) + " " +
                         (row.language ? row.language : "default"));
            if (row.language != nullptr)
                setLanguage(row.language);
            const TextAnswer answer = message(row.code);
            EXPECT_EQ(answer.rc, 0);
            EXPECT_EQ(answer.text, row.text);
            EXPECT_EQ(answer.size, static_cast<int>(std::strlen(row.text)) + 1);
        }

        // A code in no row: -300, and neither the length nor the last status moves.
        int len = 77;
        EXPECT_EQ(bank.GetErrorMsg()(-12345, nullptr, &len), -300);
        EXPECT_EQ(len, 77);
        EXPECT_EQ(bank.lastError(), -102) << "the last SetLanguage's";
    });
}

TEST_F(BankRig, CheckDriverIntegrityListsWhatTheStagedTreeLacks)
{
    banktest::inChild([] {
        const BankLibrary& bank = LoadBank();
        std::vector<char> buffer(10241, '\0');
        int len = static_cast<int>(buffer.size());
        EXPECT_EQ(bank.CheckDriverIntegrity()(1, buffer.data(), &len), -101);
        EXPECT_EQ(len, 10241);
        EXPECT_EQ(Split(buffer.data()), MissingFromStagedTree());
    });
}

// --- Beside the token manager ------------------------------------------------------------

/// Which library a case loads first, both with RTLD_GLOBAL.
enum class LoadOrder { BankFirst, TokenManagerFirst };

/**
 * The library loaded RTLD_GLOBAL in a process that has the staged token
 * manager loaded RTLD_GLOBAL too, in either order. The binder's pointers
 * carry the token manager's names: were they visible, the one loaded first
 * would take over the other's references (the token manager calling into a
 * pointer variable, the binder writing into the token manager's code).
 */
void CallsThroughBoth(LoadOrder order)
{
    const BankLibrary* bank = nullptr;
    TokenManager* keycore = nullptr;
    std::vector<std::string> serials;
    if (order == LoadOrder::BankFirst) {
        bank = &LoadBank(RTLD_NOW | RTLD_GLOBAL);
        ASSERT_TRUE(bank->loaded());
        ASSERT_EQ(bank->Initialize()(), 0);
        keycore = new TokenManager(RTLD_NOW | RTLD_GLOBAL);
        ASSERT_TRUE(keycore->bound());
        serials = keycore->serials(2);
    } else {
        keycore = new TokenManager(RTLD_NOW | RTLD_GLOBAL);
        ASSERT_TRUE(keycore->bound());
        serials = keycore->serials(2);
        bank = &LoadBank(RTLD_NOW | RTLD_GLOBAL);
        ASSERT_TRUE(bank->loaded());
        ASSERT_EQ(bank->Initialize()(), 0);
    }
    ASSERT_EQ(Sorted(serials), Sorted({kLongSerial, kFirmwareSerial}));

    // From anywhere in the process, each name is the token manager's own
    // function, and the bank library offers none of them.
    for (const char* name : kBinderNames) {
        SCOPED_TRACE(name);
        Dl_info info{};
        void* global = dlsym(RTLD_DEFAULT, name);
        ASSERT_NE(global, nullptr);
        ASSERT_NE(dladdr(global, &info), 0);
        EXPECT_EQ(std::filesystem::path(info.dli_fname).filename().string(), "libkeycore.so");
        EXPECT_EQ(bank->symbol(name), nullptr);
    }

    // Calls through the library: the binder's pointers reach the token
    // manager (a list, a search with authentication, a raw command, the
    // language), and the token manager's own calls still work.
    EXPECT_EQ(GetText(bank->GetPrintNumber()).text, Join(serials));
    std::vector<char> serial = Arg(kFirmwareSerial);
    const TextAnswer firmware = GetText([&](char* buffer, int* len) {
        return bank->GetFirewareData()(serial.data(), 0, buffer, len);
    });
    EXPECT_EQ(firmware.rc, 0);
    EXPECT_EQ(firmware.text, "SM2||RSA2048");
    std::vector<char> english = Arg("en_US");
    EXPECT_EQ(bank->SetLanguage()(serial.data(), english.data()), 0);
    EXPECT_EQ(keycore->serials(2), serials);
}

TEST_F(BankRig, LoadedGloballyBesideTheTokenManagerCallsThroughBothWork)
{
    for (const LoadOrder order : {LoadOrder::BankFirst, LoadOrder::TokenManagerFirst}) {
        SCOPED_TRACE(order == LoadOrder::BankFirst ? "bank library first" : "token manager first");
        banktest::inChild([order] { CallsThroughBoth(order); });
    }
    EXPECT_EQ(shownSince("language "), (std::vector<std::string>{"language 2", "language 2"}));
}

// --- The demo's probe ----------------------------------------------------------------------

TEST_F(BankRig, ProbeShowsVersionTextsInstallationAndKeys)
{
    const kqtest::ProgramRun run =
        kqtest::runProgram({BANKRIG_PROBE, kqtest::StagedTree::libDir()});
    ASSERT_EQ(run.exitCode(), 0) << run.output;
    const std::vector<std::string> lines = Split(run.output, '\n');
    const auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("GetDllVersion: 0 1.2026.0325.1")) << run.output;
    EXPECT_TRUE(has("GetErrorMsg(-102): 0 没有插入UKey，请插入UKey。")) << run.output;
    EXPECT_TRUE(has("GetErrorMsg(-12345): -300 ")) << run.output;
    const std::vector<std::string> missing = MissingFromStagedTree();
    EXPECT_TRUE(has("CheckDriverIntegrity(1): -101, " + std::to_string(missing.size()) +
                    " missing"))
        << run.output;
    for (const std::string& path : missing)
        EXPECT_TRUE(has("  missing " + path)) << path;
    EXPECT_TRUE(has("GetPrintNumber: 0, 2 keys")) << run.output;
    EXPECT_TRUE(has("  key " + kLongSerial)) << run.output;
    EXPECT_TRUE(has("  key " + kFirmwareSerial)) << run.output;
}

} // namespace
