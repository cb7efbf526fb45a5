/*
 * Wraps get_module_path in an unmangled C symbol that stays exported even under
 * -fvisibility=hidden.
 */
#include "common/ModulePath.h"

extern "C" __attribute__((visibility("default"))) int probe_module_path(char* dir)
{
    return get_module_path(dir);
}
