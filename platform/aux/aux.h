// libaux: the auxiliary library. The functions and their contracts are
// listed in aux.def; this header declares them. Callers of the installed
// library bind it at run time instead (common/auxlibfun.h).
#pragma once

#include "platform/aux/AuxTypes.h"

#define KQ_AUX_API __attribute__((visibility("default")))

extern "C" {

#define KQ_FUNCTION(result, name, arguments) KQ_AUX_API result name arguments;
#include "platform/aux/aux.def"

} // extern "C"
