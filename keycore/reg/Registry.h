// The card-type module registry: filled once at start-up from the modules of
// the token manager's own directory, read-only afterwards (no lock), emptied
// at unload.
#pragma once

#include "keycore/reg/ModuleInterface.h"

#include <cstddef>
#include <cstdint>
#include <string>

/// Rows per table: at most this many modules may serve devices.
constexpr size_t kRegMaxRows = 8;
/// Module libraries the registry keeps open.
constexpr size_t kRegMaxModules = 16;

extern DevRefFunctionTable g_ExternDevRefFunction[kRegMaxRows];
extern ContainerFunctionTable g_ExternContainerFunction[kRegMaxRows];
/// Rows in use; published only when Reg_Load succeeds.
extern uint32_t g_nDevRefRegCount;
extern uint32_t g_nContainerRegCount;
/// The merged device-name filter of all modules ("" when none announces any).
extern char g_szNDDevNameFilter[kDevNameFilterCapacity];

/**
 * @brief Opens every card-type module of @p dir and fills the registry.
 *
 * Entries are taken in the order the directory lists them; directories and
 * names without "libregkeycore_" are skipped. Each module is opened, its
 * filter items merged, its two tables resolved and the callback table handed
 * over.
 *
 * @param reserved not used.
 * @param dir directory ending in "/"; null: the token manager's own directory.
 * @retval 0 every module is bound (also when there is none).
 * @retval 6 the directory cannot be read, or a module cannot be used: its path
 *         does not fit 259 characters, it cannot be opened, it lacks
 *         __ProbeDevEnumFilter or __SetCallBackFunction, its filter is not
 *         terminated within 259 characters, the merged filter would exceed
 *         259 characters, or it would need a ninth row or a seventeenth
 *         library slot. The load stops there and no row is published; the
 *         modules recorded so far stay open until Reg_Unload.
 */
unsigned long Reg_Load(long reserved, char* dir);

/// Closes every module Reg_Load recorded and empties the registry (rows,
/// counts, filter), whose contents pointed into those modules.
void Reg_Unload();

/**
 * @brief Binds the device handle @p hDev to the first container row and the
 *        first device row whose probes accept it (asked independently: the
 *        two may come from different modules).
 * @retval 1 both rows bound.
 * @retval 0 no container row or no device row accepts the device, or @p hDev
 *         is no device handle.
 */
unsigned long Reg_BindDev(long hDev);

/// Hands @p module the callback table.
/// @retval 1 handed over. @retval 0 the module lacks __SetCallBackFunction.
unsigned long Reg_SetCallback(void* module);

/// Lets @p module write its filter items into @p filter (kDevNameFilterCapacity bytes).
/// @retval 1 filled. @retval 0 the module lacks __ProbeDevEnumFilter.
unsigned long GetDevNameFilter(void* module, char* filter);

/**
 * @brief Merges filter @p items into g_szNDDevNameFilter.
 *
 * An item is kept when it holds a ":" followed by a non-empty substring that
 * the filter does not contain anywhere yet; the first module's label stays
 * for a substring several modules announce.
 * @retval true merged (possibly unchanged).
 * @retval false the result would exceed 259 characters; the filter is unchanged.
 */
bool AppendNDDevNameFilter(const char* items);

/// The merge of AppendNDDevNameFilter on plain strings.
/// @retval false the result would exceed @p capacity - 1 characters.
bool MergeDevNameFilter(const std::string& filter, const char* items, size_t capacity,
                        std::string& merged);

/// Resolves the 30 device slot names of @p module, in slot order, into
/// g_ExternDevRefFunction[@p row] (null for a missing name). A row outside
/// the table is left alone.
void load_DevRefFunction(void* module, int row);
/// Resolves the 19 container slot names of @p module into
/// g_ExternContainerFunction[@p row].
void load_ContainerFunction(void* module, int row);

/// Builds the callback table handed to every module. The registry only
/// declares it: the library entry defines it (keycore/CallbackTable.cpp),
/// so the registry needs none of the functions the table points to.
KeyCoreCallbackTable MakeKeyCoreCallbackTable();
