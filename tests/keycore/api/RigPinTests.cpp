// PINs and initialisation of the staged libkeycore.so end to end: simulated
// keys through pcscd, the token service and the v3.4 module, the UI server
// double started on demand through the tree's tools directory and answering
// the dialogs from a script. A fresh key (clear and line-protected) is
// initialised, verified, changed and locked; a key still holding its default
// PIN gets a PIN set in the dialog; the cached PIN is shared by the user's
// processes or kept to each process, as configured. What each key received
// is read from its own log; the libraries' log never holds a PIN.
#include "keycore/KeyCoreTypes.h"
#include "keycore/keycore.h"
#include "tests/rig/support/Rig.h"
#include "tests/rig/support/RigEnvironment.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonEnvironment.h"
#include "tests/support/Hex.h"
#include "tests/support/LoggingTree.h"
#include "tests/support/StagedTree.h"
#include "tests/support/TextFile.h"

#include <dlfcn.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using kqtest::ReadText;

using namespace std::chrono_literals;

const std::string kDaemon = kqtest::StagedTree::pcscDir() + "KQTokenServer_kmpv";

// PINs of these tests. The default user PIN is the module's, which an
// initialised key of the rig still holds.
const char kDefaultPin[] = "123456";
const char kUserPin[] = "135790";
const char kNewPin[] = "246801";
const char kSoPin[] = "97531864";
const char kWrongPin[] = "864209";

constexpr uint64_t kUserPinCountLow = 0x00010000;
constexpr uint64_t kUserPinFinalTry = 0x00020000;
constexpr uint64_t kUserPinLocked = 0x00040000;
constexpr uint64_t kUserPinToBeChanged = 0x00080000;
constexpr unsigned long kRemainUnknown = ~0UL;
constexpr unsigned long kPinIncorrect = 0xA0;
constexpr unsigned long kPinLocked = 0xA4;
constexpr unsigned long kCancel = 1;

/// The initialised key with another model string; @p fresh drops its PINs
/// (a key that answers 6A88 to PIN commands until it is initialised).
std::string KeyOf(const std::string& model, bool fresh)
{
    std::istringstream in(ReadText(KC_V34_KEY_SETTINGS));
    std::string settings;
    for (std::string line; std::getline(in, line);) {
        if (fresh && (line.rfind("user_pin", 0) == 0 || line.rfind("so_pin", 0) == 0))
            continue;
        if (line.rfind("model = ", 0) == 0)
            line = "model = " + model;
        settings += line + "\n";
    }
    return settings;
}

enum Key { kFreshClear = 1, kFreshG72 = 2, kDefaultPinKey = 3, kFreshForDialog = 4, kCacheKey = 5 };
const char kClearModel[] = "KQKMPV3 V3.4 USB Key";
const char kG72Model[] = "KQKMPV3 G72 USB Key";

auto* const rigEnvironment = ::testing::AddGlobalTestEnvironment(new kqtest::RigEnvironment({
    {kFreshClear, "", KeyOf(kClearModel, true)},
    {kFreshG72, "", KeyOf(kG72Model, true)},
    {kDefaultPinKey, "", KeyOf(kClearModel, false)},
    {kFreshForDialog, "", KeyOf(kClearModel, true)},
    {kCacheKey, "", KeyOf(kClearModel, false)},
}));
auto* const daemonEnvironment =
    ::testing::AddGlobalTestEnvironment(new kqtest::DaemonEnvironment(kDaemon));

/// The key's log lines of the commands it received, from line @p from on.
std::vector<std::string> ApduLines(Key key, size_t from = 0)
{
    std::vector<std::string> out;
    std::istringstream log(ReadText(kqtest::RigEnvironment::rig().keyFile(key, "log")));
    size_t n = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find("apdu ") == std::string::npos)
            continue;
        if (n++ >= from)
            out.push_back(line);
    }
    return out;
}

size_t CountOf(const std::vector<std::string>& lines, const std::string& header)
{
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find("apdu " + header) != std::string::npos;
    });
}

std::string ReaderOf(Key key)
{
    return kqtest::RigEnvironment::rig().readerFor(kqtest::Rig::defaultSerial(key));
}

