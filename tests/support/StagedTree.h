// Where this build's staged install tree is: the installation's layout,
// built into the build directory so that tests run it without root.
#pragma once

#include <string>

namespace kqtest {

/**
 * @brief The staged tree of the build the test belongs to (a sanitizer build
 *        has its own). The directories end in '/', so that a file name or a
 *        binder's directory argument follows directly:
 *        StagedTree::libDir() + "log.so", LoadLib_Alg(0, StagedTree::libDir().c_str()).
 *
 * A test that runs a staged file still depends on its target in CMake, so
 * that the file is built before the test runs.
 */
struct StagedTree
{
    static std::string root();      ///< <build>/stage/ (info, files/)
    static std::string libDir();    ///< files/lib/: the libraries and their settings files
    static std::string pcscDir();   ///< files/pcsc/: the token service daemon and its script
    static std::string toolsDir();  ///< files/tools/: the UI server, the key tool, ui.sh
};

} // namespace kqtest
