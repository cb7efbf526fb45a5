/*
 * Opens the library and fills each function pointer from the export of the same name. A missing
 * name does not stop the lookup, so the error text lists all that are absent. The handle is
 * dropped at the end, which keeps the library loaded.
 */
#include "tests/kqkapi/KqkApiLib.h"

#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace kqkapitest {

KqkApiLib::KqkApiLib(const std::string& path)
{
    // RTLD_NOW makes unresolved symbols fail here, not at a later call; RTLD_LOCAL keeps one
    // copy's symbols from serving libraries loaded later.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* error = dlerror();
        m_error = error ? error : path;
        return;
    }
    bool all = true;
    auto bind = [&](auto& pointer, const char* name) {
        pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(dlsym(lib, name));
        if (pointer == nullptr) {
            all = false;
            m_error += std::string(name) + " missing; ";
        }
    };
// Field and export come from one word: Connect fills Connect from "KQK_Connect".
#define KQKAPI_BIND(name) bind(name, "KQK_" #name)
    KQKAPI_BIND(EstablishContext);
    KQKAPI_BIND(ReleaseContext);
    KQKAPI_BIND(GetDevList);
    KQKAPI_BIND(GetDevDescr);
    KQKAPI_BIND(WaitForDevEvent);
    KQKAPI_BIND(CancelWaitForDevEvent);
    KQKAPI_BIND(Connect);
    KQKAPI_BIND(Disconnect);
    KQKAPI_BIND(BeginTransaction);
    KQKAPI_BIND(EndTransaction);
    KQKAPI_BIND(TransmitAPDU);
    KQKAPI_BIND(TransmitAPDUwithRetryMech);
    KQKAPI_BIND(IsDevPresent);
    KQKAPI_BIND(SetCurrentADF);
    KQKAPI_BIND(GetCurrentADF);
    KQKAPI_BIND(ClearADFPinCache);
    KQKAPI_BIND(GetPINCache);
    KQKAPI_BIND(SetPINCache);
    KQKAPI_BIND(ClearGlobalPINCache);
    KQKAPI_BIND(EnableTradeSignPINCounter);
    KQKAPI_BIND(GetTradeSignPINCount);
    KQKAPI_BIND(IncrementTradeSignPINCount);
#undef KQKAPI_BIND
    m_ok = all;
}

} // namespace kqkapitest
