// The dialog controller in process: a scratch installation tree for it to
// start from, a raw client of its socket, and a test fixture whose thread
// plays the GUI thread (it pumps the queued signals and drives the dialogs)
// while the request service runs in its own thread.
#pragma once

#include "tests/uiserver/support/UiClient.h"
#include "uiserver/UI_Service.h"

#include <QPointer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class QWidget;

namespace ctltest {

using kqtest::Bytes;
using kqtest::cat;
using kqtest::text0;
using kqtest::u32;

/// Every Qt message of the process since start, in order.
std::vector<std::string> capturedLog();
/// Whether a message since index @p from contains @p text.
bool logged(const std::string& text, size_t from = 0);

/// A raw client of the server's abstract socket; poll() asks for up to 30 s
/// (a dialog may take its time to come up).
class Client : public kqtest::UiClient
{
public:
    explicit Client(const std::string& name) : UiClient(name, options()) {}

private:
    static kqtest::UiClientOptions options()
    {
        kqtest::UiClientOptions options;
        options.pollRounds = 0;
        options.pollTime = std::chrono::seconds(30);
        return options;
    }
};

/// <root>/files/lib/ with links to the staged libraries, the stub token
/// service client library and a VoraxSafe.ini of PIN lengths 6 to 8, and an
/// empty <root>/files/tools/. Removed with the object.
class ScratchTree
{
public:
    ScratchTree();
    ~ScratchTree();
    ScratchTree(const ScratchTree&) = delete;
    ScratchTree& operator=(const ScratchTree&) = delete;

    std::string root() const { return m_root + "/"; }
    std::string libDir() const { return m_root + "/files/lib/"; }
    std::string toolsDir() const { return m_root + "/files/tools/"; }
    std::string confPath() const { return toolsDir() + "KQUIConf.ini"; }

    /// Writes tools/KQUIConf.ini (mode 0600).
    void writeConf(const std::string& text) const;
    std::string readConf() const;
    /// A conf naming this tree's lib directory, plus @p extra lines.
    void writeWorkingConf(const std::string& extra = "") const;
    /// What the stub library says about the key from now on.
    void setKeyPresent(bool present) const;

private:
    std::string m_root;
};

/// Runs @p body in a thread of its own (a client waiting for the user);
/// finish() pumps the GUI thread's events until it has ended.
class ClientThread
{
public:
    explicit ClientThread(std::function<void()> body);
    ~ClientThread();
    ClientThread(const ClientThread&) = delete;
    ClientThread& operator=(const ClientThread&) = delete;

    bool done() const { return m_done.load(); }
    /// Pumps until the body has returned, then joins; false after @p seconds.
    bool finish(int seconds = 30);

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

/// Processes the GUI thread's events until @p done, at most @p seconds.
bool pumpUntil(const std::function<bool()>& done, int seconds = 15);
/// Runs the application's event loop until something quits it (0) or
/// @p limitMs pass (99).
int runUntilQuit(int limitMs);

class ControllerTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    /// Registers @p rcc as the server's resource file in place of the
    /// staged uiserver.rcc (call before start()).
    void useResource(const std::string& rcc);
    /// Constructs the controller, the working directory being the tree's
    /// tools folder; a started one listens once this returns true.
    bool start();
    /// Destroys the controller (idempotent).
    void stop();
    /// A client connected to the server, with a session begun on key 0.
    std::unique_ptr<Client> session();

    /// The visible top-level windows.
    static std::vector<QWidget*> visibleWindows();

    ScratchTree m_tree;
    std::string m_socketName;
    std::unique_ptr<UI_Service> m_service;
    size_t m_logStart = 0;

private:
    std::string m_resource;
    std::string m_oldCwd;
};

} // namespace ctltest
