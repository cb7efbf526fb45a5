// The token manager functions that card-type modules reach through their
// callback table (keycore/reg/Callbacks.def, KeyCoreCallbackTable). Each has
// the signature of its table entry and plain C linkage; the prototypes below
// come from the list. The layers' headers, which declare most of them with
// their contracts, are included first, so that the compiler holds each of
// those declarations to its entry (two C declarations of one name must
// agree).
#pragma once

#include "keycore/card/CardUtility.h"         // SCardGotoFIPSMode, SCardGetChallenge
#include "keycore/card/CryptoCommands.h"      // SCardDigest
#include "keycore/card/ExternAuth.h"          // SCardExternAuth, KQGetKeyValue
#include "keycore/card/FileCommands.h"        // SCardEraseFile ... SCardUpdateBin
#include "keycore/device/DeviceLayer.h"       // NDTransmit
#include "keycore/reg/ModuleInterface.h"

extern "C" {

#define KQ_CALLBACK(result, name, arguments) result name arguments;
#include "keycore/reg/Callbacks.def"

} // extern "C"
