// Loading and unloading of the libraries the bank interface library binds at
// run time: the token manager, the algorithm, auxiliary and UI client
// libraries (required) and the logging library (optional). Each is looked
// for in the product library directory first, then in the install root's
// files/lib/ (both build settings, LibraryDirs.cpp).
#pragma once

namespace bankapi {

/// The product library directory, ending in "/".
const char* firstLibraryDir();
/// The install root's library directory, ending in "/".
const char* secondLibraryDir();

/// True when the binder bound the library from the first directory, or
/// else from the second.
bool LoadKeyCoreDll();
bool LoadAlgDll();
bool LoadAuxDll();
bool LoadUIDll();
bool LoadLogDll();

void FreeKeyCoreDll();
void FreeAlgDll();
void FreeAuxDll();
void FreeUIDll();
void FreeLogDll();

/**
 * @brief Loads the four required libraries in order, then log.so.
 * @retval true all four are loaded (also when log.so is not), or were
 *         already.
 * @retval false one of the four is in neither directory; the ones loaded
 *         before it are unloaded again.
 * Callers hold g_CS_Set.
 */
bool LoadAllDll();

/// Unloads all five libraries when LoadAllDll succeeded. Callers hold g_CS_Set.
void FreeAllDll();

} // namespace bankapi
