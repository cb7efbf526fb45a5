// libkquiapi: the UI client library. The functions and their contracts are
// listed in kquiapi.def; this header declares them. Callers of the installed
// library bind it at run time instead (common/uilibfun.h).
#pragma once

#include "clientlibs/uiapi/ui_protocol.h"

#define KQ_UIAPI_EXPORT __attribute__((visibility("default")))

extern "C" {

#define KQ_FUNCTION(result, name, arguments) KQ_UIAPI_EXPORT result name arguments;
#include "clientlibs/uiapi/kquiapi.def"

} // extern "C"
