/*
 * Walks the file table in order, tries to open each path under the root, and gathers those that
 * fail into one "|"-joined text for the caller.
 */
#include "bankapi/install/DriverFiles.h"

#include <cstdio>
#include <cstring>
#include <string>

#ifndef KQ_INSTALL_ROOT
#error "KQ_INSTALL_ROOT (the product's install root) must be defined"
#endif

namespace bankapi {

int CheckDriverFileUnder(const char* root, char* buffer, int size)
{
    // With no room the first missing file ends the check with 140, while a complete installation
    // still gives 0.
    const size_t room = (buffer != nullptr && size > 0) ? static_cast<size_t>(size) : 0;
    if (room > 0)
        std::memset(buffer, 0, room);
    size_t used = 0;
    bool missing = false;
    for (const char* file : DriverFileTable) {
        const std::string path = std::string(root) + "/" + file;
        if (FILE* f = std::fopen(path.c_str(), "r")) {
            std::fclose(f);
            continue;
        }
        std::printf("check unexist file %s\n", path.c_str());
        missing = true;
        // The path, a "|" (counted even for the first) and the NUL.
        if (room < used + path.size() + 2)
            return 140;
        if (used > 0)
            buffer[used++] = '|';
        // The NUL is copied but not counted in used, so the next "|" overwrites it and the text
        // ends properly after each path.
        std::memcpy(buffer + used, path.c_str(), path.size() + 1);
        used += path.size();
    }
    return missing ? 105 : 0;
}

} // namespace bankapi

int CheckDriverFile(char* buffer, int size)
{
    return bankapi::CheckDriverFileUnder(KQ_INSTALL_ROOT, buffer, size);
}
