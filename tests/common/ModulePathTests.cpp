#include "common/ModulePath.h"

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

std::string executableDirectory()
{
    char buf[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1);
}

TEST(GetModulePath, ProgramCopyNamesTheProgramDirectory)
{
    char dir[4096];
    std::memset(dir, 'x', sizeof dir);
    ASSERT_EQ(1, get_module_path(dir));
    // The main program is reported under the name it was started with; ctest
    // starts it by absolute path.
    EXPECT_EQ(executableDirectory(), std::string(dir));
}

TEST(GetModulePath, EachLibraryAnswersItsOwnDirectory)
{
    void* h = dlopen(MODPATH_PROBE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, h) << dlerror();
    using Probe = int (*)(char*);
    auto probe = reinterpret_cast<Probe>(dlsym(h, "probe_module_path"));
    ASSERT_NE(nullptr, probe);

    char dir[4096] = {};
    ASSERT_EQ(1, probe(dir));
    EXPECT_EQ(std::string(MODPATH_PROBE_DIR), std::string(dir));
    // the library's copy is hidden: it must not have bound to ours
    EXPECT_EQ(nullptr, dlsym(h, "get_module_path"));
    dlclose(h);
}

TEST(GetModulePath, UnknownAddressLeavesOutputAlone)
{
    std::string dir = "unchanged";
    // a stack address belongs to no loaded file
    int local = 0;
    EXPECT_FALSE(kq::moduleDirectoryOf(&local, dir));
    EXPECT_EQ("unchanged", dir);
}

TEST(GetModulePath, DirectoryNameIsLastComponent)
{
    std::string name;
    void* h = dlopen(MODPATH_PROBE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, h) << dlerror();
    void* sym = dlsym(h, "probe_module_path");
    ASSERT_TRUE(kq::moduleDirectoryNameOf(sym, name));
    EXPECT_EQ("probe_dir", name);
    dlclose(h);
}

} // namespace
