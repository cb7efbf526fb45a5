// libKQUKToolEvent: the tool-event client library. Its functions and data,
// with their contracts, are listed in kquktoolevent.def; this header declares
// them. Callers of the installed library bind it at run time instead
// (common/kquktooleventlibfun.h).
#pragma once

#include "clientlibs/tooleventapi/commpack.h"

#define KQ_TOOLEVENT_API __attribute__((visibility("default")))

extern "C" {

#define KQ_FUNCTION(result, name, arguments) KQ_TOOLEVENT_API result name arguments;
#define KQ_VARIABLE(type, name) KQ_TOOLEVENT_API extern type name;
#include "clientlibs/tooleventapi/kquktoolevent.def"

} // extern "C"
