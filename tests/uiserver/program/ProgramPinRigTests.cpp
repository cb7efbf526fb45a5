// The token manager's PIN procedures with the real UI server: the staged
// libkeycore.so of a scratch tree verifies, changes and sets PINs of keys
// on the rig, and the dialogs its UI client opens (the tree's ui.sh starts
// the server) are answered on the X display with ui-answer.sh as a user
// would. Neither the libraries' log nor the server's holds a PIN.
#include "keycore/keycore.h"
#include "tests/rig/support/RigEnvironment.h"
#include "tests/support/DaemonEnvironment.h"
#include "tests/support/Hex.h"
#include "tests/support/StagedTree.h"
#include "tests/support/TextFile.h"
#include "tests/uiserver/program/ProgramTree.h"
#include "tests/uiserver/program/UiLibrary.h"
#include "tests/uiserver/program/XWindows.h"

#include <dlfcn.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kqtest::Millis;
using kqtest::ReadText;

const std::string kDaemon = kqtest::StagedTree::pcscDir() + "KQTokenServer_kmpv";

// New PINs must pass the change and set dialogs' quality rules (three
// classes of characters, no runs along the keyboard).
const char kDefaultPin[] = "123456";
const char kUserPin[] = "kX7mV3";
const char kNewPin[] = "k!7m#3";
const char kWrongPin[] = "w9Tn2c";

constexpr unsigned long kRemainUnknown = ~0UL;
constexpr unsigned long kPinIncorrect = 0xA0;

/// Each case has a key of its own, so that the cases run in any order and
/// in one program: 1 to 3 hold kUserPin (no longer the default), 4 still
/// holds the module's default user PIN.
enum Key { kVerifyKey = 1, kRetryKey = 2, kChangeKey = 3, kDefaultPinKey = 4 };

std::string ChangedPinKey()
{
    std::istringstream in(ReadText(KQTEST_V34_KEY_SETTINGS));
    std::string settings;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("user_pin = ", 0) == 0)
            line = std::string("user_pin = ") + kUserPin + "\ninitial_user_pin = " + kDefaultPin;
        settings += line + "\n";
    }
    return settings;
}

using kqtest::Words;

// Abstract socket names of our own (see kqtest::PrivateNetwork); first.
auto* const privateNetwork = ::testing::AddGlobalTestEnvironment(new kqtest::PrivateNetwork);
auto* const rigEnvironment = ::testing::AddGlobalTestEnvironment(new kqtest::RigEnvironment({
    {kVerifyKey, "", ChangedPinKey()},
    {kRetryKey, "", ChangedPinKey()},
    {kChangeKey, "", ChangedPinKey()},
    {kDefaultPinKey, "", ReadText(KQTEST_V34_KEY_SETTINGS)},
}));
// Every token service started here is stopped when the program ends.
auto* const daemonEnvironment =
    ::testing::AddGlobalTestEnvironment(new kqtest::DaemonEnvironment(kDaemon));

/// The key's VERIFY commands from line @p from of its log on, as
/// "apdu ... -> SW" lines.
std::vector<std::string> VerifyCommands(Key key, size_t from = 0)
{
    std::vector<std::string> out;
    std::istringstream log(ReadText(kqtest::RigEnvironment::rig().keyFile(key, "log")));
    size_t n = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find("apdu ") == std::string::npos)
            continue;
        if (n++ >= from && line.find("apdu 0420") != std::string::npos)
            out.push_back(line);
    }
    return out;
}

size_t ApduCount(Key key)
{
    const std::string log = ReadText(kqtest::RigEnvironment::rig().keyFile(key, "log"));
    size_t n = 0;
    for (size_t at = log.find("apdu "); at != std::string::npos; at = log.find("apdu ", at + 1))
        ++n;
    return n;
}

/// @p pins are nowhere in @p log, neither as text nor as the hex of it.
void ExpectNoPins(const std::string& what, const std::string& log,
                  const std::vector<std::string>& pins)
{
    for (const std::string& pin : pins) {
        EXPECT_EQ(log.find(pin), std::string::npos) << "PIN " << pin << " in " << what;
        const kqtest::Bytes bytes(pin.begin(), pin.end());
        for (const auto letters : {kqtest::HexCase::Upper, kqtest::HexCase::Lower})
            EXPECT_EQ(log.find(kqtest::toHex(bytes, letters)), std::string::npos)
                << "PIN " << pin << " in hex in " << what;
    }
}

