// The reader of the installation's version file on any text: it takes a
// version only from between two double quotes of one line that contains
// "version", and never reads or writes past its bounds.
#include "bankapi/info/InfoVersion.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    std::vector<char> text(data, data + size);
    text.push_back('\0'); // fmemopen wants a buffer even for no input
    std::FILE* file = fmemopen(text.data(), size, "r");
    if (file == nullptr)
        return 0;
    std::string version = "untouched";
    const bool found = bankapi::readInfoVersion(file, version);
    std::fclose(file);
    if (!found) {
        if (version != "untouched")
            __builtin_trap();
        return 0;
    }
    if (version.size() > bankapi::kInfoMaxLineLength ||
        version.find_first_of(std::string("\"\n\0", 3)) != std::string::npos)
        __builtin_trap();
    const std::string input(text.data(), size);
    if (input.find('"' + version + '"') == std::string::npos)
        __builtin_trap();
    return 0;
}
