// Authentication of the host to the key, with the key values the token
// manager derives for it.
#pragma once

extern "C" {

/**
 * @brief External authentication to the directory @p dwFID (0: the current
 *        one; selected first otherwise) with the derived key 1 (for 0x3F00)
 *        or 2, through the bound module's device slot 6.
 * @return the module's answer; the selection's status word; 5 when the key
 *         cannot be derived (nothing is sent); 0x54 without a bound module;
 *         the handle check's code.
 */
unsigned long SCardExternAuth(long hDev, unsigned long dwFID);

/**
 * @brief The derived key @p dwKeyID of the key behind @p hDev (from its ATR).
 * @param[out] pbKey 16 bytes; null: only *pdwKeyLen is set (128).
 * @retval 0 derived, *pdwKeyLen 16.
 * @retval 7 bad handle, null length or an unknown key id.
 * @retval 5 the key cannot be derived (settings missing or refused).
 */
unsigned long KQGetKeyValue(long hDev, unsigned long dwKeyID, unsigned char* pbKey,
                            unsigned long* pdwKeyLen);

} // extern "C"
