// log.so: the logging library. The functions and their contracts are listed
// in log.def; this header declares them. Callers of the installed library
// bind it at run time instead (common/loglibfun.h).
#pragma once

#include <cwchar>

#define KQ_LOG_API __attribute__((visibility("default")))

extern "C" {

#define KQ_FUNCTION(result, name, arguments) KQ_LOG_API result name arguments;
#include "platform/log/log.def"

} // extern "C"