/**
 * The scripted UI server double of a tree: the tools directory names the
 * server (so the UI client connects to it) and holds a ui.sh that starts the
 * double with the tree's script whenever nobody answers. Every call that
 * sets the UI's language starts one; a double with no answers left ends as
 * soon as its client has gone. runs counts doubles started and ended, so a
 * test can wait until none is left before it scripts the next dialogs.
 */
class ScriptedUi
{
public:
    ScriptedUi(const kqtest::LoggingTree& tree, const std::string& tag)
        : m_script(tree.root() + "ui-script"), m_events(tree.root() + "ui-events"),
          m_runs(tree.root() + "ui-runs")
    {
        const std::string tools = tree.makeToolsDir();
        const std::string name = "KQUIServer_rigpin" + std::to_string(getpid()) + tag;
        std::ofstream(tools + name).flush();
        std::ofstream(m_script).flush();
        std::ofstream(tools + "ui.sh")
            << "#!/bin/sh\n"
            << "echo started >> '" << m_runs << "'\n"
            << "( '" << UI_SERVER_DOUBLE << "' '" << name << "' '" << m_events << "' '" << m_script
            << "'; echo ended >> '" << m_runs << "' ) </dev/null >/dev/null 2>&1 &\n";
        std::filesystem::permissions(tools + "ui.sh", std::filesystem::perms::owner_all);
    }

    /// Waits until every double started has ended.
    bool waitIdle() const
    {
        const auto deadline = std::chrono::steady_clock::now() + 40s;
        for (;;) {
            const std::string runs = ReadText(m_runs);
            const auto count = [&](const std::string& word) {
                size_t n = 0;
                for (size_t at = runs.find(word); at != std::string::npos;
                     at = runs.find(word, at + 1))
                    ++n;
                return n;
            };
            if (count("started") == count("ended"))
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(50ms);
        }
    }

    /// The dialog answers of the doubles started from now on (one a line, as
    /// ui_server_double reads them); what earlier ones showed is dropped.
    void script(const std::string& answers)
    {
        ASSERT_TRUE(waitIdle()) << "a UI server double is still running";
        std::ofstream(m_script) << answers;
        std::ofstream(m_events).flush();
    }

    /// The dialogs shown since the last script(), once every double has
    /// ended, one event a line.
    std::vector<std::string> shown() const
    {
        EXPECT_TRUE(waitIdle()) << "a UI server double is still running";
        std::vector<std::string> events;
        std::istringstream in(ReadText(m_events));
        for (std::string line; std::getline(in, line);)
            events.push_back(line);
        return events;
    }

    /// The PIN dialogs and their answers among shown(), and violations.
    std::vector<std::string> pinDialogs() const
    {
        std::vector<std::string> out;
        for (const std::string& e : shown())
            if (e.rfind("pin ", 0) == 0 || e == "getpin" || e.rfind("retry ", 0) == 0 ||
                e.rfind("finish ", 0) == 0 || e.rfind("violation ", 0) == 0)
                out.push_back(e);
        return out;
    }

private:
    std::string m_script;
    std::string m_events;
    std::string m_runs;
};

using Events = std::vector<std::string>;

