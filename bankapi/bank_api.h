// orvik_unified_KQukey_64.so: the bank interface library. The functions it
// exports and their contracts are listed in bank_api.def; this header
// declares them. A bank application loads the library with dlopen.
#pragma once

/// The visibility of the names the library exports (its version script,
/// made from bank_api.def, exports these and no other).
#define BANK_API __attribute__((visibility("default")))

extern "C" {

#define KQ_FUNCTION(result, name, arguments) BANK_API result name arguments;
#include "bankapi/bank_api.def"

} // extern "C"
