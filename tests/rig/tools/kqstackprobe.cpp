// kqstackprobe: shows the keys as the token manager sees them, through the
// whole stack of the installation: libkeycore.so (and its card-type module)
// -> libkqkapi.so -> the token service daemon (started on demand) -> pcscd.
//
//   kqstackprobe LIBDIR [CERT OUTDIR]
//
// LIBDIR is the files/lib directory of an install tree (the build's staged
// tree for the demo). For each key: its slot id, reader name, what the key
// answers through NDTransmit to GET SN and the device information command,
// its line protection, and what the token API reads of it (serial number,
// device type, label, token information flags, life cycle, free space).
// With CERT (a DER certificate file) the probe also makes a container on
// each key, binds key id 1 to it as an RSA-2048 exchange pair, writes the
// certificate into it, reads it back into OUTDIR/key-<slot id>.der and shows
// the container's information.
// Exit status 0 when at least one key was opened and read (and, with CERT,
// every certificate written and read back).
#include "keycore/KeyCoreTypes.h"
#include "keycore/device/SlotInfo.h"

#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

/// The token API functions the probe shows, bound by name as callers do.
struct TokenApi {
    unsigned long (*readSn)(long, char*) = nullptr;
    unsigned long (*devType)(long, unsigned long*) = nullptr;
    unsigned long (*fileSize)(long, unsigned long, unsigned long*, unsigned long*) = nullptr;
    unsigned long (*readLabel)(long, char*) = nullptr;
    unsigned long (*tokenInfo)(long, KQTokenInfo*) = nullptr;
    unsigned long (*lifeCycle)(long, unsigned char*) = nullptr;
    unsigned long (*freeSpace)(long, short, unsigned long*) = nullptr;

    bool bindAll(void* lib)
    {
        return bind(lib, "KQReadSN", readSn) && bind(lib, "KQGetDevType", devType) &&
               bind(lib, "KQGetFileSize", fileSize) && bind(lib, "KQReadLabel", readLabel) &&
               bind(lib, "KQReadTokenInfo", tokenInfo) && bind(lib, "KQGetLifeCycle", lifeCycle) &&
               bind(lib, "KQGetFreeSpace", freeSpace);
    }

    void show(long hDev) const
    {
        char text[64] = {};
        unsigned long rc = readSn(hDev, text);
        std::printf("  KQReadSN:        %s\n", rc == 0 ? text : "(failed)");
        unsigned long type = 0;
        rc = devType(hDev, &type);
        std::printf("  KQGetDevType:    0x%lX%s\n", type, rc == 1 ? "" : " (unknown model)");
        // The token information lies in the application folder.
        rc = fileSize(hDev, 0x3F12, nullptr, nullptr);
        char label[33] = {};
        if (rc == 0)
            rc = readLabel(hDev, label);
        std::printf("  KQReadLabel:     %s\n", rc == 0 ? label : "(failed)");
        KQTokenInfo info{};
        rc = tokenInfo(hDev, &info);
        if (rc == 0)
            std::printf("  KQReadTokenInfo: flags 0x%08llX, PIN length %llu..%llu\n",
                        static_cast<unsigned long long>(info.flags),
                        static_cast<unsigned long long>(info.ulMinPinLen),
                        static_cast<unsigned long long>(info.ulMaxPinLen));
        else
            std::printf("  KQReadTokenInfo: failed 0x%lX\n", rc);
        unsigned char state = 0;
        rc = lifeCycle(hDev, &state);
        std::printf("  KQGetLifeCycle:  %u\n", rc == 0 ? state : 0U);
        unsigned long space = 0;
        rc = freeSpace(hDev, 1, &space);
        std::printf("  KQGetFreeSpace:  %lu bytes\n", rc == 0 ? space : 0UL);
    }
};

/// A container with a certificate on each key, through the token API.
struct ContainerDemo {
    unsigned long (*newContainer)(long, const char*, unsigned long, unsigned long*) = nullptr;
    unsigned long (*bindKey)(long, unsigned long, unsigned long, unsigned int, unsigned int) = nullptr;
    unsigned long (*write)(long, unsigned long, unsigned long, unsigned char*,
                           unsigned long) = nullptr;
    unsigned long (*read)(long, unsigned long, unsigned long, unsigned char*,
                          unsigned long*) = nullptr;
    unsigned long (*info)(long, unsigned long, _KQContainerInfo*) = nullptr;

