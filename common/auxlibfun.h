// Binding of the auxiliary library "libaux.so": pointer types, pointers and
// loader, all from its export list (platform/aux/aux.def), with the
// installation's configuration record its functions hand out.
#pragma once

#include "common/ExportList.h"
#include "platform/aux/AuxTypes.h"

#define KQ_FUNCTION KQ_DECLARE_PFN
#include "platform/aux/aux.def"

// Null until bound; cleared again by FreeLib_Aux. Hidden, like every binding pointer.
#define KQ_FUNCTION KQ_DECLARE_POINTER
#include "platform/aux/aux.def"

/**
 * @brief Binds dir + "libaux.so" and resolves its 5 names in order.
 * @param reserved not used.
 * @retval 1 all bound.
 * @retval 0 path too long, open failed, or a name missing (silently; the
 *         pointers before it stay set).
 */
unsigned long LoadLib_Aux(long reserved, const char* dir);

/// Closes the library and clears the pointers.
void FreeLib_Aux();
