// The frame every plain-C export runs its body in: no exception crosses the
// library boundary; one thrown inside becomes the boundary's failure code.
//
//     unsigned long KQK_Disconnect(unsigned long hToken)
//     {
//         return kq::exportCall(KQK_ERR_COMMUNICATION, [&] { return disconnectToken(hToken); });
//     }
//
// Exports that log their calls open a kq::CallTrace (CallTrace.h) inside the
// body, so that its exit line is written on every path.
#pragma once

#include <new>
#include <utility>

namespace kq {

/// The failure codes of a boundary: @p failure for any exception, @p noMemory
/// for std::bad_alloc (the same unless the boundary has a code of its own).
template <typename Result>
struct ExportFailure
{
    Result failure;
    Result noMemory;
};

/// Runs @p body; an exception becomes @p failure.
template <typename Result, typename Body>
Result exportCall(Result failure, Body&& body) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return failure;
    }
}

/// Runs @p body; std::bad_alloc becomes failures.noMemory, any other
/// exception failures.failure.
template <typename Result, typename Body>
Result exportCall(ExportFailure<Result> failures, Body&& body) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        return failures.noMemory;
    } catch (...) {
        return failures.failure;
    }
}

/// For exports without a result: an exception is swallowed.
template <typename Body>
void exportCallVoid(Body&& body) noexcept
{
    try {
        std::forward<Body>(body)();
    } catch (...) {
    }
}

} // namespace kq
