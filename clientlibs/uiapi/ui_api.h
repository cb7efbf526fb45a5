// The UI client library's exports: every call becomes one request on the
// process's one connection to the UI server.
//
// One UI session at a time per process, and one thread at a time inside
// these functions: the connection and both message buffers exist once.
#pragma once

#include "ui_protocol.h"

#define KQ_UIAPI_EXPORT __attribute__((visibility("default")))

extern "C" {

/**
 * @brief Connects to the UI server (starting it when needed) and begins a UI session.
 * @param keyId the token service's id of the key (its low 32 bits are sent).
 * @param flag sent as it is.
 * @retval UI_SUCCESS the session is open.
 * @retval UI_COMM_FAILED no server, a server of another user, or the exchange failed.
 * @retval other the server's result; the connection is closed again.
 */
KQ_UIAPI_EXPORT unsigned long UI_BeginSession(unsigned long keyId, unsigned short flag);

/// Ends the session and closes the connection; always UI_SUCCESS.
KQ_UIAPI_EXPORT unsigned long UI_EndSession();

/// Shows a PIN dialog (0 verify user, 1 verify SO, 2/3 change, 5 set).
KQ_UIAPI_EXPORT unsigned long UI_PIN_Show(unsigned long pinDialogType);

/**
 * @brief Waits (asking every 100 ms) for the PIN dialog's answer.
 *
 * On UI_SUCCESS each given output whose PIN is not empty points into the
 * library's answer buffer: plain bytes, not terminated, valid until the next
 * call of any function here, which wipes them. Outputs of an empty PIN, and
 * all outputs on any other result, are left as they were.
 * @retval UI_COMM_FAILED also for a PIN record whose lengths point past the answer.
 */
KQ_UIAPI_EXPORT unsigned long UI_PIN_GetPIN(char** pin1, unsigned long* len1, char** pin2,
                                            unsigned long* len2);

/// Tells the dialog that the PIN was refused and waits for Retry (0) or Cancel (1).
KQ_UIAPI_EXPORT unsigned long UI_PIN_Retry(unsigned long triesLeft);

/// Closes the PIN dialog showing @p outcome.
KQ_UIAPI_EXPORT unsigned long UI_PIN_Finish(unsigned long outcome);

/// Shows a waiting dialog; @p data (at most 10236 bytes) follows the type
/// when both it and @p length are given. Oversize data: UI_COMM_FAILED, nothing sent.
KQ_UIAPI_EXPORT unsigned long UI_Waiting_Show(unsigned long type, const void* data,
                                              unsigned long length);

/// UI_Waiting_Show without data.
KQ_UIAPI_EXPORT unsigned long Waiting_Show(TypeOfWaitingDlg type);

/// Closes the waiting dialog.
KQ_UIAPI_EXPORT unsigned long UI_Waiting_Finish();

/// Shows a list ("\n"-terminated lines, at most 4091 characters; longer:
/// UI_COMM_FAILED, nothing sent). A null list is sent as an empty one.
KQ_UIAPI_EXPORT unsigned long UI_List_Show(unsigned long listType, const char* list);

/// Waits for the chosen line; on UI_SUCCESS writes its u32 index to @p index.
/// @retval UI_COMM_FAILED a success answer that does not carry exactly 4 bytes.
KQ_UIAPI_EXPORT unsigned long UI_List_GetSel(void* index);

/// Sets the dialogs' language (0 system, 1 zh_CN, 2 en, 3 zh_TW).
KQ_UIAPI_EXPORT unsigned long UI_Set_Language(unsigned long language);

/// Shows a message box and waits until the user closed it. Null texts are
/// sent empty; title and text together at most 10234 bytes (longer:
/// UI_COMM_FAILED, nothing sent).
KQ_UIAPI_EXPORT unsigned long UI_MessageBox(unsigned long type, const char* title,
                                            const char* text);

/// Load hook: binds the logging library through the loader's search path.
KQ_UIAPI_EXPORT void UIInit();
/// Unload hook: wipes the buffers and releases the logging library.
KQ_UIAPI_EXPORT void UIFini();

} // extern "C"
