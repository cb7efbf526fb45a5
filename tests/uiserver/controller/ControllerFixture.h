// The dialog controller in process: a scratch installation tree for it to
// start from, a raw client of its socket, and a test fixture whose thread
// plays the GUI thread (it pumps the queued signals and drives the dialogs)
// while the request service runs in its own thread.
#pragma once

#include "uiserver/UI_Service.h"

#include <QPointer>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class QWidget;

namespace ctltest {

using Bytes = std::vector<uint8_t>;

Bytes u32(uint32_t value);
Bytes cat(std::initializer_list<Bytes> parts);
/// The text's bytes and a terminating zero.
Bytes text0(const std::string& text);

/// Every Qt message of the process since start, in order.
std::vector<std::string> capturedLog();
/// Whether a message since index @p from contains @p text.
bool logged(const std::string& text, size_t from = 0);

/// A raw client of the server's abstract socket.
class Client
{
public:
    explicit Client(const std::string& name);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return m_fd >= 0; }

    struct Answer {
        bool closed = false; ///< the server closed the connection without an answer
        uint32_t code = 0;
        Bytes data;
    };

    void send(uint32_t code, const Bytes& data = {});
    Answer receive();
    Answer request(uint32_t code, const Bytes& data = {});
    /// Asks again while the answer is UI_NOT_READY, as the client library does.
    Answer poll(uint32_t code, const Bytes& data = {});
    void close();

private:
    int m_fd = -1;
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