/// The staged token manager in this process (per-user PIN cache, the
/// installation's setting), logging to a tree of its own with the UI double.
class RigPin : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_tree = new kqtest::LoggingTree;
        s_ui = new ScriptedUi(*s_tree, "a");
        s_lib = dlopen((s_tree->libDir() + "libkeycore.so").c_str(), RTLD_NOW);
        ASSERT_NE(s_lib, nullptr) << dlerror();
        // The library stays loaded: unloading it would end the service client
        // under the daemon reaper's feet.
    }
    static void TearDownTestSuite()
    {
        if (s_ui != nullptr)
            s_ui->waitIdle();
    }

    void SetUp() override
    {
        ASSERT_NE(s_lib, nullptr);
        bind(establish, "NDEstablishContext");
        bind(openByName, "NDOpenByName");
        bind(close, "NDClose");
        bind(externAuth, "KQExternAuth");
        bind(initAdf, "KQInitADF");
        bind(verifyPin, "KQVerifyPIN");
        bind(changePin, "KQChangePIN");
        bind(remainTimes, "KQGetPINRemainTimes");
        bind(defaultChanged, "KQIsDefaultPINChanged");
        bind(readTokenInfo, "KQReadTokenInfo");
        ASSERT_EQ(establish(&context), 0UL);
        s_ui->script("");
    }

    long Open(Key key)
    {
        long hDev = 0;
        EXPECT_EQ(openByName(context, ReaderOf(key).c_str(), &hDev), 0UL) << "key " << key;
        return hDev;
    }

    unsigned long Verify(long hDev, const char* pin, unsigned long* remaining, short useCache = 1)
    {
        *remaining = 12345;
        return verifyPin(hDev, ROLE_USER, Bytes(pin), pin != nullptr ? std::strlen(pin) : 0,
                         remaining, useCache);
    }

    unsigned long Remain(long hDev, RoleofUser role)
    {
        unsigned long remaining = 12345;
        const unsigned long ret = remainTimes(hDev, role, &remaining);
        return ret == 0 ? remaining : 0x10000 + ret;
    }

    /// 1 or 0 as the key says, 7 when the call failed.
    unsigned short DefaultChanged(long hDev)
    {
        unsigned short changed = 7;
        return defaultChanged(hDev, ROLE_USER, &changed) == 0 ? changed : 7;
    }

    uint64_t Flags(long hDev)
    {
        KQTokenInfo info{};
        EXPECT_EQ(readTokenInfo(hDev, &info), 0UL);
        return info.flags;
    }

    static unsigned char* Bytes(const char* pin)
    {
        return reinterpret_cast<unsigned char*>(const_cast<char*>(pin));
    }

    /// The life of a fresh key: initialised with PINs given, verified (and
    /// served from the cache), changed, then locked by wrong PINs.
    void FreshKeyLife(Key key);

    template <typename Fn>
    void bind(Fn& fn, const char* name)
    {
        fn = reinterpret_cast<Fn>(dlsym(s_lib, name));
        ASSERT_NE(fn, nullptr) << name;
    }

    static kqtest::LoggingTree* s_tree;
    static ScriptedUi* s_ui;
    static void* s_lib;
    unsigned long context = 0;
    decltype(&::NDEstablishContext) establish = nullptr;
    decltype(&::NDOpenByName) openByName = nullptr;
    decltype(&::NDClose) close = nullptr;
    decltype(&::KQExternAuth) externAuth = nullptr;
    decltype(&::KQInitADF) initAdf = nullptr;
    decltype(&::KQVerifyPIN) verifyPin = nullptr;
    decltype(&::KQChangePIN) changePin = nullptr;
    decltype(&::KQGetPINRemainTimes) remainTimes = nullptr;
    decltype(&::KQIsDefaultPINChanged) defaultChanged = nullptr;
    decltype(&::KQReadTokenInfo) readTokenInfo = nullptr;
};
kqtest::LoggingTree* RigPin::s_tree = nullptr;
ScriptedUi* RigPin::s_ui = nullptr;
void* RigPin::s_lib = nullptr;

// --- What the log must not hold
// ------------------------------------------------

std::string Upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::vector<uint8_t> Sm3(const std::string& text)
{
    std::vector<uint8_t> digest(32);
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sm3(), nullptr);
    digest.resize(len);
    return digest;
}

/// Every PIN of @p pins is absent from the log: as text, as the hex of its
/// text, as any 8 bytes of its SM3 digest or of the proof key derived from it.
void ExpectNoPinsInLog(const kqtest::LoggingTree& tree, const std::vector<std::string>& pins)
{
    std::string log = tree.logText();
    ASSERT_NE(log.find("Enter KQVerifyPIN"), std::string::npos) << "the log was written";
    for (const std::string& pin : pins)
        EXPECT_EQ(log.find(pin), std::string::npos) << "PIN " << pin << " in the log";
    log = Upper(log);
    for (const std::string& pin : pins) {
        const std::vector<uint8_t> digest = Sm3(pin);
        ASSERT_EQ(digest.size(), 32u);
        const std::vector<uint8_t> proofKey = [&] {
            std::vector<uint8_t> key(16);
            for (size_t i = 0; i < 16; ++i)
                key[i] = digest[i] ^ digest[16 + i];
            return key;
        }();
        EXPECT_EQ(log.find(kqtest::toHex(std::vector<uint8_t>(pin.begin(), pin.end()))),
                  std::string::npos)
            << "PIN " << pin << " in hex";
        for (const auto* secret : {&digest, &proofKey})
            for (size_t at = 0; at + 8 <= secret->size(); at += 4) {
                const std::string piece = kqtest::toHex(
                    std::vector<uint8_t>(secret->begin() + at, secret->begin() + at + 8));
                EXPECT_EQ(log.find(piece), std::string::npos)
                    << (secret == &digest ? "digest" : "proof key") << " of " << pin
                    << " in the log";
            }
    }
}

