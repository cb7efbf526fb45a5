// The daemon's own get_module_path: the directory of its executable.
#include "common/ModulePath.h"

#include <unistd.h>

#include <cstring>

extern "C" int get_module_path(char* dir)
{
    if (dir == nullptr)
        return 0;
    char path[4096];
    // readlink adds no NUL, so one byte is kept free for it.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n < 0)
        return 0;
    path[n] = '\0';
    char* slash = std::strrchr(path, '/');
    if (slash == nullptr)
        return 0;
    slash[1] = '\0';
    // For "/opt/kq/d" the slash is at 7, so 9 bytes are copied: "/opt/kq/" and its NUL.
    std::memcpy(dir, path, static_cast<size_t>(slash - path) + 2);
    return 1;
}
