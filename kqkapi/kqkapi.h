// libkqkapi: the token service client library. The functions and their
// contracts are listed in kqkapi.def; this header declares them.
#pragma once

#include <stdint.h>

#define KQK_API __attribute__((visibility("default")))

/// Ids KQK_GetDevList writes at most.
#define KQK_DEV_LIST_CAPACITY 128
/// Bytes of the text KQK_GetDevDescr writes at most, its NUL included.
#define KQK_DEV_DESCR_CAPACITY 260
/// Bytes of a card answer (status word included) KQK_TransmitAPDU writes at most.
#define KQK_APDU_ANSWER_CAPACITY 8192
/// Bytes of a cached value KQK_GetPINCache writes at most.
#define KQK_PIN_CACHE_CAPACITY 10239

#ifdef __cplusplus
extern "C" {
#endif

#define KQ_FUNCTION(result, name, arguments) KQK_API result name arguments;
#include "kqkapi/kqkapi.def"

#ifdef __cplusplus
}
#endif
