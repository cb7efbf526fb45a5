/*
 * Defines the pointers of the token service client and binds them by name through one binding
 * object. Load and free both work on that object, so its state is shared by every caller in the
 * program.
 */
#include "common/kqkapi_fun.h"

#include "common/LibBinding.h"

#include <iterator>

#define KQ_FUNCTION KQ_DEFINE_POINTER
// Entries marked unbound are skipped here and in the name table below; both places must agree,
// since each table row assigns a pointer defined here.
#define KQ_UNBOUND_FUNCTION KQ_SKIP_ENTRY
#include "kqkapi/kqkapi.def"

namespace {

constexpr kq::BoundName kKqkNames[] = {
#define KQ_FUNCTION KQ_BIND_ENTRY
#define KQ_UNBOUND_FUNCTION KQ_SKIP_ENTRY
#include "kqkapi/kqkapi.def"
};
static_assert(std::size(kKqkNames) == 19, "the binder resolves 19 names");

kq::LibraryBinding g_kqkapiBinding("libkqkapi.so", kKqkNames, std::size(kKqkNames),
                                   kq::MissingName::Fails);

} // namespace

unsigned long LoadLib_KQKAPI(long, const char* dir)
{
    return g_kqkapiBinding.load(dir);
}

void FreeLib_KQKAPI()
{
    g_kqkapiBinding.storeAll(nullptr);
    g_kqkapiBinding.free();
}
