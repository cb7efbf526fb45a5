/*
 * Defines the auxiliary library's pointers and fills or clears them through a single binding
 * object, which both loader functions use.
 */
#include "common/auxlibfun.h"

#include "common/LibBinding.h"

#include <iterator>

#define KQ_FUNCTION KQ_DEFINE_POINTER
#include "platform/aux/aux.def"

namespace {

constexpr kq::BoundName kAuxNames[] = {
#define KQ_FUNCTION KQ_BIND_ENTRY
#include "platform/aux/aux.def"
};
// A name added to or removed from the list stops the build until this count is changed too.
static_assert(std::size(kAuxNames) == 5, "the auxiliary library has 5 names");

kq::LibraryBinding g_auxBinding("libaux.so", kAuxNames, std::size(kAuxNames),
                                kq::MissingName::Fails);

} // namespace

unsigned long LoadLib_Aux(long, const char* dir)
{
    return g_auxBinding.load(dir);
}

void FreeLib_Aux()
{
    g_auxBinding.storeAll(nullptr);
    g_auxBinding.free();
}
