// Start and stop of the token manager: loading libkeycore.so binds logging,
// the card-type modules of its own directory and five libraries; unloading
// it frees them again. There is no initialisation call of its own.
#include "common/ExportFrame.h"
#include "common/ModulePath.h"
#include "keycore/BindingUnits.h"
#include "keycore/reg/Registry.h"

#include <iterator>

namespace {

const char kLogTag[] = "KeyCore";

struct LibraryStep {
    unsigned long (*load)(long reserved, const char* dir);
    const char* failure; // logged when the load answers 0
};

// In start-up order; the first library that cannot be bound ends the start-up
// and those after it stay unbound.
const LibraryStep kLibrarySteps[] = {
    {LoadLib_KQKAPI, "LoadLib_KQKAPI failed"},
    {LoadLib_Alg, "LoadLib_Alg failed"},
    {LoadLib_Aux, "LoadLib_Aux failed"},
    {LoadLib_UI, "LoadLib_UI failed"},
    {LoadLib_KQUKToolEvent, "LoadLib_KQUKToolEvent failed"},
};

void startUp()
{
    char dir[4096] = {};
    if (!get_module_path(dir))
        return; // without a directory nothing can be found, not even log.so

    LoadLib_Log(0, dir); // logging is optional

    if (Reg_Load(0, nullptr) != 0) {
        LogA(kLogTag, 0, 0, "Reg_Load failed");
        return;
    }
    for (const LibraryStep& step : kLibrarySteps) {
        if (step.load(0, dir) == 0) {
            LogA(kLogTag, 0, 0, step.failure);
            return;
        }
    }
}

// In the order KeyCoreFini explains.
void shutDown()
{
    FreeLib_UI();
    FreeLib_Aux();
    FreeLib_KQUKToolEvent();
    FreeLib_KQKAPI();
    FreeLib_Alg();
    Reg_Unload();
    FreeLib_Log();
}

} // namespace

// Runs when the library is loaded. No flag records how far it got: an early
// stop leaves its log line, and the libraries not reached stay unbound. No
// exception may leave a load-time function: it runs in the export frame.
__attribute__((constructor)) void KeyCoreInit()
{
    kq::exportCallVoid(startUp);
}

// Runs when the library is unloaded: the libraries a module might call go
// before the modules, logging goes last. Freeing a library that was never
// bound does nothing.
//
// This fixes the order in which the libraries are released. When the
// library is unloaded with dlclose, the C library's loader holds back the
// dlclose calls made here until this function has returned and then runs
// the released libraries' destructors in the order they were loaded; at
// process exit it finalises every library by itself.
// Nothing here may therefore rely on a library's destructor having run.
__attribute__((destructor)) void KeyCoreFini()
{
    kq::exportCallVoid(shutDown);
}
