// Every export of the token manager, answering 0x54 (not supported). Weak,
// so that the scripted functions of KeyCoreDouble.cpp take their place.
#include "keycore/KeyCoreTypes.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {
#define KQ_FUNCTION(result, name, arguments)                                            \
    __attribute__((weak, visibility("default"))) result name arguments { return 0x54; }
#include "keycore/keycore.def"
}

#pragma GCC diagnostic pop
