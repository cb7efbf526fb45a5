// The plain-C names libregkeycore_v34.so exports (regkeycore_v34.map lists
// the same names). The token manager binds them by name; see
// reg/ModuleInterface.h for the tables they fill.
#pragma once

#include "CardBasics.h"
#include "reg/ModuleInterface.h"

#define V34_EXPORT extern "C" __attribute__((visibility("default")))

// Registration --------------------------------------------------------------

/// Logs the buffer's current text, then writes the module's filter item
/// "KQK_VMK:USB CD-ROM" into it (kDevNameFilterCapacity bytes). Null: nothing.
V34_EXPORT unsigned long __ProbeDevEnumFilter(char* pszFilter);
/// Copies the token manager's 17 callbacks; a null table changes nothing.
V34_EXPORT unsigned long __SetCallBackFunction(KeyCoreCallbackTable* pTable);

/// Device probe (device slot 0): 1 when the reader name holds "USB CD-ROM"
/// (in any letter case), after writing the device settings; else 0.
V34_EXPORT unsigned long __ProbeDevRef(long hDev);
/// Container probe (container slot 0): as __ProbeDevRef, without settings.
V34_EXPORT unsigned long __ProbeContainer(long hDev);

/// Load-time constructor and destructor; nothing else calls them.
V34_EXPORT void KeyCoreInit();
V34_EXPORT void KeyCoreFini();

// Line protection -----------------------------------------------------------

/**
 * @brief Device slot 1, called at open after the device probe: sets up the
 *        line protection the key's model asks for.
 * @retval 0 the model asks for none; the handle's mode and line id are 0.
 * @retval 5 the model asks for a protected line, which this module does not
 *         offer yet: the key is not opened (mode and line id stay 0).
 * @retval 7 hDev is not a device handle.
 */
V34_EXPORT unsigned long __LineProtect_Init(long hDev);
/// Device slot 3, called at close: clears the handle's mode and line id.
/// @retval 0 done. @retval 7 hDev is not a device handle.
V34_EXPORT unsigned long __LineProtect_Release(long hDev);

// Device settings -----------------------------------------------------------

/**
 * @brief Writes the module's settings for the key into its handle, from the
 *        key's model string and the configuration record.
 * @retval 0 written.
 * @retval 7 hDev is not a device handle.
 */
V34_EXPORT unsigned long SetConfigIni(long hDev);
/**
 * @brief Appends "<item>=<value>|" to the handle's show information.
 * @retval 0 appended.
 * @retval 7 bad handle or null value, or the item does not fit the field
 *         (nothing is appended then).
 */
V34_EXPORT unsigned long PushShowInfomation(long hDev, int item, const char* value);

// Card commands -------------------------------------------------------------

/**
 * @brief EXTERNAL AUTHENTICATE: gets an 8-byte challenge, enciphers it with
 *        two-key triple DES (ECB) under @p key and sends 00 82 00 00 08.
 * @param[in] key 16 bytes; never logged.
 * @return the card's status word (0x9000 success), the challenge's status
 *         word when that failed, 7 for a null key, 5 when the cipher is not
 *         available or fails (nothing is sent then), 6 without callbacks.
 */
V34_EXPORT unsigned long __SCardExternAuth(long hDev, unsigned char* key);
/**
 * @brief SELECT FILE by file id. 0x4D01 stands for the application 0x3F12;
 *        when 0x3F12 is not found from the current directory, the master
 *        file 0x3F00 is selected first and 0x3F12 again.
 * @param pdwFileSize not written.
 * @return the last status word; 7 for a file id above 0xFFFF.
 */
V34_EXPORT unsigned long __SCardSelectFile(long hDev, unsigned long dwFID,
                                           unsigned long* pdwFileSize);
/**
 * @brief Makes sure a transparent file exists: selects it, and creates it
 *        with its size rounded up to 512 bytes when it is not found. An
 *        existing file is taken as it is.
 * @return a result code: 0, the translated status word, or 7 for a size
 *         that does not fit the creation template.
 */
V34_EXPORT unsigned long __PrepareBinFile(long hDev, unsigned long dwFID, unsigned long dwSize);
/**
 * @brief CREATE FILE 80 E0 with the given template. A key short of memory
 *        (6A84) is asked once more with the template's seventh byte switched
 *        between 0x9F and 0xDF.
 * @return the last status word; 7 for a null template, an empty or overlong
 *         one (over 255 bytes) or a file id above 0xFFFF.
 */
V34_EXPORT unsigned long __SCardCreateFile(long hDev, unsigned long dwFID,
                                           unsigned char* pbTemplate,
                                           unsigned long dwTemplateLen);

// Helpers -------------------------------------------------------------------

// strupr is the token manager's copy, linked in and declared in CardBasics.h.

/// Packs @p len hexadecimal digits two to a byte (first digit high) into
/// @p out; returns len / 2. Digits other than 0-9 and A-F are read as
/// lower-case letters.
V34_EXPORT int HexToAsc(unsigned char* out, const char* hex, int len);
