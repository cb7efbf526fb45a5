// The data-object registry update for token API functions that register an
// object inside a call of their own (the file family's KQRegisterDataObject
// wraps it in the token API frame). Not exported.
#pragma once

/**
 * @brief Marks data object @p dwFID valid with the 7-bit type @p bType, or
 *        free when @p bValid is 0 (the entry byte is then 0 whatever
 *        @p bType is), by writing its one-byte entry in the registry of
 *        file 6. No transaction and no trace lines of its own: the caller's
 *        call holds them.
 *
 * The registry starts at 4 bytes per container (the configuration's
 * container count) and holds one entry per data object (its data-object
 * count); entry i is file id 0x2001 + i.
 * @retval 0 written.
 * @retval 7 @p hDev 0 or all ones, @p dwFID 0 or outside the registry,
 *         @p bType 0x80 or more, or a registry configured with more than 256
 *         entries.
 * @retval 0x32 @p hDev is not live.
 * @retval 0x80000216 the key did not take the write (whatever it answered).
 */
unsigned long LKQRegisterDataObject(long hDev, short bValid, unsigned long dwFID,
                                    unsigned char bType);
