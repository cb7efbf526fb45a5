// Start and stop of the module: loading libregkeycore_v34.so binds the
// logging, algorithm, auxiliary, UI and tool-event libraries of its own
// directory and reads the configuration record; unloading frees them. The
// module never binds the token service client: it reaches the key only
// through the token manager's callbacks.
#include "ModuleExports.h"
#include "ModuleState.h"
#include "ModulePath.h"
#include "algfun.h"
#include "auxlibfun.h"
#include "kquktooleventlibfun.h"
#include "loglibfun.h"
#include "uilibfun.h"

namespace {

void readModuleSettings(const char* dir)
{
    try {
        using kq::v34::SettingsStatus;
        if (kq::v34::loadModuleSettings(dir, g_moduleSettings) == SettingsStatus::BadUserPin)
            LogA(kModuleLogTag, 0, 0, "%s: DefaultUserPIN is not 6 digits, default kept",
                 kq::v34::kModuleSettingsFile);
    } catch (...) {
        // out of memory reading a small file: the built-in defaults stay
    }
}

} // namespace

// Runs when the module is loaded. A step that fails ends the start-up and is
// logged; the module stays loaded with what was bound before it.
V34_EXPORT __attribute__((constructor)) void KeyCoreInit()
{
    char dir[4096] = {};
    if (!get_module_path(dir))
        return; // no directory: nothing can be found, not even log.so

    LoadLib_Log(0, dir); // logging is optional
    readModuleSettings(dir);

    if (LoadLib_Alg(0, dir) == 0) {
        LogA(kModuleLogTag, 0, 0, "LoadLib_Alg failed");
        return;
    }
    if (LoadLib_Aux(0, dir) == 0) {
        LogA(kModuleLogTag, 0, 0, "LoadLib_Aux failed");
        return;
    }
    g_pConfig = AuxLoadVoraxSafeIni(dir);
    if (g_pConfig == nullptr) {
        LogA(kModuleLogTag, 0, 0, "AuxLoadVoraxSafeIni failed");
        return;
    }
    if (LoadLib_UI(0, dir) == 0) {
        LogA(kModuleLogTag, 0, 0, "LoadLib_UI failed");
        return;
    }
    if (LoadLib_KQUKToolEvent(0, dir) == 0) {
        LogA(kModuleLogTag, 0, 0, "LoadLib_KQUKToolEvent failed");
        return;
    }
    LogA(kModuleLogTag, 0, 0, "Reg KeyCoreInit successed");
}

// Runs when the module is unloaded. Freeing a library that was never bound
// does nothing.
V34_EXPORT __attribute__((destructor)) void KeyCoreFini()
{
    FreeLib_KQUKToolEvent();
    FreeLib_UI();
    FreeLib_Aux();
    // The record belonged to the auxiliary library just released.
    g_pConfig = nullptr;
    FreeLib_Alg();
    FreeLib_Log();
}
