// Binding of the logging library "log.so": pointer types and pointers from
// its export list (platform/log/log.def), and the loader. Logging never
// fails: until the library is bound, and for any name it lacks, the pointers
// call functions that do nothing.
#pragma once

#include "common/ExportList.h"

#include <cwchar>

#define KQ_FUNCTION KQ_DECLARE_PFN
#include "platform/log/log.def"

// The pointers bear the logging library's names; like every binding pointer
// they are hidden so that no other object can bind to them.
#define KQ_FUNCTION KQ_DECLARE_POINTER
#include "platform/log/log.def"

// LogADoNothing, LogWDoNothing: what the pointers hold while unbound.
#define KQ_FUNCTION(result, name, arguments) result name##DoNothing arguments;
#include "platform/log/log.def"

/**
 * @brief Binds dir + "log.so" (the bare "log.so" through the loader's search
 *        path when @p dir is null).
 * @param reserved not used.
 * @retval 1 the library is open; LogW and LogA point at its functions, each
 *         one it lacks at its do-nothing function.
 * @retval 0 the library cannot be opened (or the path is too long); both
 *         pointers stay do-nothing functions.
 */
unsigned long LoadLib_Log(long reserved, const char* dir);

/// Closes the logging library and puts the do-nothing functions back, so a
/// late log call never reaches an unloaded library.
void FreeLib_Log();
