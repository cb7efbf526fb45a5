/*
 * Turns each rig command into one run of the rig script on this object's state directory, and asks
 * pcscd itself for the reader list. Commands go through check(), which calls run() and turns a
 * nonzero exit status into a failure with the script's output. The waits poll readerFor(), which
 * searches what readers() returns. start() has to precede the queries, since it sets the socket
 * name they connect through. m_up tells the destructor whether something is left to take down.
 */
#include "tests/rig/support/Rig.h"

#include "tests/rig/support/PcscContext.h"
#include "tests/support/ChildProcess.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kqtest {

namespace {

// Every rig.sh step bounds its own waits; this only catches a hung script.
constexpr int kScriptLimitMs = 180000;

std::vector<std::string> splitWords(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

} // namespace

std::string RigPaths::repoDir() { return KQ_RIG_REPO_DIR; }
std::string RigPaths::buildDir() { return KQ_RIG_BUILD_DIR; }
std::string RigPaths::binDir() { return KQ_RIG_BIN_DIR; }
std::string RigPaths::rigScript() { return repoDir() + "/scripts/rig.sh"; }

// The name and pid keep programs running at the same time apart: "demo" in process 4321 gets
// rig-state/demo-4321.
Rig::Rig(const std::string& name)
    : m_state(RigPaths::buildDir() + "/rig-state/" + name + "-" + std::to_string(getpid()))
{
    // A fresh state: a directory left by an earlier process with the same
    // pid would hand its key images to this one.
    if (std::filesystem::exists(m_state)) {
        // Stop whatever still runs from that directory before its files go; the removal goes ahead
        // even if this fails.
        run("down");
        std::error_code ignored;
        std::filesystem::remove_all(m_state, ignored);
    }
    // Must exist before setKeySettings(), as an ofstream creates no directories. This overload
    // throws if the directory cannot be made.
    std::filesystem::create_directories(m_state + "/keys");
}

Rig::~Rig()
{
    if (m_up)
        down();
}

std::string Rig::socketPath() const { return m_state + "/run/pcscd.comm"; }

std::string Rig::keyFile(int key, const std::string& suffix) const
{
    return m_state + "/keys/key" + std::to_string(key) + "." + suffix;
}

std::string Rig::defaultSerial(int key)
{
    // Key 7 gives "SIM0007". Four digits is a minimum width, so a larger number grows longer, and
    // 16 bytes hold any 32-bit int.
    char serial[16];
    std::snprintf(serial, sizeof serial, "SIM%04d", key);
    return serial;
}

::testing::AssertionResult Rig::setKeySettings(int key, const std::string& settings)
{
    std::ofstream out(keyFile(key, "conf"), std::ios::trunc);
    out << settings;
    // Close before testing the stream: buffered text may reach the disk only now, and a write
    // error would otherwise go unnoticed.
    out.close();
    if (!out)
        return ::testing::AssertionFailure() << "cannot write " << keyFile(key, "conf");
    return ::testing::AssertionSuccess();
}

void Rig::forgetKey(int key)
{
    // A key without an image is no error here, and other removal errors are dropped too.
    std::error_code ignored;
    std::filesystem::remove(keyFile(key, "img"), ignored);
}

::testing::AssertionResult Rig::start()
{
    // The 1 replaces an inherited value, which would send this process's PC/SC calls to another
    // daemon.
    setenv("PCSCLITE_CSOCK_NAME", socketPath().c_str(), 1);
    m_up = true; // even a failed start may leave processes behind
    return check("start", {"--owner", std::to_string(getpid())});
}

::testing::AssertionResult Rig::stop() { return check("stop"); }

::testing::AssertionResult Rig::restart()
{
    m_up = true;
    return check("restart");
}

::testing::AssertionResult Rig::down()
{
    auto result = check("down");
    // After a failed down m_up stays set, so that the destructor tries again.
    if (result)
        m_up = false;
    return result;
}

::testing::AssertionResult Rig::plug(int key, const std::string& serial)
{
    std::vector<std::string> args{std::to_string(key)};
    if (!serial.empty())
        args.push_back(serial);
    m_up = true;
    return check("plug", args);
}

::testing::AssertionResult Rig::unplug(int key) { return check("unplug", {std::to_string(key)}); }

::testing::AssertionResult Rig::yank(int key) { return check("yank", {std::to_string(key)}); }

::testing::AssertionResult Rig::fault(int key, const std::string& words)
{
    std::vector<std::string> args{std::to_string(key)};
    // Each word becomes an argument of its own: fault(1, "fault delay 500") passes 1, fault, delay
    // and 500 after the state directory.
    for (auto& word : splitWords(words))
        args.push_back(word);
    return check("fault", args);
}

std::vector<std::string> Rig::readers() const
{
    // A new context for each query, so that a pcscd restart between two queries leaves no stale
    // one in use.
    PcscContext context;
    std::vector<std::string> names;
    if (context.ok() && context.listReaders(names) != SCARD_S_SUCCESS)
        names.clear();
    return names;
}

std::string Rig::readerFor(const std::string& key) const
{
    std::string name;
    // An ambiguous prefix gives "" just as no match does; callers cannot tell the two apart.
    if (findReader(readers(), key, name) != ReaderMatch::Found)
        name.clear();
    return name;
}

::testing::AssertionResult Rig::waitReaderPresent(const std::string& key, Duration limit,
                                                  std::string* name) const
{
    // The list is checked before the clock, so even a limit of 0 gets one look. The steady clock
    // keeps the limit right when the system time is changed.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::string found = readerFor(key);
        if (!found.empty()) {
            if (name)
                *name = found;
            return ::testing::AssertionSuccess();
        }
        if (std::chrono::steady_clock::now() >= end)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto failure = ::testing::AssertionFailure();
    failure << "no reader for '" << key << "' within " << limit.count() << " ms; readers:";
    // This reads the list anew, so it may already differ from what the last poll saw.
    for (const auto& reader : readers())
        failure << " [" << reader << "]";
    return failure << "; see " << m_state << "/pcscd.log";
}

::testing::AssertionResult Rig::waitReaderGone(const std::string& key, Duration limit) const
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::string found = readerFor(key);
        // An empty name also comes from a pcscd that cannot be reached or a prefix matching
        // several readers, so pass a full serial and keep the daemon up when the key's own
        // departure matters.
        if (found.empty())
            return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= end)
            return ::testing::AssertionFailure()
                   << "reader [" << found << "] still listed after " << limit.count()
                   << " ms; see " << m_state << "/pcscd.log";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Rig::CommandResult Rig::run(const std::string& command, const std::vector<std::string>& args) const
{
    // The state directory always follows the command: plug(2) runs rig.sh plug STATE 2.
    std::vector<std::string> argv{"/bin/bash", RigPaths::rigScript(), command, m_state};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options = ChildOptions::captured();
    options.environment = {"KQ_RIG_BIN=" + RigPaths::binDir()};
    const ProgramRun run = runProgram(argv, options, Millis(kScriptLimitMs));

    CommandResult result;
    result.status = run.exitCode();
    result.output = run.output;
    // The note goes into the output so that check() shows it in its failure message.
    if (run.timedOut)
        result.output += "\n(rig.sh killed after " + std::to_string(kScriptLimitMs) + " ms)";
    return result;
}

::testing::AssertionResult Rig::check(const std::string& command,
                                      const std::vector<std::string>& args) const
{
    CommandResult result = run(command, args);
    if (result.status == 0)
        return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << "rig.sh " << command;
    for (const auto& arg : args)
        failure << " " << arg;
    return failure << " failed (status " << result.status << "): " << result.output;
}

} // namespace kqtest
