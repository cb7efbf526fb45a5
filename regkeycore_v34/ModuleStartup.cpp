// Start and stop of the module: loading libregkeycore_v34.so binds the
// logging, algorithm, auxiliary, UI and tool-event libraries of its own
// directory and reads the configuration record; unloading frees them. The
// module never binds the token service client: it reaches the key only
// through the token manager's callbacks.
#include "common/ExportFrame.h"
#include "common/ExportList.h"
#include "common/ModulePath.h"
#include "common/algfun.h"
#include "common/auxlibfun.h"
#include "common/kquktooleventlibfun.h"
#include "common/loglibfun.h"
#include "common/uilibfun.h"
#include "regkeycore_v34/ModuleExports.h"
#include "regkeycore_v34/ModuleState.h"

#include <string.h>

#include <string>

namespace {

// Out of memory reading a small file leaves the built-in defaults, and the
// start-up goes on.
void readModuleSettings(const char* dir)
{
    kq::exportCallVoid([&] {
        const char* problem =
            kq::v34::settingsProblem(kq::v34::loadModuleSettings(dir, g_moduleSettings));
        if (*problem != '\0')
            LogA(kModuleLogTag, 0, 0, "%s: %s, default kept", kq::v34::kModuleSettingsFile,
                 problem);
    });
    // Without its line-protection settings the module still serves keys
    // whose model asks for no protection; the others are refused at open.
    kq::exportCallVoid([&] {
        std::string error;
        if (!kq::v34::loadLineSettings(dir, g_lineSettings, error))
            LogA(kModuleLogTag, 0, 0, "%s; keys with line protection are refused",
                 error.c_str());
    });
}

void startUp()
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

void shutDown()
{
    FreeLib_KQUKToolEvent();
    FreeLib_UI();
    FreeLib_Aux();
    // The record belonged to the auxiliary library just released.
    g_pConfig = nullptr;
    explicit_bzero(&g_lineSettings, sizeof g_lineSettings);
    FreeLib_Alg();
    FreeLib_Log();
}

} // namespace

// Runs when the module is loaded. A step that fails ends the start-up and is
// logged; the module stays loaded with what was bound before it.
__attribute__((constructor)) void KeyCoreInit()
{
    kq::exportCallVoid(startUp);
}

// Runs when the module is unloaded. Freeing a library that was never bound
// does nothing.
__attribute__((destructor)) void KeyCoreFini()
{
    kq::exportCallVoid(shutDown);
}

// Every definition has the type its list entry gives (here the load-time
// pair; ModuleExports.cpp checks the others).
#define KQ_FUNCTION KQ_CHECK_EXPORT
#define KQ_DEVICE_SLOT_EXPORT KQ_CHECK_DEVICE_SLOT_EXPORT
#define KQ_CONTAINER_SLOT_EXPORT KQ_CHECK_CONTAINER_SLOT_EXPORT
#include "regkeycore_v34/regkeycore_v34.def"
