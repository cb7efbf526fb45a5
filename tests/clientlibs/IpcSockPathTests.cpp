// libipcsock's server-name lookup and module-path helpers, which answer for
// the file they live in: each case loads a copy of the library from an
// install tree of its own. This program does not link the library, so no
// other copy's exports can stand in for the copy under test, and it provides
// no LogA.
#include "tests/clientlibs/TestSupport.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kqtest::ScratchDir;

namespace {

TEST(IpcSocket, ServerNameComesFromToolsDirectoryBesideTheLibrary)
{
    struct Row {
        const char* what;
        std::vector<std::string> dirs;  // created in tools/
        std::vector<std::string> files; // created in tools/
        bool makeTools;
        const char* expected;
    } rows[] = {
        {"program beside a directory of the same kind", {"KQUIServer_dir"}, {"KQUIServer_x"}, true,
         "KQUIServer_x"},
        {"only a directory carries the marker", {"KQUIServer_dir"}, {"ui.sh"}, true,
         "KQUIServer_plenara"},
        {"no marker at all", {}, {"other"}, true, "KQUIServer_plenara"},
        {"no tools directory", {}, {}, false, "KQUIServer_plenara"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchDir root("kqipc");
        kqtest::makeDir(root / "lib");
        kqtest::copyFile(IPCSOCK_LIBRARY, root / "lib/libipcsock.so");
        if (row.makeTools) {
            kqtest::makeDir(root / "tools");
            for (const auto& d : row.dirs)
                kqtest::makeDir(root / ("tools/" + d));
            for (const auto& f : row.files)
                kqtest::writeFile(root / ("tools/" + f), "");
        }
        void* lib = dlopen((root / "lib/libipcsock.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, lib) << dlerror();
        auto gen = reinterpret_cast<void (*)()>(dlsym(lib, "genServerName"));
        auto serverName = static_cast<const char*>(dlsym(lib, "g_ServerName"));
        auto modulePath = reinterpret_cast<int (*)(char*)>(dlsym(lib, "get_module_path"));
        auto dirName = reinterpret_cast<int (*)(char*)>(dlsym(lib, "get_voraxsafe_dir"));
        ASSERT_TRUE(gen && serverName && modulePath && dirName);

        EXPECT_STREQ("", serverName);
        gen();
        EXPECT_STREQ(row.expected, serverName);

        char buf[4096] = {};
        ASSERT_EQ(1, modulePath(buf));
        EXPECT_EQ(root / "lib/", std::string(buf));
        ASSERT_EQ(1, dirName(buf));
        EXPECT_STREQ("lib", buf);
        dlclose(lib);
    }
}

} // namespace
