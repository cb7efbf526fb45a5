// libkqalg: the algorithm library. The functions and their contracts are
// listed in kqalg.def; this header declares them. Callers of the installed
// library bind it at run time instead (common/algfun.h).
#pragma once

#include "platform/kqalg/KqAlgTypes.h"

#define KQA_API __attribute__((visibility("default")))

extern "C" {

#define KQ_FUNCTION(result, name, arguments) KQA_API result name arguments;
#include "platform/kqalg/kqalg.def"

} // extern "C"
