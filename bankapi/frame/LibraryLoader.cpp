/*
 * Binds the run-time libraries as a group, with bLoadDllOK recording whether the group is up.
 * LoadAllDll sets it only after the required libraries have loaded, and FreeAllDll clears it. The
 * single-library functions leave it alone.
 */
#include "bankapi/frame/LibraryLoader.h"

#include "common/algfun.h"
#include "common/auxlibfun.h"
#include "common/keycorefun.h"
#include "common/loglibfun.h"
#include "common/uilibfun.h"

namespace bankapi {
namespace {

/// Set when the four required libraries are loaded.
short bLoadDllOK = 0;

bool loadFromEitherDir(unsigned long (*load)(long, const char*))
{
    // Only a result of 1 counts as loaded; the second directory is tried only when the first gives
    // anything else.
    return load(0, firstLibraryDir()) == 1 || load(0, secondLibraryDir()) == 1;
}

} // namespace

bool LoadKeyCoreDll() { return loadFromEitherDir(LoadLib_KeyCore); }
bool LoadAlgDll() { return loadFromEitherDir(LoadLib_Alg); }
bool LoadAuxDll() { return loadFromEitherDir(LoadLib_Aux); }
bool LoadUIDll() { return loadFromEitherDir(LoadLib_UI); }
bool LoadLogDll() { return loadFromEitherDir(LoadLib_Log); }

void FreeKeyCoreDll() { FreeLib_KeyCore(); }
void FreeAlgDll() { FreeLib_Alg(); }
void FreeAuxDll() { FreeLib_Aux(); }
void FreeUIDll() { FreeLib_UI(); }
void FreeLogDll() { FreeLib_Log(); }

bool LoadAllDll()
{
    // Loads are not counted: after repeated calls, a single FreeAllDll unloads everything.
    if (bLoadDllOK)
        return true;

    struct Required {
        bool (*load)();
        void (*free)();
    };
    static constexpr Required kRequired[] = {
        {LoadKeyCoreDll, FreeKeyCoreDll},
        {LoadAlgDll, FreeAlgDll},
        {LoadAuxDll, FreeAuxDll},
        {LoadUIDll, FreeUIDll},
    };
    // If the auxiliary library fails, i is 2: it is freed, then entries 0 and 1, and the flag
    // stays 0 so a later call starts over.
    for (size_t i = 0; i < sizeof kRequired / sizeof kRequired[0]; ++i) {
        if (kRequired[i].load())
            continue;
        // The one that failed closed itself; unload those before it, in
        // loading order.
        kRequired[i].free();
        for (size_t j = 0; j < i; ++j)
            kRequired[j].free();
        return false;
    }
    LoadLogDll(); // logging is optional
    bLoadDllOK = 1;
    return true;
}

void FreeAllDll()
{
    if (!bLoadDllOK)
        return;
    FreeKeyCoreDll();
    FreeAlgDll();
    FreeAuxDll();
    FreeUIDll();
    // Runs even if the logging library never loaded, because the flag does not record that.
    FreeLogDll();
    bLoadDllOK = 0;
}

} // namespace bankapi
