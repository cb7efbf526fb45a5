// The X server of a gtest program whose tests show windows.
#pragma once

#include "tests/gui/XvfbServer.h"

#include <gtest/gtest.h>

#include <memory>

namespace kqtest {

/**
 * @brief Starts one Xvfb before the first test of the program and stops it
 *        after the last; meanwhile DISPLAY names it and QT_QPA_PLATFORM is
 *        "xcb", for the program and the children it starts.
 *
 * Linking kqtest_gui_main installs it; ctest runs each case as a program of
 * its own, so each case gets a fresh server.
 */
class XvfbEnvironment : public ::testing::Environment
{
public:
    void SetUp() override;
    void TearDown() override;

    /// The running server (valid between SetUp and TearDown).
    static const XvfbServer& server();

private:
    static std::unique_ptr<XvfbServer> s_server;
};

} // namespace kqtest
