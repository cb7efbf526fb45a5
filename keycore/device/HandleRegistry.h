// The registry of live device handles and the per-process language map.
#pragma once

#include "keycore/device/SlotInfo.h"

#include <cstdint>
#include <string>

extern "C" {
/// Adds @p hDev to the set of live handles.
void RegisterHandle(long hDev);
/// Removes @p hDev from the set of live handles at once, leases or not: for
/// a record no other thread has seen yet (a failed open).
void UnregisterHandle(long hDev);
/// Non-zero when @p hDev is in the set of live handles; a handle being
/// closed counts only for the thread that closes it and for threads still
/// inside a call on it.
unsigned long IsNDHandleRegistered(long hDev);
}

/**
 * @brief Checks a device handle before any field of its record is read.
 *
 * The record stays valid only while the caller also holds a lease on it
 * (kq::device::HandleLease, which makes the same check): a caller that reads
 * the record after the check takes a lease instead.
 * @param[out] slot the record of a live handle; untouched otherwise.
 * @param notRegistered the answer for a handle outside the registry: 0x32
 *        for card commands, 7 for close and the transaction functions.
 * @retval 0 live: registered and carrying the magic.
 * @retval 7 0 or all ones, or a registered value without the magic.
 * @retval notRegistered not in the registry.
 */
unsigned long CheckDeviceHandle(long hDev, _SlotInfo** slot,
                                unsigned long notRegistered = 0x32);

namespace kq::device {

/**
 * @brief Keeps the record of a live handle alive for the lease's scope.
 *
 * Every device-layer and card-layer call that uses a handle holds one, so
 * that an NDClose of the handle on another thread waits until the call is
 * done instead of freeing the record under it. Leases nest (a command inside
 * a command). Only the registry's lock is taken, and only while the lease is
 * made and ended, never during an exchange with the key.
 */
class HandleLease
{
public:
    /// Checks @p hDev as CheckDeviceHandle does; holds it when the check passes.
    explicit HandleLease(long hDev, _SlotInfo** slot = nullptr,
                         unsigned long notRegistered = 0x32);
    ~HandleLease();
    HandleLease(const HandleLease&) = delete;
    HandleLease& operator=(const HandleLease&) = delete;

    /// CheckDeviceHandle's answer; the handle is held only when it is 0.
    unsigned long result() const { return m_result; }

private:
    long m_hDev;
    unsigned long m_result;
};

/**
 * @brief Starts closing @p hDev: from now on only this thread can use it.
 *
 * New calls of other threads on the handle answer as for a closed one
 * (calls made from inside a running call still pass); the function returns
 * when the calls running on other threads have ended. The
 * caller then ends the key's session and calls DiscardClosedHandle.
 * @param[out] slot the record, as CheckDeviceHandle.
 * @retval 0 closing.
 * @retval 7 not a live handle, or already being closed by another thread.
 */
unsigned long BeginCloseHandle(long hDev, _SlotInfo** slot);

/// Ends the close begun by BeginCloseHandle: the handle leaves the registry
/// and its record is wiped and freed, at once or, when this thread is still
/// inside a call on the handle, when that call ends.
void DiscardClosedHandle(long hDev);

} // namespace kq::device

/// The language remembered for serial number @p sn; remembers 0 for a
/// serial number not seen before.
uint32_t LanguageOfSerial(const std::string& sn);
/// Remembers @p language for serial number @p sn.
void SetLanguageOfSerial(const std::string& sn, uint32_t language);
/// Replaces the language remembered for @p sn, only when the map holds that
/// serial number (checked and written under one lock).
/// @return true when the entry was there and now holds @p language.
bool ReplaceLanguageOfSerial(const std::string& sn, uint32_t language);
