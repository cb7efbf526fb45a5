// The frame every token API function (the KQ* exports) runs in:
//
//     unsigned long KQReadFile(long hDev, unsigned long dwFileID, ...)
//     {
//         return kq::api::RunTokenCall("KQReadFile", hDev, [&](kq::api::TokenCall& call) {
//             call.enter(" hDev=0x%lx,dwFileID=0x%lx", hDev, dwFileID);
//             if (const unsigned long refused = call.check(pbData != nullptr))
//                 return refused;
//             const unsigned long sw = SCardReadBin(hDev, dwFileID, ...);
//             return call.exit(sw, "  hDev=0x%lx,*pdwDataLen=0x%lx,dwRet=0x%lx", hDev, *pdwDataLen);
//         });
//     }
//
// RunTokenCall takes the card transaction (CLock_KeyCoreAPI) before the body
// runs and ends it after, on every path; an exception answers 5. The body
// writes its entry line, runs the checks (bad arguments 7, a handle that is
// not live 0x32; a refusal returns at once, without an exit line), does the
// work and ends with exit(), which writes the exit line with the result as
// its last value and returns the result: the status mapped by TransSCardSW.
// A function that leaves this frame is listed in kFrameDepartures
// (TokenCall.cpp) under its own name, and the same calls then do what its
// departures say: the frame has no other switch.
#pragma once

#include "common/CallTrace.h"
#include "common/ExportFrame.h"
#include "keycore/ResultCodes.h"
#include "keycore/device/HandleRegistry.h"

#include <cstddef>
#include <optional>

/// Scope guard of one token API call: the card transaction on the key spans
/// the guard's life. Both transaction calls' answers are ignored: on a
/// handle that is not live they answer 7 and do nothing, so the guard may be
/// built before the handle is checked. Transactions nest on the key.
class CLock_KeyCoreAPI
{
public:
    explicit CLock_KeyCoreAPI(long hDev);
    ~CLock_KeyCoreAPI();
    CLock_KeyCoreAPI(const CLock_KeyCoreAPI&) = delete;
    CLock_KeyCoreAPI& operator=(const CLock_KeyCoreAPI&) = delete;

private:
    long m_hDev;
};

namespace kq::api {

/// Ways a token API function leaves the frame (bits).
enum Departure : unsigned {
    /// Takes no card transaction.
    kNoTransaction = 1u << 0,
    /// Its inner function takes the transaction: none of the frame's own.
    kInnerTransaction = 1u << 1,
    /// Writes no entry or exit line.
    kNotLogged = 1u << 2,
    /// A handle that is 0, all ones or without the magic answers 7 before
    /// the transaction is taken (no line either).
    kHandleBeforeTransaction = 1u << 3,
    /// No handle check of its own: the card or device-layer functions it
    /// calls check the handle.
    kNoHandleCheck = 1u << 4,
    /// Its result is already a result code (a module's or an inner
    /// function's): returned as it is, not mapped.
    kResultAsIs = 1u << 5,
    /// Answers 1 (a known model) or 0 (an unknown one) besides 7 and 0x32:
    /// returned as it is.
    kKnownModelAnswer = 1u << 6,
};

struct DepartureRow {
    const char* function;
    unsigned departures;
};

/// The token API functions that leave the frame, and how.
extern const DepartureRow kFrameDepartures[];
extern const size_t kFrameDepartureCount;

/// The departures of @p function (0: it keeps the whole frame).
unsigned DeparturesOf(const char* function);

/**
 * @brief The checks of a call on a handle, for the frame and for the inner
 *        functions that run without it (LKQ*, __ReadSN).
 * @retval 0 the call goes on.
 * @retval 7 bad arguments, or a handle value that can never be a handle.
 * @retval 0x32 the handle is not live.
 */
unsigned long RefusalOf(const kq::device::HandleLease& lease, bool argumentsOk);

/// A handle as the trace lines print it.
inline unsigned long HandleValue(long hDev)
{
    return static_cast<unsigned long>(hDev);
}

/// One token API call in its frame; made by RunTokenCall.
class TokenCall
{
public:
    TokenCall(const char* function, long hDev);
    TokenCall(const TokenCall&) = delete;
    TokenCall& operator=(const TokenCall&) = delete;

    /// The entry line: "Enter " + the function's name + @p format.
    template <typename... Args>
    void enter(const char* format, Args... args) noexcept
    {
        if (!(m_departures & kNotLogged))
            m_trace.enter(format, args...);
    }

    /**
     * @brief The argument and handle checks, before any field of the handle's
     *        record is read.
     * @param argumentsOk false when a required pointer is null or a required
     *        length is 0.
     * @retval 0 the call goes on; record() is the handle's record, kept
     *         alive until the call ends (a close on another thread waits).
     * @retval 7 bad arguments, or hDev 0, all ones or without the magic.
     * @retval 0x32 the handle is not live (closed, or its key removed).
     * A function without a handle check of its own checks only hDev's
     * value and @p argumentsOk here, and record() stays null.
     */
    unsigned long check(bool argumentsOk = true);

    /// The handle's record after a passed check().
    _SlotInfo* record() const { return m_record; }

    /// The result for @p status: TransSCardSW's mapping, or @p status as it
    /// is for a function whose result is already a result code.
    unsigned long result(unsigned long status) const;

    /// Writes the exit line, "Exit  " + the name + @p format, whose last
    /// conversion takes the result, and returns the result for @p status.
    template <typename... Args>
    unsigned long exit(unsigned long status, const char* format, Args... args) noexcept
    {
        const unsigned long ret = result(status);
        if (!(m_departures & kNotLogged))
            m_trace.exit(format, args..., ret);
        return ret;
    }

    /// A line between entry and exit, under the same tag.
    template <typename... Args>
    void line(const char* format, Args... args) const noexcept
    {
        if (!(m_departures & kNotLogged))
            m_trace.line(format, args...);
    }

    /// 7 when the call was refused before its transaction (see
    /// kHandleBeforeTransaction), else 0.
    unsigned long refusedEarly() const { return m_refusedEarly; }

private:
    kq::CallTrace m_trace;
    unsigned m_departures;
    long m_hDev;
    unsigned long m_refusedEarly = 0;
    std::optional<kq::device::HandleLease> m_lease;
    std::optional<CLock_KeyCoreAPI> m_lock;
    _SlotInfo* m_record = nullptr;
};

/// Runs @p body (TokenCall&) -> unsigned long in the frame of @p function on
/// @p hDev. @p function must be the export's own name: it names the trace
/// lines and selects the departures.
template <typename Body>
unsigned long RunTokenCall(const char* function, long hDev, Body&& body) noexcept
{
    return kq::exportCall(KC_RV_GENERAL_ERROR, [&]() -> unsigned long {
        TokenCall call(function, hDev);
        if (const unsigned long refused = call.refusedEarly())
            return refused;
        return body(call);
    });
}

} // namespace kq::api
