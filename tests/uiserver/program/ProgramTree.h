// A scratch installation tree for the real UI server program: the staged
// libraries and tools copied (the server keeps its file name, which names
// its socket), the servers of the tree found, stopped and reaped.
#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonReaper.h"

#include <sys/types.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kqtest {

/// What goes into the tree's files/tools/ and files/pcsc/.
struct ProgramTreeOptions
{
    /// KQUIConf.ini beside the server (SAFEPATH names this tree's files/lib/).
    bool withConf = true;
    /// The server's resources: the staged uiserver.rcc when empty.
    std::string rccFile;
    /// files/pcsc/ links to the staged token service (it then runs as
    /// KQTokenServer_kmpv, shared with every other test that starts it).
    /// Otherwise the tree holds a copy of its own under another name, so
    /// that its socket meets no other test's service.
    bool stagedTokenService = false;
};

/**
 * @brief One scratch tree, removed with everything it started.
 *
 * Making it turns the test program into a child subreaper: a server that
 * ui.sh detaches (and the token service it starts) becomes our child, so
 * the test reaps it. The destructor stops every server and token service
 * of the tree and reaps them; a reaper helper does the same should the test
 * program die first. Make it on the test's main thread.
 */
class ProgramTree
{
public:
    explicit ProgramTree(const ProgramTreeOptions& options = {});
    ~ProgramTree();

    ProgramTree(const ProgramTree&) = delete;
    ProgramTree& operator=(const ProgramTree&) = delete;

    std::string root() const { return m_root + "/"; }
    std::string libDir() const { return m_root + "/files/lib/"; }
    std::string toolsDir() const { return m_root + "/files/tools/"; }
    /// The server program of the tree.
    std::string server() const { return toolsDir() + "KQUIServer_kmpv"; }

    /// Live servers of this tree.
    std::vector<pid_t> servers() const;
    /// The one server of the tree once it runs alone; -1 after @p limit,
    /// with a line on standard error saying how many were running. The
    /// limit is generous: the sanitizer build's server, in a full parallel
    /// test run, once took longer than 10 s to be found alone.
    pid_t waitForServer(Millis limit = Millis(30000)) const;

    /// Starts the tree's server directly, in @p workingDir, its standard
    /// error into root() + "server.err" (readable with serverErrors()),
    /// with "NAME=value" @p environment on top of ours.
    std::unique_ptr<ChildProcess> startServer(const std::string& workingDir,
                                              const std::vector<std::string>& environment = {}) const;
    std::string serverErrors() const;

    /// Stops the servers and token services of the tree and reaps those
    /// that are our children. False when one would not go.
    bool stopAll();

private:
    std::vector<pid_t> ownProcesses() const;

    std::string m_root;
    std::string m_tokenService;
    std::vector<std::unique_ptr<DaemonReaper>> m_reapers;
};

/**
 * The test program's own network namespace, made before the rig, the X
 * server and the daemons start (register it first). The token service and
 * the UI server listen on abstract socket names fixed by their file names,
 * and the tests of other build trees on this machine start services of the
 * same names: in the host's namespace our client library could reach
 * another test's UI server (on another display) or token service. The
 * rig's PC/SC socket, the keys' sockets and the X server's socket file are
 * files, reachable from any namespace.
 */
class PrivateNetwork : public ::testing::Environment
{
public:
    void SetUp() override;
};

/// The text /tmp/uilog.txt gains from the making of this object on.
class UiLogTail
{
public:
    UiLogTail();
    std::string appended() const;
    /// Waits up to @p limit for @p text to be appended.
    bool waitFor(const std::string& text, Millis limit = Millis(10000)) const;

private:
    long long m_start = 0;
};

} // namespace kqtest
