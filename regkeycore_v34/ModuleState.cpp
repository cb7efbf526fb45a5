/*
 * Defines the module's process-wide state; `{}` nulls every callback so commands can test before
 * calling.
 */
#include "regkeycore_v34/ModuleState.h"

KQConfig* g_pConfig = nullptr;
KeyCoreCallbackTable g_callbackFunction = {};
kq::v34::ModuleSettings g_moduleSettings;
kq::v34::LineSettings g_lineSettings;
