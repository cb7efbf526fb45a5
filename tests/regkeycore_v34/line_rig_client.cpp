// One more process on a protected key: loads the staged token manager from
// the directory given, opens the key of the reader named, writes and reads
// back 8 bytes of file 0C80 at the offset given, reports its line, and
// closes the key when its input says "close" (or ends).
//
//   line_rig_client <library dir> <reader name> <offset>
// Output lines: "line <id>", "io ok" or "io failed 0x<code>", "closed 0x<code>";
// "open failed 0x<code>" and exit status 2 when the key cannot be opened.
#include "keycore/device/SlotInfo.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

template <typename Fn>
Fn Bind(void* lib, const char* name)
{
    auto fn = reinterpret_cast<Fn>(dlsym(lib, name));
    if (fn == nullptr) {
        std::printf("missing %s\n", name);
        std::exit(3);
    }
    return fn;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <library dir> <reader name> <offset>\n", argv[0]);
        return 64;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    void* lib = dlopen((std::string(argv[1]) + "libkeycore.so").c_str(), RTLD_NOW);
    if (lib == nullptr) {
        std::printf("dlopen failed: %s\n", dlerror());
        return 3;
    }
    const auto establish = Bind<unsigned long (*)(unsigned long*)>(lib, "NDEstablishContext");
    const auto openByName =
        Bind<unsigned long (*)(unsigned long, const char*, long*)>(lib, "NDOpenByName");
    const auto close = Bind<unsigned long (*)(long)>(lib, "NDClose");
    const auto fileSize = Bind<unsigned long (*)(long, unsigned long, unsigned long*, unsigned long*)>(
        lib, "KQGetFileSize");
    const auto writeFile =
        Bind<unsigned long (*)(long, unsigned long, unsigned long, unsigned char*, unsigned long)>(
            lib, "KQWriteFile");
    const auto readFile =
        Bind<unsigned long (*)(long, unsigned long, unsigned long, unsigned char*, unsigned long*)>(
            lib, "KQReadFile");

    unsigned long context = 0;
    long hDev = 0;
    unsigned long ret = establish(&context);
    if (ret == 0)
        ret = openByName(context, argv[2], &hDev);
    if (ret != 0) {
        std::printf("open failed 0x%lx\n", ret);
        return 2;
    }
    std::printf("line %u\n", static_cast<unsigned>(reinterpret_cast<_SlotInfo*>(hDev)->bLineID));

    const unsigned long offset = std::strtoul(argv[3], nullptr, 0);
    unsigned char written[8];
    for (unsigned i = 0; i < sizeof written; ++i)
        written[i] = static_cast<unsigned char>(offset * 16 + i);
    unsigned char read[8] = {};
    unsigned long readLen = sizeof read;
    ret = fileSize(hDev, 0x3F12, nullptr, nullptr);
    if (ret == 0)
        ret = writeFile(hDev, 0x0C80, offset, written, sizeof written);
    if (ret == 0)
        ret = readFile(hDev, 0x0C80, offset, read, &readLen);
    if (ret == 0 && (readLen != sizeof read || std::memcmp(read, written, sizeof read) != 0))
        ret = 0xFFFF;
    if (ret == 0)
        std::printf("io ok\n");
    else
        std::printf("io failed 0x%lx\n", ret);

    std::string line;
    while (std::getline(std::cin, line) && line != "close") {
    }
    std::printf("closed 0x%lx\n", close(hDev));
    return 0;
}
