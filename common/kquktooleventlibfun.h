// Binding of the tool-event client library "libKQUKToolEvent.so": pointer
// types, pointers and loader, all from its export list
// (clientlibs/tooleventapi/kquktoolevent.def). Its data is not bound.
#pragma once

#include "common/ExportList.h"

#define KQ_FUNCTION KQ_DECLARE_PFN
#include "clientlibs/tooleventapi/kquktoolevent.def"

// Null until bound; cleared again by FreeLib_KQUKToolEvent. Hidden.
#define KQ_FUNCTION KQ_DECLARE_POINTER
#include "clientlibs/tooleventapi/kquktoolevent.def"

/**
 * @brief Binds dir + "libKQUKToolEvent.so" and resolves its 6 names in order.
 *
 * Prints "dlopen <path>..." before opening and "load <path> failed,
 * error=<text>" when the open fails (standard output); a missing name is
 * reported as "<name> load failed" on standard error.
 * @param reserved not used.
 * @retval 1 all bound.
 * @retval 0 path too long, open failed, or a name missing (the pointers
 *         before it stay set).
 */
unsigned long LoadLib_KQUKToolEvent(long reserved, const char* dir);

/// Closes the library and clears the pointers.
void FreeLib_KQUKToolEvent();
