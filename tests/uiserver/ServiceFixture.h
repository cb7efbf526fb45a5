// The request service in its own QThread, started by a queued call as the
// server starts it, the fakes behind it, and a raw client of its abstract
// socket. The test's main thread plays the GUI thread: it pumps the queued
// signals into the fake controller while the client runs in a thread of its
// own.
#pragma once

#include "FakeController.h"
#include "FakeTokenService.h"
#include "tests/uiserver/support/UiClient.h"
#include "uiserver/FIFO_Service.h"

#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace uitest {

using kqtest::beginData;
using kqtest::Bytes;
using kqtest::cat;
using kqtest::pinRecord;
using kqtest::text0;
using kqtest::u32;
/// Fails the test on its own failures; poll() asks up to 300 times.
using Client = kqtest::UiClient;

/// Every Qt message of the process since start (the service logs through qDebug).
std::vector<std::string> capturedLog();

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