    static constexpr unsigned long kExchangeCertificate = 10;
    static constexpr unsigned int kUsageExchange = 1;
    static constexpr unsigned int kRsa2048 = 3;

    bool bindAll(void* lib)
    {
        return ::bind(lib, "KQNewContainer", newContainer) &&
               ::bind(lib, "KQBindPriKeyToContainer", bindKey) &&
               ::bind(lib, "KQWriteFileToContainer", write) &&
               ::bind(lib, "KQReadFileFromContainer", read) &&
               ::bind(lib, "KQGetContainerInfo", info);
    }

    /// True when the certificate went in and came back byte for byte.
    bool run(long hDev, unsigned long slotId, std::vector<unsigned char> cert,
             const std::string& outDir) const
    {
        unsigned long index = 0;
        unsigned long rc = newContainer(hDev, "demo-container", 0, &index);
        std::printf("  KQNewContainer(\"demo-container\"): 0x%lX, index %lu\n", rc, index);
        if (rc != 0)
            return false;
        rc = bindKey(hDev, index, 1, kUsageExchange, kRsa2048);
        std::printf("  KQBindPriKeyToContainer(key id 1, exchange, RSA-2048): 0x%lX\n", rc);
        rc = write(hDev, index, kExchangeCertificate, cert.data(), cert.size());
        std::printf("  KQWriteFileToContainer(exchange certificate, %zu bytes): 0x%lX\n",
                    cert.size(), rc);
        std::vector<unsigned char> back(8192);
        unsigned long len = back.size();
        rc = read(hDev, index, kExchangeCertificate, back.data(), &len);
        std::printf("  KQReadFileFromContainer(exchange certificate): 0x%lX, %lu bytes\n", rc,
                    len);
        if (rc != 0)
            return false;
        back.resize(len);
        _KQContainerInfo ci{};
        if (info(hDev, index, &ci) == 0)
            std::printf("  KQGetContainerInfo: state %u, type 0x%02X, exchange key %llu, "
                        "certificate file 0x%04llX\n",
                        static_cast<unsigned>(ci.dwState), static_cast<unsigned>(ci.wContaienrType),
                        static_cast<unsigned long long>(ci.ullExchPriKeyID),
                        static_cast<unsigned long long>(ci.ullExchCertFID));
        char name[64];
        std::snprintf(name, sizeof name, "/key-%08lX.der", slotId);
        std::ofstream(outDir + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(back.data()), static_cast<std::streamsize>(len));
        return back == cert;
    }
};

const char* LineProtection(const _SlotInfo* slot)
{
    switch (slot->ullLineProtectMode) {
    case 0: return "none";
    case 1: return "scrambled (F71)";
    case 2: return "RC4 line (G72)";
    case 4: return "scrambled (D71/H71)";
    default: return "other";
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: kqstackprobe LIBDIR [CERT OUTDIR]\n");
        return 2;
    }
    std::vector<unsigned char> cert;
    if (argc == 4) {
        std::ifstream in(argv[2], std::ios::binary);
        cert.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (cert.empty()) {
            std::fprintf(stderr, "kqstackprobe: no certificate in %s\n", argv[2]);
            return 2;
        }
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
    TokenApi api;
    if (!api.bindAll(lib))
        return 1;
    ContainerDemo containers;
    if (!cert.empty() && !containers.bindAll(lib))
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
    int uncertified = 0;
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
        const _SlotInfo* slot = reinterpret_cast<const _SlotInfo*>(hDev);
        std::printf("  line:         %s, line id %u\n", LineProtection(slot),
                    static_cast<unsigned>(slot->bLineID));
        std::printf("  through the token API:\n");
        api.show(hDev);
        bool certified = true;
        if (!cert.empty()) {
            std::printf("  a container with a certificate:\n");
            certified = containers.run(hDev, slots[i], cert, argv[3]);
        }
        close(hDev);
        ++opened;
        if (!certified)
            ++uncertified;
    }
    release(hContext);
    dlclose(lib);
    return opened > 0 && uncertified == 0 ? 0 : 1;
}