/**
 * @brief The staged token manager of one scratch tree with the real server.
 *
 * The tree (and the library loaded from it) serves every case of the
 * program; the library stays loaded, as unloading it would end the token
 * service client under the daemon reaper's feet.
 */
class ProgramPinRig : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        kqtest::ProgramTreeOptions options;
        options.stagedTokenService = true;
        s_tree = new kqtest::ProgramTree(options);
        s_lib = dlopen((s_tree->libDir() + "libkeycore.so").c_str(), RTLD_NOW);
        ASSERT_NE(s_lib, nullptr) << dlerror();
    }
    static void TearDownTestSuite()
    {
        // Stops the servers the cases started and reaps them.
        delete s_tree;
        s_tree = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(s_lib, nullptr);
        bind(establish, "NDEstablishContext");
        bind(openByName, "NDOpenByName");
        bind(close, "NDClose");
        bind(verifyPin, "KQVerifyPIN");
        bind(changePin, "KQChangePIN");
        bind(clearCache, "KQClearPINCache");
        bind(remainTimes, "KQGetPINRemainTimes");
        bind(defaultChanged, "KQIsDefaultPINChanged");
        ASSERT_EQ(establish(&context), 0UL);
    }

    long Open(Key key)
    {
        long hDev = 0;
        const std::string reader =
            kqtest::RigEnvironment::rig().readerFor(kqtest::Rig::defaultSerial(key));
        EXPECT_EQ(openByName(context, reader.c_str(), &hDev), 0UL) << "key " << key;
        return hDev;
    }

    static unsigned char* Bytes(const char* pin)
    {
        return reinterpret_cast<unsigned char*>(const_cast<char*>(pin));
    }

    /// The user PIN given directly (no dialog, cache not used).
    unsigned long VerifyGiven(long hDev, const char* pin)
    {
        unsigned long remaining = 0;
        return verifyPin(hDev, ROLE_USER, Bytes(pin), std::strlen(pin), &remaining, 0);
    }

    unsigned long Remain(long hDev)
    {
        unsigned long remaining = 12345;
        const unsigned long ret = remainTimes(hDev, ROLE_USER, &remaining);
        return ret == 0 ? remaining : 0x10000 + ret;
    }

    /// 1 or 0 as the key says, 7 when the call failed.
    unsigned short DefaultChanged(long hDev)
    {
        unsigned short changed = 7;
        return defaultChanged(hDev, ROLE_USER, &changed) == 0 ? changed : 7;
    }

    /// One answer to a dialog: the words of ui-answer.sh.
    using Answer = std::vector<std::string>;

    /**
     * @brief Runs @p call (which opens dialogs and waits for them) in
     *        another thread while this one answers them in turn: each
     *        answer goes to a window of the server that none of the earlier
     *        answers went to.
     *
     * A dialog that stays unanswered ends the call: the screen is kept as
     * <artifacts>/pin-rig-stuck.png and the tree's servers are stopped, so
     * that the UI client gives up (the call then fails).
     */
    unsigned long WithDialogs(const std::function<unsigned long()>& call,
                              const std::vector<Answer>& answers)
    {
        auto result = std::async(std::launch::async, call);
        bool answered = false;
        const pid_t server = s_tree->waitForServer(Millis(20000));
        if (server > 0) {
            std::vector<std::string> seen;
            const auto ended = [&result] {
                return result.wait_for(Millis(0)) == std::future_status::ready;
            };
            answered = std::all_of(answers.begin(), answers.end(), [&](const Answer& words) {
                return AnswerNextWindow(server, seen, words, ended);
            });
        } else {
            ADD_FAILURE() << "no UI server started";
        }
        if (result.wait_for(answered ? Millis(30000) : Millis(0)) != std::future_status::ready) {
            const std::string log = ReadText(s_tree->libDir() + "client.log");
            ADD_FAILURE() << "a dialog was never answered; the libraries' log ends with:\n"
                          << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
            std::filesystem::create_directories(KQTEST_ARTIFACTS);
            kqtest::runProgram({KQTEST_KQXGRAB, KQTEST_ARTIFACTS "/pin-rig-stuck.png"});
            s_tree->stopAll();
        }
        return result.get();
    }

    /// Waits for a window of @p server that is none of @p seen, adds it to
    /// @p seen and answers it with @p words; gives up when the call has
    /// @p ended meanwhile (it shows no more dialogs then).
    static bool AnswerNextWindow(pid_t server, std::vector<std::string>& seen, const Answer& words,
                                 const std::function<bool()>& ended)
    {
        // Generous: a sanitized server on a busy machine is slow to draw.
        const auto deadline = std::chrono::steady_clock::now() + Millis(45000);
        std::string window;
        while (window.empty() && !ended() && std::chrono::steady_clock::now() < deadline)
            window = kqtest::waitForWindow(server, seen, Millis(500));
        if (window.empty()) {
            ADD_FAILURE() << (ended() ? "the call ended" : "no dialog showed")
                          << " before the answer " << words.front();
            return false;
        }
        seen.push_back(window);
        const kqtest::ProgramRun run = kqtest::answerDialog(server, words);
        if (run.exitCode() != 0) {
            ADD_FAILURE() << "ui-answer.sh " << words.front() << ": " << Words(run);
            return false;
        }
        return true;
    }

    /// Everything the libraries of the tree have logged so far, which
    /// must show that @p function was called.
    static std::string ClientLog(const std::string& function)
    {
        const std::string log = ReadText(s_tree->libDir() + "client.log");
        EXPECT_NE(log.find("Enter " + function), std::string::npos) << "nothing logged?";
        return log;
    }

    template <typename Fn>
    void bind(Fn& fn, const char* name)
    {
        fn = reinterpret_cast<Fn>(dlsym(s_lib, name));
        ASSERT_NE(fn, nullptr) << name;
    }

    static kqtest::ProgramTree* s_tree;
    static void* s_lib;
    unsigned long context = 0;
    decltype(&::NDEstablishContext) establish = nullptr;
    decltype(&::NDOpenByName) openByName = nullptr;
    decltype(&::NDClose) close = nullptr;
    decltype(&::KQVerifyPIN) verifyPin = nullptr;
    decltype(&::KQChangePIN) changePin = nullptr;
    decltype(&::KQClearPINCache) clearCache = nullptr;
    decltype(&::KQGetPINRemainTimes) remainTimes = nullptr;
    decltype(&::KQIsDefaultPINChanged) defaultChanged = nullptr;
};
kqtest::ProgramTree* ProgramPinRig::s_tree = nullptr;
void* ProgramPinRig::s_lib = nullptr;

