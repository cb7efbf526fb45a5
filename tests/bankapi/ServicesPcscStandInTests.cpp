// The installation's PC/SC stand-ins from the staged tree: the daemon
// script kqpcscd_kmpv (over a fake pcscd found first on PATH, and a
// socket of this test's own, so the machine's PC/SC service is never
// touched) and the client library libpcsclite_kqv5.so.
#include "tests/bankapi/ServicesTree.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/StagedTree.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <memory>
#include <thread>
#include <vector>

namespace {

using kqtest::TempTree;

const std::string kPcscd = std::string("kqpcscd") + "_kmpv";

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// A listening Unix socket at @p path, as a PC/SC daemon leaves it.
int listenAt(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class PcscStandIn : public ::testing::Test
{
protected:
    /// A fake pcscd that records its pid and arguments, then sleeps.
    void SetUp() override
    {
        ASSERT_TRUE(tree.write("bin/pcscd",
                               "#!/bin/sh\necho $$ \"$@\" > '" + tree.path("pcscd.ran") +
                                   "'\nexec sleep 300\n",
                               0755));
        const char* path = std::getenv("PATH");
        environment = {"PATH=" + tree.path("bin") + ":" + (path ? path : "/usr/bin:/bin"),
                       "PCSCLITE_CSOCK_NAME=" + tree.path("pcscd.comm")};
    }

    std::unique_ptr<kqtest::ChildProcess> startStandIn()
    {
        kqtest::ChildOptions options;
        options.environment = environment;
        options.endWithTestProgram = true;
        return std::make_unique<kqtest::ChildProcess>(
            std::vector<std::string>{kqtest::StagedTree::pcscDir() + kPcscd}, options);
    }

    TempTree tree;
    std::vector<std::string> environment;
};

TEST_F(PcscStandIn, WatchesAnAnsweringDaemonAndStartsNone)
{
    const int fd = listenAt(tree.path("pcscd.comm"));
    ASSERT_GE(fd, 0);
    auto standIn = startStandIn();
    ASSERT_TRUE(standIn->started());
    int status = 0;
    EXPECT_FALSE(standIn->wait(&status, kqtest::Millis(1500))); // it stays
    EXPECT_FALSE(tree.exists("pcscd.ran"));

    // The daemon goes, its socket with it: the stand-in ends.
    close(fd);
    ASSERT_TRUE(tree.remove("pcscd.comm"));
    ASSERT_TRUE(standIn->wait(&status, kqtest::Millis(10000)));
    EXPECT_EQ(kqtest::exitCode(status), 0);
    EXPECT_FALSE(tree.exists("pcscd.ran"));
}

TEST_F(PcscStandIn, RunsPcscdInTheForegroundWhenNoneAnswers)
{
    auto standIn = startStandIn();
    ASSERT_TRUE(standIn->started());
    for (int i = 0; i < 100 && readFile(tree.path("pcscd.ran")).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::istringstream ran(readFile(tree.path("pcscd.ran")));
    pid_t pcscd = 0;
    std::string argument;
    ASSERT_TRUE(static_cast<bool>(ran >> pcscd >> argument));
    EXPECT_EQ(argument, "--foreground");

    // Stopping the stand-in stops the daemon it started.
    int status = 0;
    EXPECT_FALSE(standIn->wait(&status, kqtest::Millis(300)));
    standIn->kill(SIGTERM);
    ASSERT_TRUE(standIn->wait(&status, kqtest::Millis(10000)));
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = kill(pcscd, 0) != 0 && errno == ESRCH;
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone);
}

TEST(PcscClientStandIn, ReachesTheSystemClientLibrary)
{
    const std::string path = kqtest::StagedTree::pcscDir() + "libpcsclite_kqv5.so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_NE(dlsym(handle, "SCardEstablishContext"), nullptr);
    EXPECT_NE(dlsym(handle, "SCardTransmit"), nullptr);
    dlclose(handle);
}

} // namespace
