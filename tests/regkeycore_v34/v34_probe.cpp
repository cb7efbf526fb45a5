// Loads DIR/libregkeycore_v34.so in a process of its own, as the token
// manager would, and prints what it sees, one line each:
//   v34_probe DIR
// "loaded" / "load failed <error>", "filter <text>", then for a display key
// on a "USB CD-ROM" reader: "probe <result>", "cos <text>", "provider <text>",
// "pin <text>", "showinfo <text>"; for an "F71" key (line protection
// without negotiation) "line <result> mode <mode>"; "closed" after the
// unload. Log lines go
// wherever DIR/log.ini sends them.
#include "keycore/device/SlotInfo.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string path = std::string(argv[1]) + "/libregkeycore_v34.so";
    void* module = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (module == nullptr) {
        std::printf("load failed %s\n", dlerror());
        return 1;
    }
    std::printf("loaded\n");

    using Filter = unsigned long (*)(char*);
    using Probe = unsigned long (*)(long);
    const auto filter = reinterpret_cast<Filter>(dlsym(module, "__ProbeDevEnumFilter"));
    const auto probe = reinterpret_cast<Probe>(dlsym(module, "__ProbeDevRef"));
    const auto lineInit = reinterpret_cast<Probe>(dlsym(module, "__LineProtect_Init"));
    if (filter == nullptr || probe == nullptr || lineInit == nullptr)
        return 3;

    char text[kDevNameFilterCapacity] = {};
    filter(text);
    std::printf("filter %s\n", text);

    static _SlotInfo slot{};
    slot.magic = kSlotInfoMagic;
    std::strcpy(slot.szDevName, "KQTokenServerV5 USB CD-ROM 00 00");
    std::strcpy(slot.szModel, "KQKMPV3 Q09N09");
    std::printf("probe %lu\n", probe(reinterpret_cast<long>(&slot)));
    std::printf("cos %s\n", slot.szCOSVersion);
    std::printf("provider %s\n", slot.szProviderName);
    std::printf("pin %.*s\n", static_cast<int>(slot.ullDefaultPINLen),
                reinterpret_cast<const char*>(slot.bDefaultPIN));
    std::printf("showinfo %s\n", slot.szShowInfo);

    static _SlotInfo f71{};
    f71.magic = kSlotInfoMagic;
    std::strcpy(f71.szDevName, "KQTokenServerV5 USB CD-ROM 00 01");
    std::strcpy(f71.szModel, "KQKMPV3 F71");
    f71.ullLineProtectMode = 1; // as the token manager's open sets it
    const unsigned long line = lineInit(reinterpret_cast<long>(&f71));
    std::printf("line %lu mode %lu\n", line, static_cast<unsigned long>(f71.ullLineProtectMode));

    dlclose(module);
    std::printf("closed\n");
    return 0;
}
