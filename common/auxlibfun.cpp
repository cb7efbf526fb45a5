#include "auxlibfun.h"

#include "LibBinding.h"

#include <iterator>

PFN_AuxLoadVoraxSafeIni AuxLoadVoraxSafeIni = nullptr;
PFN_AuxWriteLog AuxWriteLog = nullptr;
PFN_AuxRegUserCert AuxRegUserCert = nullptr;
PFN_AuxUnRegUserCert AuxUnRegUserCert = nullptr;
PFN_AuxGenContainerName AuxGenContainerName = nullptr;

namespace {

constexpr kq::BoundName kAuxNames[] = {
    KQ_BOUND_NAME(AuxLoadVoraxSafeIni),
    KQ_BOUND_NAME(AuxWriteLog),
    KQ_BOUND_NAME(AuxRegUserCert),
    KQ_BOUND_NAME(AuxUnRegUserCert),
    KQ_BOUND_NAME(AuxGenContainerName),
};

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
