// Until the device layer brings its handle record, no value is a device
// handle: the registry binds nothing. Delete this file when the handle
// record defines DeviceRowsOf.
#include "reg/DeviceRows.h"

DeviceRows DeviceRowsOf(long)
{
    return DeviceRows{nullptr, nullptr};
}
