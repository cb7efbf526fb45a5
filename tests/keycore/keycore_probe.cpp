// Loads and unloads DIR/libkeycore.so in a fresh process and prints what
// happened, one line each, for the start-up tests to read:
//
//   keycore_probe [options] DIR
//     --preload PATH        dlopen PATH (global) before the token manager
//     --postload PATH       dlopen PATH (global) after it
//     --global              load the token manager with RTLD_GLOBAL
//     --resident FILE       report whether DIR/FILE is loaded, after the load
//                           and again after the unload
//     --pointer NAME=OFFSET read the token manager's hidden function pointer
//                           NAME at OFFSET from its load address, compare it
//                           with the global definition of NAME and call both
//                           as unsigned long NAME(unsigned long 0)
//
// While the token manager is being unloaded, every dlclose made in the
// process is reported as "event release <file name>" before it happens, so
// the order in which the token manager lets go of its libraries shows
// (their destructors run later, when the loader gets to them).
//
// Lines: "event <text>" from the test doubles (in the order they happen),
// "loaded" / "load failed <error>", "resident FILE yes|no",
// "exported NAME yes|no", "pointer NAME same|different|unbound",
// "call NAME keycore=0x.. direct=0x..", "closed", "after FILE yes|no".
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" __attribute__((visibility("default"))) void kc_test_record(const char* event)
{
    std::printf("event %s\n", event);
    std::fflush(stdout);
}

namespace {

bool g_reportReleases = false;

const char* fileNameOf(void* handle)
{
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr)
        return "?";
    const char* slash = std::strrchr(map->l_name, '/');
    return slash ? slash + 1 : map->l_name;
}

} // namespace

// Stands in front of the C library's dlclose for the whole process.
extern "C" __attribute__((visibility("default"))) int dlclose(void* handle)
{
    using Close = int (*)(void*);
    static const auto next = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "dlclose"));
    if (g_reportReleases)
        std::printf("event release %s\n", fileNameOf(handle));
    return next(handle);
}

namespace {

struct Pointer {
    std::string name;
    unsigned long offset;
};

bool isLoaded(const std::string& path)
{
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    dlclose(handle);
    return true;
}

void checkPointer(void* keycore, const Pointer& p)
{
    using Fn = unsigned long (*)(unsigned long);
    std::printf("exported %s %s\n", p.name.c_str(),
                dlsym(keycore, p.name.c_str()) != nullptr ? "yes" : "no");

    link_map* map = nullptr;
    if (dlinfo(keycore, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        std::printf("pointer %s unreadable\n", p.name.c_str());
        return;
    }
    Fn bound = nullptr;
    std::memcpy(&bound, reinterpret_cast<const char*>(map->l_addr) + p.offset, sizeof bound);
    const auto direct = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, p.name.c_str()));
    if (bound == nullptr || direct == nullptr) {
        std::printf("pointer %s unbound\n", p.name.c_str());
        return;
    }
    std::printf("pointer %s %s\n", p.name.c_str(), bound == direct ? "same" : "different");
    const unsigned long viaKeycore = bound(0);
    const unsigned long viaDirect = direct(0);
    std::printf("call %s keycore=0x%lx direct=0x%lx\n", p.name.c_str(), viaKeycore, viaDirect);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> preload, postload, resident;
    std::vector<Pointer> pointers;
    bool global = false;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--preload" && hasValue) {
            preload.push_back(argv[++i]);
        } else if (arg == "--postload" && hasValue) {
            postload.push_back(argv[++i]);
        } else if (arg == "--resident" && hasValue) {
            resident.push_back(argv[++i]);
        } else if (arg == "--pointer" && hasValue) {
            const std::string assignment = argv[++i];
            const size_t eq = assignment.find('=');
            if (eq == std::string::npos)
                return 2;
            pointers.push_back(
                {assignment.substr(0, eq), std::strtoul(assignment.c_str() + eq + 1, nullptr, 0)});
        } else if (arg == "--global") {
            global = true;
        } else if (dir.empty()) {
            dir = arg;
        } else {
            return 2;
        }
    }
    if (dir.empty())
        return 2;
    if (dir.back() != '/')
        dir += '/';
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::vector<void*> extra;
    for (const std::string& path : preload)
        extra.push_back(dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL));

    void* keycore =
        dlopen((dir + "libkeycore.so").c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
    if (keycore == nullptr) {
        std::printf("load failed %s\n", dlerror());
        return 1;
    }
    std::printf("loaded\n");

    for (const std::string& path : postload)
        extra.push_back(dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL));
    for (const std::string& file : resident)
        std::printf("resident %s %s\n", file.c_str(), isLoaded(dir + file) ? "yes" : "no");
    for (const Pointer& p : pointers)
        checkPointer(keycore, p);

    g_reportReleases = true;
    dlclose(keycore);
    g_reportReleases = false;
    std::printf("closed\n");
    for (const std::string& file : resident)
        std::printf("after %s %s\n", file.c_str(), isLoaded(dir + file) ? "yes" : "no");

    for (void* handle : extra)
        if (handle != nullptr)
            dlclose(handle);
    return 0;
}
