// Binding of the token manager "libkeycore.so": one pointer per name of
// common/keycorefun.def, typed from the token manager's export list
// (keycore/keycore.def), and the loader. Compiled into the bank interface
// library and the key management tool.
#pragma once

#include "common/ExportList.h"
#include "keycore/KeyCoreTypes.h"

// Pointer types of every token-manager export (PFN_NDOpen, ...).
#define KQ_FUNCTION KQ_DECLARE_PFN
#include "keycore/keycore.def"

// Null until bound; cleared again by FreeLib_KeyCore. Hidden, like every
// binding pointer: the token manager exports functions of these names.
#define KQ_KEYCORE_NAME(n) extern PFN_##n n;
#include "common/keycorefun.def"

/**
 * @brief Binds dir + "libkeycore.so" and resolves its 74 required names in
 *        the order of common/keycorefun.def.
 * @param reserved not used (callers pass 0).
 * @param dir directory ending in "/", or null for the loader's search path.
 * @retval 1 opened and every name resolved.
 * @retval 0 path too long, open failed, or a name missing. Nothing stays
 *         loaded (a copy that opened but lacks a name is closed again: its
 *         start-up ran, its finish runs now; so is one an earlier call
 *         loaded) and the pointers are cleared, so the caller can try
 *         another directory. Nothing is logged.
 */
unsigned long LoadLib_KeyCore(long reserved, const char* dir);

/// Closes the token manager when it is open and clears the pointers; does
/// nothing when nothing is loaded.
void FreeLib_KeyCore();
