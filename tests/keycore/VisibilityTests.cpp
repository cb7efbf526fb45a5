// The token manager's binding pointers bear the names of the functions they
// point to (KQK_ReleaseContext, ...). They must stay hidden: were they
// exported, the loader could bind the service client library's own calls to
// the token manager's variables, or the token manager's variables to the
// client library's code. Both libraries go into one process with global
// symbol scope, in either order, and the function is called through both.
#include "tests/keycore/StagedDir.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/StagedTree.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace {

using kctest::ProbeRun;
using kctest::StagedDir;

/// Value and type letter of @p name in the static symbol table of @p library.
bool staticSymbol(const std::string& library, const std::string& name, std::string& value,
                  char& type)
{
    // nm as the shell finds it; its errors go to ours.
    kqtest::ChildOptions options;
    options.captureOutput = true;
    const kqtest::ProgramRun nm = kqtest::runProgram(
        {"/bin/sh", "-c", "exec nm --defined-only \"$1\"", "sh", library}, options);
    bool found = false;
    std::istringstream lines(nm.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string v, t, n;
        if (in >> v >> t >> n && n == name && t.size() == 1) {
            value = v;
            type = t[0];
            found = true;
        }
    }
    return found;
}

TEST(Visibility, BindingPointersStayHidden)
{
    const std::string keycore = kqtest::StagedTree::libDir() + "libkeycore.so";
    std::string offset;
    char type = 0;
    ASSERT_TRUE(staticSymbol(keycore, "KQK_ReleaseContext", offset, type));
    EXPECT_TRUE(type == 'b' || type == 'd') << "KQK_ReleaseContext is a global symbol: " << type;

    // The staged client library; a double that answers 0x5A5A where there is none.
    const std::string staged = kqtest::StagedTree::libDir() + "libkqkapi.so";
    const bool real = kctest::fileExists(staged);
    // The real one refuses the null context without reaching any service.
    const std::string answer = real ? "0x80000108" : "0x5a5a";

    for (const char* order : {"--preload", "--postload"}) {
        SCOPED_TRACE(order);
        StagedDir dir;
        dir.addLog();
        dir.addModule("a");
        dir.addStubLibraries(); // libkqkapi.so replaced below
        std::remove(dir.file("libkqkapi.so").c_str());
        dir.link("libkqkapi.so", real ? staged : kctest::libraryFixture("full", "libkqkapi.so"));

        const ProbeRun run = dir.run({"--global", order, dir.file("libkqkapi.so"), "--pointer",
                                      "KQK_ReleaseContext=0x" + offset});
        ASSERT_TRUE(run.has("closed")) << run.text();
        EXPECT_TRUE(run.has("exported KQK_ReleaseContext no")) << run.text();
        EXPECT_TRUE(run.has("pointer KQK_ReleaseContext same")) << run.text();
        EXPECT_TRUE(run.has("call KQK_ReleaseContext keycore=" + answer + " direct=" + answer))
            << run.text();
        EXPECT_FALSE(run.hasLineStartingWith("probe status ")) << run.text();
    }
}

} // namespace
