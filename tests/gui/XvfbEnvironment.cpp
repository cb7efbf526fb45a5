/*
 * Holds the server in a static pointer that the tests read through server(), and exports DISPLAY
 * only once the server has started.
 */
#include "tests/gui/XvfbEnvironment.h"

#include <cstdlib>

namespace kqtest {

std::unique_ptr<XvfbServer> XvfbEnvironment::s_server;

void XvfbEnvironment::SetUp()
{
    s_server = std::make_unique<XvfbServer>();
    ASSERT_TRUE(s_server->started()) << s_server->error();
    // The last argument, 1, replaces a DISPLAY inherited from the desktop.
    setenv("DISPLAY", s_server->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
}

void XvfbEnvironment::TearDown()
{
    s_server.reset();
    unsetenv("DISPLAY");
}

const XvfbServer& XvfbEnvironment::server()
{
    return *s_server;
}

} // namespace kqtest
