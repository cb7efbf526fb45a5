// libkeycore.so: the token manager. The functions it exports and their
// contracts are listed in keycore.def; this header declares them.
#pragma once

#include "keycore/KeyCoreTypes.h"

/// The visibility of the functions libkeycore.so exports (its version script,
/// made from keycore.def, exports these names and no other).
#define KC_API __attribute__((visibility("default")))

extern "C" {

#define KQ_FUNCTION(result, name, arguments) KC_API result name arguments;
#include "keycore/keycore.def"

} // extern "C"
