// The device handle as the module receives it: a long holding the address of
// the token manager's _SlotInfo.
#pragma once

#include "keycore/device/SlotInfo.h"

namespace kq::v34 {

/// The record behind @p hDev, or null when hDev is 0, all ones or does not
/// carry the handle magic. The token manager lends the handle for the call.
inline _SlotInfo* slotOf(long hDev)
{
    if (hDev == 0 || hDev == -1)
        return nullptr;
    auto* slot = reinterpret_cast<_SlotInfo*>(hDev);
    return slot->magic == kSlotInfoMagic ? slot : nullptr;
}

} // namespace kq::v34
