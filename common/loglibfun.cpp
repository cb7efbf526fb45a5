#include "loglibfun.h"

#include "LibBinding.h"

#include <iterator>

// Initialised statically, so logging works before any constructor has run.
PFN_LogA LogA = LogADoNothing;
PFN_LogW LogW = LogWDoNothing;

void LogADoNothing(const char*, int, int, const char*, ...) {}
void LogWDoNothing(const wchar_t*, int, int, const wchar_t*, ...) {}

namespace {

constexpr kq::BoundName kLogNames[] = {
    {"LogW", [](void* s) { LogW = s ? reinterpret_cast<PFN_LogW>(s) : LogWDoNothing; }},
    {"LogA", [](void* s) { LogA = s ? reinterpret_cast<PFN_LogA>(s) : LogADoNothing; }},
};

// Constant-initialised: usable from any load-time constructor.
kq::LibraryBinding g_logBinding("log.so", kLogNames, std::size(kLogNames),
                                kq::MissingName::Optional);

} // namespace

unsigned long LoadLib_Log(long, const char* dir)
{
    return g_logBinding.load(dir);
}

void FreeLib_Log()
{
    g_logBinding.storeAll(nullptr);
    g_logBinding.free();
}
