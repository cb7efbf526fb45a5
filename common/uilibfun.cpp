/*
 * Defines the UI client library's pointers and binds them from the export list, leaving out the
 * entries marked unbound. The binding object holds the name table and one report function, which
 * prints the first name that cannot be resolved.
 */
#include "common/uilibfun.h"

#include "common/LibBinding.h"

#include <cstdio>
#include <iterator>

#define KQ_FUNCTION KQ_DEFINE_POINTER
#define KQ_UNBOUND_FUNCTION KQ_SKIP_ENTRY
#include "clientlibs/uiapi/kquiapi.def"

namespace {

constexpr kq::BoundName kUiNames[] = {
#define KQ_FUNCTION KQ_BIND_ENTRY
#define KQ_UNBOUND_FUNCTION KQ_SKIP_ENTRY
#include "clientlibs/uiapi/kquiapi.def"
};
static_assert(std::size(kUiNames) == 12, "the binder resolves 12 UI_ names");

void reportMissingName(const char* name, const char* error)
{
    std::printf("load %s failed, error=%s\n", name, error);
    std::fflush(stdout);
}

// The two null slots are the reports for opening and for a failed open, so a library that cannot
// be opened prints nothing here.
kq::LibraryBinding g_uiBinding("libkquiapi.so", kUiNames, std::size(kUiNames),
                               kq::MissingName::Fails,
                               kq::BindingReports{nullptr, nullptr, reportMissingName});

} // namespace

unsigned long LoadLib_UI(long, const char* dir)
{
    return g_uiBinding.load(dir);
}

void FreeLib_UI()
{
    g_uiBinding.storeAll(nullptr);
    g_uiBinding.free();
}
