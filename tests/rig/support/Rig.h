// The test rig as a test program sees it: a private pcscd with our reader
// driver and simulated keys that can be plugged, unplugged and pulled.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kqtest {

/// Where the build put things (compile definitions of kqrig_support).
struct RigPaths {
    static std::string repoDir();   ///< the source tree
    static std::string buildDir();  ///< the build tree
    static std::string binDir();    ///< kqkeysim, libkqsimifd.so, kqpcscprobe
    static std::string rigScript(); ///< scripts/rig.sh
};

/**
 * @brief One rig, driven through scripts/rig.sh.
 *
 * Its state lives in <build>/rig-state/<name>-<pid>, emptied when the Rig
 * is made. start() registers this process as the rig's owner: a guard takes
 * the rig down when the process ends in any way, even by SIGKILL.
 *
 * Keys are numbered 1..127. Unless told otherwise, key N has USB serial and
 * key serial "SIM000N" (defaultSerial), and its reader is named
 * "KQTokenServerV5 USB CD-ROM (SIM000N) NN 00", where NN depends on plug
 * order: find readers by serial (readerFor), never by the whole name.
 *
 * The commands return an AssertionResult that carries the script's output
 * on failure, for ASSERT_TRUE(rig.plug(2)). The class is not thread-safe;
 * its PC/SC queries are, and may run while another thread uses the cards.
 */
class Rig
{
public:
    using Duration = std::chrono::milliseconds;
    /// Long enough for a loaded machine; waits end as soon as they can.
    static constexpr Duration kDefaultWait{15000};

    explicit Rig(const std::string& name);
    /// Takes the rig down if it is up (see isUp()).
    ~Rig();

    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    const std::string& stateDir() const { return m_state; }
    /// STATE/run/pcscd.comm, the value of PCSCLITE_CSOCK_NAME.
    std::string socketPath() const;
    /// STATE/keys/keyN.<suffix> (sock, ctl, img, pid, log, conf).
    std::string keyFile(int key, const std::string& suffix) const;
    static std::string defaultSerial(int key);

    /**
     * @brief Settings for key @p key, used when its image does not exist
     *        yet (the key simulator's settings grammar). Call before plug().
     */
    ::testing::AssertionResult setKeySettings(int key, const std::string& settings);
    /// Deletes the key's image, so that its next plug-in makes a new key.
    void forgetKey(int key);

    /**
     * @brief Starts pcscd; keys plugged before come up with it.
     *
     * Sets PCSCLITE_CSOCK_NAME in this process first. The client library
     * reads it once, at its first call: no PC/SC call may come before.
     */
    ::testing::AssertionResult start();
    ::testing::AssertionResult stop();
    /// A PC/SC service restart: clients lose their contexts.
    ::testing::AssertionResult restart();
    /// Stops everything; nothing stays plugged, key images remain.
    ::testing::AssertionResult down();
    /// Whether something of the rig may run: a daemon or key was started
    /// (or tried to) since the last successful down().
    bool isUp() const { return m_up; }

    /// Starts key @p key and plugs it in; returns once its reader is listed.
    ::testing::AssertionResult plug(int key, const std::string& serial = "");
    /// Unplugs the key; returns once its reader is gone.
    ::testing::AssertionResult unplug(int key);
    /// Pulls the key: it stops answering first, then the system sees the
    /// device go. Returns once its reader is gone.
    ::testing::AssertionResult yank(int key);
    /// Sends one line to the key's control socket, words separated by
    /// blanks: fault(1, "fault delay 500"), fault(1, "fault clear").
    ::testing::AssertionResult fault(int key, const std::string& words);

    /// The readers pcscd lists now (empty when it cannot be reached).
    std::vector<std::string> readers() const;
    /// The reader of a USB serial (or unique name prefix); "" if none.
    std::string readerFor(const std::string& key) const;
    /// Waits until the reader is listed; @p name gets its name.
    ::testing::AssertionResult waitReaderPresent(const std::string& key,
                                                 Duration limit = kDefaultWait,
                                                 std::string* name = nullptr) const;
    /// Waits until the reader is no longer listed.
    ::testing::AssertionResult waitReaderGone(const std::string& key,
                                              Duration limit = kDefaultWait) const;

    /// Runs scripts/rig.sh COMMAND STATE ARGS...; output holds its stdout and stderr.
    struct CommandResult {
        int status = -1;
        std::string output;
    };
    CommandResult run(const std::string& command, const std::vector<std::string>& args = {}) const;

private:
    ::testing::AssertionResult check(const std::string& command,
                                     const std::vector<std::string>& args = {}) const;

    std::string m_state;
    bool m_up = false;
};

} // namespace kqtest
