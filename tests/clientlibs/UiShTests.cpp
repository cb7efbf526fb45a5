// The UI server's start script, run from a scratch tools directory with a
// stand-in server program.
#include "tests/clientlibs/TestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/StagedTree.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

using kqtest::ScratchDir;

namespace {

const std::string kStagedScript = kqtest::StagedTree::toolsDir() + "ui.sh";

/// Its exit status (-1 for a signal); standard error to @p errFile.
int runScript(const std::string& script, const std::string& errFile)
{
    kqtest::ChildOptions options;
    options.outputFile = "/dev/null";
    options.errorFile = errFile;
    const int status = kqtest::runProgram({script}, options).status;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UiScript, StartsTheServerOfItsDirectoryInTheBackground)
{
    ScratchDir root("kq tools; $(x)");
    kqtest::copyFile(kStagedScript, root / "ui.sh");
    // The stand-in records its working directory, then stays a while: the
    // script must not wait for it.
    kqtest::writeFile(root / "KQUIServer_kmpv",
                      "#!/bin/sh\npwd > cwd.tmp && mv cwd.tmp cwd\nsleep 3\n", 0755);

    const long long start = kqtest::nowMs();
    EXPECT_EQ(0, runScript(root / "ui.sh", root / "err"));
    EXPECT_LT(kqtest::nowMs() - start, 1500);

    std::string cwd;
    for (int i = 0; i < 100 && cwd.empty(); ++i) {
        usleep(20 * 1000);
        cwd = kqtest::readFile(root / "cwd");
    }
    char real[PATH_MAX];
    ASSERT_NE(nullptr, realpath(root.path().c_str(), real));
    EXPECT_EQ(std::string(real) + "\n", cwd);
}

TEST(UiScript, MissingServerIsAnErrorWithAMessage)
{
    ScratchDir root("kqtools");
    kqtest::copyFile(kStagedScript, root / "ui.sh");
    EXPECT_NE(0, runScript(root / "ui.sh", root / "err"));
    EXPECT_NE(std::string::npos, kqtest::readFile(root / "err").find("KQUIServer_kmpv")) ;
}

} // namespace
