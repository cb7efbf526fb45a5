#include "common/ModulePath.h"

#include "common/ExportFrame.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace kq {

namespace {

constexpr size_t kModulePathCapacity = 4096;

bool loadedFileOf(const void* address, std::string& file)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return false;
    file = info.dli_fname;
    return true;
}

} // namespace

bool moduleDirectoryOf(const void* address, std::string& directory)
{
    std::string file;
    if (!loadedFileOf(address, file))
        return false;
    const auto slash = file.rfind('/');
    directory = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
    return true;
}

bool moduleDirectoryNameOf(const void* address, std::string& name)
{
    std::string file;
    if (!loadedFileOf(address, file))
        return false;
    const auto slash = file.rfind('/');
    if (slash == std::string::npos)
        return false;
    const std::string dir = file.substr(0, slash);
    const auto parent = dir.rfind('/');
    name = parent == std::string::npos ? dir : dir.substr(parent + 1);
    return true;
}

} // namespace kq

extern "C" int get_module_path(char* dir)
{
    // Plain C, and one of libipcsock's exports: it runs in the export frame.
    return kq::exportCall(0, [&] {
        if (dir == nullptr)
            return 0;
        std::string directory;
        if (!kq::moduleDirectoryOf(reinterpret_cast<const void*>(&get_module_path), directory))
            return 0;
        // The loader never names a file longer than PATH_MAX; the cap only keeps
        // a pathological name from running past the documented buffer size.
        const size_t n = std::min(directory.size(), kq::kModulePathCapacity - 1);
        std::memcpy(dir, directory.data(), n);
        dir[n] = '\0';
        return 1;
    });
}
