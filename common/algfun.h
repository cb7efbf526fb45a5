// Binding of the algorithm library "libkqalg.so": pointer types, pointers
// and loader, all from its export list (platform/kqalg/kqalg.def), with the
// identifiers and records its functions take.
#pragma once

#include "common/ExportList.h"
#include "platform/kqalg/KqAlgTypes.h"

#define KQ_FUNCTION KQ_DECLARE_PFN
#include "platform/kqalg/kqalg.def"

// Null until bound; cleared again by FreeLib_Alg. Hidden, like every binding pointer.
#define KQ_FUNCTION KQ_DECLARE_POINTER
#include "platform/kqalg/kqalg.def"

/**
 * @brief Binds dir + "libkqalg.so" and resolves its 33 KQA_ names in order.
 * @param reserved not used.
 * @param dir directory ending in "/", or null for the loader's search path.
 * @retval 1 all bound.
 * @retval 0 path too long, open failed, or a name missing (silently; the
 *         pointers before the missing name stay set, the later ones untouched).
 */
unsigned long LoadLib_Alg(long reserved, const char* dir);

/// Closes the library and clears the pointers.
void FreeLib_Alg();
