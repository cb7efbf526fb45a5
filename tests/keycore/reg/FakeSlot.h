// A stand-in device handle for the registry tests: the device name the stub
// modules' probes look at, and the two places the registry binds rows into.
#pragma once

#include "keycore/reg/ModuleInterface.h"

struct FakeSlot {
    char deviceName[260];
    const DevRefFunctionTable* devRefRow;
    const ContainerFunctionTable* containerRow;
};

inline long AsHandle(FakeSlot& slot)
{
    return reinterpret_cast<long>(&slot);
}
