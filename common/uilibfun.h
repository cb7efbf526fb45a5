// Binding of the UI client library "libkquiapi.so".
#pragma once

typedef unsigned long (*PFN_UI_BeginSession)(unsigned long keyId, unsigned short flag);
typedef unsigned long (*PFN_UI_EndSession)();
typedef unsigned long (*PFN_UI_PIN_Show)(unsigned long pinDialogType);
typedef unsigned long (*PFN_UI_PIN_GetPIN)(char** pin1, unsigned long* len1,
                                           char** pin2, unsigned long* len2);
typedef unsigned long (*PFN_UI_PIN_Retry)(unsigned long triesLeft);
typedef unsigned long (*PFN_UI_PIN_Finish)(unsigned long outcome);
typedef unsigned long (*PFN_UI_Waiting_Show)(unsigned long type, const void* data,
                                             unsigned long length);
typedef unsigned long (*PFN_UI_Waiting_Finish)();
typedef unsigned long (*PFN_UI_List_Show)(unsigned long listType, const char* list);
typedef unsigned long (*PFN_UI_List_GetSel)(void* index);
typedef unsigned long (*PFN_UI_Set_Language)(unsigned long language);
typedef unsigned long (*PFN_UI_MessageBox)(unsigned long type, const char* title,
                                           const char* text);

#ifndef KQ_UILIBFUN_TYPES_ONLY

// Null until bound; cleared again by FreeLib_UI. Hidden, like every binding pointer.
extern PFN_UI_BeginSession UI_BeginSession;
extern PFN_UI_EndSession UI_EndSession;
extern PFN_UI_PIN_Show UI_PIN_Show;
extern PFN_UI_PIN_GetPIN UI_PIN_GetPIN;
extern PFN_UI_PIN_Retry UI_PIN_Retry;
extern PFN_UI_PIN_Finish UI_PIN_Finish;
extern PFN_UI_Waiting_Show UI_Waiting_Show;
extern PFN_UI_Waiting_Finish UI_Waiting_Finish;
extern PFN_UI_List_Show UI_List_Show;
extern PFN_UI_List_GetSel UI_List_GetSel;
extern PFN_UI_Set_Language UI_Set_Language;
extern PFN_UI_MessageBox UI_MessageBox;

/**
 * @brief Binds dir + "libkquiapi.so" and resolves its 12 UI_ names in order.
 * @param reserved not used.
 * @retval 1 all bound.
 * @retval 0 path too long, open failed, or a name missing (then
 *         "load <name> failed, error=<text>" goes to standard output and the
 *         pointers before it stay set).
 */
unsigned long LoadLib_UI(long reserved, const char* dir);

/// Closes the library and clears the pointers.
void FreeLib_UI();

#endif