TEST_F(ProgramPinRig, VerifyWithThePinTypedInTheDialog)
{
    const kqtest::UiLogTail uiLog;
    const long hDev = Open(kVerifyKey);
    ASSERT_NE(hDev, 0);
    ASSERT_EQ(clearCache(hDev), 0UL) << "nothing cached may spare the dialog";
    const size_t before = ApduCount(kVerifyKey);

    unsigned long remaining = 0;
    EXPECT_EQ(WithDialogs([&] { return verifyPin(hDev, ROLE_USER, nullptr, 0, &remaining, 1); },
                          {{"pin", kUserPin}}),
              0UL);
    EXPECT_EQ(remaining, kRemainUnknown);
    const auto verified = VerifyCommands(kVerifyKey, before);
    ASSERT_EQ(verified.size(), 1u) << "one VERIFY, with the typed PIN";
    EXPECT_NE(verified[0].find("-> 9000"), std::string::npos) << verified[0];
    EXPECT_EQ(close(hDev), 0UL);

    const std::string shown = uiLog.appended();
    EXPECT_NE(shown.find("show_pin_dialog( 0 )"), std::string::npos) << "not the verify dialog";
    ExpectNoPins("/tmp/uilog.txt", shown, {kUserPin});
    ExpectNoPins("the libraries' log", ClientLog("KQVerifyPIN"), {kUserPin});
}

