// The callback table the registry hands every card-type module: the token
// manager's functions, in table order.
#include "keycore/CallbackFunctions.h"

#include "common/ExportList.h"
#include "keycore/reg/Registry.h"

KeyCoreCallbackTable MakeKeyCoreCallbackTable()
{
    return KeyCoreCallbackTable{
#define KQ_CALLBACK(r, n, a) n,
#include "keycore/reg/Callbacks.def"
    };
}

// Every callback has the type of its entry. The table names each function by
// its C name, so a definition that drifted from its entry (another function
// of that name, with C++ linkage, wherever it is defined) leaves the C name
// undefined and fails the link of every program that holds this table.
#define KQ_CALLBACK KQ_CHECK_EXPORT
#include "keycore/reg/Callbacks.def"
