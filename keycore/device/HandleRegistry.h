// The registry of live device handles and the per-process language map.
#pragma once

#include "keycore/device/SlotInfo.h"

#include <cstdint>
#include <string>

extern "C" {
/// Adds @p hDev to the set of live handles.
void RegisterHandle(long hDev);
/// Removes @p hDev from the set of live handles.
void UnregisterHandle(long hDev);
/// Non-zero when @p hDev is in the set of live handles.
unsigned long IsNDHandleRegistered(long hDev);
}

/**
 * @brief Checks a device handle before any field of its record is read.
 * @param[out] slot the record of a live handle; untouched otherwise.
 * @param notRegistered the answer for a handle outside the registry: 0x32
 *        for card commands, 7 for close and the transaction functions.
 * @retval 0 live: registered and carrying the magic.
 * @retval 7 0 or all ones, or a registered value without the magic.
 * @retval notRegistered not in the registry.
 */
unsigned long CheckDeviceHandle(long hDev, _SlotInfo** slot,
                                unsigned long notRegistered = 0x32);

/// The language remembered for serial number @p sn; remembers 0 for a
/// serial number not seen before.
uint32_t LanguageOfSerial(const std::string& sn);
/// Remembers @p language for serial number @p sn.
void SetLanguageOfSerial(const std::string& sn, uint32_t language);
