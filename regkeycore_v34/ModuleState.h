// State the v3.4 card-type module keeps for the whole process: the
// configuration record bound at start-up, the token manager's callback table
// and the module's own settings. Nothing here is per device: what belongs to
// one key lives in its device handle (_SlotInfo).
#pragma once

#include "common/auxlibfun.h"
#include "keycore/reg/ModuleInterface.h"
#include "regkeycore_v34/ModuleSettings.h"

/// Log tag of every line the module writes.
constexpr char kModuleLogTag[] = "Keycore_Reg";

/// The installation's configuration record, owned by libaux; null until
/// start-up has read it (and again after shut-down).
extern KQConfig* g_pConfig;

/// The module's copy of the token manager's callback table; every entry is
/// null until __SetCallBackFunction has run.
extern KeyCoreCallbackTable g_callbackFunction;

/// The module's settings (built-in defaults until start-up reads the file).
extern kq::v34::ModuleSettings g_moduleSettings;

/// The installation's line-protection settings; unloaded until start-up has
/// read them (and when it could not).
extern kq::v34::LineSettings g_lineSettings;
