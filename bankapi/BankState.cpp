/*
 * Defines the library's shared state with its values from before Initialize.
 */
#include "bankapi/BankState.h"

int32_t g_nRet = 0;
unsigned long g_hContext = 0;
uint8_t initialized = 0;
int32_t g_iCharset = 1;
uint32_t g_uLanguage = 1;
int16_t g_bKQErroMode = 0;
CCriticalSection g_CS_Set;
