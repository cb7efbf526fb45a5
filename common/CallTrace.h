// The entry and exit lines of a logged export, through the bound logging
// library (loglibfun.h):
//
//     kq::CallTrace trace("KeyCore", "NDOpen");
//     trace.enter(" hContext=0x%lx,dwSlotID=0x%lx", hContext, dwSlotID);
//     ...
//     trace.exit("  hContext =0x%lx,*phDev=0x%lx,dwRet=0x%lx", hContext, hDev, ret);
//
// writes "Enter NDOpen hContext=..." and "Exit  NDOpen  hContext =...": the
// prefix and the function's own name come from the trace, the rest of the
// line (its separator included) from the caller's format, which LogA reads
// with its conversions ("%B" takes a byte pointer and a length).
//
// Secrets: a PIN, key or other secret is never an argument of a trace line;
// where a PIN is an argument, its length is. Only numbers, enumerations and
// pointers can be passed (the compiler refuses anything else, so a secret
// kept in a wiping buffer class cannot slip in).
//
// When an exception unwinds through the export frame before the exit line
// was written, the trace writes "Exit  <name> left by an exception" so that
// every entry line has its exit line. A body that returns without an exit
// line (a token API call refused by its checks) writes none.
#pragma once

#include "common/loglibfun.h"

#include <cstdio>
#include <exception>
#include <type_traits>

namespace kq {

class CallTrace
{
public:
    CallTrace(const char* tag, const char* name) noexcept
        : m_tag(tag), m_name(name), m_uncaught(std::uncaught_exceptions())
    {
    }
    CallTrace(const CallTrace&) = delete;
    CallTrace& operator=(const CallTrace&) = delete;

    ~CallTrace()
    {
        if (m_entered && !m_exited && std::uncaught_exceptions() > m_uncaught)
            LogA(m_tag, 0, 0, "Exit  %s left by an exception", m_name);
    }

    /// "Enter " + name + @p format.
    template <typename... Args>
    void enter(const char* format, Args... args) noexcept
    {
        m_entered = true;
        write("Enter ", format, args...);
    }

    void enter() noexcept { enter(""); }

    /// "Exit  " + name + @p format; the trace's last line.
    template <typename... Args>
    void exit(const char* format, Args... args) noexcept
    {
        m_exited = true;
        write("Exit  ", format, args...);
    }

    /// A line of the call between its entry and exit, under the same tag.
    template <typename... Args>
    void line(const char* format, Args... args) const noexcept
    {
        checkArguments<Args...>();
        LogA(m_tag, 0, 0, format, args...);
    }

    const char* name() const { return m_name; }

private:
    template <typename... Args>
    static constexpr void checkArguments()
    {
        static_assert(((std::is_arithmetic_v<Args> || std::is_enum_v<Args> ||
                        std::is_pointer_v<Args> || std::is_null_pointer_v<Args>) && ...),
                      "trace lines take numbers and pointers only");
    }

    template <typename... Args>
    void write(const char* prefix, const char* format, Args... args) const noexcept
    {
        checkArguments<Args...>();
        char line[512];
        const int n = std::snprintf(line, sizeof line, "%s%s%s", prefix, m_name,
                                    format != nullptr ? format : "");
        if (n < 0 || static_cast<size_t>(n) >= sizeof line) {
            // A cut format could leave a conversion without its argument.
            LogA(m_tag, 0, 0, "%s%s", prefix, m_name);
            return;
        }
        LogA(m_tag, 0, 0, line, args...);
    }

    const char* m_tag;
    const char* m_name;
    int m_uncaught;  ///< exceptions in flight when the trace began
    bool m_entered = false;
    bool m_exited = false;
};

} // namespace kq