// --- A fresh key's PIN life
// ----------------------------------------------------

void RigPin::FreshKeyLife(Key key)
{
    const long hDev = Open(key);
    ASSERT_NE(hDev, 0);
    ASSERT_EQ(externAuth(hDev, 0x3F12), 0UL);
    EXPECT_GE(Remain(hDev, ROLE_USER), 0x10000UL) << "no PIN before the initialisation";

    // The retry counts given are not sent: the key's own limits hold.
    ASSERT_EQ(initAdf(hDev, "RigPin", 0, Bytes(kUserPin), 6, 3, Bytes(kSoPin), 8, 5), 0UL);
    EXPECT_EQ(Remain(hDev, ROLE_USER), 6UL);
    EXPECT_EQ(Remain(hDev, ROLE_SO), 8UL);
    EXPECT_EQ(DefaultChanged(hDev), 0) << "the PIN set at initialisation counts as the default";
    const uint64_t initialised = Flags(hDev);
    EXPECT_EQ(initialised &
                  (kUserPinToBeChanged | kUserPinCountLow | kUserPinFinalTry | kUserPinLocked),
              kUserPinToBeChanged)
        << std::hex << initialised;

    // Right PIN, then the cached one: sent again without a dialog.
    unsigned long remaining = 0;
    size_t before = ApduLines(key).size();
    EXPECT_EQ(Verify(hDev, kUserPin, &remaining), 0UL);
    EXPECT_EQ(remaining, kRemainUnknown);
    EXPECT_EQ(Verify(hDev, nullptr, &remaining), 0UL);
    EXPECT_EQ(CountOf(ApduLines(key, before), "0420"), 2u) << "both verifications reached the key";

    // Change with both PINs; the new one verifies, the old one no longer.
    EXPECT_EQ(changePin(hDev, ROLE_USER, Bytes(kUserPin), 6, Bytes(kNewPin), 6, &remaining), 0UL);
    EXPECT_EQ(DefaultChanged(hDev), 1);
    EXPECT_EQ(Verify(hDev, kNewPin, &remaining), 0UL);
    EXPECT_EQ(Remain(hDev, ROLE_USER), 6UL);
    const uint64_t base = Flags(hDev);
    EXPECT_EQ(base, initialised & ~kUserPinToBeChanged) << std::hex << initialised;
    EXPECT_EQ(s_ui->pinDialogs(), Events{}) << "no dialog so far";

    // Wrong PINs down to the lock: the tries left in the answer and the flags.
    const struct {
        const char* pin;
        unsigned long result;
        unsigned long remaining;
        uint64_t flags;
    } tries[] = {
        {kUserPin, kPinIncorrect, 5, kUserPinCountLow},
        {kWrongPin, kPinIncorrect, 4, kUserPinCountLow},
        {kWrongPin, kPinIncorrect, 3, kUserPinCountLow},
        {kWrongPin, kPinIncorrect, 2, kUserPinCountLow},
        {kWrongPin, kPinIncorrect, 1, kUserPinCountLow | kUserPinFinalTry},
        {kWrongPin, kPinLocked, 0, kUserPinCountLow | kUserPinLocked},
    };
    for (const auto& t : tries) {
        SCOPED_TRACE(t.remaining);
        EXPECT_EQ(Verify(hDev, t.pin, &remaining, 0), t.result);
        EXPECT_EQ(remaining, t.remaining);
        EXPECT_EQ(Flags(hDev), base | t.flags);
    }
    EXPECT_EQ(Remain(hDev, ROLE_USER), 0UL);
    EXPECT_EQ(Remain(hDev, ROLE_SO), 8UL);

    // Locked: the right PIN, the cache and a change answer 0xA4 with no PIN
    // command sent.
    before = ApduLines(key).size();
    EXPECT_EQ(Verify(hDev, kNewPin, &remaining), kPinLocked);
    EXPECT_EQ(remaining, 0UL);
    EXPECT_EQ(Verify(hDev, nullptr, &remaining), kPinLocked) << "nothing cached any more";
    EXPECT_EQ(changePin(hDev, ROLE_USER, Bytes(kNewPin), 6, Bytes(kUserPin), 6, &remaining),
              kPinLocked);
    EXPECT_EQ(remaining, 0UL);
    const auto sent = ApduLines(key, before);
    EXPECT_GE(CountOf(sent, "002080"), 1u) << "the tries were asked";
    EXPECT_EQ(CountOf(sent, "0420"), 0u) << "no VERIFY";
    EXPECT_EQ(CountOf(sent, "8424"), 0u) << "no CHANGE";
    EXPECT_EQ(Flags(hDev), base | kUserPinCountLow | kUserPinLocked);
    EXPECT_EQ(s_ui->pinDialogs(), Events{}) << "no dialog at all";
    EXPECT_EQ(close(hDev), 0UL);
    ExpectNoPinsInLog(*s_tree, {kUserPin, kNewPin, kSoPin, kWrongPin});
}

