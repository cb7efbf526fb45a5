#include "kquktooleventlibfun.h"

#include "LibBinding.h"

#include <cstdio>
#include <iterator>

PFN_KQUKTOOL_Device_Inited KQUKTOOL_Device_Inited = nullptr;
PFN_KQUKTOOL_Device_Label_Changed KQUKTOOL_Device_Label_Changed = nullptr;
PFN_KQUKTOOL_Cert_Updated KQUKTOOL_Cert_Updated = nullptr;
PFN_KQUKTOOL_Cert_Removed KQUKTOOL_Cert_Removed = nullptr;
PFN_KQUKTOOL_Cert_Removed_By_PriKeyID KQUKTOOL_Cert_Removed_By_PriKeyID = nullptr;
PFN_KQUKTOOL_Device_PINInfo_Changed KQUKTOOL_Device_PINInfo_Changed = nullptr;

namespace {

constexpr kq::BoundName kToolEventNames[] = {
    KQ_BOUND_NAME(KQUKTOOL_Device_Inited),
    KQ_BOUND_NAME(KQUKTOOL_Device_Label_Changed),
    KQ_BOUND_NAME(KQUKTOOL_Cert_Updated),
    KQ_BOUND_NAME(KQUKTOOL_Cert_Removed),
    KQ_BOUND_NAME(KQUKTOOL_Cert_Removed_By_PriKeyID),
    KQ_BOUND_NAME(KQUKTOOL_Device_PINInfo_Changed),
};

void reportOpening(const char* path)
{
    std::printf("dlopen %s...\n", path);
    std::fflush(stdout);
}

void reportOpenFailed(const char* path, const char* error)
{
    std::printf("load %s failed, error=%s\n", path, error ? error : "");
    std::fflush(stdout);
}

void reportMissingName(const char* name, const char*)
{
    std::fprintf(stderr, "%s load failed\n", name);
}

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
