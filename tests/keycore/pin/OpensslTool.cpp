/*
 * Runs the given command, reports a non-zero exit as a non-fatal test failure, and decodes the hex
 * digits at the start of its output, up to the first other character.
 */
#include "tests/keycore/pin/OpensslTool.h"

#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <cctype>

namespace kctest {

kqtest::Bytes opensslHex(const std::vector<std::string>& argv)
{
    kqtest::ChildOptions options;
    options.captureOutput = true;
    const kqtest::ProgramRun run = kqtest::runProgram(argv, options);
    EXPECT_EQ(run.exitCode(), 0) << run.output;
    std::string word;
    for (char c : run.output) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0)
            break;
        word += c;
    }
    return kqtest::tryFromHex(word).value_or(kqtest::Bytes());
}

} // namespace kctest
