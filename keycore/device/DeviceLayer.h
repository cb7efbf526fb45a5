// The device layer's exported functions: token-service contexts, the key
// list, device events, opening a key into a device handle, card transactions
// and the APDU exchange. Their prototypes and contracts come from the
// library's export list (keycore/keycore.def, declared by keycore/keycore.h);
// the exports run their bodies (DeviceCalls.h) in the export frame
// (NDExports.cpp). Every call into the token service goes through the client
// binding (common/kqkapi_fun.h); a pointer that is not bound answers as a
// failed call.
#pragma once

#include "keycore/device/ApduLimits.h"
#include "keycore/keycore.h" // the ND functions, from keycore/keycore.def

#include <cstddef>

/// Ids NDGetSlotList asks the token service for.
constexpr size_t kMaxSlotList = 128;
