#include "common/keycorefun.h"

#include "common/LibBinding.h"

#include <iterator>

#define KQ_KEYCORE_NAME(n) PFN_##n n = nullptr;
#include "common/keycorefun.def"

namespace {

constexpr kq::BoundName kKeyCoreNames[] = {
#define KQ_KEYCORE_NAME(n) KQ_BOUND_NAME(n),
#include "common/keycorefun.def"
};
static_assert(std::size(kKeyCoreNames) == 74, "the binder resolves 74 token manager names");

kq::LibraryBinding g_keyCoreBinding("libkeycore.so", kKeyCoreNames, std::size(kKeyCoreNames),
                                    kq::MissingName::Fails);

} // namespace

unsigned long LoadLib_KeyCore(long, const char* dir)
{
    if (g_keyCoreBinding.load(dir))
        return 1;
    // An incomplete token manager must not stay mapped while the caller tries
    // its next directory: both copies would be loaded at once.
    FreeLib_KeyCore();
    return 0;
}

void FreeLib_KeyCore()
{
    g_keyCoreBinding.storeAll(nullptr);
    g_keyCoreBinding.free();
}
