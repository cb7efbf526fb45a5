// One more process on a key, for the PIN cache between processes: loads the
// staged token manager from the directory given, opens the key of the
// reader named and enters its application folder, then follows its input,
// one command a line:
//
//   rig_pin_client <library dir> <reader name>
//
//   verify <PIN>   KQVerifyPIN of the user PIN given, cache allowed
//                  -> "verify 0x<code>"
//   cached         KQVerifyPIN without a PIN, cache allowed (a dialog when
//                  nothing is cached for this process) -> "cached 0x<code>"
//   close          closes the key and ends -> "closed 0x<code>"
//
// The first line is "open 0x0", or "open failed 0x<code>" and exit status 2.
#include "keycore/keycore.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

void* g_lib = nullptr;

template <typename Fn>
Fn Bind(const char* name)
{
    auto fn = reinterpret_cast<Fn>(dlsym(g_lib, name));
    if (fn == nullptr) {
        std::printf("missing %s\n", name);
        std::exit(3);
    }
    return fn;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <library dir> <reader name>\n", argv[0]);
        return 64;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    g_lib = dlopen((std::string(argv[1]) + "libkeycore.so").c_str(), RTLD_NOW);
    if (g_lib == nullptr) {
        std::printf("dlopen failed: %s\n", dlerror());
        return 3;
    }
    const auto establish = Bind<decltype(&NDEstablishContext)>("NDEstablishContext");
    const auto openByName = Bind<decltype(&NDOpenByName)>("NDOpenByName");
    const auto close = Bind<decltype(&NDClose)>("NDClose");
    const auto fileSize = Bind<decltype(&KQGetFileSize)>("KQGetFileSize");
    const auto verify = Bind<decltype(&KQVerifyPIN)>("KQVerifyPIN");

    unsigned long context = 0;
    long hDev = 0;
    unsigned long ret = establish(&context);
    if (ret == 0)
        ret = openByName(context, argv[2], &hDev);
    if (ret == 0)
        ret = fileSize(hDev, 0x3F12, nullptr, nullptr);
    if (ret != 0) {
        std::printf("open failed 0x%lx\n", ret);
        return 2;
    }
    std::printf("open 0x0\n");

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        unsigned long remaining = 0;
        if (verb == "verify") {
            std::string pin;
            words >> pin;
            ret = verify(hDev, ROLE_USER, reinterpret_cast<unsigned char*>(pin.data()), pin.size(),
                         &remaining, 1);
            std::printf("verify 0x%lx\n", ret);
        } else if (verb == "cached") {
            ret = verify(hDev, ROLE_USER, nullptr, 0, &remaining, 1);
            std::printf("cached 0x%lx\n", ret);
        } else if (verb == "close") {
            break;
        }
    }
    std::printf("closed 0x%lx\n", close(hDev));
    return 0;
}
