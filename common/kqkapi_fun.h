// Binding of the token service client library "libkqkapi.so": pointer types,
// pointers and loader, all from its export list (kqkapi/kqkapi.def).
#pragma once

#include "common/ExportList.h"

#include <stdint.h>

#define KQ_FUNCTION KQ_DECLARE_PFN
#include "kqkapi/kqkapi.def"

// Null until bound; cleared again by FreeLib_KQKAPI. Hidden, like every binding pointer.
#define KQ_FUNCTION KQ_DECLARE_POINTER
#define KQ_UNBOUND_FUNCTION KQ_SKIP_ENTRY
#include "kqkapi/kqkapi.def"

/**
 * @brief Binds dir + "libkqkapi.so" and resolves its 19 KQK_ names in order.
 * @param reserved not used.
 * @retval 1 all bound.
 * @retval 0 path too long, open failed, or a name missing (the pointers
 *         before it stay set and the library stays open).
 */
unsigned long LoadLib_KQKAPI(long reserved, const char* dir);

/// Closes the library and clears the pointers.
void FreeLib_KQKAPI();
