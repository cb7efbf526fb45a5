// kqbankprobe: the bank interface library of an install tree as a bank
// application sees it.
//
//   kqbankprobe LIBDIR
//
// LIBDIR is the files/lib directory of an install tree (the build's staged
// tree for the demo); the probe loads LIBDIR/orvik_unified_KQukey_64.so with
// dlopen, as a bank application does, and prints
//   - the library's version (GetDllVersion),
//   - the messages of a few status codes in the library's language
//     (GetErrorMsg),
//   - the installation check of the files (CheckDriverIntegrity type 1):
//     each missing path on a line of its own,
//   - the serial numbers of the keys present (GetPrintNumber), one a line.
// Every call's status is printed with it. Exit status 0 when the library
// loaded, gave its version and listed at least one key; a missing installed
// file is reported, not a failure.
#include "common/ExportList.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// PFN_GetDllVersion, ...: the exports' pointer types, from the export list.
#define KQ_FUNCTION KQ_DECLARE_PFN
#include "bankapi/bank_api.def"

const char kLibraryName[] = "orvik_unified_KQukey_64.so";
/// The fixed size CheckDriverIntegrity asks for.
constexpr int kCheckResultSize = 10241;
/// The codes whose messages are shown: success, the installation, no key,
/// a buffer too small, a code no row has.
constexpr int kShownCodes[] = {0, -101, -102, -404, -12345};

template <typename Fn>
bool Bind(void* lib, const char* name, Fn& fn)
{
    fn = reinterpret_cast<Fn>(dlsym(lib, name));
    if (fn == nullptr)
        std::fprintf(stderr, "kqbankprobe: %s is not exported\n", name);
    return fn != nullptr;
}

/// The items of @p text separated by "|" ("" gives none).
std::vector<std::string> Items(const std::string& text)
{
    std::vector<std::string> items;
    size_t from = 0;
    while (from < text.size()) {
        const size_t bar = text.find('|', from);
        const size_t end = bar == std::string::npos ? text.size() : bar;
        items.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return items;
}

/// Calls a text getter of the output-buffer rule twice: for the size, then
/// for the text. @return the status of the last call
template <typename Getter>
int GetText(Getter getter, std::string& text)
{
    int len = 0;
    int rc = getter(nullptr, &len);
    if (rc != 0 || len <= 0)
        return rc;
    std::vector<char> buffer(static_cast<size_t>(len), '\0');
    rc = getter(buffer.data(), &len);
    if (rc == 0)
        text.assign(buffer.data());
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kqbankprobe LIBDIR\n");
        return 2;
    }
    std::string path = argv[1];
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += kLibraryName;

    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "kqbankprobe: %s\n", dlerror());
        return 1;
    }
    std::printf("library: %s\n", path.c_str());

    PFN_GetDllVersion getDllVersion = nullptr;
    PFN_GetErrorMsg getErrorMsg = nullptr;
    PFN_CheckDriverIntegrity checkDriverIntegrity = nullptr;
    PFN_GetPrintNumber getPrintNumber = nullptr;
    PFN_Finalize finalize = nullptr;
    if (!Bind(lib, "GetDllVersion", getDllVersion) || !Bind(lib, "GetErrorMsg", getErrorMsg) ||
        !Bind(lib, "CheckDriverIntegrity", checkDriverIntegrity) ||
        !Bind(lib, "GetPrintNumber", getPrintNumber) || !Bind(lib, "Finalize", finalize))
        return 1;

    std::string version;
    const int versionRc = GetText(getDllVersion, version);
    std::printf("GetDllVersion: %d %s\n", versionRc, version.c_str());

    for (const int code : kShownCodes) {
        std::string message;
        const int rc = GetText([&](char* buf, int* len) { return getErrorMsg(code, buf, len); },
                               message);
        std::printf("GetErrorMsg(%d): %d %s\n", code, rc, message.c_str());
    }

    // The check writes nothing when every file is there, and its fixed size
    // otherwise.
    std::vector<char> missing(kCheckResultSize, '\0');
    int missingLen = kCheckResultSize;
    const int checkRc = checkDriverIntegrity(1, missing.data(), &missingLen);
    const std::vector<std::string> missingPaths =
        missingLen > 0 ? Items(missing.data()) : std::vector<std::string>{};
    std::printf("CheckDriverIntegrity(1): %d, %zu missing\n", checkRc, missingPaths.size());
    for (const std::string& file : missingPaths)
        std::printf("  missing %s\n", file.c_str());

    std::string serials;
    const int keysRc = GetText(getPrintNumber, serials);
    const std::vector<std::string> keys = Items(serials);
    std::printf("GetPrintNumber: %d, %zu keys\n", keysRc, keys.size());
    for (const std::string& serial : keys)
        std::printf("  key %s\n", serial.c_str());

    std::fflush(stdout);
    finalize();
    return versionRc == 0 && keysRc == 0 && !keys.empty() ? 0 : 1;
}
