/*
 * Defines the pointers of the algorithm library and binds them through one shared LibraryBinding.
 * The pointers and the name table expand from the same export list, so they cannot drift apart.
 */
#include "common/algfun.h"

#include "common/LibBinding.h"

#include <iterator>

#define KQ_FUNCTION KQ_DEFINE_POINTER
#include "platform/kqalg/kqalg.def"

namespace {

// List order: the order in which a missing name is found.
constexpr kq::BoundName kAlgNames[] = {
#define KQ_FUNCTION KQ_BIND_ENTRY
#include "platform/kqalg/kqalg.def"
};
static_assert(std::size(kAlgNames) == 33, "the algorithm library has 33 names");

kq::LibraryBinding g_algBinding("libkqalg.so", kAlgNames, std::size(kAlgNames),
                                kq::MissingName::Fails);

} // namespace

unsigned long LoadLib_Alg(long, const char* dir)
{
    return g_algBinding.load(dir);
}

void FreeLib_Alg()
{
    // Pointers are cleared first, so none still refers to the library once it is closed.
    g_algBinding.storeAll(nullptr);
    g_algBinding.free();
}
