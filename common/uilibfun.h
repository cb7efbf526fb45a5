// Binding of the UI client library "libkquiapi.so": pointer types, pointers
// and loader, all from its export list (clientlibs/uiapi/kquiapi.def), with
// the codes and types of the UI protocol its functions use.
#pragma once

#include "clientlibs/uiapi/ui_protocol.h"
#include "common/ExportList.h"

#define KQ_FUNCTION KQ_DECLARE_PFN
#include "clientlibs/uiapi/kquiapi.def"

// Null until bound; cleared again by FreeLib_UI. Hidden, like every binding pointer.
#define KQ_FUNCTION KQ_DECLARE_POINTER
#define KQ_UNBOUND_FUNCTION KQ_SKIP_ENTRY
#include "clientlibs/uiapi/kquiapi.def"

/**
 * @brief Binds dir + "libkquiapi.so" and resolves its 12 UI_ names in order.
 * @param reserved not used.
 * @retval 1 all bound.
 * @retval 0 path too long, open failed, or a name missing (then
 *         "load <name> failed, error=<text>" goes to standard output and the
 *         pointers before it stay set).
 */
unsigned long LoadLib_UI(long reserved, const char* dir);

/// Closes the library and clears the pointers.
void FreeLib_UI();
