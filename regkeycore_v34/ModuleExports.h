// The plain-C names libregkeycore_v34.so exports, declared from its export
// list (regkeycore_v34.def, which states what the module does for each): its
// own functions with their listed signatures, and the table slots it fills
// as `__<Name>` with the types of their slot entries
// (keycore/reg/DeviceSlots.def, ContainerSlots.def). The token manager binds
// them by name; see keycore/reg/ModuleInterface.h for the tables they fill.
#pragma once

#include "keycore/card/CardBasics.h" // strupr, the token manager's copy
#include "keycore/reg/ModuleInterface.h"

/// The visibility of the module's exports (its version script, made from
/// regkeycore_v34.def, exports these names and no other).
#define V34_EXPORT __attribute__((visibility("default")))

extern "C" {

#define KQ_FUNCTION(result, name, arguments) V34_EXPORT result name arguments;
#define KQ_DEVICE_SLOT_EXPORT KQ_DECLARE_DEVICE_SLOT_EXPORT
#define KQ_CONTAINER_SLOT_EXPORT KQ_DECLARE_CONTAINER_SLOT_EXPORT
#include "regkeycore_v34/regkeycore_v34.def"

} // extern "C"
