// Calling through a slot of a module's table. A module that does not export
// a name leaves its slot null; a slot with all bits set is treated the same
// way. Such a slot is never called: the operation answers 0x54.
#pragma once

#include "keycore/ResultCodes.h"

#include <cstdint>
#include <type_traits>
#include <utility>

/// True when @p slot holds a function that may be called.
template <typename Fn>
inline bool IsSlotSupported(Fn slot)
{
    static_assert(std::is_pointer_v<Fn>, "a slot is a function pointer");
    const auto bits = reinterpret_cast<std::uintptr_t>(slot);
    return bits != 0 && bits != UINTPTR_MAX;
}

/// Calls @p slot with @p args, or answers KC_RV_NOT_SUPPORTED without a call
/// when the slot is empty.
template <typename Fn, typename... Args>
inline unsigned long CallSlot(Fn slot, Args&&... args)
{
    if (!IsSlotSupported(slot))
        return KC_RV_NOT_SUPPORTED;
    return slot(std::forward<Args>(args)...);
}