TEST_F(RigPin, FreshClearKeyIsInitialisedVerifiedChangedAndLocked)
{
    FreshKeyLife(kFreshClear);
}

TEST_F(RigPin, FreshLineProtectedKeyIsInitialisedVerifiedChangedAndLocked)
{
    FreshKeyLife(kFreshG72);
}

// --- Dialogs
// ---------------------------------------------------------------------

TEST_F(RigPin, DefaultPinIsReplacedInTheSetPinDialog)
{
    const long hDev = Open(kDefaultPinKey);
    ASSERT_NE(hDev, 0);
    EXPECT_EQ(DefaultChanged(hDev), 0);

    // No PINs given on a key with its default PIN: the set dialog, which
    // asks for the new PIN only.
    s_ui->script(std::string("enter - ") + kNewPin + "\n");
    unsigned long remaining = 0;
    EXPECT_EQ(changePin(hDev, ROLE_USER, nullptr, 0, nullptr, 0, &remaining), 0UL);
    EXPECT_EQ(s_ui->pinDialogs(), (Events{"pin 5", "getpin", "finish 0"}));
    EXPECT_EQ(DefaultChanged(hDev), 1);

    // The new PIN was cached: verified without a dialog; the default PIN
    // is gone from the key.
    s_ui->script("");
    EXPECT_EQ(Verify(hDev, nullptr, &remaining), 0UL);
    EXPECT_EQ(Verify(hDev, kDefaultPin, &remaining, 0), kPinIncorrect);
    EXPECT_EQ(remaining, 5UL);
    EXPECT_EQ(Verify(hDev, kNewPin, &remaining, 0), 0UL);
    EXPECT_EQ(s_ui->pinDialogs(), Events{});
    EXPECT_EQ(close(hDev), 0UL);
    ExpectNoPinsInLog(*s_tree, {kDefaultPin, kNewPin});
}

