// The registry's view of a device handle: the two places that hold the rows
// bound to it. The owner of the device handle defines DeviceRowsOf, so the
// registry needs nothing else of the handle's layout.
#pragma once

#include "keycore/reg/ModuleInterface.h"

struct DeviceRows {
    const DevRefFunctionTable** devRefRow;      ///< null: not a device handle
    const ContainerFunctionTable** containerRow; ///< null: not a device handle
};

/// The row places of the handle @p hDev; both null when @p hDev is no
/// device handle.
DeviceRows DeviceRowsOf(long hDev);
