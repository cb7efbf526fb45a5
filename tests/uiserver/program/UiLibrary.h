// libkquiapi.so of a program tree bound into the UI binding pointers for a
// test's lifetime, and a program run described for a failure message.
#pragma once

#include "common/uilibfun.h"
#include "tests/support/ChildProcess.h"
#include "tests/uiserver/program/ProgramTree.h"

#include <string>

namespace kqtest {

class UiLibrary
{
public:
    explicit UiLibrary(const ProgramTree& tree) : m_bound(LoadLib_UI(0, tree.libDir().c_str()) == 1) {}
    ~UiLibrary() { FreeLib_UI(); }
    UiLibrary(const UiLibrary&) = delete;
    UiLibrary& operator=(const UiLibrary&) = delete;
    bool bound() const { return m_bound; }

private:
    bool m_bound;
};

/// "exit N: output" of a finished program, for a failure message.
inline std::string Words(const ProgramRun& run)
{
    return "exit " + std::to_string(run.exitCode()) + ": " + run.output;
}

} // namespace kqtest