TEST_F(RigPin, FreshKeyInitialisedWithThePinTypedInTheDialog)
{
    const long hDev = Open(kFreshForDialog);
    ASSERT_NE(hDev, 0);
    ASSERT_EQ(externAuth(hDev, 0x3F12), 0UL);

    // No user PIN given: the set dialog, before the key is touched; no SO
    // PIN either: the module's default one.
    s_ui->script(std::string("enter - ") + kUserPin + "\n");
    ASSERT_EQ(initAdf(hDev, "Dialog", 0, nullptr, 0, 6, nullptr, 0, 8), 0UL);
    EXPECT_EQ(s_ui->pinDialogs(), (Events{"pin 5", "getpin", "finish 0"}));
    EXPECT_EQ(Remain(hDev, ROLE_USER), 6UL);
    EXPECT_EQ(Remain(hDev, ROLE_SO), 8UL);

    // The typed PIN was cached.
    s_ui->script("");
    unsigned long remaining = 0;
    EXPECT_EQ(Verify(hDev, nullptr, &remaining), 0UL);
    EXPECT_EQ(s_ui->pinDialogs(), Events{});

    // Without the cache: the verify dialog, a wrong PIN, the retry question
    // with the tries left, then the right PIN.
    s_ui->script(std::string("enter ") + kWrongPin + "\nenter " + kUserPin + "\n");
    EXPECT_EQ(Verify(hDev, nullptr, &remaining, 0), 0UL);
    EXPECT_EQ(s_ui->pinDialogs(), (Events{"pin 0", "getpin", "retry 5", "getpin", "finish 0"}));
    EXPECT_EQ(Remain(hDev, ROLE_USER), 6UL) << "the right PIN restored the tries";

    // A cancelled dialog answers 1 and costs no try.
    s_ui->script("cancel\n");
    EXPECT_EQ(Verify(hDev, nullptr, &remaining, 0), kCancel);
    EXPECT_EQ(Remain(hDev, ROLE_USER), 6UL);
    EXPECT_EQ(close(hDev), 0UL);
    ExpectNoPinsInLog(*s_tree, {kUserPin, kWrongPin, "12345678"});
}

// --- The cache between processes
// --------------------------------------------------

/// One more process on a key (rig_pin_client).
struct Client {
    Client(const std::string& libDir, Key key)
        : process({KC_RIG_PIN_CLIENT, libDir, ReaderOf(key)}, kqtest::ChildOptions::piped())
    {
    }
    /// Its next report; what the libraries print while they load is skipped.
    std::string next()
    {
        std::string line;
        while (process.readLine(line, std::chrono::milliseconds(60000)) &&
               line.rfind("dlopen ", 0) == 0) {
        }
        return line;
    }
    std::string ask(const std::string& command)
    {
        process.writeLine(command);
        return next();
    }
    void finish()
    {
        EXPECT_EQ(ask("close"), "closed 0x0");
        EXPECT_TRUE(process.wait());
    }
    kqtest::ChildProcess process;
};

TEST_F(RigPin, CachedPinIsTheUsersOrEachProcessesAsConfigured)
{
    // Per user (the installation's setting): another process of the user is
    // served the PIN this one verified, without a dialog.
    const long hDev = Open(kCacheKey);
    ASSERT_NE(hDev, 0);
    unsigned long remaining = 0;
    ASSERT_EQ(Verify(hDev, kDefaultPin, &remaining), 0UL);
    {
        Client other(s_tree->libDir(), kCacheKey);
        ASSERT_EQ(other.next(), "open 0x0");
        EXPECT_EQ(other.ask("cached"), "cached 0x0");
        other.finish();
    }
    EXPECT_EQ(s_ui->pinDialogs(), Events{});

    // Per process: a tree of its own says so. The first process is served
    // its own cached PIN; the second has none and gets the dialog, where the
    // user cancels.
    kqtest::LoggingTree perProcess;
    std::string settings = ReadText(kqtest::StagedTree::libDir() + "VoraxSafe.ini");
    const size_t at = settings.find("PinCacheMode");
    ASSERT_NE(at, std::string::npos);
    settings.replace(at, settings.find('\n', at) - at, "PinCacheMode    = 2");
    perProcess.replaceLibFile("VoraxSafe.ini", settings);
    ScriptedUi ui(perProcess, "b");
    ui.script("cancel\n");
    {
        Client first(perProcess.libDir(), kCacheKey);
        Client second(perProcess.libDir(), kCacheKey);
        ASSERT_EQ(first.next(), "open 0x0");
        ASSERT_EQ(second.next(), "open 0x0");
        EXPECT_EQ(first.ask(std::string("verify ") + kDefaultPin), "verify 0x0");
        EXPECT_EQ(first.ask("cached"), "cached 0x0");
        EXPECT_EQ(second.ask("cached"), "cached 0x1");
        first.finish();
        second.finish();
    }
    EXPECT_EQ(ui.pinDialogs(), (Events{"pin 0", "getpin"})) << "one dialog, cancelled";
    EXPECT_EQ(close(hDev), 0UL);
    ExpectNoPinsInLog(perProcess, {kDefaultPin});
    ExpectNoPinsInLog(*s_tree, {kDefaultPin});
}

} // namespace
