// Calls into the token service client from the device layer.
#pragma once

#include "keycore/ResultCodes.h"

namespace kq::device {

/// Calls a client function, answering a failure (0x30) when it is not bound.
template <typename Fn, typename... Args>
unsigned long CallService(Fn fn, Args... args)
{
    if (fn == nullptr)
        return KC_RV_DEVICE_ERROR;
    return fn(args...);
}

/// A context handle the token service could have handed out: not 0, not
/// all ones.
inline bool IsValidContext(unsigned long hContext)
{
    return hContext != 0 && hContext != ~0UL;
}

} // namespace kq::device
