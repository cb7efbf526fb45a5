#include "bankapi/frame/BankCall.h"

#include "bankapi/frame/LibraryLoader.h"
#include "common/keycorefun.h"
#include "common/loglibfun.h"

namespace bankapi {
namespace {

constexpr const char* kTag = "NPAPI";

/// Opens the shared context; its result becomes the last status.
void openSharedContext()
{
    const unsigned long rv = NDEstablishContext(&g_hContext);
    if (rv != 0) {
        LogA(kTag, 0, 0, "NDEstablishContext return 0x%x", static_cast<unsigned>(rv));
        g_hContext = 0;
    }
    g_nRet = static_cast<int>(rv);
}

} // namespace

int initializeLibrary()
{
    if (!LoadAllDll()) {
        LogA(kTag, 0, 0, "Initialize: LoadAllDll failed");
        return kBankLoadLibError;
    }
    g_nRet = kStatusOk;
    if (g_hContext == 0)
        openSharedContext();
    initialized = 1;
    return Err_KQ2JT(g_nRet);
}

void finalizeLibrary()
{
    g_nRet = kStatusOk;
    initialized = 0;
    if (g_hContext != 0) {
        g_nRet = static_cast<int>(NDReleaseContext(g_hContext));
        g_hContext = 0;
    }
    FreeAllDll();
}

int prepareLibrary()
{
    if (initialized != 1) {
        // Initialize overwrites the last status; the export's default stays
        // when it succeeds.
        const int status = g_nRet;
        const int rv = initializeLibrary();
        if (rv != 0)
            return rv;
        g_nRet = status;
        return 0;
    }
    if (g_hContext == 0) {
        // An earlier attempt to open the context failed (the token service
        // was not running): try again rather than fail every later call.
        const int status = g_nRet;
        openSharedContext();
        if (g_nRet != 0)
            return g_nRet;
        g_nRet = status;
    }
    return 0;
}

} // namespace bankapi