TEST_F(ProgramPinRig, WrongPinThenRetryThenTheRightPin)
{
    const kqtest::UiLogTail uiLog;
    const long hDev = Open(kRetryKey);
    ASSERT_NE(hDev, 0);
    ASSERT_EQ(clearCache(hDev), 0UL);
    const size_t before = ApduCount(kRetryKey);

    // The retry question starts with Retry focused: a press takes it.
    unsigned long remaining = 0;
    EXPECT_EQ(WithDialogs([&] { return verifyPin(hDev, ROLE_USER, nullptr, 0, &remaining, 1); },
                          {{"pin", kWrongPin}, {"press"}, {"pin", kUserPin}}),
              0UL);
    EXPECT_EQ(remaining, kRemainUnknown) << "no stale count of the wrong try";
    EXPECT_EQ(Remain(hDev), 6UL) << "the right PIN restored the tries";

    const auto verified = VerifyCommands(kRetryKey, before);
    ASSERT_EQ(verified.size(), 2u) << "the wrong PIN, then the right one";
    EXPECT_NE(verified[0].find("-> 63C5"), std::string::npos) << verified[0];
    EXPECT_NE(verified[1].find("-> 9000"), std::string::npos) << verified[1];
    EXPECT_EQ(close(hDev), 0UL);

    const std::string shown = uiLog.appended();
    EXPECT_NE(shown.find("REQ_PIN_Retry Accepted"), std::string::npos) << "no retry taken";
    ExpectNoPins("/tmp/uilog.txt", shown, {kUserPin, kWrongPin});
    ExpectNoPins("the libraries' log", ClientLog("KQVerifyPIN"), {kUserPin, kWrongPin});
}

TEST_F(ProgramPinRig, PinChangedInTheChangeDialog)
{
    const kqtest::UiLogTail uiLog;
    const long hDev = Open(kChangeKey);
    ASSERT_NE(hDev, 0);
    ASSERT_EQ(DefaultChanged(hDev), 1) << "the key's PIN is no longer the default";

    unsigned long remaining = 0;
    EXPECT_EQ(WithDialogs(
                  [&] { return changePin(hDev, ROLE_USER, nullptr, 0, nullptr, 0, &remaining); },
                  {{"change", kUserPin, kNewPin}}),
              0UL);

    // The new PIN holds, the old one no longer.
    EXPECT_EQ(VerifyGiven(hDev, kNewPin), 0UL);
    EXPECT_EQ(VerifyGiven(hDev, kUserPin), kPinIncorrect);
    EXPECT_EQ(close(hDev), 0UL);

    const std::string shown = uiLog.appended();
    EXPECT_NE(shown.find("show_pin_dialog( 2 )"), std::string::npos) << "not the change dialog";
    ExpectNoPins("/tmp/uilog.txt", shown, {kUserPin, kNewPin});
    ExpectNoPins("the libraries' log", ClientLog("KQChangePIN"), {kUserPin, kNewPin});
}

TEST_F(ProgramPinRig, DefaultPinReplacedInTheSetDialog)
{
    const kqtest::UiLogTail uiLog;
    const long hDev = Open(kDefaultPinKey);
    ASSERT_NE(hDev, 0);
    ASSERT_EQ(DefaultChanged(hDev), 0) << "the key holds its default PIN";

    // The set dialog asks for the new PIN only.
    unsigned long remaining = 0;
    EXPECT_EQ(WithDialogs(
                  [&] { return changePin(hDev, ROLE_USER, nullptr, 0, nullptr, 0, &remaining); },
                  {{"set", kNewPin}}),
              0UL);
    EXPECT_EQ(DefaultChanged(hDev), 1);
    EXPECT_EQ(VerifyGiven(hDev, kNewPin), 0UL);
    EXPECT_EQ(close(hDev), 0UL);

    const std::string shown = uiLog.appended();
    EXPECT_NE(shown.find("show_pin_dialog( 5 )"), std::string::npos) << "not the set dialog";
    ExpectNoPins("/tmp/uilog.txt", shown, {kNewPin});
    ExpectNoPins("the libraries' log", ClientLog("KQChangePIN"), {kNewPin});
}

} // namespace
