// The bank interface library's process-wide state. Every name here is also
// an exported data symbol of the library (see bankapi/bank_api.map), so the
// declarations carry C linkage; the definitions live in bankapi/BankState.cpp.
#pragma once

#include <cstdint>

#include "bankapi/bank_api.h"
#include "common/CriticalSection.h"

extern "C" {

/// The last status: a maker code (token-manager result, one of the library's
/// own codes, or a bank code an export stored directly). Every export ends by
/// translating it with Err_KQ2JT.
extern BANK_API int32_t g_nRet;

/// The shared token-manager context of NDEstablishContext; 0 when none is open.
extern BANK_API unsigned long g_hContext;

/// 1 after Initialize has run (also when the context could not be opened),
/// 0 after Finalize.
extern BANK_API uint8_t initialized;

/// Text encoding handed to the signers: 1 UTF-8 (initial), 2 GBK.
extern BANK_API int32_t g_iCharset;

/// Message language: 1 zh_CN (initial), 2 en_US, 3 zh_TW.
extern BANK_API uint32_t g_uLanguage;

/// Non-zero: Err_KQ2JT answers every code unchanged. Nothing in the library
/// sets it.
extern BANK_API int16_t g_bKQErroMode;

/// The process-wide recursive lock (Lock/Unlock).
extern BANK_API CCriticalSection g_CS_Set;

}  // extern "C"

static_assert(sizeof(unsigned long) == 8, "g_hContext is a 64-bit handle");
