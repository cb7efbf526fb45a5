#include "common/loglibfun.h"

#include "common/LibBinding.h"

#include <iterator>

// The do-nothing functions ignore their arguments by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define KQ_FUNCTION(result, name, arguments) result name##DoNothing arguments {}
#include "platform/log/log.def"
#pragma GCC diagnostic pop

// Initialised statically, so logging works before any constructor has run.
#define KQ_FUNCTION(result, name, arguments) PFN_##name name = name##DoNothing;
#include "platform/log/log.def"

namespace {

// A name the library lacks leaves its do-nothing function in place.
constexpr kq::BoundName kLogNames[] = {
#define KQ_FUNCTION(result, name, arguments)                                                \
    {#name, [](void* s) { name = s ? reinterpret_cast<PFN_##name>(s) : name##DoNothing; }},
#include "platform/log/log.def"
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
