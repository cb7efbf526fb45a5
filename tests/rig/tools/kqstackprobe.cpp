// kqstackprobe: shows the keys as the token manager sees them, through the
// whole stack of the installation: libkeycore.so (and its card-type module)
// -> libkqkapi.so -> the token service daemon (started on demand) -> pcscd.
//
//   kqstackprobe LIBDIR
//
// LIBDIR is the files/lib directory of an install tree (the build's staged
// tree for the demo). For each key: its slot id, reader name, and what the
// key answers through NDTransmit to GET SN and the device information
// command. Exit status 0 when at least one key was opened and read.
#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace {

using EstablishFn = unsigned long (*)(unsigned long*);
using ReleaseFn = unsigned long (*)(unsigned long);
using SlotListFn = unsigned long (*)(unsigned long, unsigned long, unsigned long*, unsigned long*);
using SlotNameFn = unsigned long (*)(unsigned long, unsigned long, char*);
using OpenFn = unsigned long (*)(unsigned long, unsigned long, long*);
using CloseFn = unsigned long (*)(long);
using TransmitFn = unsigned long (*)(long, unsigned char*, unsigned long, unsigned char*,
                                     unsigned long*);

template <typename Fn>
bool bind(void* lib, const char* name, Fn& fn)
{
    fn = reinterpret_cast<Fn>(dlsym(lib, name));
    if (fn == nullptr)
        std::fprintf(stderr, "kqstackprobe: %s missing\n", name);
    return fn != nullptr;
}

/// The answer data of one command as text, or a line naming the status.
std::string ask(TransmitFn transmit, long hDev, unsigned char (&cmd)[5])
{
    unsigned char answer[8192];
    unsigned long len = 0;
    const unsigned long sw = transmit(hDev, cmd, sizeof cmd, answer, &len);
    char status[48];
    if (sw != 0x9000) {
        std::snprintf(status, sizeof status, "(status 0x%lX)", sw);
        return status;
    }
    std::string text;
    for (unsigned long i = 0; i < len && answer[i] != 0; ++i)
        text += static_cast<char>(answer[i]);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kqstackprobe LIBDIR\n");
        return 2;
    }
    const std::string path = std::string(argv[1]) + "/libkeycore.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "kqstackprobe: %s\n", dlerror());
        return 1;
    }
    EstablishFn establish;
    ReleaseFn release;
    SlotListFn slotList;
    SlotNameFn slotName;
    OpenFn open;
    CloseFn close;
    TransmitFn transmit;
    if (!bind(lib, "NDEstablishContext", establish) || !bind(lib, "NDReleaseContext", release) ||
        !bind(lib, "NDGetSlotList", slotList) || !bind(lib, "NDGetSlotName", slotName) ||
        !bind(lib, "NDOpen", open) || !bind(lib, "NDClose", close) ||
        !bind(lib, "NDTransmit", transmit))
        return 1;

    unsigned long hContext = 0;
    unsigned long rc = establish(&hContext);
    if (rc != 0) {
        std::fprintf(stderr, "kqstackprobe: NDEstablishContext failed, 0x%lX\n", rc);
        return 1;
    }
    unsigned long slots[32];
    unsigned long count = 0;
    rc = slotList(hContext, 32, slots, &count);
    if (rc != 0 || count == 0)
        std::fprintf(stderr, "kqstackprobe: no key listed (0x%lX)\n", rc);

    int opened = 0;
    for (unsigned long i = 0; i < count && i < 32; ++i) {
        char name[260] = {};
        slotName(hContext, slots[i], name);
        std::printf("slot 0x%08lX  %s\n", slots[i], name);
        long hDev = 0;
        rc = open(hContext, slots[i], &hDev);
        if (rc != 0) {
            std::printf("  open failed: 0x%lX\n", rc);
            continue;
        }
        unsigned char getSn[5] = {0x80, 0x7C, 0x00, 0x00, 0x00};
        unsigned char devInfo[5] = {0x80, 0x19, 0x00, 0x00, 0x00};
        std::printf("  opened by the token manager; through NDTransmit:\n");
        std::printf("  serial:       %s\n", ask(transmit, hDev, getSn).c_str());
        std::printf("  model:        %s\n", ask(transmit, hDev, devInfo).c_str());
        close(hDev);
        ++opened;
    }
    release(hContext);
    dlclose(lib);
    return opened > 0 ? 0 : 1;
}
