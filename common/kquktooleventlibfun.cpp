/*
 * Binds the tool-event client library and prints the progress of doing so. The binding object
 * receives three report functions along with the name table, and LoadLib_KQUKToolEvent only
 * forwards to it.
 */
#include "common/kquktooleventlibfun.h"

#include "common/LibBinding.h"

#include <cstdio>
#include <iterator>

#define KQ_FUNCTION KQ_DEFINE_POINTER
#include "clientlibs/tooleventapi/kquktoolevent.def"

namespace {

constexpr kq::BoundName kToolEventNames[] = {
#define KQ_FUNCTION KQ_BIND_ENTRY
#include "clientlibs/tooleventapi/kquktoolevent.def"
};
static_assert(std::size(kToolEventNames) == 6, "the binder resolves 6 names");

void reportOpening(const char* path)
{
    std::printf("dlopen %s...\n", path);
    // Flushed at once, so the line is already out if the library's start-up code hangs or crashes.
    std::fflush(stdout);
}

void reportOpenFailed(const char* path, const char* error)
{
    // The error text may be null, which %s must not be given.
    std::printf("load %s failed, error=%s\n", path, error ? error : "");
    std::fflush(stdout);
}

void reportMissingName(const char* name, const char*)
{
    std::fprintf(stderr, "%s load failed\n", name);
}

// The reports are matched by position: opening, failed open, missing name. All three share
// pointer-sized slots, and the first two differ in signature from each other.
kq::LibraryBinding g_toolEventBinding(
    "libKQUKToolEvent.so", kToolEventNames, std::size(kToolEventNames), kq::MissingName::Fails,
    kq::BindingReports{reportOpening, reportOpenFailed, reportMissingName});

} // namespace

unsigned long LoadLib_KQUKToolEvent(long, const char* dir)
{
    return g_toolEventBinding.load(dir);
}

void FreeLib_KQUKToolEvent()
{
    g_toolEventBinding.storeAll(nullptr);
    g_toolEventBinding.free();
}
