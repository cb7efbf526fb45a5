// The request service in its own QThread, started by a queued call as the
// server starts it, the fakes behind it, and a raw client of its abstract
// socket. The test's main thread plays the GUI thread: it pumps the queued
// signals into the fake controller while the client runs in a thread of its
// own.
#pragma once

#include "FakeController.h"
#include "FakeTokenService.h"
#include "uiserver/FIFO_Service.h"

#include <QThread>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace uitest {

using Bytes = std::vector<uint8_t>;

Bytes u32(uint32_t value);
Bytes cat(std::initializer_list<Bytes> parts);
/// The text's bytes and a terminating zero.
Bytes text0(const std::string& text);
/// REQ_BeginSession data: u16 flag 0, u32 key id.
Bytes beginData(uint32_t keyId);
/// PIN record: u32 length and bytes, twice.
Bytes pinRecord(const std::string& pin1, const std::string& pin2);

/// Every Qt message of the process since start (the service logs through qDebug).
std::vector<std::string> capturedLog();

class Client
{
public:
    /// Connects to the abstract @p name; connected() tells whether it did.
    explicit Client(const std::string& name);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    struct Answer {
        bool closed = false; ///< the server closed the connection without an answer
        uint32_t code = 0;
        Bytes data;
    };

    void sendRaw(const Bytes& bytes);
    void send(uint32_t code, const Bytes& data = {});
    Answer receive();
    Answer request(uint32_t code, const Bytes& data = {});
    /// Asks again while the answer is UI_NOT_READY, as the client library does.
    Answer poll(uint32_t code, const Bytes& data = {});

private:
    int m_fd = -1;
};

class ServiceTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    /// Runs @p body in a client thread while this thread pumps the signals.
    void withClient(const std::function<void()>& body);
    /// Pumps until @p done or @p seconds have passed; the result of @p done.
    bool pumpUntil(const std::function<bool()>& done, int seconds = 5);
    /// Expects the controller's dialog events to become @p expected (the end
    /// of a connection reaches the controller after the client has gone).
    void expectDialogEvents(const std::vector<std::string>& expected);
    /// Stops the service and joins its thread (idempotent).
    void stopService();

    std::string m_name;
    FakeController m_controller;
    std::unique_ptr<FIFO_Service> m_service;
    QThread m_thread;
};

} // namespace uitest
